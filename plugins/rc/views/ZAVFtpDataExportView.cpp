#include "ZAVFtpDataExportView.h"

#include "ZAVAppModel.h"
#include "ZAVDataExporterInterface.h"
#include "ZAVRcDevice.h"

#include "ZAVLogger.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include <map>

namespace {

// Data kinds by "DIR" text, per command.
const std::map<QString, std::map<QString, int>> &DirCodes()
{
    static const std::map<QString, std::map<QString, int>> codes{
        {QStringLiteral("get_file_list"),
         {{"VISION-FC", 0}, {"PERCEPTION-FC", 1}, {"NAV", 2}, {"GIMBAL", 3}, {"SYSTEM", 12}, {"FC", 100}}},
        {QStringLiteral("download_data_file"),
         {{"NAV", 2}, {"GIMBAL", 3}, {"SYSTEM", 12}, {"FC", 100}, {"VISION", 101}, {"Vision", 101}, {"PERCEPTION", 102}}},
        {QStringLiteral("export_all_data_file"), {{"CAMERA", 11}, {"SYSTEM", 12}, {"RC", 15}, {"FC", 100}}},
    };
    return codes;
}

using ExporterCall = std::function<void(ZAVDataExporterInterface &, const QJsonObject &, ZAVWebSocketHandler::SafeWriter)>;

ZAVRcView::Command ExporterCommand(const char *name, ExporterCall call)
{
    return {name, [call](ZAVRcDevice &d, const QJsonObject &r, ZAVWebSocketHandler::SafeWriter w) {
                const std::shared_ptr<ZAVDataExporterInterface> exporter = d.data_exporter;
                if (!exporter) {
                    w(ZAVRcView::Failure(QStringLiteral("the device has no data exporter")));
                    return;
                }
                call(*exporter, r, w);
            }};
}

} // namespace

int ZAVFtpDataExportView::DirCode(const QString &command, const QJsonValue &dir)
{
    const auto table = DirCodes().find(command);
    if (table == DirCodes().end() || !dir.isString())
        return -1;
    const auto code = table->second.find(dir.toString());
    return code == table->second.end() ? -1 : code->second;
}

QJsonObject ZAVFtpDataExportView::WithType(const QString &command, const QJsonObject &request)
{
    QJsonObject out;
    const int code = DirCode(command, request.value(QStringLiteral("DIR")));
    if (code >= 0)
        out.insert(QStringLiteral("type"), code);
    return out;
}

ZAVFtpDataExportView::ZAVFtpDataExportView(QWebSocket *socket, QObject *parent)
    : ZAVRcView(socket, parent, "ZAVFtpDataExportView")
{
    const std::shared_ptr<ZAVRcDevice> device = Device();
    if (!device)
        return;
    if (device->data_exporter)
        connect(device->data_exporter.get(), &ZAVDataExporterInterface::PushData, this, &ZAVFtpDataExportView::WriteWebJSON);
    Register({
        ExporterCommand("get_file_list",
                        [](ZAVDataExporterInterface &e, const QJsonObject &r, SafeWriter w) {
                            e.GetDataFileList(WithType(QStringLiteral("get_file_list"), r), w);
                        }),
        ExporterCommand("download_data_file",
                        [](ZAVDataExporterInterface &e, const QJsonObject &r, SafeWriter w) {
                            QJsonObject value = WithType(QStringLiteral("download_data_file"), r);
                            value.insert(QStringLiteral("name"), r.value(QStringLiteral("FILE_NAME")));
                            value.insert(QStringLiteral("save_path"), r.value(QStringLiteral("SAVE_PATH")));
                            e.DownloadDataFile(value, w);
                        }),
        ExporterCommand("compress_download_data_file",
                        [](ZAVDataExporterInterface &e, const QJsonObject &, SafeWriter w) { e.CompressDataFile(w); }),
        ExporterCommand("export_all_data_file",
                        [](ZAVDataExporterInterface &e, const QJsonObject &r, SafeWriter w) {
                            QJsonObject value = WithType(QStringLiteral("export_all_data_file"), r);
                            if (r.contains(QStringLiteral("FILE_SAVE")))
                                value.insert(QStringLiteral("save_path"), r.value(QStringLiteral("FILE_SAVE")));
                            e.ExportDataFiles(value, w);
                        }),
        ExporterCommand("leave_file_page",
                        [](ZAVDataExporterInterface &e, const QJsonObject &, SafeWriter w) { e.LeaveFilePage(w); }),
        ExporterCommand("open_local_file_path",
                        [](ZAVDataExporterInterface &e, const QJsonObject &, SafeWriter w) {
                            // Only a folder that exists is shown: a device or front-end text never
                            // becomes a file the desktop would open or run.
                            const QString folder = e.GetSavePath();
                            if (!folder.isEmpty() && QFileInfo(folder).isDir())
                                QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
                            else
                                ZAV_LOG(Info) << "open_local_file_path: no folder to show: " << folder;
                            w(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCCESS")},
                                          {QStringLiteral("MESSAGE"), QString()}});
                        }),
        {"get_info",
         [](ZAVRcDevice &d, const QJsonObject &, SafeWriter w) {
             w(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")},
                           {QStringLiteral("DEVICE_TOKEN"), AppModel().valueAt("device_token")},
                           {QStringLiteral("USER_TOKEN"), AppModel().valueAt("user_token")},
                           {QStringLiteral("SN"), d.Attribute().sn},
                           {QStringLiteral("APP_VER"), QStringLiteral("2.0.4")}});
         }},
        ExporterCommand("export_all_log", [](ZAVDataExporterInterface &e, const QJsonObject &r, SafeWriter w) {
            e.ExportAllLog(ValueOf(r), w);
        }),
        ExporterCommand("get_log_list", [](ZAVDataExporterInterface &e, const QJsonObject &r, SafeWriter w) {
            e.GetLogList(ValueOf(r), w);
        }),
        ExporterCommand("export_log_list", [](ZAVDataExporterInterface &e, const QJsonObject &r, SafeWriter w) {
            e.ExportLogList(ValueOf(r), w);
        }),
        ExporterCommand("get_module_list", [](ZAVDataExporterInterface &e, const QJsonObject &r, SafeWriter w) {
            e.GetModuleList(ValueOf(r), w);
        }),
        ExporterCommand("export_module_list", [](ZAVDataExporterInterface &e, const QJsonObject &r, SafeWriter w) {
            e.ExportModules(ValueOf(r), w);
        }),
    });
}
