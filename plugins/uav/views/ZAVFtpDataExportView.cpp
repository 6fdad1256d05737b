/*
 * Turns the page's commands into calls on the data exporter of the connection's aircraft. The
 * constructor connects the exporter's PushData events to the page and registers the command table;
 * exporter commands look the exporter up again each time they run, shape the request with
 * Arguments, FilterRecord or ValueOf, and pass the reply along. Commands that name an output
 * folder go through MakeFolder first, which answers the request itself when it refuses, so the
 * caller must then stop. The destructor leaves file mode through the same exporter.
 */
#include "ZAVFtpDataExportView.h"

#include "ZAVDataExporterInterface.h"
#include "ZAVSafePath.h"
#include "ZAVUavDevice.h"

#include "ZAVLogger.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonArray>
#include <QUrl>

#include <map>
#include <vector>

namespace {

const QString kType = QStringLiteral("type");
const QString kSavePath = QStringLiteral("save_path");
// Unlike "save_path", which Arguments fills from a renamed request field, this key already stands
// in the page's "VALUE" and is replaced in place.
const QString kPath = QStringLiteral("path");

// Data kinds by "DIR" word, per command.
const std::map<QString, std::map<QString, int>> &DirCodes()
{
    // Built on the first call and shared afterwards. Words match exactly, case included, which is
    // why "VISION" and "Vision" each have an entry for 101. A word belongs to its command:
    // "VISION-FC" is known to a listing but not to a download.
    static const std::map<QString, std::map<QString, int>> codes{
        {QStringLiteral("get_file_list"), {{"VISION-FC", 0}, {"PERCEPTION-FC", 1}, {"NAV", 2}, {"GIMBAL", 3}, {"RTCM", 4}}},
        {QStringLiteral("download_data_file"),
         {{"NAV", 2}, {"GIMBAL", 3}, {"FC", 100}, {"VISION", 101}, {"Vision", 101}, {"PERCEPTION", 102}}},
        {QStringLiteral("export_all_data_file"), {{"CAMERA", 11}, {"SYSTEM", 12}, {"ALL", 106}}},
    };
    return codes;
}

using Reply = ZAVWebSocketHandler::Reply;
using ExporterCall = std::function<void(ZAVDataExporterInterface &, const QJsonObject &request, const Reply &)>;

// A command run by the device's data exporter; a device without one answers with a failure.
ZAVUavDeviceView::Command ExporterCommand(const char *name, ExporterCall call)
{
    // call is captured by copy because the handler outlives this function. The exporter is read
    // from the device on each run, not when the table is built, so a request gets the one the
    // device holds at that moment.
    return {name, [call](ZAVUavDevice &device, const QJsonObject &request, const Reply &reply) {
                // Held for the call: the exporter may answer at once and let the page go.
                const std::shared_ptr<ZAVDataExporterInterface> exporter = device.data_exporter;
                if (!exporter) {
                    reply(ZAVUavDeviceView::Failure(QStringLiteral("the device has no data exporter")));
                    return;
                }
                call(*exporter, request, reply);
            }};
}

// Replaces the folder under key by the folder made from it; false (and the request answered)
// when the folder named cannot be one.
bool MakeFolder(QJsonObject &object, const QString &key, const Reply &reply)
{
    // A missing or non-text field reads as empty text. An empty result from FrontEndOutputFolder
    // is the sign of refusal, and why then carries the reason to both the log and the page.
    QString why;
    const QString folder = FrontEndOutputFolder(object.value(key).toString(), &why);
    if (folder.isEmpty()) {
        ZAV_LOG(Warning) << "export folder refused: " << why;
        reply(ZAVUavDeviceView::Failure(QStringLiteral("export folder refused: %1").arg(why)));
        return false;
    }
    // insert overwrites the key, so the exporter gets the returned folder and not the text the
    // page sent.
    object.insert(key, folder);
    return true;
}

// The commands that take the request's "VALUE" as it is; those that write an export get its
// folder ("path") made first.
ZAVUavDeviceView::Command ValueCommand(const char *name, void (ZAVDataExporterInterface::*operation)(const QJsonObject &,
                                                                                                      ZAVDataExporterInterface::Reply),
                                       bool writes = false)
{
    // writes is false unless given, so a new command that writes files must pass true; otherwise
    // its "path" reaches the exporter just as the page sent it. The value is a copy, since
    // MakeFolder changes it.
    return ExporterCommand(name, [operation, writes](ZAVDataExporterInterface &e, const QJsonObject &r, const Reply &reply) {
        QJsonObject value = ZAVUavDeviceView::ValueOf(r);
        if (writes && !MakeFolder(value, kPath, reply))
            return;
        (e.*operation)(value, reply);
    });
}

} // namespace

// Two exact lookups, first the command and then the word. "GIMBAL" for "download_data_file" gives
// 3; "FC" for "get_file_list" gives -1, because that table has only the longer "-FC" words. -1 can
// mark a miss because the codes in the tables start at 0.
int ZAVFtpDataExportView::DirCode(const QString &command, const QJsonValue &dir)
{
    const auto table = DirCodes().find(command);
    if (table == DirCodes().end() || !dir.isString())
        return -1;
    const auto code = table->second.find(dir.toString());
    return code == table->second.end() ? -1 : code->second;
}

QJsonObject ZAVFtpDataExportView::Arguments(const QString &command, const QJsonObject &request)
{
    // For "download_data_file", a request with DIR "NAV", FILE_NAME "a.bin" and SAVE_PATH "/tmp/x"
    // becomes type 2, name "a.bin" and save_path "/tmp/x". "get_file_list" passes "type" alone.
    QJsonObject out;
    const int code = DirCode(command, request.value(QStringLiteral("DIR")));
    // 0 is a real kind ("VISION-FC"), so only a negative code means there is none.
    if (code >= 0)
        out.insert(kType, code);
    // A field the request lacks stays out (an undefined value inserts nothing).
    if (command == QLatin1String("download_data_file")) {
        out.insert(QStringLiteral("name"), request.value(QStringLiteral("FILE_NAME")));
        out.insert(kSavePath, request.value(QStringLiteral("SAVE_PATH")));
    } else if (command == QLatin1String("export_all_data_file")) {
        // This command calls its folder "FILE_SAVE" where a download says "SAVE_PATH". Both end
        // under "save_path", so the handlers can give MakeFolder the same key.
        out.insert(kSavePath, request.value(QStringLiteral("FILE_SAVE")));
        out.insert(QStringLiteral("save_type"), request.value(QStringLiteral("SAVE_TYPE")));
    }
    return out;
}

QJsonObject ZAVFtpDataExportView::FilterRecord(const QJsonObject &value)
{
    // The map gathers modules by chip but sorts its keys; order remembers when each chip was first
    // named, so the result follows the request.
    std::map<QString, QJsonArray> chips;
    std::vector<QString> order;
    for (const QJsonValue &element : value.value(QStringLiteral("filter_list")).toArray()) {
        // An entry that is no object is skipped. One without a "chip_name" is kept, grouped under
        // the empty name.
        if (!element.isObject())
            continue;
        const QJsonObject entry = element.toObject();
        const QString chip = entry.value(QStringLiteral("chip_name")).toString();
        // Must come before chips[chip], which creates the entry: after that the chip would always
        // be found and never reach order.
        if (!chips.count(chip))
            order.push_back(chip);
        QJsonArray &modules = chips[chip];
        const QJsonArray names = entry.value(QStringLiteral("module_list")).toArray();
        // Clears what earlier entries gathered, though later ones may add again: chip A with
        // ["x"], then [], then ["y"] ends with ["y"]. The chip keeps its place in order.
        if (names.isEmpty())
            modules = QJsonArray();
        for (const QJsonValue &name : names)
            modules.append(name.toString());
    }
    QJsonArray list;
    for (const QString &chip : order)
        list.append(QJsonObject{{QStringLiteral("chip_name"), chip}, {QStringLiteral("module_list"), chips[chip]}});
    // toBool accepts a JSON boolean only: a missing switch, the number 1 or the text "true" all
    // become false.
    return QJsonObject{{QStringLiteral("flyctrl_perception_need_match"),
                        value.value(QStringLiteral("flyctrl_perception_need_match")).toBool(false)},
                       {QStringLiteral("filter_list"), list}};
}

ZAVFtpDataExportView::ZAVFtpDataExportView(QWebSocket *socket, QObject *parent)
    : ZAVUavDeviceView(socket, parent, "ZAVFtpDataExportView")
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device)
        return;
    // A device without an exporter still gets the command table: "get_info" works without one, and
    // the exporter commands answer with a failure.
    if (device->data_exporter)
        connect(device->data_exporter.get(), &ZAVDataExporterInterface::PushData, this, &ZAVFtpDataExportView::WriteWebJSON);
    using E = ZAVDataExporterInterface;
    Register({
        ExporterCommand("get_file_list",
                        [](E &e, const QJsonObject &r, const Reply &w) { e.GetDataFileList(Arguments("get_file_list", r), w); }),
        ExporterCommand("download_data_file",
                        [](E &e, const QJsonObject &r, const Reply &w) {
                            // Arguments runs first because MakeFolder looks for "save_path", which
                            // exists only after the renaming. When the folder is refused the
                            // request has been answered already, so nothing more is sent.
                            QJsonObject value = Arguments(QStringLiteral("download_data_file"), r);
                            if (MakeFolder(value, kSavePath, w))
                                e.DownloadDataFile(value, w);
                        }),
        ExporterCommand("compress_download_data_file", [](E &e, const QJsonObject &, const Reply &w) { e.CompressDataFile(w); }),
        ExporterCommand("export_all_data_file",
                        [](E &e, const QJsonObject &r, const Reply &w) {
                            QJsonObject value = Arguments(QStringLiteral("export_all_data_file"), r);
                            if (MakeFolder(value, kSavePath, w))
                                e.ExportDataFiles(value, w);
                        }),
        ExporterCommand("leave_file_page", [](E &e, const QJsonObject &, const Reply &w) { e.LeaveFilePage(w); }),
        ExporterCommand("open_local_file_path",
                        [](E &e, const QJsonObject &, const Reply &w) {
                            // Only a folder that exists is shown: a text the front end or a device
                            // chose never becomes a file the desktop would open or run.
                            const QFileInfo folder(e.GetSavePath());
                            // canonicalFilePath resolves links and gives empty text for a path
                            // that does not exist, so the one test for empty below covers both a
                            // missing folder and a path that is no folder. A desktop that cannot
                            // open it ends in the same failure.
                            const QString shown = folder.isDir() ? folder.canonicalFilePath() : QString();
                            if (shown.isEmpty() || !QDesktopServices::openUrl(QUrl::fromLocalFile(shown))) {
                                ZAV_LOG(Info) << "open_local_file_path: no folder to show: " << e.GetSavePath();
                                w(Failure(QStringLiteral("there is no export folder to show")));
                                return;
                            }
                            w(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCCESS")},
                                          {QStringLiteral("MESSAGE"), QString()}});
                        }),
        {"get_info", [](ZAVUavDevice &d, const QJsonObject &, const Reply &w) { w(DeviceInfo(d)); }},
        ValueCommand("get_log_list", &E::GetLogList),
        ValueCommand("export_log_list", &E::ExportLogList, true),
        ValueCommand("format", &E::Format),
        ValueCommand("get_module_list", &E::GetModuleList),
        ValueCommand("export_module_list", &E::ExportModules, true),
        ExporterCommand("is_fit_log_export", [](E &e, const QJsonObject &, const Reply &w) { e.IsFitLogExport(w); }),
        ExporterCommand("fliter_log_list",
                        [](E &e, const QJsonObject &r, const Reply &w) { e.FilterLogList(FilterRecord(ValueOf(r)), w); }),
        ValueCommand("export_specified_log_list", &E::ExportSpecifiedLogList, true),
    });
}

ZAVFtpDataExportView::~ZAVFtpDataExportView()
{
    // A page closed without "leave_file_page" still takes the aircraft out of file mode, unless
    // the aircraft has gone already.
    const std::shared_ptr<ZAVUavDevice> device = Device();
    // The base part is still whole while this body runs, so Device() can be used. No reply is
    // passed because the page is closing and has no request waiting for this step.
    if (device && device->data_exporter)
        device->data_exporter->LeaveFilePage(nullptr);
}
