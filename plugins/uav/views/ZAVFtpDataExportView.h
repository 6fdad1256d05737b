#pragma once
#include "ZAVUavDeviceView.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The aircraft's data and log export page ("/controller/q7_ext/<key>") through the device's data
// exporter, whose events it relays. Folder words ("DIR") become the exporter's data kinds per
// command (exact texts; a word the command does not know passes no "type"); the folders the page
// names for an export are made and handed on in canonical form, and a name that is no folder is
// refused before the exporter sees it. "open_local_file_path" shows the folder of the last export
// in the desktop's file browser, only when it is an existing folder; "get_info" tells the
// device's serial number and the account's tokens. Closing the page takes the aircraft out of file
// mode, while it is still there.
class ZAVFtpDataExportView : public ZAVUavDeviceView
{
    Q_OBJECT
public:
    ZAVFtpDataExportView(QWebSocket *socket, QObject *parent);
    ~ZAVFtpDataExportView() override;

    // The data kind of a "DIR" word for a command ("get_file_list", "download_data_file",
    // "export_all_data_file"); -1 when the command has none for it.
    static int DirCode(const QString &command, const QJsonValue &dir);
    // The object a command hands the exporter, built from the request as it came (before its
    // folder is made): "type" from "DIR", and the command's renamed fields.
    static QJsonObject Arguments(const QString &command, const QJsonObject &request);
    // The filter record of "fliter_log_list" from the request's "VALUE", as the exporter reads
    // it: the need-match switch as a boolean, and one entry per chip with its modules in order
    // (a chip named again adds its modules; an empty or missing module list empties the chip's).
    static QJsonObject FilterRecord(const QJsonObject &value);
};
