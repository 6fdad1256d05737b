#pragma once
#include "ZAVRcView.h"

// The controller's data-file and log export page ("/controller/q7_ext/<key>") through its data
// exporter, whose events it relays. "DIR" texts become the exporter's data kinds per command
// (exact texts; one the command does not know passes no "type"). "open_local_file_path" shows the
// folder of the last export in the desktop's file browser, only when it is an existing folder;
// "get_info" answers with the device's serial number and the account's tokens.
class ZAVFtpDataExportView : public ZAVRcView
{
    Q_OBJECT
public:
    ZAVFtpDataExportView(QWebSocket *socket, QObject *parent);

    // The data kind of a "DIR" text for a command ("get_file_list", "download_data_file",
    // "export_all_data_file"); -1 when the command has none for it.
    static int DirCode(const QString &command, const QJsonValue &dir);
    static QJsonObject WithType(const QString &command, const QJsonObject &request);
};
