// The no-fly-zone database check: the device's database version (asked, or as the flight
// controller last pushed it) against the geofence service's, the offer kept for the database
// upgrade, and one event to the host per answered check.
#include "ZAVUpgradeMgr.h"

#include "IProductConfig.h"
#include "ZAVClock.h"
#include "ZAVControllerRecords.h"
#include "ZAVDeviceDll.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRecords.h"
#include "ZAVGeofenceServerApi.h"
#include "ZAVLogger.h"
#include "ZAVUpgradeSettings.h"
#include "ZAVUtils.h"
#include "ZAVWebFileGetter.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagVERSION.h"

#include <QUrl>

namespace {

// CheckNfz asks one of these two modules: (9, 5) by GetDeviceVersion when nfz_query_mode is 1,
// (17, 5) by GetDeviceVersion2 in any other mode.
const MODULE_ID kNfzVersionModule1(9, 5);
const MODULE_ID kNfzVersionModule2(17, 5);
const int kVersion1Tries = 10;
const int kVersion1TimeoutMs = 200;

QString VersionText(uint32_t number)
{
    // The packed number becomes dotted text with four fields, the form that IsNeedUpgradeNfz
    // splits again at its dots.
    tagVERSION version;
    version.FromNumber(number, tagVERSION::kDotted4);
    return version.text;
}

// The database address of an answer is stored only when it is an https address of one of the
// database hosts the deployment names.
bool IsAllowedDatabaseUrl(const QJsonValue &value)
{
    // A key that the answer lacks gives an undefined value, which is not a string, so a missing
    // address is refused here too.
    if (!value.isString())
        return false;
    // Strict parsing makes a malformed address invalid instead of letting QUrl repair it into
    // something else.
    const QUrl url(value.toString(), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
           ZAVUpgradeSettings::Names("nfz_database_hosts").contains(url.host());
}

// The device's database version from a version reply of either form; a refusal, a short reply or
// silence is only logged and ends the check.
template <typename Record>
Callbacks<Record> VersionCallbacks(const char *okLine, const char *failLine, const char *timeoutLine,
                                   uint32_t (*field)(const Record &), std::function<void(const QString &)> done)
{
    // The log texts are kept as bare pointers until the reply comes, so they must outlive the
    // request; string literals do. The field argument is a plain function pointer, so the lambda
    // that picks the number out of the record cannot capture anything.
    Callbacks<Record> callbacks;
    callbacks.success = [okLine, field, done](const Record &reply) {
        const QString version = VersionText(field(reply));
        ZAV_LOG_TO("ZAVUpgradeMgr", "upgrade", Debug) << QString::fromLatin1(okLine).arg(version);
        done(version);
    };
    callbacks.failure = [failLine](int code, const Record *) {
        ZAV_LOG_TO("ZAVUpgradeMgr", "upgrade", Debug) << QString::fromLatin1(failLine).arg(code);
    };
    callbacks.timeout = [timeoutLine]() { ZAV_LOG_TO("ZAVUpgradeMgr", "upgrade", Debug) << timeoutLine; };
    return callbacks;
}

} // namespace

bool ZAVUpgradeMgr::IsNeedUpgradeNfz(const QString &deviceVersion, const QString &serverVersion)
{
    if (deviceVersion.isEmpty() || serverVersion.isEmpty()) {
        ZAV_LOG(Error) << "NFZ Version Exist exception";
        return false;
    }
    const QStringList device = deviceVersion.split(QLatin1Char('.'));
    const QStringList server = serverVersion.split(QLatin1Char('.'));
    // The loop below runs over the server's fields and indexes the device's list with the same i,
    // so a shorter device version would be read past its end. Extra device fields are ignored.
    if (device.size() < server.size()) {
        ZAV_LOG(Error) << "NFZ Version not match format";
        return false;
    }
    // The first field that differs decides: a newer device database is never offered an older one.
    for (int i = 0; i < server.size(); ++i) {
        const int mine = device[i].toInt();
        const int theirs = server[i].toInt();
        if (mine != theirs)
            return mine < theirs;
    }
    return false;
}

// Finds the device's database version and hands it to AskGeofence with the key under which the
// answer holds the address. A version already pushed by the device is used without a query;
// otherwise nfz_query_mode picks the command. Excluded products leave before any member changes.
void ZAVUpgradeMgr::CheckNfz(const QString &urlKey)
{
    if (ZAVUpgradeSettings::Has("nfz_excluded_products", attribute_.device_name))
        return;
    nfz_upgrade_supported_ = true;
    if (nfz_url_key_ != urlKey)
        nfz_url_key_ = urlKey;
    if (nfz_url_key_.isEmpty())
        nfz_url_key_ = QStringLiteral("url");
    // An empty argument looks the answer up under the key the manager stored ("url").
    const QString key = urlKey.isEmpty() ? nfz_url_key_ : urlKey;
    if (!nfz_version_.isEmpty()) {
        AskGeofence(key, nfz_version_);
        return;
    }
    // The version reply may come after the manager is destroyed. The hook ties the request to the
    // manager's life, and the lambda checks the same watch before it uses this.
    const ZAVLifeWatch life = m_life.Watch();
    const auto answered = [this, life, key](const QString &version) {
        if (life.IsAlive())
            AskGeofence(key, version);
    };
    if (nfz_query_mode == 1) {
        ZAV_LOG_PAGE("upgrade", Debug) << "GetDeviceNFZVersion";
        ZAVGeneralCommandSet set(attribute_.sender, kNfzVersionModule1, attribute_.cmd_io, life.Hook());
        set.GetDeviceVersion(VersionCallbacks<tagDEVICE_VERSION_INFO>(
                                 "GetDeviceNFZVersion: %1", "get nfz version failure!!!, ret code: %1",
                                 "get nfz version timeout!!!",
                                 [](const tagDEVICE_VERSION_INFO &r) { return r.appVersion.Value(); }, answered),
                             kVersion1Tries, kVersion1TimeoutMs);
        return;
    }
    ZAV_LOG_PAGE("upgrade", Debug) << "GetDeviceNFZVersion2";
    ZAVGeneralCommandSet set(attribute_.sender, kNfzVersionModule2, attribute_.cmd_io, life.Hook());
    set.GetDeviceVersion2(VersionCallbacks<tagDEVICE_VERSION_INFO2>(
        "GetDeviceNFZVersion2: %1", "get nfz version 2 failure!!!, ret code: %1", "get nfz version 2 timeout!!!",
        [](const tagDEVICE_VERSION_INFO2 &r) { return r.nfzVersion.Value(); }, answered));
}

// Sends one of two request forms and routes both answers to OnGeofenceAnswer. The form is captured
// with the request, so the answer is treated by the form that was really sent.
void ZAVUpgradeMgr::AskGeofence(const QString &urlKey, const QString &deviceVersion)
{
    const QString timestamp = QString::number(ZAVClock::Current()->WallNow().toSecsSinceEpoch());
    ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("nfz_pack_ver: %1").arg(deviceVersion);
    ZAV_LOG(Info) << QStringLiteral("nfz_pack_ver: %1").arg(deviceVersion);
    IProductConfig::NfzConfig nfz;
    if (attribute_.product_config)
        nfz = attribute_.product_config->GetNfzConfig();
    const bool headerForm = nfz.NfzMode == 1 || ZAVUpgradeSettings::Has("nfz_header_products", attribute_.device_name);
    const ZAVLifeWatch life = m_life.Watch();
    auto answer = [this, life, urlKey, deviceVersion, headerForm](bool ok, const QJsonObject &reply) {
        if (life.IsAlive())
            OnGeofenceAnswer(urlKey, deviceVersion, headerForm, ok, reply);
    };
    if (headerForm) {
        int productId = FindNfzProductId(attribute_.device_name);
        // An id of 10000 from the lookup is replaced by the product configuration's own
        // NfzProductId.
        if (productId == 10000)
            productId = nfz.NfzProductId;
        geofence_->ApiGeofenceWithHeaders(productId, attribute_.version.text, deviceVersion, timestamp, answer);
        return;
    }
    geofence_->ApiGeofenceOnboardStaticData(deviceVersion, timestamp, answer);
}

void ZAVUpgradeMgr::OnGeofenceAnswer(const QString &urlKey, const QString &deviceVersion, bool headerForm, bool ok,
                                     const QJsonObject &reply)
{
    // CheckNfz raised this flag before asking. An answer to the header form lowers it again,
    // whether it succeeded or not, and for that form nfz_upgrade_needed_ carries the decision.
    if (headerForm)
        nfz_upgrade_supported_ = false;
    const QJsonValue url = reply.value(urlKey);
    // Runs before nfz_record is touched, so an answer with a refused address leaves the earlier
    // offer in place, its version included.
    if (ok && !IsAllowedDatabaseUrl(url)) {
        ZAV_LOG(Error) << "geofence answer refused: its database address is not an https address of a database host";
        ok = false;
    }
    bool need = false;
    if (ok) {
        ZAV_LOG(Debug) << "GetDeviceNFZVersion: OK";
        if (!headerForm)
            ZAV_LOG(Info) << "GetDeviceNFZVersion: OK";
        // Stored under "url" whatever key the answer used, because
        // ZAVModuleUpgrader::UpgradeNfzPack reads the address under that name.
        nfz_record.insert(QStringLiteral("url"), url);
        nfz_record.insert(QStringLiteral("version"), reply.value(QStringLiteral("version")));
        const QString storedUrl = nfz_record.value(QStringLiteral("url")).toString();
        const QString version = nfz_record.value(QStringLiteral("version")).toString();
        need = IsNeedUpgradeNfz(deviceVersion, version);
        const QString line = QStringLiteral("the nfz info: strUrl=%1, version=%2")
                                 .arg(ZAVWebFileGetter::LoggableUrl(QUrl(storedUrl)), LogExcerpt(version));
        ZAV_LOG_PAGE("upgrade", Debug) << line;
        if (headerForm)
            ZAV_LOG(Info) << line;
        // A failed check keeps the previous decision: it never says the database is up to date.
        if (headerForm)
            nfz_upgrade_needed_ = need;
    } else {
        const QString line = QStringLiteral("CheckNfz Error! ErrorType:%1, SubCode:%2")
                                 .arg(reply.value(QStringLiteral("ERROR_TYPE_CODE")).toInt())
                                 .arg(reply.value(QStringLiteral("ERROR_SUB_CODE")).toInt());
        ZAV_LOG_PAGE("upgrade", Debug) << line;
        ZAV_LOG(Error) << line;
    }
    // The record and the decision are already updated at this point; only the event to the host is
    // held back while a module is upgrading.
    if (ZAVDeviceWork(&attribute_).IsModuleUpgrading())
        return;
    const QJsonObject event{{QStringLiteral("FILE"), attribute_.device_key},
                            {QStringLiteral("EVENT"), need ? QStringLiteral("new_nfz_data_ready")
                                                           : QStringLiteral("new_nfz_data_finish")}};
    if (ZAVDeviceDll::g_DllOptions.callback)
        ZAVDeviceDll::g_DllOptions.callback(event);
}

// Keeps the version the device pushes, so that a later CheckNfz can skip its own query. Pushes
// count only for products whose configuration reports the database or that are on the settings
// list.
void ZAVUpgradeMgr::OnPushFlylimitNfzVersion(const FLYLIMIT_VERSION_PUSH &push)
{
    IProductConfig::NfzConfig nfz;
    bool reportsNfz = false;
    if (attribute_.product_config) {
        nfz = attribute_.product_config->GetNfzConfig();
        reportsNfz = attribute_.product_config->IsNfzFromConfig();
    }
    if (!reportsNfz && !ZAVUpgradeSettings::Has("upgrade_flylimit_products", attribute_.device_name))
        return;
    nfz_version_ = VersionText(push.databaseVersion.Value());
    ZAV_LOG(Info) << "fly-limit database version " << nfz_version_;
    if (!nfz.UseEccDataUrl)
        return;
    const uint32_t word = push.word8.Value();
    // Two bit fields decide: bits 13 to 20 must hold 1 and bits 5 to 12 must hold 4. The word
    // 0x2080 meets both and selects the upgrade data; 0x4080 has 2 in the upper field and selects
    // the full data. The other bits are not looked at.
    const bool upgradeData = (word & 0x1FE000u) == 0x2000u && (word & 0x1FE0u) == 0x80u;
    nfz_url_key_ = upgradeData ? QStringLiteral("ecc_upgrade_data_url") : QStringLiteral("full_ecc_data_url");
}
