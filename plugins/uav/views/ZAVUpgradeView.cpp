#include "ZAVUpgradeView.h"

#include "ZAVUavDevice.h"
#include "ZAVUavDeviceDll.h"
#include "ZAVUavSettings.h"
#include "ZAVUpgradeMgr.h"

#include "ZAVLogger.h"

#include <QJsonValue>

#include <array>
#include <map>

namespace {

// The codes of the products whose pack lists go by a code of their own, by their position in the
// "uav_model_code_products" list; a later match wins.
constexpr std::array<const char *, 7> kModelCodes{"ix100", "zi121", "zi128", "zi100", "qa121", "V3067", "ov1000"};

// The two vocabularies, in the order their commands are registered.
const QStringList kPlainTable{"refresh_upgrade_package_info", "upgrade_package", "upgrade_query_release_note",
                              "refresh_device_status", "upgrade_path", "upload_logs", "upgrade_reset_all",
                              "upgrade_package_consistency_confirm", "upgrade_nfz_pack", "get_device_status",
                              "set_ignore_nfz_status"};
const QStringList kPackTable{"get_firm_pack_list", "upgrade_firm_pack", "upgrade_reset_all", "get_firm_pack_release_note",
                             "upload_logs", "get_device_status", "refresh_device_status", "upgrade_path",
                             "book_device_list", "get_device_firm_pack_list", "set_ignore_nfz_status",
                             "get_package_version"};

QJsonObject ValueOf(const QJsonObject &request)
{
    return request.value(QStringLiteral("VALUE")).toObject();
}

QJsonObject Failure(const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                       {QStringLiteral("ERROR_MESSAGE"), message}};
}

} // namespace

ZAVUpgradeView::ZAVUpgradeView(QWebSocket *socket, QObject *parent) : ZAVWebSocketHandler(socket, parent)
{
    setObjectName(QStringLiteral("ZAVUpgradeView"));
    m_device = ZAVUavDeviceDll::instance()->GetUavDevice(socket);
    if (!m_device || !m_device->upgrade_mgr) {
        m_device.reset();
        ZAV_LOG(Debug) << "can't get the correct device object, please check the file hash in request url";
        return;
    }
    // The connection goes with the view, so a late event never reaches a view that is gone.
    connect(m_device->upgrade_mgr.get(), &ZAVUpgradeMgr::PushData, this, &ZAVUpgradeView::WriteWebJSON);
    if (IsFirmPack()) {
        RegisterTable(kPackTable);
    } else {
        RegisterTable(kPlainTable);
        WriteWebJSON(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("device_upgrade_status")},
                                 {QStringLiteral("IS_DEVICE_UPGRADING"), m_device->Attribute().is_upgrading != 0}});
    }
}

ZAVUpgradeView::~ZAVUpgradeView() = default;

bool ZAVUpgradeView::IsFirmPack() const
{
    return m_device && m_device->Attribute().is_firm_pack != 0;
}

void ZAVUpgradeView::RegisterTable(const QStringList &names)
{
    // Every command either vocabulary has; the handlers read the firm-pack flag again when they
    // run, so a command of both tables behaves as its table expects.
    const std::map<QString, CmdHandler> handlers{
        {QStringLiteral("refresh_upgrade_package_info"), [this](const QJsonObject &r) { OnRefreshPackList(r); }},
        {QStringLiteral("get_firm_pack_list"), [this](const QJsonObject &r) { OnRefreshPackList(r); }},
        {QStringLiteral("upgrade_package"), [this](const QJsonObject &r) { OnUpgradePackage(r); }},
        {QStringLiteral("upgrade_firm_pack"), [this](const QJsonObject &r) { OnUpgradeFirmPack(r); }},
        {QStringLiteral("upgrade_query_release_note"), [this](const QJsonObject &r) { OnReleaseNote(r); }},
        {QStringLiteral("get_firm_pack_release_note"), [this](const QJsonObject &r) { OnReleaseNote(r); }},
        {QStringLiteral("refresh_device_status"),
         [this](const QJsonObject &r) {
             WithMgr(r, [](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.RefreshDeviceStatus(writer); });
         }},
        {QStringLiteral("upgrade_path"), [this](const QJsonObject &r) { OnUpgradePath(r); }},
        {QStringLiteral("upload_logs"),
         [this](const QJsonObject &r) {
             WithMgr(r, [](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.UploadLogs(writer); });
         }},
        {QStringLiteral("upgrade_reset_all"),
         [this](const QJsonObject &r) {
             WithMgr(r, [](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.ResetAllParam(writer); });
         }},
        {QStringLiteral("upgrade_package_consistency_confirm"), [this](const QJsonObject &r) { OnConsistencyConfirm(r); }},
        {QStringLiteral("upgrade_nfz_pack"),
         [this](const QJsonObject &r) {
             WithMgr(r, [](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.UpgradeNfzPack(writer); });
         }},
        {QStringLiteral("get_device_status"), [this](const QJsonObject &r) { OnGetDeviceStatus(r); }},
        {QStringLiteral("set_ignore_nfz_status"), [this](const QJsonObject &r) { OnSetIgnoreNfzStatus(r); }},
        {QStringLiteral("book_device_list"),
         [this](const QJsonObject &r) {
             WithMgr(r, [r](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.BookDeviceList(ValueOf(r), writer); });
         }},
        {QStringLiteral("get_device_firm_pack_list"),
         [this](const QJsonObject &r) {
             WithMgr(r, [r](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.GetDeviceFirmPackList(ValueOf(r), writer); });
         }},
        {QStringLiteral("get_package_version"),
         [this](const QJsonObject &r) {
             WithMgr(r, [](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.GetPackageVersion(writer); });
         }},
    };
    for (const QString &name : names)
        SetWebCmdHandler(name, handlers.at(name));
}

void ZAVUpgradeView::WithMgr(const QJsonObject &request, const std::function<void(ZAVUpgradeMgr &, SafeWriter)> &fn)
{
    const SafeWriter writer = GetSafeWriter(request);
    if (!m_device || !m_device->upgrade_mgr) {
        writer(Failure(QStringLiteral("no upgrade manager")));
        return;
    }
    // Held for the call: the manager may let the device's last holder go while it answers.
    const std::shared_ptr<ZAVUpgradeMgr> mgr = m_device->upgrade_mgr;
    fn(*mgr, writer);
}

QString ZAVUpgradeView::ModelCode(const QString &deviceName)
{
    const int cut = deviceName.lastIndexOf(QLatin1Char('_'));
    QString code = cut < 0 ? deviceName : deviceName.left(cut);
    const QStringList products = ZAVUavSettings::List("uav_model_code_products");
    for (size_t i = 0; i < kModelCodes.size(); ++i) {
        const QString product = products.value(int(i));
        if (!product.isEmpty() && product == deviceName)
            code = QString::fromLatin1(kModelCodes[i]);
    }
    return code;
}

QString ZAVUpgradeView::ReleaseNoteLanguage(const QString &language)
{
    static const std::array<std::pair<const char *, const char *>, 5> kLanguages{{
        {"zh", "zh_cn"}, {"zh_tw", "zh_tw"}, {"jp", "ja"}, {"en", "en"}, {"ko", "kr"}}};
    for (const auto &entry : kLanguages) {
        if (language.compare(QLatin1String(entry.first), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(entry.second);
    }
    return language;
}

void ZAVUpgradeView::OnRefreshPackList(const QJsonObject &request)
{
    const QString code = m_device ? ModelCode(m_device->Attribute().device_name) : QString();
    WithMgr(request, [code](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.RefreshFirmPackList(code, writer); });
}

void ZAVUpgradeView::OnUpgradePackage(const QJsonObject &request)
{
    const QJsonObject value{{QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString()}};
    WithMgr(request, [value](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.UpgradeFirmPack(value, writer); });
}

void ZAVUpgradeView::OnUpgradeFirmPack(const QJsonObject &request)
{
    if (!IsFirmPack()) {
        OnUpgradePackage(request);
        return;
    }
    const QJsonObject value = ValueOf(request);
    const int type = value.value(QStringLiteral("type")).toInt(0);
    WithMgr(request, [value, type](ZAVUpgradeMgr &mgr, SafeWriter writer) {
        switch (type) {
        case 0: mgr.UpgradeFirmPack(value, writer); break;
        case 1: mgr.UpgradeNfzPack(writer); break;
        case 2: mgr.UpgradeOneKey(value, writer); break;
        case 3: mgr.DoConsisUpgrade(value, writer); break;
        case 6: mgr.UpgradeOneKeyOffline(value, writer); break;
        case 7: mgr.UpgradeCalibrationFile(writer); break;
        case 8: mgr.UpgradeLocalFirmPack(value, writer); break;
        default: writer(Failure(QStringLiteral("unknown upgrade type %1").arg(type))); break;
        }
    });
}

void ZAVUpgradeView::OnReleaseNote(const QJsonObject &request)
{
    QJsonObject value;
    if (IsFirmPack()) {
        value = ValueOf(request);
    } else {
        value.insert(QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString());
        value.insert(QStringLiteral("language"), ReleaseNoteLanguage(request.value(QStringLiteral("LANGUAGE")).toString()));
    }
    WithMgr(request, [value](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.GetFirmPackReleaseNote(value, writer); });
}

void ZAVUpgradeView::OnUpgradePath(const QJsonObject &request)
{
    const QJsonObject value{{QStringLiteral("module"), request.value(QStringLiteral("DEVICE"))},
                            {QStringLiteral("index"), request.value(QStringLiteral("DEVICE_INDEX"))},
                            {QStringLiteral("firm_type"), request.value(QStringLiteral("DEVICE_FIRMWARE_TYPE"))},
                            {QStringLiteral("firm_path"), request.value(QStringLiteral("DEVICE_FIRMWARE_PATH"))}};
    WithMgr(request, [value](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.UpgradeModule(value, writer); });
}

void ZAVUpgradeView::OnConsistencyConfirm(const QJsonObject &request)
{
    const QJsonObject value = IsFirmPack() ? ValueOf(request)
                                           : QJsonObject{{QStringLiteral("code"), request.value(QStringLiteral("CODE"))}};
    WithMgr(request, [value](ZAVUpgradeMgr &mgr, SafeWriter writer) { mgr.DoConsisUpgrade(value, writer); });
}

void ZAVUpgradeView::OnGetDeviceStatus(const QJsonObject &request)
{
    const bool upgrading = m_device && m_device->Attribute().is_upgrading != 0;
    GetSafeWriter(request)(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")},
                                       {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), upgrading}}}});
    if (upgrading && m_device->upgrade_mgr)
        m_device->upgrade_mgr->UpdateUpgradeStatus();
}

void ZAVUpgradeView::OnSetIgnoreNfzStatus(const QJsonObject &request)
{
    const bool ignore = request.value(QStringLiteral("STATUS")).toBool(false);
    WithMgr(request, [ignore](ZAVUpgradeMgr &mgr, SafeWriter writer) {
        mgr.SetIgnoreNfzStatus(ignore);
        writer(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    });
}
