#pragma once
#include "ZAVCommandTable.h"
#include "ZAVExport.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <memory>

class ZAVDataExporterInterface;

// The commands of a device's data-file and log export page ("/controller/q7_ext"), which the
// remote-controller and charging-case plug-ins serve alike through the device's data exporter.
// "DIR" texts become the exporter's data kinds per command (exact texts; one the command does not
// know passes no "type"); "open_local_file_path" shows the folder of the last export only when it
// is an existing folder (a device or front-end text never becomes a file the desktop would open
// or run) and answers "SUCCCESS" either way; "get_info" answers with the device's serial number and
// the account's tokens. Every exporter call gets the request's writer and answers through it once.
// A command that writes an export ("download_data_file", "export_all_data_file", "export_all_log",
// "export_log_list", "export_module_list") hands on its folder only when it is an absolute path to
// a folder (made when missing, canonical); anything else is answered with a failure at once.
//
// The page finds what a request works on at the time of the request: a device that is gone, or
// one without an exporter, is answered with {"ERROR": "FAILURE", "ERROR_MESSAGE": ...}.
class ZAV_EXPORT ZAVExportPageCommands
{
public:
    struct Target
    {
        bool device = false; // the device is there
        std::shared_ptr<ZAVDataExporterInterface> exporter;
        QString serialNumber;
    };
    using FindTarget = std::function<Target()>;
    // Shows an existing folder in the desktop's file browser.
    using OpenFolder = std::function<void(const QString &folder)>;

    static ZAVCommandTable Table(FindTarget find, OpenFolder open);
    // The target of a plug-in's device object, which device() finds at the time of the request (a
    // shared pointer, empty when the device is gone): its data exporter and serial number.
    template <class Find>
    static FindTarget DeviceTarget(Find device)
    {
        return [device]() {
            Target target;
            if (const auto found = device()) {
                target.device = true;
                target.exporter = found->data_exporter;
                target.serialNumber = found->Attribute().sn;
            }
            return target;
        };
    }

    // The data kind of a "DIR" text for a command ("get_file_list", "download_data_file",
    // "export_all_data_file"); -1 when the command has none for it.
    static int DirCode(const QString &command, const QJsonValue &dir);
    static QJsonObject WithType(const QString &command, const QJsonObject &request);
    static QJsonObject Failure(const QString &message);
    // The folder an export writes into, named by value[key]: made canonical (and made when
    // missing) in its place, or, when it is no absolute path to a folder, answered through reply
    // with a failure before the exporter hears of the request (false). When the folder (or part of
    // its path) was made here, reply is wrapped so that a failure answer removes what was made and
    // is still empty.
    static bool TakeExportFolder(QJsonObject &value, const QString &key, ZAVCommandTable::Reply &reply);
};
