#pragma once
#include "ZAVUavDeviceView.h"

#include <QJsonObject>

class ZAVFtpDataOneClickExporter;

// The aircraft's one-click flight-log export page ("/export_flight_log/<key>") through the
// device's one-click exporter. It chains the exporter's steps itself: a listing is followed by the
// folder sizes, a finished download is compressed at once (the request then hears the
// compression's result and a plain success), and the sizes follow unless they were pushed
// already. The exporter's events reach the page through one connection, made anew (never twice)
// each time a command starts work that produces them.
//
// The page puts the aircraft into SD-card mode with its listing; closing it takes the aircraft
// out again, while it is still there. The folders the page names for an export are made and
// handed on in canonical form; a name that is no folder is refused.
class ZAVFtpDataOneClickExportView : public ZAVUavDeviceView
{
    Q_OBJECT
public:
    ZAVFtpDataOneClickExportView(QWebSocket *socket, QObject *parent);
    ~ZAVFtpDataOneClickExportView() override;

    // The object "export_all_data_file" hands the exporter, from the request's "VALUE" as it came:
    // "type" 12 for the "dir" word "SYSTEM" (none otherwise), "save_path", "save_type" from
    // "SAVE_TYPE".
    static QJsonObject ExportArguments(const QJsonObject &value);
    // True while the page holds the aircraft in SD-card mode.
    bool InSdCardMode() const { return m_sdCard; }

private:
    // Disconnects the exporter's events from the page and connects them again: one connection.
    void Feed(ZAVFtpDataOneClickExporter &exporter);
    void OnGetFileList(ZAVFtpDataOneClickExporter &exporter, const Reply &reply);
    void OnDownloadFileList(ZAVFtpDataOneClickExporter &exporter, const QJsonObject &request, const Reply &reply);
    void OnDownloaded(bool ok, const Reply &reply);
    void OnCompressed(bool ok, const QJsonObject &result, const Reply &reply);
    void OnExitSdCardMode(ZAVFtpDataOneClickExporter &exporter, const Reply &reply);
    void OnExportAllDataFile(ZAVFtpDataOneClickExporter &exporter, const QJsonObject &request, const Reply &reply);
    // The device's one-click exporter, while the device is there.
    std::shared_ptr<ZAVFtpDataOneClickExporter> CurrentExporter() const;

    bool m_sdCard = false;
};
