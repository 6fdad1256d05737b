#pragma once
#include "ZAVExport.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>

class ZAVUpgradeMgr;

// What every plug-in's firmware-upgrade page hands the upgrade manager for its shared commands:
// the release note ("get_firm_pack_release_note", "upgrade_query_release_note"), the module
// upgrade ("upgrade_path") and the package upgrade ("upgrade_package", "upgrade_firm_pack"), built
// from the request as the page received it, and the status event an older page hears first.
class ZAV_EXPORT ZAVUpgradePageRequests
{
public:
    using Reply = std::function<void(const QJsonObject &)>;

    // The firm-pack pages pass the request's "VALUE" object; the older pages {"version": the
    // request's "PACKAGE_VERSION" as text, "language": its "LANGUAGE" mapped}.
    static QJsonObject ReleaseNote(const QJsonObject &request, bool firmPack);
    // The older pages' language, compared without regard to case: "zh" "zh_cn", "zh_tw" "zh_tw",
    // "jp" "ja", "en" "en", "ko" "kr"; any other text as it is.
    static QString ReleaseNoteLanguage(const QString &language);
    // {"module", "index", "firm_type", "firm_path"} from the request's "DEVICE", "DEVICE_INDEX",
    // "DEVICE_FIRMWARE_TYPE" and "DEVICE_FIRMWARE_PATH", each value as it came.
    static QJsonObject ModuleUpgrade(const QJsonObject &request);
    // The older pages' package upgrade: {"version": the request's "PACKAGE_VERSION" as text}.
    static QJsonObject PackageUpgrade(const QJsonObject &request);
    // The answer to "get_device_status" of the controller's and the charging case's pages,
    // {"ERROR": "success", "VALUE": {"status": 1 or 0}}; an upgrade that runs then has the manager
    // send its status again.
    static void AnswerDeviceStatus(ZAVUpgradeMgr &mgr, bool upgrading, const Reply &reply);
    // {"EVENT": "device_upgrade_status", "IS_DEVICE_UPGRADING": upgrading}.
    static QJsonObject UpgradingEvent(bool upgrading);

    // The firm-pack pages' upgrade, by the "type" of the request's "VALUE" (value): 0 the firm pack,
    // 1 the no-fly-zone pack, 2 the one-key upgrade, 3 the consistency upgrade, 6 the one-key
    // upgrade offline, 7 the calibration file, 8 a local firm pack, each handed value (where it
    // takes one) and reply. types holds the types a page knows, one bit each (1 << type); for any
    // other type nothing runs and the answer is false.
    static bool UpgradeFirmPack(ZAVUpgradeMgr &mgr, const QJsonObject &value, const Reply &reply, uint32_t types);
    static constexpr uint32_t kEveryFirmPackType = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 3) | (1u << 6) | (1u << 7) | (1u << 8);
};
