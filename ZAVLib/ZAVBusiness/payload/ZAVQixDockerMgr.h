#pragma once
#include "ZAVCommand.h"
#include "ZAVExport.h"

#include <QByteArray>
#include <QObject>

#include <memory>

struct tagDEVICE_ATTRIBUTE;

// Relays raw frames between one device's link and a mobile-app docker view: every frame the link
// hands out as a command (not replies it matched, not general-file-transfer frames) leaves as
// ReadIO with its clear frame bytes, and bytes given to WriteIO go to the link as they stand.
//
// Nothing creates a relay or routes a path to it: any client of such a route could write frames
// to the device, so a route belongs behind the gateway's admission rule.
class ZAV_EXPORT ZAVQixDockerMgr : public QObject, public std::enable_shared_from_this<ZAVQixDockerMgr>
{
    Q_OBJECT
public:
    explicit ZAVQixDockerMgr(tagDEVICE_ATTRIBUTE *attribute);
    ~ZAVQixDockerMgr() override;

signals:
    void ReadIO(QByteArray frame);

public slots:
    void onCommandArrival(const ZAVCommand &command);
    void WriteIO(const QByteArray &bytes);

private:
    tagDEVICE_ATTRIBUTE *m_attribute;
};
