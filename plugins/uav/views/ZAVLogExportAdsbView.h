#pragma once
#include "ZAVUavView.h"

#include <QJsonObject>

// The front end's page for exporting the logs of one aircraft's ADS-B receiver into a folder of
// the user's ("/adsb/log/<key>"), through the aircraft's ADS-B log exporter, whose progress every
// page of the aircraft hears.
//
// The folder is the one the user named, made when missing and taken by its canonical name; a name
// that is empty, relative or anything but a folder is refused before the receiver is asked, so
// the logs are never written anywhere else. Every request is answered once with its "SEQ", with a
// failure when the aircraft is gone.
class ZAVLogExportAdsbView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVLogExportAdsbView(QWebSocket *socket, QObject *parent);
    ~ZAVLogExportAdsbView() override;

private:
    void OnExportLog(const QJsonObject &request, const Reply &reply);
};
