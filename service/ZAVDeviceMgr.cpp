/*
 * Keeps one record per plugged device or flight-controller disk, has devices identified, and hands
 * them to the plug-in library that serves their type, name and version. The constructor fills the
 * options the plug-ins share, then loads the libraries and builds the service table. An arrival
 * opens the link and starts identification; its result comes back through the event loop, picks
 * the plug-in, registers the routes and pushes device_arrival. A removal undoes this in reverse,
 * except that a device leaving during its upgrade keeps its record, routes and device object until
 * it returns or the upgrade ends. The device table has no lock, so its methods rely on running on
 * one thread.
 */
#include "ZAVDeviceMgr.h"

#include "IProductConfig.h"
#include "ZAVCmdIo.h"
#include "ZAVDeviceFinderMgr.h"
#include "ZAVDeviceWork.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVUtils.h"
#include "ZAVWebSocketServer.h"
#include "identify/ZAVIdentifierMgr.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibrary>
#include <QPointer>
#include <QSettings>
#include <QStringList>

#include <cstdio>

namespace {

// Entries of a product list whose VERSION is "X.X.X.X" serve every version.
constexpr qint64 kAnyVersion = -2;

// Guards StopDiscovery, which goes through instance() and so must not run when discovery was not
// started.
bool g_discoveryStarted = false;
// Set by the constructor and cleared by the destructor, so that Current() can tell that there is
// no manager, where instance() would make one.
ZAVDeviceMgr *g_current = nullptr;

QStringList SplitList(const QByteArray &text)
{
    return SplitNameList(QString::fromUtf8(text));
}

// Gives 40 lower-case hex digits. A terminal path holds slashes, and the key built from this
// becomes the last part of a route, where a slash would split it.
QString Sha1Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

} // namespace

// The device description is compiled into the service's library; a static library's resources
// are registered by hand.
static void InitDeviceDescription()
{
    // Qt requires this macro to be used outside any namespace, hence a static function here and
    // not a helper in the unnamed namespace above.
    Q_INIT_RESOURCE(devicexml);
}

// Leaves descriptionPath at its default; the other options set here come from the program's folder
// and the key store.
ZAVDeviceMgr::tagDEVICE_MGR_OPTIONS ZAVDeviceMgr::ReadOptions()
{
    tagDEVICE_MGR_OPTIONS options;
    options.appDir = QCoreApplication::applicationDirPath();
    options.firmPackProducts = SplitList(ZAVKeyStore::Key(QStringLiteral("firm_pack_products")));
    options.updateCheckExemptDevice = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("update_check_exempt_device")));
    options.fcDiskDeviceName = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("fc_disk_device_name")));
    for (const QString &entry : SplitList(ZAVKeyStore::Key(QStringLiteral("identified_product_types")))) {
        // "TYPE:DEVICE", as the plug-ins' product entries are written.
        const int colon = entry.indexOf(QLatin1Char(':'));
        // An entry without a colon, or with the colon first, leaves both parts empty and is
        // dropped below. "Uav:ABC" gives the type "Uav" and the name "ABC"; only the first colon
        // divides, so "Uav:A:B" names the device "A:B".
        const QString type = colon > 0 ? entry.left(colon).trimmed() : QString();
        const QString name = colon > 0 ? entry.mid(colon + 1).trimmed() : QString();
        if (name.isEmpty() || type.isEmpty()) {
            ZAV_LOG(Warning) << QStringLiteral("identified_product_types: entry \"%1\" ignored (\"TYPE:DEVICE\")").arg(entry);
            continue;
        }
        // Keyed by device name, the way round in which DoDeviceReadyWorkFlow looks it up:
        // "Uav:ABC" is stored as ABC -> Uav.
        options.productTypes.insert(name, type);
    }
    return options;
}

ZAVDeviceMgr::ZAVDeviceMgr(QObject *parent) : ZAVDeviceMgr(ReadOptions(), parent)
{
}

// The order matters: the compiled-in description must be registered before init_dll_option opens
// it, and the shared options must be filled before a plug-in library is loaded, because code of
// the library can run from that moment on.
ZAVDeviceMgr::ZAVDeviceMgr(const tagDEVICE_MGR_OPTIONS &options, QObject *parent)
    : QObject(parent), m_options(options)
{
    g_current = this;
    InitDeviceDescription();
    init_dll_option();
    scan_device_dll_files();
}

ZAVDeviceMgr::~ZAVDeviceMgr()
{
    // Goes before the rest of the teardown, since the identifier's result callback is guarded by
    // this object and reaches into the device table.
    m_life.Revoke();
    if (g_current == this)
        g_current = nullptr;
    // A plug-in that pushes an event after this must not bring up a second manager.
    if (ZAVDeviceDll::g_DllOptions.callback == &ZAVDeviceMgr::HostCallback)
        ZAVDeviceDll::g_DllOptions.callback = nullptr;
    if (m_identifier)
        m_identifier->SetResultCallback(nullptr);
    // Links are closed while the records still exist: a plug-in may hold a shared attribute longer
    // than the table does, and it then finds a closed link instead of an open one without an
    // owner.
    for (auto &entry : m_devices)
        CloseLink(entry.second.attribute);
    // Goes before the plug-ins are deleted, because the records point at them.
    m_devices.clear();
    for (const auto &plugin : m_plugins) {
        delete plugin->object;
        // The library stays loaded: code of it may still be referenced (meta-types, statics).
        delete plugin->library;
    }
}

void ZAVDeviceMgr::SetIdentifierMgr(std::shared_ptr<IZAVIdentifierMgr> identifier)
{
    // The old identifier may be shared with others and outlive this call, so it is detached first;
    // otherwise its results would still arrive next to those of the new one. A null identifier is
    // allowed: arriving devices then end as Failed.
    if (m_identifier)
        m_identifier->SetResultCallback(nullptr);
    m_identifier = std::move(identifier);
    if (m_identifier) {
        m_identifier->SetResultCallback(
            m_life.Watch().Guard([this](bool success, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) {
                OnIdentifyResult(success, attribute);
            }));
    }
}

void ZAVDeviceMgr::SetPluginObjectHook(std::function<void(ZAVDeviceDll *)> hook)
{
    m_pluginHook = std::move(hook);
}

void ZAVDeviceMgr::SetUpdateCheck(std::function<void(const QString &, const QString &)> check)
{
    m_updateCheck = std::move(check);
}

// The finder emits its signals on the thread it was made on, so these slots leave the finder's own
// thread out of the device table.
void ZAVDeviceMgr::FollowFinder(ZAVDeviceFinderMgr *finder)
{
    connect(finder, &ZAVDeviceFinderMgr::sigDeviceArrival, this, &ZAVDeviceMgr::OnDeviceArrival);
    connect(finder, &ZAVDeviceFinderMgr::sigDeviceRemoval, this, &ZAVDeviceMgr::OnDeviceRemoval);
    connect(finder, &ZAVDeviceFinderMgr::sigDiskArrival, this, &ZAVDeviceMgr::OnDiskArrival);
    connect(finder, &ZAVDeviceFinderMgr::sigDiskRemoval, this, &ZAVDeviceMgr::OnDiskRemoval);
}

void ZAVDeviceMgr::RouteTo(ZAVWebSocketServer *server)
{
    connect(this, &ZAVDeviceMgr::RegistHandler, server, &ZAVWebSocketServer::registHandler);
    connect(this, &ZAVDeviceMgr::UnRegistHandler, server, &ZAVWebSocketServer::unRegistHandler);
}

ZAVDeviceMgr *ZAVDeviceMgr::StartDiscovery(ZAVWebSocketServer *server)
{
    ZAVDeviceMgr *manager = instance();
    manager->SetIdentifierMgr(std::make_shared<ZAVIdentifierMgr>());
    if (server)
        manager->RouteTo(server);
    // The finder is started last. With the identifier, the routes and the four slots in place, its
    // first reports already find everything they need.
    ZAVDeviceFinderMgr *finder = ZAVDeviceFinderMgr::instance();
    manager->FollowFinder(finder);
    finder->Start(ZAVDeviceFinderMgr::ReadOptions());
    g_discoveryStarted = true;
    return manager;
}

void ZAVDeviceMgr::StopDiscovery()
{
    if (!g_discoveryStarted)
        return;
    g_discoveryStarted = false;
    // The finder goes first: its destructor stops the search and waits for the thread, so no
    // arrival is reported to a manager that is being taken down.
    delete ZAVDeviceFinderMgr::instance();
    delete ZAVDeviceMgr::instance();
}

ZAVDeviceMgr *ZAVDeviceMgr::Current()
{
    return g_current;
}

// Static, because the plug-ins get it as a plain function pointer through g_DllOptions. The signal
// is emitted on the thread the plug-in calls from.
void ZAVDeviceMgr::HostCallback(const QJsonObject &object)
{
    emit ZAVDeviceMgr::instance()->PushData(object);
}

// The key names the record, its routes and the FILE field of the events. A "USB_" name serves as
// it is; otherwise the port is hashed, so a device that returns on the same port under another
// terminal path gets its old key and finds a kept record again. The file name stands in when no
// port is known. The prefix keeps a disk and a terminal on one port apart.
QString ZAVDeviceMgr::DeviceKeyOf(const DEV_DESC &desc, bool disk)
{
    if (!disk && desc.file_name.startsWith(QLatin1String("USB_")))
        return desc.file_name;
    const QString where = desc.port_id.isEmpty() ? desc.file_name : desc.port_id;
    return (disk ? QStringLiteral("DISK_") : QStringLiteral("SERIAL_")) + Sha1Hex(where);
}

qint64 ZAVDeviceMgr::VersionNumber(const QString &text)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    // Accepts the ASCII digits alone, so signs, spaces and digits of other scripts are refused,
    // and so is the empty part in "1..2.3".
    auto digits = [](const QString &part) {
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        return !part.isEmpty();
    };
    QList<uint> numbers;
    if (parts.size() == 3 && parts.at(2).size() == 4 && digits(parts.at(2))) {
        // The package form that devices report: the third and fourth numbers side by side, two
        // digits each ("01.02.0304" is 1.2.3.4).
        numbers << 0 << 0 << parts.at(2).left(2).toUInt() << parts.at(2).mid(2).toUInt();
        for (int i = 0; i < 2; ++i) {
            if (parts.at(i).size() > 3 || !digits(parts.at(i)))
                return -1;
            numbers[i] = parts.at(i).toUInt();
        }
    } else if (parts.size() == 4) {
        for (const QString &part : parts) {
            if (part.size() > 3 || !digits(part))
                return -1;
            numbers << part.toUInt();
        }
    } else {
        return -1;
    }
    quint32 packed = 0;
    for (const uint value : numbers) {
        if (value > 255)
            return -1;
        packed = (packed << 8) | value;
    }
    return packed;
}

// Rebuilds the static tables the plug-ins read. When the description cannot be opened or parsed,
// or has another root element, it returns with the device list empty, and the callback, the AUTH
// options and the product switches are not filled in.
void ZAVDeviceMgr::init_dll_option()
{
    ZAVDeviceDll::cfg_List.clear();
    ZAVDeviceDll::g_DllOptions = tagDLL_OPTIONS();

    QFile file(m_options.descriptionPath);
    if (!file.open(QIODevice::ReadOnly)) {
        ZAV_LOG(Error) << "open XMLfile failure!!!";
        return;
    }
    QDomDocument document;
    QString errorStr;
    int errorLine = 0, errorColumn = 0;
    if (!document.setContent(&file, &errorStr, &errorLine, &errorColumn)) {
        ZAV_LOG(Error)
            << QStringLiteral("Error setContent, errorStr[%1], errorLine[%2], errorColumn[%3]")
                   .arg(errorStr, QString::number(errorLine), QString::number(errorColumn));
        return;
    }
    const QDomElement root = document.documentElement();
    if (root.isNull() || root.tagName() != QLatin1String("DeviceGroup")) {
        ZAV_LOG(Error) << "Error: documentElement!!!";
        return;
    }
    // Both levels are keyed by the Name attribute, so a later element with the same name replaces
    // the earlier one.
    for (QDomElement device = root.firstChildElement(); !device.isNull(); device = device.nextSiblingElement()) {
        cfgDEVICECOM entry;
        entry.type = device.attribute(QStringLiteral("Type"));
        for (QDomElement node = device.firstChildElement(); !node.isNull(); node = node.nextSiblingElement())
            entry.nodes[node.attribute(QStringLiteral("Name"))] = node;
        ZAVDeviceDll::cfg_List[device.attribute(QStringLiteral("Name"))] = entry;
    }

    tagDLL_OPTIONS &options = ZAVDeviceDll::g_DllOptions;
    options.callback = &ZAVDeviceMgr::HostCallback;

    QSettings auth(m_options.appDir + QStringLiteral("/ZAVData/auth.ini"), QSettings::IniFormat);
    auth.beginGroup(QStringLiteral("AUTH"));
    // Values are taken as whole numbers; text that is not a number counts as 0.
    for (const QString &key : auth.childKeys())
        options.options.insert(key, auth.value(key).toInt());
    auth.endGroup();

    QSettings defaults(m_options.appDir + QStringLiteral("/defaultsettings.ini"), QSettings::IniFormat);
    // A list that holds a comma reads back as several values; put it together again.
    const QString list = defaults.value(QStringLiteral("support/list")).toStringList().join(QLatin1Char(','));
    for (const QString &name : SplitNameList(list)) {
        tagPRODUCT_SWITCH switches;
        defaults.beginGroup(name);
        // A missing key counts as 1, so a product's functions are on unless switched off. Any
        // positive number becomes 1; zero, a negative number or unreadable text becomes 0. The
        // same holds for the two switches below.
        switches.upgrade_enable = defaults.value(QStringLiteral("upgrade_enable"), 1).toInt() > 0 ? 1 : 0;
        switches.logexport_enable = defaults.value(QStringLiteral("logexport_enable"), 1).toInt() > 0 ? 1 : 0;
        switches.vision_enable = defaults.value(QStringLiteral("vision_enable"), 1).toInt() > 0 ? 1 : 0;
        defaults.endGroup();
        options.product_switches[name] = switches;
    }
    ZAV_LOG(Info)
        << QStringLiteral("%1 device descriptions, %2 options, %3 products")
               .arg(ZAVDeviceDll::cfg_List.size())
               .arg(options.options.size())
               .arg(options.product_switches.size());
}

void ZAVDeviceMgr::scan_device_dll_files()
{
    const QDir folder(m_options.appDir + QStringLiteral("/ZAVServices"));
    // Sorted by name, which fixes the load order and with it the winner when two plug-ins declare
    // the same product.
    const QFileInfoList files = folder.entryInfoList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
    for (const QFileInfo &info : files) {
        const QString name = info.fileName();
        const QByteArray name8 = name.toUtf8();
        // An absolute path: the library is never looked for anywhere else.
        auto *library = new QLibrary(info.absoluteFilePath());
        GetDeviceDllInstFn getInst = nullptr;
        GetSupportedInfoFn getInfo = nullptr;
        if (library->load()) {
            getInst = reinterpret_cast<GetDeviceDllInstFn>(library->resolve("GetDeviceDllInst"));
            getInfo = reinterpret_cast<GetSupportedInfoFn>(library->resolve("GetSupportedInfo"));
        } else {
            ZAV_LOG(Error) << "load " << name << " failed: " << library->errorString();
        }
        // A library that failed to load also ends here, since both pointers are still null.
        // Deleting the QLibrary object does not unload the library.
        if (!getInst || !getInfo) {
            ZAV_LOGGER(Error).println("DLL : %20s Doesn't Support Standard API!", name8.constData());
            delete library;
            continue;
        }
        const char *text = getInfo();
        // A null or unreadable answer becomes an empty object. Such a plug-in is still kept, but
        // it enters no product in the service table and so is not chosen for a device.
        const QByteArray infoText = text ? QByteArray(text) : QByteArray();
        const QJsonObject info2 = QJsonDocument::fromJson(infoText).object();
        // Only a JSON true counts; a number or a string reads as false.
        if (info2.value(QStringLiteral("DEBUG_ONLY")).toBool()) {
            ZAV_LOG(Info) << "DLL : " << name << " ignore!";
            delete library;
            continue;
        }
        // Held by pointer because the service table and the device records keep the bare address:
        // it stays the same when the list grows, and when ownership moves into the list after the
        // products were parsed. The library object is deleted in the manager's destructor.
        auto plugin = std::make_unique<tagPLUGIN>();
        plugin->name = name;
        plugin->path = info.absoluteFilePath();
        plugin->library = library;
        plugin->getInst = getInst;
        ZAV_LOG(Info) << "DLL : " << name << " loaded";
        parser_support_info(plugin.get(), info2);
        m_plugins.push_back(std::move(plugin));
    }
}

void ZAVDeviceMgr::parser_support_info(tagPLUGIN *plugin, const QJsonObject &info)
{
    // Optional: where the plug-in reads the products it serves, by type, for a user whose device
    // is identified but not served.
    const QJsonObject settings = info.value(QStringLiteral("PRODUCT_SETTINGS")).toObject();
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        // One setting, or several that each name products of the type.
        const QJsonArray named = it.value().isArray() ? it.value().toArray() : QJsonArray{it.value()};
        // Makes an entry for the type even if no usable setting follows, so TellUnserved also has
        // to test for an empty list.
        QStringList &known = m_productSettings[it.key()];
        for (const QJsonValue &value : named) {
            const QString setting = value.toString();
            if (!setting.isEmpty() && !known.contains(setting))
                known << setting;
        }
    }
    const QJsonValue list = info.value(QStringLiteral("PRODUCT_LIST"));
    if (!list.isArray()) {
        ZAV_LOG(Warning) << plugin->name << " declares no products";
        return;
    }
    for (const QJsonValue &value : list.toArray()) {
        if (!value.isObject())
            continue;
        const QJsonObject product = value.toObject();
        const QString type = product.value(QStringLiteral("TYPE")).toString();
        const QString device = product.value(QStringLiteral("DEVICE")).toString();
        const QString version = product.value(QStringLiteral("VERSION")).toString();
        const qint64 number = version.compare(QLatin1String("X.X.X.X"), Qt::CaseInsensitive) == 0
                                  ? kAnyVersion
                                  : VersionNumber(version);
        // Tests for -1 exactly and not for a negative number, because kAnyVersion is -2 and has to
        // pass.
        if (number == -1) {
            ZAV_LOG(Warning)
                << plugin->name << " : " << type << "|" << device << "|" << version << " ignored, no version";
            continue;
        }
        // Overwrites an earlier entry for the same type, device and version: the plug-in loaded
        // last, in file name order, serves it.
        m_services[type][device][number] = plugin;
        ZAV_LOG(Info)
            << plugin->name << " : " << type << "|" << device << "|" << version;
    }
}

ZAVDeviceMgr::tagPLUGIN *ZAVDeviceMgr::find_service(const tagDEVICE_ATTRIBUTE &attribute) const
{
    const auto type = m_services.find(attribute.product_type);
    if (type == m_services.end())
        return nullptr;
    const auto device = type->second.find(attribute.device_name);
    if (device == type->second.end())
        return nullptr;
    // The device's version is compared in the form it reported it (the packed number of a
    // package version is not its four numbers); a version without a readable text by its number.
    qint64 version = VersionNumber(attribute.version.text);
    if (version < 0)
        version = qint64(attribute.version.packed);
    const auto exact = device->second.find(version);
    if (exact != device->second.end())
        return exact->second;
    const auto any = device->second.find(kAnyVersion);
    return any == device->second.end() ? nullptr : any->second;
}

// Makes the object on first need, so a plug-in whose products are not plugged in gets none. A
// failure is remembered: later calls return null without asking the library again. The hook runs
// once per object, before the object hears of a device.
ZAVDeviceDll *ZAVDeviceMgr::PluginObject(tagPLUGIN *plugin)
{
    if (!plugin->object && !plugin->objectFailed) {
        // Every call makes a new object; the first one is kept for the whole process.
        plugin->object = plugin->getInst();
        if (!plugin->object) {
            plugin->objectFailed = true;
            ZAV_LOG(Error) << "DLL : " << plugin->name << " gave no plug-in object";
            return nullptr;
        }
        ZAV_LOG(Info) << "DLL : " << plugin->name << " plug-in object made";
        if (m_pluginHook)
            m_pluginHook(plugin->object);
    }
    return plugin->object;
}

// Skips records of departed devices, because one kept for its upgrade may still carry a file name
// that another device has been given since.
ZAVDeviceMgr::tagDEVICE_ENTRY *ZAVDeviceMgr::EntryOfFile(const QString &fileName, bool disk)
{
    for (auto &entry : m_devices) {
        if (entry.second.present && entry.second.disk == disk && entry.second.desc.file_name == fileName)
            return &entry.second;
    }
    return nullptr;
}

// Records the device, opens its link and asks for identification. If the link does not open or
// there is no identifier, the record stays as Failed: a repeated arrival is then refused as
// already followed, and the removal clears it away.
void ZAVDeviceMgr::OnDeviceArrival(const DEV_DESC &desc)
{
    const QString key = DeviceKeyOf(desc, false);
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
    tagPLUGIN *keptBy = nullptr;
    const auto found = m_devices.find(key);
    if (found != m_devices.end()) {
        if (found->second.present) {
            ZAV_LOG(Warning) << desc.file_name << " is already followed";
            return;
        }
        // Its plug-in still holds the device object (it went while it was upgraded): the same
        // record, untouched, so that the upgrade finds its state again.
        attribute = found->second.attribute;
        // Remembered so that the record still names the plug-in holding the device object. Without
        // it, a second departure would erase the record and the plug-in would not be told.
        keptBy = found->second.plugin;
        // Back before its upgrade ended: the stay goes on.
        ZAVDeviceWork(attribute.get()).WhenFirmwareEnds({});
        ZAV_LOG(Info) << desc.file_name << " is back, its device object was kept";
    } else {
        attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
        attribute->sender = MODULE_ID(10, 0);
        attribute->Reset();
    }
    attribute->file_name = desc.file_name;
    attribute->device_key = key;
    attribute->finder_kind = desc.identifier;
    attribute->descriptor_flag = desc.flags[0];
    attribute->is_usb3 = desc.flags[1];

    tagDEVICE_ENTRY &entry = m_devices[key];
    entry.desc = desc;
    entry.attribute = attribute;
    // A kept device is identified afresh too, since its firmware, and so its version, may have
    // changed while it was away.
    entry.state = State::Identifying;
    entry.present = true;
    entry.disk = false;
    entry.plugin = keptBy;

    ZAV_LOG(Info)
        << "device arrival: " << desc.file_name << " key " << key << " kind " << desc.identifier;
    // A device object kept through its upgrade's reboot, its command sets and its upgraders hold
    // the link object they were made with: the returned device is opened on that same object, or
    // they would go on writing to the closed link of the device that left.
    std::shared_ptr<ZAVCmdIo> link = keptBy && attribute->cmd_io ? attribute->cmd_io : std::make_shared<ZAVCmdIo>(nullptr);
    if (link->IsOpen())
        link->Close();
    if (!link->Open(desc.file_name, m_options.serialBaudRate)) {
        ZAV_LOG(Error) << "cannot open the link of " << desc.file_name;
        entry.state = State::Failed;
        return;
    }
    // Set before Identify is called, so that the attribute already carries the open link when the
    // identifier gets it.
    attribute->cmd_io = link;
    if (!m_identifier) {
        ZAV_LOG(Warning) << "no identification, " << desc.file_name << " stays unidentified";
        entry.state = State::Failed;
        CloseLink(attribute);
        return;
    }
    m_identifier->Identify(desc, attribute);
}

// Puts the result into the event loop, tied to this object, so that it is dropped if the manager
// goes first. The weak pointer keeps a queued result from prolonging the life of a device that has
// left.
void ZAVDeviceMgr::OnIdentifyResult(bool success, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    // Later, from the event loop: the identifier may be released once it has reported.
    std::weak_ptr<tagDEVICE_ATTRIBUTE> weak = attribute;
    QMetaObject::invokeMethod(this, [this, success, weak]() {
        const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = weak.lock();
        if (!attribute)
            return;
        const auto it = m_devices.find(attribute->device_key);
        // Meanwhile the device may have left, or another one may have taken its key. Comparing the
        // attribute pointers tells the two apart; the state test lets one result through per
        // identification.
        if (it == m_devices.end() || it->second.attribute != attribute || !it->second.present
            || it->second.state != State::Identifying) {
            ZAV_LOG(Warning) << "late identification result for " << attribute->file_name << " dropped";
            return;
        }
        if (!success) {
            ZAV_LOG(Error) << "identification of " << attribute->file_name << " failed";
            it->second.state = State::Failed;
            CloseLink(attribute);
            return;
        }
        DoDeviceReadyWorkFlow(it->second);
    }, Qt::QueuedConnection);
}

// Runs once identification has succeeded. The routes are registered and the plug-in has its device
// before device_arrival is pushed, so a client that connects to SERVICE_LIST on hearing the event
// finds the pages there.
void ZAVDeviceMgr::DoDeviceReadyWorkFlow(tagDEVICE_ENTRY &entry)
{
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = entry.attribute;
    tagDEVICE_ATTRIBUTE &attr = *attribute;
    // A type from the settings overrides the identified one, and must do so before find_service,
    // which searches by type first.
    const QString mapped = m_options.productTypes.value(attr.device_name);
    if (!mapped.isEmpty() && mapped != attr.product_type) {
        ZAV_LOG(Info) << QStringLiteral("%1 is served as a device of the type %2 (identified as %3)")
                             .arg(attr.device_name, mapped, attr.product_type);
        attr.product_type = mapped;
    }
    tagPLUGIN *plugin = find_service(attr);
    ZAVDeviceDll *object = plugin ? PluginObject(plugin) : nullptr;
    if (!object) {
        ZAV_LOG(Warning)
            << QStringLiteral("No Service For : %1|%2|%3").arg(attr.product_type, attr.device_name, attr.version.text);
        // With a plug-in found, the missing object is the plug-in's own failure, which
        // PluginObject has already logged; the user is told only when nothing serves the product.
        if (!plugin)
            TellUnserved(attr);
        entry.state = State::Unserved;
        return;
    }
    attr.is_firm_pack = (attr.product_config && attr.product_config->GetFirmPackMode() == 2)
                                || m_options.firmPackProducts.contains(attr.device_name)
                            ? 1
                            : 0;
    entry.plugin = plugin;
    entry.state = State::Ready;

    // A copy: the plug-in's own table may change under the signals' receivers.
    const ZAVDeviceDll::HandlerCreators creators = object->GetHandlerCreators(attr);
    // Emptied first because a device back from its upgrade passes here again with the same
    // attribute, and its routes would otherwise be listed twice.
    attr.service_list = QJsonArray();
    for (auto it = creators.constBegin(); it != creators.constEnd(); ++it) {
        const QString route = it.key() + QLatin1Char('/') + attr.device_key;
        ZAV_LOGGER(Info).println("Service Add : %s", route.toUtf8().constData());
        emit RegistHandler(route, it.value());
        attr.service_list.append(route);
    }
    object->DeviceArrival(attribute);
    SendArrival(attr);
    RunUpdateCheck(attr);
}

// Speaks once per type and name for the life of the manager; the version is not part of that, so a
// second unit with another version adds nothing here. The reason is sought from the narrowest case
// to the widest: wrong version, not named in a setting, type unknown.
void ZAVDeviceMgr::TellUnserved(const tagDEVICE_ATTRIBUTE &attr)
{
    const QString product = attr.product_type + QLatin1Char('|') + attr.device_name;
    if (m_unservedTold.contains(product))
        return;
    m_unservedTold.insert(product);
    QString why;
    const auto type = m_services.find(attr.product_type);
    const auto settings = m_productSettings.find(attr.product_type);
    if (type != m_services.end() && type->second.count(attr.device_name)) {
        why = QStringLiteral("the plug-ins serve it in other versions only");
    } else if (settings != m_productSettings.end() && !settings->second.isEmpty()) {
        QStringList quoted;
        for (const QString &setting : settings->second)
            quoted << QLatin1Char('"') + setting + QLatin1Char('"');
        why = quoted.size() == 1
                  ? QStringLiteral("the setting %1 of %2 lists the supported products (\"|\" between names) and does "
                                   "not list \"%3\"")
                  : QStringLiteral("the settings %1 of %2 name the supported products and none of them names \"%3\"");
        // One call with three arguments fills the places in a single pass, so a "%1" inside a
        // device name is not taken for a place to fill.
        why = why.arg(quoted.join(QStringLiteral(" or ")), ZAVKeyStore::FilePath(), attr.device_name);
    } else {
        why = QStringLiteral("no plug-in serves devices of the type \"%1\"").arg(attr.product_type);
    }
    const QString text = QStringLiteral("%1 device \"%2\" (version %3) on %4 was identified but is not served: %5")
                             .arg(attr.product_type, attr.device_name, attr.version.text, attr.file_name, why);
    ZAV_LOG(Warning) << text;
    // The log is enciphered: a user who wonders why the device never shows reads it here. The
    // names come from the device: nothing of them may steer the terminal.
    QString shown = text;
    // Works on single UTF-16 units: an escape character becomes "?", and a character outside the
    // basic plane becomes two, because its surrogates do not count as printable.
    for (QChar &c : shown) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    std::fprintf(stderr, "ZAVService: %s\n", shown.toLocal8Bit().constData());
}

void ZAVDeviceMgr::SendArrival(const tagDEVICE_ATTRIBUTE &attr)
{
    emit PushData(ArrivalEvent(attr));
}

// Built anew from the current attributes at each call, so a later refresh shows the present state
// of the upgrade. FILE is the device key that ends the routes, while FILE_NAME is the path or name
// the finder reported.
QJsonObject ZAVDeviceMgr::ArrivalEvent(const tagDEVICE_ATTRIBUTE &attr)
{
    const QJsonObject value{
        {QStringLiteral("FILE_NAME"), attr.file_name},
        {QStringLiteral("FILE"), attr.device_key},
        {QStringLiteral("NEED_UPGRADE"), int(attr.need_upgrade)},
        {QStringLiteral("ENG_TYPE"), int(attr.eng_type)},
        {QStringLiteral("VERSION"), attr.version.text},
        {QStringLiteral("SUB_DEVICE_TYPE"), attr.device_subtype},
        {QStringLiteral("PRODUCTION_SN"), attr.production_sn},
        {QStringLiteral("DISK_MODE"), int(attr.disk_mode)},
        {QStringLiteral("DEVICE_ROLE"), attr.upgrade_role},
        {QStringLiteral("SERVICE_LIST"), attr.service_list},
        {QStringLiteral("DEVICE_TYPE"), attr.device_name},
        {QStringLiteral("PRODUCT_TYPE"), attr.product_type},
        {QStringLiteral("SN"), attr.sn},
        {QStringLiteral("UPGRADING"), ZAVDeviceWork(attr).UpgradeUnderWay()},
    };
    return QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("device_arrival")}, {QStringLiteral("VALUE"), value}};
}

void ZAVDeviceMgr::RunUpdateCheck(const tagDEVICE_ATTRIBUTE &attr)
{
    if (!m_updateCheck)
        return;
    if (!m_options.updateCheckExemptDevice.isEmpty() && attr.device_name == m_options.updateCheckExemptDevice)
        return;
    m_updateCheck(attr.device_name, attr.version.text);
}

// Leaves out disks, devices that are unidentified or unserved, and those away for the reboot of
// their upgrade. The shared pointers keep the attributes alive even if a caller's work changes the
// table.
std::vector<std::shared_ptr<tagDEVICE_ATTRIBUTE>> ZAVDeviceMgr::PresentReadyDevices() const
{
    std::vector<std::shared_ptr<tagDEVICE_ATTRIBUTE>> ready;
    for (const auto &entry : m_devices) {
        if (entry.second.present && !entry.second.disk && entry.second.state == State::Ready)
            ready.push_back(entry.second.attribute);
    }
    return ready;
}

QList<QJsonObject> ZAVDeviceMgr::PresentDeviceArrivals() const
{
    QList<QJsonObject> events;
    for (const auto &attribute : PresentReadyDevices())
        events << ArrivalEvent(*attribute);
    return events;
}

void ZAVDeviceMgr::RefreshDeviceInfo()
{
    // A copy: the update check may change the table.
    const std::vector<std::shared_ptr<tagDEVICE_ATTRIBUTE>> ready = PresentReadyDevices();
    for (const auto &attribute : ready) {
        SendArrival(*attribute);
        RunUpdateCheck(*attribute);
    }
}

void ZAVDeviceMgr::OnDeviceRemoval(const DEV_DESC &desc)
{
    RemoveDeviceByFileNmae(desc.file_name);
}

// Ends in one of three ways. Without a plug-in the record is erased; with one and no upgrade under
// way it is released at once; during an upgrade it is kept until the device returns or the
// firmware run ends.
void ZAVDeviceMgr::RemoveDeviceByFileNmae(const QString &fileName)
{
    tagDEVICE_ENTRY *entry = EntryOfFile(fileName, false);
    if (!entry)
        return;
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = entry->attribute;
    const QString key = attribute->device_key;
    // Set before the signal below is emitted, so a receiver that calls back already finds the
    // device absent from the present ones.
    entry->present = false;
    ZAV_LOG(Info) << "device removal: " << fileName << " key " << key;
    if (entry->state == State::Identifying && m_identifier)
        m_identifier->Cancel(fileName);
    if (entry->state == State::Ready) {
        emit PushData(QJsonObject{
            {QStringLiteral("EVENT"), QStringLiteral("device_removal")},
            {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("FILE"), key}, {QStringLiteral("FILE_NAME"), fileName}}}});
        // Looked up again because receivers of the signal may have changed the table, and the
        // entry pointer from above may no longer be valid.
        const auto again = m_devices.find(key);
        if (again != m_devices.end() && again->second.attribute == attribute) {
            if (ZAVDeviceWork(attribute.get()).UpgradeUnderWay())
                ZAV_LOG(Info) << key << " is being upgraded, its routes and device object stay";
            else
                ClearRemovedDeviceStatus(again->second);
        }
    }
    // The device is gone; whatever still holds the link finds it closed.
    CloseLink(attribute);
    const auto again = m_devices.find(key);
    if (again == m_devices.end() || again->second.attribute != attribute || again->second.present)
        return;
    // Empty for a device that did not reach a plug-in, and after ClearRemovedDeviceStatus has just
    // released it. It is still set for a device being upgraded, also when that device came back,
    // failed identification and left again.
    if (!again->second.plugin) {
        m_devices.erase(again);
        return;
    }
    // Kept for the reboot of its upgrade. The stay ends with the upgrade: a device that has not
    // come back by the end of its run is gone for good, and its plug-in hears of it then.
    if (!ZAVDeviceWork(attribute.get()).UpgradeUnderWay()) {
        ReleaseKeptDevice(attribute);
        return;
    }
    // The upgrade may end after the manager or the record is gone. The callback therefore owns
    // neither: the manager is checked before use, and an expired attribute becomes a null pointer,
    // which ReleaseKeptDevice ignores.
    const QPointer<ZAVDeviceMgr> self(this);
    const std::weak_ptr<tagDEVICE_ATTRIBUTE> weak = attribute;
    ZAVDeviceWork(attribute.get()).WhenFirmwareEnds([self, weak]() {
        // Later, from the event loop: the run finishes its own end (its result and its answer)
        // before its device object goes.
        if (self)
            QMetaObject::invokeMethod(
                self.data(), [self, weak]() { self->ReleaseKeptDevice(weak.lock()); }, Qt::QueuedConnection);
    });
}

// Does what the removal put off. No device_removal is pushed here, because that was done when the
// device left.
void ZAVDeviceMgr::ReleaseKeptDevice(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute)
        return;
    const QString key = attribute->device_key;
    const auto it = m_devices.find(key);
    // Back in time (or already released): the device object stays.
    if (it == m_devices.end() || it->second.attribute != attribute || it->second.present || !it->second.plugin)
        return;
    ZAV_LOG(Info) << key << " did not come back while it was upgraded: gone for good";
    // Its upgrade is over; nothing is to be kept for a return any more.
    ZAVDeviceWork(attribute.get()).ClearBusy();
    ClearRemovedDeviceStatus(it->second);
    // Telling the plug-in and removing the routes runs foreign code, so the record is looked up
    // again and erased only if it is still the same one, absent and released.
    const auto again = m_devices.find(key);
    if (again != m_devices.end() && again->second.attribute == attribute && !again->second.present && !again->second.plugin)
        m_devices.erase(again);
}

void ZAVDeviceMgr::ClearRemovedDeviceStatus(tagDEVICE_ENTRY &entry)
{
    tagPLUGIN *plugin = entry.plugin;
    // Cleared before any outside code runs: a nested call then finds nothing left to release, and
    // the callers read the null as the sign that the record may be erased.
    entry.plugin = nullptr;
    if (!plugin || !plugin->object)
        return;
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = entry.attribute;
    QStringList routes;
    // Asked for before DeviceRemoved, while the plug-in still knows the device. The routes are
    // formed from these names as they were at arrival, so a plug-in has to give the same names
    // both times.
    const ZAVDeviceDll::HandlerCreators creators = plugin->object->GetHandlerCreators(*attribute);
    for (auto it = creators.constBegin(); it != creators.constEnd(); ++it)
        routes << it.key() + QLatin1Char('/') + attribute->device_key;
    // The device object answers what its pages still wait for while they are open; then each
    // page closes, with a close frame behind those answers.
    plugin->object->DeviceRemoved(attribute);
    for (const QString &route : qAsConst(routes)) {
        ZAV_LOGGER(Info).println("Service Remove : %s", route.toUtf8().constData());
        emit UnRegistHandler(route);
    }
}

// Accepts a null attribute, a missing link and one already closed. The link object stays in the
// attribute, so that a device returning from its upgrade can be opened on it again.
void ZAVDeviceMgr::CloseLink(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (attribute && attribute->cmd_io && attribute->cmd_io->IsOpen())
        attribute->cmd_io->Close();
}

// A disk skips identification, link, routes and events: it is Ready at once and goes to the
// plug-ins directly. They are listed in diskPlugins, since several may take the same disk, while
// the plugin field stays unset.
void ZAVDeviceMgr::OnDiskArrival(const DEV_DESC &desc)
{
    if (m_options.fcDiskDeviceName.isEmpty()) {
        ZAV_LOG(Warning) << "no device name for flight-controller disks, " << desc.file_name << " not reported";
        return;
    }
    const QString key = DeviceKeyOf(desc, true);
    if (m_devices.count(key))
        return;
    auto attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
    attribute->file_name = desc.file_name;
    attribute->device_key = key;
    attribute->device_name = m_options.fcDiskDeviceName;
    attribute->product_type = QStringLiteral("Uav");
    attribute->disk_mode = 1;
    tagDEVICE_ENTRY &entry = m_devices[key];
    entry.desc = desc;
    entry.attribute = attribute;
    entry.state = State::Ready;
    entry.present = true;
    entry.disk = true;
    // Only the plug-ins that serve aircraft know the flight controller's disk.
    const auto aircraft = m_services.find(QStringLiteral("Uav"));
    // Goes through the plug-ins and not through the table, so that one serving several aircraft or
    // versions hears of the disk once. Those that give no object are left out, which lets the
    // calls below use the object unchecked.
    for (const auto &plugin : m_plugins) {
        bool serves = false;
        if (aircraft != m_services.end()) {
            for (const auto &device : aircraft->second)
                for (const auto &version : device.second)
                    serves = serves || version.second == plugin.get();
        }
        if (serves && PluginObject(plugin.get()))
            entry.diskPlugins.push_back(plugin.get());
    }
    ZAV_LOG(Info)
        << "flight-controller disk " << desc.file_name << " (" << desc.port_id << ") to " << int(entry.diskPlugins.size()) << " plug-ins";
    // A copy, because a plug-in's reaction to the arrival may change the device table while the
    // loop runs.
    const std::vector<tagPLUGIN *> plugins = entry.diskPlugins;
    for (tagPLUGIN *plugin : plugins)
        plugin->object->DeviceArrival(attribute);
}

void ZAVDeviceMgr::OnDiskRemoval(const DEV_DESC &desc)
{
    const QString key = DeviceKeyOf(desc, true);
    const auto it = m_devices.find(key);
    if (it == m_devices.end() || !it->second.disk)
        return;
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = it->second.attribute;
    const std::vector<tagPLUGIN *> plugins = it->second.diskPlugins;
    // Erased before the plug-ins are told, so they find the table already without the disk. The
    // two copies above keep the attribute alive and the list usable for the loop below.
    m_devices.erase(it);
    ZAV_LOG(Info) << "flight-controller disk " << desc.file_name << " gone";
    for (tagPLUGIN *plugin : plugins)
        plugin->object->DeviceRemoved(attribute);
}
