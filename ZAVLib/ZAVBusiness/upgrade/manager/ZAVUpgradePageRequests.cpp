/*
 * Translates the requests of the firmware-upgrade pages into the objects the upgrade manager
 * takes, and routes a firm-pack request to the manager method for its type. The functions are
 * static and keep no state; where a reply is needed, the caller's function is passed on or called
 * directly.
 */
#include "ZAVUpgradePageRequests.h"

#include "ZAVUpgradeMgr.h"

#include <array>
#include <utility>

QJsonObject ZAVUpgradePageRequests::ReleaseNote(const QJsonObject &request, bool firmPack)
{
    if (firmPack)
        return request.value(QStringLiteral("VALUE")).toObject();
    // toString() turns a missing or non-text field into empty text, so both keys are present in
    // the result.
    return QJsonObject{
        {QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString()},
        {QStringLiteral("language"), ReleaseNoteLanguage(request.value(QStringLiteral("LANGUAGE")).toString())}};
}

QString ZAVUpgradePageRequests::ReleaseNoteLanguage(const QString &language)
{
    static const std::array<std::pair<const char *, const char *>, 5> kLanguages{{
        {"zh", "zh_cn"}, {"zh_tw", "zh_tw"}, {"jp", "ja"}, {"en", "en"}, {"ko", "kr"}}};
    // Whole codes are compared, so "zh_tw" does not stop at the "zh" entry and the order of the
    // table does not matter.
    for (const auto &entry : kLanguages)
        if (language.compare(QLatin1String(entry.first), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(entry.second);
    return language;
}

QJsonObject ZAVUpgradePageRequests::ModuleUpgrade(const QJsonObject &request)
{
    return QJsonObject{{QStringLiteral("module"), request.value(QStringLiteral("DEVICE"))},
                       {QStringLiteral("index"), request.value(QStringLiteral("DEVICE_INDEX"))},
                       {QStringLiteral("firm_type"), request.value(QStringLiteral("DEVICE_FIRMWARE_TYPE"))},
                       {QStringLiteral("firm_path"), request.value(QStringLiteral("DEVICE_FIRMWARE_PATH"))}};
}

QJsonObject ZAVUpgradePageRequests::PackageUpgrade(const QJsonObject &request)
{
    return QJsonObject{{QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString()}};
}

void ZAVUpgradePageRequests::AnswerDeviceStatus(ZAVUpgradeMgr &mgr, bool upgrading, const Reply &reply)
{
    // The page gets its answer first and the repeated status afterwards. The reply must be set,
    // since calling an empty std::function throws.
    reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                      {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), upgrading ? 1 : 0}}}});
    if (upgrading)
        mgr.UpdateUpgradeStatus();
}

QJsonObject ZAVUpgradePageRequests::UpgradingEvent(bool upgrading)
{
    return QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("device_upgrade_status")},
                       {QStringLiteral("IS_DEVICE_UPGRADING"), upgrading}};
}

bool ZAVUpgradePageRequests::UpgradeFirmPack(ZAVUpgradeMgr &mgr, const QJsonObject &value, const Reply &reply,
                                             uint32_t types)
{
    // A missing or non-numeric type counts as 0, the firm pack. The range is checked before the
    // shift, because shifting a 32-bit value by 32 or more is undefined. With kEveryFirmPackType,
    // type 4 tests bit 0x10, which is not set, and gives false without calling reply.
    const int type = value.value(QStringLiteral("type")).toInt(0);
    if (type < 0 || type > 31 || (types & (1u << type)) == 0)
        return false;
    switch (type) {
    case 0: mgr.UpgradeFirmPack(value, reply); return true;
    case 1: mgr.UpgradeNfzPack(reply); return true;
    case 2: mgr.UpgradeOneKey(value, reply); return true;
    case 3: mgr.DoConsisUpgrade(value, reply); return true;
    case 6: mgr.UpgradeOneKeyOffline(value, reply); return true;
    case 7: mgr.UpgradeCalibrationFile(reply); return true;
    case 8: mgr.UpgradeLocalFirmPack(value, reply); return true;
    default: return false;
    }
}
