/*
 * Builds the command table that turns an export page's JSON requests into calls on a device's data
 * exporter. A row looks its device up when the request arrives, answers with a failure if the
 * device or a needed exporter is absent, and otherwise passes on a reshaped request together with
 * the reply writer. Commands that write files first go through TakeExportFolder, which puts a
 * checked folder into the request and may wrap the writer. The exporter must then be given that
 * wrapped writer, or a failed export leaves its new folders behind.
 */
#include "ZAVExportPageCommands.h"

#include "ZAVAppModel.h"
#include "ZAVDataExporterInterface.h"
#include "ZAVSafePath.h"

#include "ZAVLogger.h"

#include <QDir>
#include <QFileInfo>

#include <map>
#include <utility>

namespace {

using Reply = ZAVCommandTable::Reply;
using Target = ZAVExportPageCommands::Target;

const QString kPath = QStringLiteral("path");

// Data kinds by "DIR" text, per command.
const std::map<QString, std::map<QString, int>> &DirCodes()
{
    // The same text can differ by command: "NAV" gives 2 for get_file_list but has no entry under
    // export_all_data_file. Lookup is case-sensitive, hence both "VISION" and "Vision" for
    // download_data_file.
    static const std::map<QString, std::map<QString, int>> codes{
        {QStringLiteral("get_file_list"),
         {{"VISION-FC", 0}, {"PERCEPTION-FC", 1}, {"NAV", 2}, {"GIMBAL", 3}, {"SYSTEM", 12}, {"FC", 100}}},
        {QStringLiteral("download_data_file"),
         {{"NAV", 2}, {"GIMBAL", 3}, {"SYSTEM", 12}, {"FC", 100}, {"VISION", 101}, {"Vision", 101}, {"PERCEPTION", 102}}},
        {QStringLiteral("export_all_data_file"), {{"CAMERA", 11}, {"SYSTEM", 12}, {"RC", 15}, {"FC", 100}}},
    };
    return codes;
}

QJsonObject ValueOf(const QJsonObject &request)
{
    // A "VALUE" that is missing or is not an object gives an empty object, so callers need no
    // check of their own.
    return request.value(QStringLiteral("VALUE")).toObject();
}

using DeviceCall = std::function<void(const Target &, const QJsonObject &, const Reply &)>;
using ExporterCall = std::function<void(ZAVDataExporterInterface &, const QJsonObject &, const Reply &)>;

// The handler keeps its own copies of find and call, since it runs after this function's
// parameters are gone.
ZAVCommandTable::Row DeviceRow(const char *name, const ZAVExportPageCommands::FindTarget &find, DeviceCall call)
{
    return {QString::fromLatin1(name), ZAVCommandTable::kEveryVocabulary,
            [find, call](const QJsonObject &request, const Reply &reply) {
                // Held for the call: the command may let the device's last holder go.
                const Target target = find ? find() : Target();
                // An empty find yields a default Target, whose device is false, so it ends in this
                // same failure.
                if (!target.device) {
                    reply(ZAVExportPageCommands::Failure(QStringLiteral("the device is gone")));
                    return;
                }
                call(target, request, reply);
            }};
}

ZAVCommandTable::Row ExporterRow(const char *name, const ZAVExportPageCommands::FindTarget &find, ExporterCall call)
{
    return DeviceRow(name, find, [call](const Target &target, const QJsonObject &request, const Reply &reply) {
        // Tested after the device, so a device that is gone is reported as gone and not as lacking
        // an exporter.
        if (!target.exporter) {
            reply(ZAVExportPageCommands::Failure(QStringLiteral("the device has no data exporter")));
            return;
        }
        // The handler in DeviceRow holds target just for this call, so work that finishes later
        // must not rely on this reference.
        call(*target.exporter, request, reply);
    });
}

} // namespace

QJsonObject ZAVExportPageCommands::Failure(const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_MESSAGE"), message}};
}

// On false the request has already been answered, so the caller must neither start the export nor
// answer again.
bool ZAVExportPageCommands::TakeExportFolder(QJsonObject &value, const QString &key, Reply &reply)
{
    // Cleaning gives one spelling without backslashes, doubled slashes or "..", which the walk
    // upwards and the later comparison with named depend on.
    const QString named = QDir::cleanPath(value.value(key).toString().replace(QLatin1Char('\\'), QLatin1Char('/')));
    // The part of the path that is there before: what lies below it is made for this export.
    QString there = named;
    // With only /data present, "/data/a/b" goes to "/data/a" and then "/data". The link test stops
    // at a dangling link, which exists() reports as absent; the last test stops at the root, which
    // is its own parent and would loop forever.
    while (!there.isEmpty() && !QFileInfo::exists(there) && !QFileInfo(there).isSymLink() &&
           there != QFileInfo(there).absolutePath())
        there = QFileInfo(there).absolutePath();
    QString why;
    // Must follow the walk above: this call may create the folder, and then nothing would show
    // which parts were new.
    const QString folder = FrontEndOutputFolder(value.value(key).toString(), &why);
    if (folder.isEmpty()) {
        ZAV_LOG(Warning) << "export folder refused: " << why;
        reply(Failure(QStringLiteral("export folder refused: %1").arg(why)));
        return false;
    }
    value.insert(key, folder);
    // The folder was there before, so there is nothing to take back and the writer stays
    // unwrapped.
    if (there == named)
        return true;
    // An export that fails leaves no folder of its own making behind, nor the parents made for
    // it; one that wrote anything there keeps it (rmdir removes only empty folders).
    reply = [reply = std::move(reply), folder, there](const QJsonObject &answer) {
        // An answer without a text under "ERROR" compares as empty and so does not count as a
        // failure.
        if (answer.value(QStringLiteral("ERROR")).toString().compare(QLatin1String("failure"), Qt::CaseInsensitive) == 0) {
            // Removal goes from the deepest folder up: /data/a/b, then /data/a, ending at /data
            // because its length no longer exceeds that of there. The first rmdir that fails also
            // ends it.
            QString made = folder;
            while (made.size() > there.size() && QDir().rmdir(made))
                made = QFileInfo(made).absolutePath();
        }
        // Passed on after the removal, so whoever gets the failure finds the empty folders already
        // gone.
        reply(answer);
    };
    return true;
}

int ZAVExportPageCommands::DirCode(const QString &command, const QJsonValue &dir)
{
    const auto table = DirCodes().find(command);
    if (table == DirCodes().end() || !dir.isString())
        return -1;
    const auto code = table->second.find(dir.toString());
    // -1 stands for "none" because 0 is a real code.
    return code == table->second.end() ? -1 : code->second;
}

QJsonObject ZAVExportPageCommands::WithType(const QString &command, const QJsonObject &request)
{
    QJsonObject out;
    // Only the type is carried over; callers copy the other keys they need from the request.
    const int code = DirCode(command, request.value(QStringLiteral("DIR")));
    if (code >= 0)
        out.insert(QStringLiteral("type"), code);
    return out;
}

ZAVCommandTable ZAVExportPageCommands::Table(FindTarget find, OpenFolder open)
{
    ZAVCommandTable table;
    table.Add(ExporterRow("get_file_list", find, [](ZAVDataExporterInterface &e, const QJsonObject &r, const Reply &w) {
        e.GetDataFileList(WithType(QStringLiteral("get_file_list"), r), w);
    }));
    // The writer is taken by value so that TakeExportFolder can replace this copy with its
    // wrapper.
    table.Add(ExporterRow("download_data_file", find, [](ZAVDataExporterInterface &e, const QJsonObject &r, Reply w) {
        QJsonObject value = WithType(QStringLiteral("download_data_file"), r);
        // A key missing from the request gives an undefined value, and inserting that leaves the
        // key out of value.
        value.insert(QStringLiteral("name"), r.value(QStringLiteral("FILE_NAME")));
        value.insert(QStringLiteral("save_path"), r.value(QStringLiteral("SAVE_PATH")));
        if (ZAVExportPageCommands::TakeExportFolder(value, QStringLiteral("save_path"), w))
            e.DownloadDataFile(value, w);
    }));
    table.Add(ExporterRow("compress_download_data_file", find,
                          [](ZAVDataExporterInterface &e, const QJsonObject &, const Reply &w) { e.CompressDataFile(w); }));
    table.Add(ExporterRow("export_all_data_file", find, [](ZAVDataExporterInterface &e, const QJsonObject &r, Reply w) {
        QJsonObject value = WithType(QStringLiteral("export_all_data_file"), r);
        // This command names its folder "FILE_SAVE", not "SAVE_PATH"; both reach the exporter as
        // "save_path".
        value.insert(QStringLiteral("save_path"), r.value(QStringLiteral("FILE_SAVE")));
        if (ZAVExportPageCommands::TakeExportFolder(value, QStringLiteral("save_path"), w))
            e.ExportDataFiles(value, w);
    }));
    table.Add(ExporterRow("leave_file_page", find,
                          [](ZAVDataExporterInterface &e, const QJsonObject &, const Reply &w) { e.LeaveFilePage(w); }));
    table.Add(ExporterRow("open_local_file_path", find,
                          [open](ZAVDataExporterInterface &e, const QJsonObject &, const Reply &w) {
                              const QString folder = e.GetSavePath();
                              // open is tested because calling an empty std::function throws.
                              if (!folder.isEmpty() && QFileInfo(folder).isDir() && open)
                                  open(folder);
                              else
                                  ZAV_LOG(Info) << "open_local_file_path: no folder to show: " << folder;
                              w(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCCESS")},
                                            {QStringLiteral("MESSAGE"), QString()}});
                          }));
    // A DeviceRow, so a device without an exporter can still report its serial number.
    table.Add(DeviceRow("get_info", find, [](const Target &t, const QJsonObject &, const Reply &w) {
        w(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")},
                      {QStringLiteral("DEVICE_TOKEN"), AppModel().valueAt("device_token")},
                      {QStringLiteral("USER_TOKEN"), AppModel().valueAt("user_token")},
                      {QStringLiteral("SN"), t.serialNumber},
                      {QStringLiteral("APP_VER"), QStringLiteral("2.0.4")}});
    }));
    table.Add(ExporterRow("export_all_log", find, [](ZAVDataExporterInterface &e, const QJsonObject &r, Reply w) {
        // ValueOf returns a copy: the folder is replaced there, while the other keys of "VALUE"
        // reach the exporter unchanged.
        QJsonObject value = ValueOf(r);
        if (ZAVExportPageCommands::TakeExportFolder(value, kPath, w))
            e.ExportAllLog(value, w);
    }));
    table.Add(ExporterRow("get_log_list", find, [](ZAVDataExporterInterface &e, const QJsonObject &r, const Reply &w) {
        e.GetLogList(ValueOf(r), w);
    }));
    table.Add(ExporterRow("export_log_list", find, [](ZAVDataExporterInterface &e, const QJsonObject &r, Reply w) {
        QJsonObject value = ValueOf(r);
        if (ZAVExportPageCommands::TakeExportFolder(value, kPath, w))
            e.ExportLogList(value, w);
    }));
    table.Add(ExporterRow("get_module_list", find, [](ZAVDataExporterInterface &e, const QJsonObject &r, const Reply &w) {
        e.GetModuleList(ValueOf(r), w);
    }));
    table.Add(ExporterRow("export_module_list", find, [](ZAVDataExporterInterface &e, const QJsonObject &r, Reply w) {
        QJsonObject value = ValueOf(r);
        if (ZAVExportPageCommands::TakeExportFolder(value, kPath, w))
            e.ExportModules(value, w);
    }));
    return table;
}
