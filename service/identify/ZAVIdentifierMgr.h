#pragma once
#include "IZAVIdentifierMgr.h"
#include "ZAVIdentifier.h"
#include "ZAVIdentifyTiming.h"
#include "ZAVLifeToken.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// Device identification for the device manager: for every device file it makes an identifier of
// the kind the finder named ("general" or "second"), keeps it with the device's record while it
// runs, and turns its one result into one call of the result callback. An identifier is released
// from the event loop once it has reported (never inside its own call stack), or at once and
// silenced when the device goes first. Everything runs on the main thread.
class ZAVIdentifierMgr : public QObject, public IZAVIdentifierMgr
{
    Q_OBJECT
public:
    explicit ZAVIdentifierMgr(const tagIDENTIFY_TIMING &timing = tagIDENTIFY_TIMING(), QObject *parent = nullptr);
    // Silences and releases every identifier still running: none reports after this.
    ~ZAVIdentifierMgr() override;

    void SetResultCallback(IdentifyResultCallback callback) override;
    void Identify(const DEV_DESC &desc, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override;
    void Cancel(const QString &fileName) override;

    // Identifications under way, and identifiers not yet released.
    size_t RunningCount() const { return m_running.size(); }
    size_t LiveIdentifierCount() const;

private:
    struct tagIDENTIFY_CONTEXT
    {
        uint64_t serial = 0;
        DEV_DESC desc;
        std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
        std::shared_ptr<ZAVIdentifier> identifier;
    };

    void OnIdentifierResult(uint64_t serial, bool success);
    // Silences what still runs for the device file; false when nothing did.
    bool Stop(const QString &fileName);
    void Finish(tagIDENTIFY_CONTEXT context, bool success);
    // Drops the identifier from the event loop; its record lives at least as long.
    void Release(tagIDENTIFY_CONTEXT context);

    tagIDENTIFY_TIMING m_timing;
    IdentifyResultCallback m_callback;
    // The prototype of each kind, which makes the identifiers of that kind.
    std::map<QString, std::shared_ptr<ZAVIdentifier>> m_kinds;
    // By device file.
    std::map<QString, tagIDENTIFY_CONTEXT> m_running;
    uint64_t m_nextSerial = 1;
    // Every identifier made, to tell whether any is still alive.
    std::vector<std::weak_ptr<ZAVIdentifier>> m_made;
    // The identifiers' reports reach the manager only while it lives.
    ZAVLifeToken m_life;
};
