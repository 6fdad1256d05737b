#pragma once
#include "ZAVUavView.h"

#include <QJsonObject>

#include <functional>

class ZAVDataCleanerMgr;

// The front end's page for erasing the user's data on one aircraft and its payloads
// ("/data_clean/<key>"): a clean with the parameters of a file the user picked, and the booking
// of the list of devices that can be cleaned, through the aircraft's data-cleaner manager, whose
// device-list events every page of the aircraft hears.
//
// The parameters file is handed on by its canonical name (the manager takes only a regular file).
// Every request is answered once with its "SEQ", with a failure when the aircraft or its cleaner
// is gone.
class ZAVDataCleanView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVDataCleanView(QWebSocket *socket, QObject *parent);
    ~ZAVDataCleanView() override;

private:
    void WithCleaner(const Reply &reply, const std::function<void(ZAVDataCleanerMgr &, const Reply &)> &fn);
    void OnCleanData(const QJsonObject &request, const Reply &reply);
};
