#pragma once
#include "ZAVExport.h"

#include <QJsonObject>
#include <QString>

// What every plug-in's firmware-upgrade page hands the upgrade manager for its shared commands:
// the release note ("get_firm_pack_release_note", "upgrade_query_release_note") and the module
// upgrade ("upgrade_path"), built from the request as the page received it.
class ZAV_EXPORT ZAVUpgradePageRequests
{
public:
    // The firm-pack pages pass the request's "VALUE" object; the older pages {"version": the
    // request's "PACKAGE_VERSION" as text, "language": its "LANGUAGE" mapped}.
    static QJsonObject ReleaseNote(const QJsonObject &request, bool firmPack);
    // The older pages' language, compared without regard to case: "zh" "zh_cn", "zh_tw" "zh_tw",
    // "jp" "ja", "en" "en", "ko" "kr"; any other text as it is.
    static QString ReleaseNoteLanguage(const QString &language);
    // {"module", "index", "firm_type", "firm_path"} from the request's "DEVICE", "DEVICE_INDEX",
    // "DEVICE_FIRMWARE_TYPE" and "DEVICE_FIRMWARE_PATH", each value as it came.
    static QJsonObject ModuleUpgrade(const QJsonObject &request);
};
