// The plug-in and device object bases as the service drives them: a real plug-in file, loaded at
// run time, derives its plug-in and device objects from the bases; the test plays the service's
// device manager (records, routes, arrival and removal, login) and, for the routes, a real front
// end in another process (python3-websockets) opens the device's views over loopback.
#include "JsonLinePeer.h"
#include "ZAVDeviceDll.h"
#include "ZAVDeviceWork.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDomDocument>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibrary>
#include <QPointer>
#include <QProcess>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kWaitMs = 60000;

// ---- what the plug-in reports through the host callback ---------------------------------------

std::vector<QJsonObject> g_events;

void CollectEvent(const QJsonObject &event)
{
    g_events.push_back(event);
}

// "event:object" of every reported event, in order.
std::vector<QString> Trail()
{
    std::vector<QString> trail;
    for (const QJsonObject &e : g_events)
        trail.push_back(e.value("EVENT").toString() + ":" + e.value("OBJECT").toString());
    return trail;
}

std::vector<QString> EventsNamed(const QString &name)
{
    std::vector<QString> objects;
    for (const QJsonObject &e : g_events) {
        if (e.value("EVENT").toString() == name)
            objects.push_back(e.value("OBJECT").toString());
    }
    return objects;
}

QJsonObject LastEvent(const QString &name)
{
    for (auto it = g_events.rbegin(); it != g_events.rend(); ++it) {
        if (it->value("EVENT").toString() == name)
            return *it;
    }
    return {};
}

// ---- the plug-in file --------------------------------------------------------------------------

using DllInstFn = ZAVDeviceDll *(*)();
using SupportedInfoFn = const char *(*)();

struct LoadedPlugin
{
    DllInstFn inst = nullptr;
    SupportedInfoFn supported = nullptr;
    QString error;
};

// Loaded once and kept for the life of the program, as the service keeps its plug-ins.
const LoadedPlugin &Plugin()
{
    static const LoadedPlugin plugin = [] {
        LoadedPlugin p;
        static QLibrary library(QStringLiteral(ZAV_BASES_TEST_PLUGIN));
        if (!library.load()) {
            p.error = library.errorString();
            return p;
        }
        p.inst = reinterpret_cast<DllInstFn>(library.resolve("GetDeviceDllInst"));
        p.supported = reinterpret_cast<SupportedInfoFn>(library.resolve("GetSupportedInfo"));
        return p;
    }();
    return plugin;
}

// ---- the login object as the plug-in objects see it ---------------------------------------------

class FakeLogin : public QObject
{
    Q_OBJECT
signals:
    void LoginReady();
};

// ---- a python peer read line by line while the event loop runs ----------------------------------

class Peer : public JsonLinePeer
{
public:
    bool Start(const QString &script, const QStringList &args)
    {
        Launch(script, args);
        return m_proc.waitForStarted(kWaitMs);
    }

    bool WaitLines(size_t n)
    {
        return zavtest::WaitFor([&]() { return m_lines.size() >= n || m_proc.state() == QProcess::NotRunning; },
                                kWaitMs) &&
               m_lines.size() >= n;
    }

    // Closes the peer's input and waits for its end; its exit code, or -1.
    int Finish()
    {
        m_proc.closeWriteChannel();
        if (!zavtest::WaitFor([this]() { return m_proc.state() == QProcess::NotRunning; }, kWaitMs))
            return -1;
        Read();
        return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
    }
};

// ---- the service's WebSocket server, reduced to routing ------------------------------------------

class Router : public QObject
{
public:
    Router() : m_server(QStringLiteral("bases-test"), QWebSocketServer::NonSecureMode)
    {
        QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this]() { Accept(); });
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    bool Listening() const { return m_server.isListening(); }
    QString Url(const QString &encodedPath) const
    {
        return QStringLiteral("ws://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(encodedPath);
    }

    void Register(const QString &route, const WebSocketHandlerCreator &creator) { m_routes[route] = creator; }
    // When set, every connection is handed here and then closed, routes or not.
    std::function<void(QWebSocket *)> probe;

private:
    void Accept()
    {
        while (QWebSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            if (probe) {
                probe(socket);
                socket->close();
                continue;
            }
            const auto route = m_routes.find(socket->requestUrl().path(QUrl::FullyDecoded));
            if (route == m_routes.end()) {
                socket->close();
                continue;
            }
            route->second(socket, this).release(); // the view belongs to this object from now on
        }
    }

    QWebSocketServer m_server;
    std::map<QString, WebSocketHandlerCreator> m_routes;
};

// ---- the service's device manager, as far as the bases see it -----------------------------------

class DeviceBasesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_events.clear();
        ResetTables();
        ZAVDeviceDll::g_DllOptions.callback = &CollectEvent;
        ASSERT_NE(Plugin().inst, nullptr) << Plugin().error.toStdString();
        ASSERT_NE(Plugin().supported, nullptr);
        m_dll.reset(Plugin().inst());
        ASSERT_TRUE(m_dll);
    }

    void TearDown() override
    {
        m_router.reset();
        m_dll.reset();
        ResetTables();
    }

    static void ResetTables()
    {
        ZAVDeviceDll::g_DllOptions = tagDLL_OPTIONS();
        ZAVDeviceDll::cfg_List.clear();
    }

    // A record as the identification leaves it.
    static std::shared_ptr<tagDEVICE_ATTRIBUTE> Identified(const QString &key, const QString &sn = "SN-1")
    {
        auto a = std::make_shared<tagDEVICE_ATTRIBUTE>();
        Fill(*a, key, sn);
        return a;
    }

    static void Fill(tagDEVICE_ATTRIBUTE &a, const QString &key, const QString &sn)
    {
        a.file_name = "USB_" + key;
        a.device_key = key;
        a.finder_kind = "second";
        a.product_type = "Test";
        a.device_name = "bases-device";
        a.sn = sn;
        a.module = MODULE_ID(3, 6);
        a.production_sn_module = MODULE_ID(3, 1);
        a.version.packed = 0x01020304;
        a.version.text = "01.02.03.04";
        a.is_usb3 = 0;
    }

    // The service's arrival: routes first, then the plug-in hears of the device.
    void Arrive(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &a)
    {
        ZAVDeviceDll::HandlerCreators &paths = m_dll->GetHandlerCreators(*a);
        for (auto it = paths.begin(); it != paths.end(); ++it) {
            const QString route = it.key() + "/" + a->device_key;
            if (m_router)
                m_router->Register(route, it.value());
            a->service_list.append(route);
        }
        m_dll->DeviceArrival(a);
    }

    std::shared_ptr<ZAVDevice> Stored(const QString &key)
    {
        const auto it = m_dll->GetDeviceList().find(key);
        return it == m_dll->GetDeviceList().end() ? nullptr : it->second;
    }

    std::unique_ptr<ZAVDeviceDll> m_dll;
    std::unique_ptr<Router> m_router;
};

void ExpectAtDefaults(const tagDEVICE_ATTRIBUTE &a)
{
    EXPECT_TRUE(a.device_name.isNull());
    EXPECT_TRUE(a.sn.isNull());
    EXPECT_TRUE(a.product_type.isNull());
    EXPECT_EQ(a.version.packed, 0u);
    EXPECT_TRUE(a.version.text.isEmpty());
    EXPECT_EQ(a.module, MODULE_ID(0, 0));
    EXPECT_EQ(a.production_sn_module.type, 8u);
    EXPECT_EQ(a.production_sn_module.index, 3u);
    EXPECT_EQ(a.production_sn_module.idText, "0x0803");
    EXPECT_EQ(a.is_usb3, 1);
}

void ExpectStillFilled(const tagDEVICE_ATTRIBUTE &a, const QString &sn)
{
    EXPECT_EQ(a.device_name, "bases-device");
    EXPECT_EQ(a.sn, sn);
    EXPECT_EQ(a.version.text, "01.02.03.04");
    EXPECT_EQ(a.production_sn_module, MODULE_ID(3, 1));
    EXPECT_EQ(a.is_usb3, 0);
}

} // namespace

// ---- the attribute record ------------------------------------------------------------------------

TEST(DeviceAttribute, IsBuiltWithTheHostEndpointAtTheResetDefaults)
{
    const tagDEVICE_ATTRIBUTE a;
    EXPECT_EQ(a.sender.type, 10u);
    EXPECT_EQ(a.sender.index, 0u);
    EXPECT_EQ(a.sender.idText, "0x0a00");
    EXPECT_EQ(a.module.idText, "0x0000");
    EXPECT_EQ(a.active_module.idText, "0x0000");
    EXPECT_EQ(a.production_sn_module.idText, "0x0803");
    ExpectAtDefaults(a);
    EXPECT_EQ(a.is_upgrading, 0);
    EXPECT_EQ(a.isModuleUpgrade, 0);
    EXPECT_FALSE(a.cmd_io);
    EXPECT_FALSE(a.product_config);
    EXPECT_TRUE(a.service_list.isEmpty());
}

TEST(DeviceAttribute, ResetClearsWhatTheDeviceToldAndKeepsWhatTheServiceAttached)
{
    tagDEVICE_ATTRIBUTE a;
    // Every field away from its default.
    a.file_name = "USB_1";
    a.device_key = "key-1";
    a.finder_kind = "general";
    a.sender = MODULE_ID(10, 1);
    a.module = MODULE_ID(3, 6);
    a.active_module = MODULE_ID(13, 4);
    a.countrycode_module = MODULE_ID(9, 0);
    a.production_sn_module = MODULE_ID(1, 1);
    a.module.name = "named";
    a.module.extension = 2;
    a.product_type = "Uav";
    a.is_loader = a.is_upgrading = a.is_downloading = a.is_transferring = 1;
    a.isModuleUpgrade = a.use_2a_transfer = a.need_upgrade = a.aux_flag = 1;
    a.board_flag = 1;
    a.eng_type = 7;
    a.is_usb3 = 0;
    a.board_flag2 = 1;
    a.version = {0x01020304, "01.02.03.04"};
    a.fc_version = {0x05060708, "05.06.07.08"};
    a.hardware_id = "hw";
    a.version_list_name = "versionlist";
    a.device_name = "name";
    a.device_subtype = "sub";
    a.sn = "sn";
    a.production_sn = "psn";
    a.fc_hardware_id = "fchw";
    a.third_version = {0x0a000001, "10.00.00.01"};
    a.is_firm_pack = a.is_accessory_upgrade = a.has_image_name = a.has_nfz_version = a.disk_mode = 1;
    a.image_name = "img";
    a.upgrade_role = "pilot";
    a.product_bin_code = 0x1234;
    a.module_table[7].first_text = "group";
    a.module_table[7].modules["fc"] = {MODULE_ID(3, 0), MODULE_ID(3, 1), "text"};
    a.service_list.append("/x/key-1");
    a.descriptor_flag = 1;

    a.Reset();

    // Emptied: null texts, zero versions, endpoints rebuilt (names and extensions gone).
    for (const QString *text : {&a.product_type, &a.hardware_id, &a.device_name, &a.device_subtype, &a.sn,
                                &a.production_sn, &a.fc_hardware_id, &a.image_name, &a.upgrade_role})
        EXPECT_TRUE(text->isNull());
    for (const tagVERSION *v : {&a.version, &a.fc_version, &a.third_version}) {
        EXPECT_EQ(v->packed, 0u);
        EXPECT_TRUE(v->text.isEmpty());
    }
    EXPECT_EQ(a.module.idText, "0x0000");
    EXPECT_TRUE(a.module.name.isEmpty());
    EXPECT_EQ(a.module.extension, 0);
    EXPECT_EQ(a.active_module.idText, "0x0000");
    EXPECT_EQ(a.production_sn_module.idText, "0x0803");
    for (const uint8_t *flag : {&a.is_loader, &a.is_upgrading, &a.is_downloading, &a.is_transferring,
                                &a.isModuleUpgrade, &a.use_2a_transfer, &a.need_upgrade, &a.board_flag,
                                &a.board_flag2, &a.has_image_name, &a.has_nfz_version, &a.disk_mode})
        EXPECT_EQ(*flag, 0);
    EXPECT_EQ(a.is_usb3, 1);
    EXPECT_EQ(a.product_bin_code, 0);
    EXPECT_TRUE(a.module_table.empty());

    // Kept: what identifies the record, what the service attached and set, and the host's own
    // endpoint with the fourth one.
    EXPECT_EQ(a.file_name, "USB_1");
    EXPECT_EQ(a.device_key, "key-1");
    EXPECT_EQ(a.finder_kind, "general");
    EXPECT_EQ(a.version_list_name, "versionlist");
    EXPECT_EQ(a.sender.idText, "0x0a01");
    EXPECT_EQ(a.countrycode_module.idText, "0x0900");
    EXPECT_EQ(a.aux_flag, 1);
    EXPECT_EQ(a.eng_type, 7);
    EXPECT_EQ(a.is_firm_pack, 1);
    EXPECT_EQ(a.is_accessory_upgrade, 1);
    EXPECT_EQ(a.service_list, QJsonArray{"/x/key-1"});
    EXPECT_EQ(a.descriptor_flag, 1);
}

TEST(DeviceAttribute, DeviceObjectWithoutRecordStillHasOne)
{
    ZAVDevice device(nullptr);
    EXPECT_EQ(device.Attribute().production_sn_module.idText, "0x0803");
    EXPECT_TRUE(device.SharedAttribute());
}

// ---- the plug-in file and the process-wide tables -----------------------------------------------

TEST_F(DeviceBasesTest, PluginReadsTheTablesTheServiceFilled)
{
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QByteArray(
        R"(<DeviceGroup><Device Name="bases-device" Type="12"><Node Name="Identifier" Value="second"/></Device></DeviceGroup>)")));
    const QDomElement device = doc.documentElement().firstChildElement();
    cfgDEVICECOM entry;
    entry.type = device.attribute("Type");
    entry.nodes["Identifier"] = device.firstChildElement();
    ZAVDeviceDll::cfg_List["bases-device"] = entry;
    ZAVDeviceDll::g_DllOptions.options = QJsonObject{{"sn", 1}, {"account", 0}};
    ZAVDeviceDll::g_DllOptions.product_switches["bases-device"] = {1, 0, 1};

    EXPECT_FALSE(QJsonDocument::fromJson(Plugin().supported()).isNull());

    Arrive(Identified("devA"));

    const QJsonObject init = LastEvent("init");
    EXPECT_EQ(init.value("FILE").toString(), "devA");
    EXPECT_EQ(init.value("SN_OPTION").toInt(), 1);
    EXPECT_EQ(init.value("UPGRADE_ENABLE").toInt(), 1);
    EXPECT_EQ(init.value("LOGEXPORT_ENABLE").toInt(), 0);
    EXPECT_EQ(init.value("VISION_ENABLE").toInt(), 1);
    EXPECT_EQ(init.value("CFG_TYPE").toString(), "12");
    EXPECT_EQ(init.value("IDENTIFIER").toString(), "second");
}

TEST_F(DeviceBasesTest, WithoutTheServiceCallbackThePluginStaysQuiet)
{
    ZAVDeviceDll::g_DllOptions.callback = nullptr;
    auto a = Identified("devA");
    Arrive(a);
    ASSERT_TRUE(Stored("devA"));
    m_dll->DeviceRemoved(a);
    EXPECT_FALSE(Stored("devA"));
    EXPECT_TRUE(g_events.empty());
}

// ---- arrival and removal ------------------------------------------------------------------------

TEST_F(DeviceBasesTest, RemovalForgetsTheDeviceAndPutsItsRecordBack)
{
    auto a = Identified("devA");
    Arrive(a);
    ASSERT_TRUE(Stored("devA"));
    EXPECT_EQ(Stored("devA")->SharedAttribute(), a);
    EXPECT_EQ(a->service_list, QJsonArray{"/bases/main/devA"});

    m_dll->DeviceRemoved(a);

    const QString object = EventsNamed("init").at(0);
    EXPECT_EQ(Trail(), (std::vector<QString>{"init:" + object, "uninit:" + object, "destroyed:" + object}));
    EXPECT_TRUE(m_dll->GetDeviceList().empty());
    ExpectAtDefaults(*a);
    // What the service attached to the record stays for its own clean-up.
    EXPECT_EQ(a->device_key, "devA");
    EXPECT_EQ(a->file_name, "USB_devA");
    EXPECT_EQ(a->service_list, QJsonArray{"/bases/main/devA"});
}

TEST_F(DeviceBasesTest, AnUpgradeKeepsTheDeviceObjectAcrossTheDeviceRestart)
{
    struct Case { const char *name; uint8_t tagDEVICE_ATTRIBUTE::*flag; };
    for (const Case c : {Case{"is_upgrading", &tagDEVICE_ATTRIBUTE::is_upgrading},
                         Case{"isModuleUpgrade", &tagDEVICE_ATTRIBUTE::isModuleUpgrade}}) {
        SCOPED_TRACE(c.name);
        g_events.clear();
        auto a = Identified("devA");
        Arrive(a);
        std::shared_ptr<ZAVDevice> first = Stored("devA");
        ASSERT_TRUE(first);
        const QString object = first->objectName();

        (*a).*c.flag = 1;
        m_dll->DeviceRemoved(a);
        EXPECT_EQ(Stored("devA"), first);
        EXPECT_EQ(a->device_name, "bases-device");

        Arrive(a); // the device is back after its restart
        EXPECT_EQ(Stored("devA"), first);

        (*a).*c.flag = 0;
        const std::weak_ptr<ZAVDevice> watch = first;
        m_dll->DeviceRemoved(a);
        EXPECT_EQ(Trail(), (std::vector<QString>{"init:" + object, "uninit:" + object, "init:" + object,
                                                 "uninit:" + object}));
        // The test's own share still holds the object; once it goes, the record is reset.
        EXPECT_FALSE(Stored("devA"));
        first.reset();
        EXPECT_TRUE(watch.expired());
        ExpectAtDefaults(*a);
    }
}

// The device's long work hears of its removal once, before the device object's own clean-up; an
// upgrade goes on, as the device restarts during it.
TEST_F(DeviceBasesTest, RemovalEndsTheDevicesAdmittedWorkOnce)
{
    auto a = Identified("devA");
    Arrive(a);
    std::vector<QString> heard;
    ZAVDeviceWork work(a.get());
    work.Admit(ZAVDeviceWork::Kind::Export, [&](ZAVJob::End why) {
        heard.push_back(why == ZAVJob::End::DeviceGone ? "export gone" : "export other");
        heard.push_back(QStringLiteral("events before: %1").arg(EventsNamed("uninit").size()));
    });
    const ZAVDeviceWork::Ticket upgrade =
        work.Admit(ZAVDeviceWork::Kind::Upgrade, [&](ZAVJob::End) { heard.push_back("upgrade stopped"); });
    m_dll->DeviceRemoved(a);
    EXPECT_EQ(heard, (std::vector<QString>{"export gone", "events before: 0"}));
    EXPECT_TRUE(work.IsAdmitted(upgrade));
    work.End(upgrade); // clears is_upgrading: the object goes this time
    m_dll->DeviceRemoved(a);
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(DeviceBasesTest, KeysWithoutDeviceObjectChangeNothing)
{
    auto a = Identified("devA");
    Arrive(a);
    const std::shared_ptr<ZAVDevice> kept = Stored("devA");
    g_events.clear();

    auto stranger = Identified("devB");
    m_dll->DeviceRemoved(stranger);
    m_dll->DeviceRemoved(nullptr);
    m_dll->ZAVDeviceDll::DeviceArrival(stranger); // the base alone creates nothing
    m_dll->ZAVDeviceDll::DeviceArrival(nullptr);

    EXPECT_TRUE(g_events.empty());
    ASSERT_EQ(m_dll->GetDeviceList().size(), 1u);
    EXPECT_EQ(Stored("devA"), kept);
    EXPECT_EQ(stranger->device_name, "bases-device");
}

TEST_F(DeviceBasesTest, PluginObjectReleasesItsPathsBeforeItsDevices)
{
    auto a = Identified("devA");
    a->product_type = "Rc";
    auto b = Identified("devB");
    Arrive(a);
    Arrive(b);
    ASSERT_EQ(m_dll->GetHandlerCreators(*a).size(), 2);
    EXPECT_EQ(a->service_list, (QJsonArray{"/bases/controller/devA", "/bases/main/devA"}));
    g_events.clear();

    m_dll.reset();

    std::vector<QString> events;
    for (const QJsonObject &e : g_events)
        events.push_back(e.value("EVENT").toString());
    EXPECT_EQ(events, (std::vector<QString>{"plugin_destroyed", "creator_released", "creator_released",
                                            "destroyed", "destroyed"}));
    ExpectAtDefaults(*a);
    ExpectAtDefaults(*b);
}

// ---- a device object that dies late --------------------------------------------------------------

// Something (a pending callback, a view) still holds the removed device object when the device
// comes back: the service fills the same record again and the plug-in makes a new device object.
TEST_F(DeviceBasesTest, LateDeathNeverWipesTheFillOfANewerArrival)
{
    auto a = Identified("devA", "SN-old");
    Arrive(a);
    std::shared_ptr<ZAVDevice> late = Stored("devA");
    m_dll->DeviceRemoved(a);
    ASSERT_FALSE(Stored("devA"));
    EXPECT_TRUE(EventsNamed("destroyed").empty());

    Fill(*a, "devA", "SN-new");
    Arrive(a);
    std::shared_ptr<ZAVDevice> newer = Stored("devA");
    ASSERT_TRUE(newer);
    ASSERT_NE(newer, late);

    late.reset();
    EXPECT_EQ(EventsNamed("destroyed").size(), 1u);
    ExpectStillFilled(*a, "SN-new");
    EXPECT_EQ(&newer->Attribute(), a.get());

    // The newer object owns the record now and resets it when it goes.
    m_dll->DeviceRemoved(a);
    newer.reset();
    ExpectAtDefaults(*a);
}

// The service resets the record for the next identification before the plug-in has a new device
// object; the old one goes while the fill is under way.
TEST_F(DeviceBasesTest, LateDeathNeverWipesARecordResetForTheNextFill)
{
    auto a = Identified("devA", "SN-old");
    Arrive(a);
    std::shared_ptr<ZAVDevice> late = Stored("devA");
    m_dll->DeviceRemoved(a);

    a->Reset();
    Fill(*a, "devA", "SN-new");
    late.reset();

    ExpectStillFilled(*a, "SN-new");
    Arrive(a);
    EXPECT_EQ(EventsNamed("init").size(), 2u);
}

TEST_F(DeviceBasesTest, LateDeathWithNothingNewerResetsTheRecord)
{
    auto a = Identified("devA");
    Arrive(a);
    std::shared_ptr<ZAVDevice> late = Stored("devA");
    m_dll->DeviceRemoved(a);
    ExpectStillFilled(*a, "SN-1");

    late.reset();
    ExpectAtDefaults(*a);
}

// The service let go of its record at removal and builds a new one for the next arrival.
TEST_F(DeviceBasesTest, LateDeviceKeepsItsOwnRecordAfterTheServiceLetGo)
{
    auto a = Identified("devA", "SN-old");
    Arrive(a);
    std::shared_ptr<ZAVDevice> late = Stored("devA");
    m_dll->DeviceRemoved(a);
    const std::weak_ptr<tagDEVICE_ATTRIBUTE> oldRecord = a;
    a.reset();

    ASSERT_FALSE(oldRecord.expired());
    EXPECT_EQ(late->Attribute().sn, "SN-old"); // still readable: the device object shares it

    auto b = Identified("devA", "SN-new");
    Arrive(b);
    late.reset();
    EXPECT_TRUE(oldRecord.expired());
    ExpectStillFilled(*b, "SN-new");
}

// A device object kept through an upgrade gets its record back when the service reset and
// refilled it for the device's return, and resets it when it finally goes.
TEST_F(DeviceBasesTest, DeviceKeptThroughAnUpgradeOwnsItsRefilledRecord)
{
    auto a = Identified("devA");
    Arrive(a);
    a->is_upgrading = 1;
    m_dll->DeviceRemoved(a);

    a->Reset();
    Fill(*a, "devA", "SN-after-upgrade");
    Arrive(a);
    ASSERT_EQ(EventsNamed("init").size(), 2u);
    EXPECT_EQ(EventsNamed("init")[0], EventsNamed("init")[1]);

    m_dll->DeviceRemoved(a);
    EXPECT_EQ(EventsNamed("destroyed").size(), 1u);
    ExpectAtDefaults(*a);
}

// ---- login -----------------------------------------------------------------------------------------

TEST_F(DeviceBasesTest, LoginReadyReachesEveryDeviceInKeyOrder)
{
    FakeLogin login;
    QObject::connect(&login, &FakeLogin::LoginReady, m_dll.get(), &ZAVDeviceDll::OnLoginReady);

    emit login.LoginReady();
    EXPECT_TRUE(g_events.empty());

    for (const char *key : {"zeta", "alpha", "mid"})
        Arrive(Identified(key));
    g_events.clear();
    emit login.LoginReady();

    std::vector<QString> keys;
    for (const QJsonObject &e : g_events) {
        EXPECT_EQ(e.value("EVENT").toString(), "login_ready");
        keys.push_back(e.value("FILE").toString());
    }
    EXPECT_EQ(keys, (std::vector<QString>{"alpha", "mid", "zeta"}));
}

// ---- routes: from a front end's socket to the device ---------------------------------------------

TEST_F(DeviceBasesTest, GetDeviceTakesTheKeyAfterTheLastSlashFullyDecoded)
{
    m_router = std::make_unique<Router>();
    ASSERT_TRUE(m_router->Listening());
    Arrive(Identified("devA"));
    Arrive(Identified(QStringLiteral("dev \u00e9")));
    const QString objA = Stored("devA")->objectName();
    const QString objE = Stored(QStringLiteral("dev \u00e9"))->objectName();

    std::vector<QString> found;
    m_router->probe = [this, &found](QWebSocket *socket) {
        const std::shared_ptr<ZAVDevice> device = m_dll->GetDevice(socket);
        found.push_back(device ? device->objectName() : QStringLiteral("-"));
    };
    struct Case { const char *path; QString expected; };
    const std::vector<Case> cases = {
        {"/bases/main/devA", objA},
        {"/bases/main/dev%20%C3%A9", objE},
        {"/devA", objA},
        {"/bases/main/x%2FdevA", objA}, // decoded first, so the escaped slash counts
        {"/bases/main/devA/", "-"},
        {"/bases/main/unknown", "-"},
        {"/bases/main/DEVA", "-"},
    };
    QStringList urls;
    for (const Case &c : cases)
        urls << m_router->Url(QString::fromLatin1(c.path));

    Peer frontEnd;
    ASSERT_TRUE(frontEnd.Start("devicebase/ws_open.py", urls));
    ASSERT_TRUE(frontEnd.WaitLines(cases.size()));
    EXPECT_EQ(frontEnd.Finish(), 0);
    ASSERT_TRUE(zavtest::WaitFor([&]() { return found.size() >= cases.size(); }, kWaitMs));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(found[i], cases[i].expected) << cases[i].path;
    EXPECT_EQ(m_dll->GetDeviceList().size(), 2u);

    // A request path without any slash is a key as a whole.
    QWebSocket bare;
    bare.open(QUrl(QStringLiteral("ws:devA")));
    ASSERT_EQ(bare.requestUrl().path(), "devA");
    EXPECT_EQ(m_dll->GetDevice(&bare), Stored("devA"));
    EXPECT_FALSE(m_dll->GetDevice(nullptr));
}

TEST_F(DeviceBasesTest, FrontEndOnADeviceRouteReachesThatDevice)
{
    m_router = std::make_unique<Router>();
    ASSERT_TRUE(m_router->Listening());
    auto a = Identified("devA");
    auto b = Identified(QStringLiteral("dev \u00e9"));
    Arrive(a);
    Arrive(b);
    ASSERT_EQ(b->service_list, QJsonArray{QStringLiteral("/bases/main/dev \u00e9")});

    struct Case { QString encodedPath; QString key; };
    for (const Case &c : {Case{"/bases/main/devA", "devA"},
                          Case{"/bases/main/dev%20%C3%A9", QStringLiteral("dev \u00e9")}}) {
        SCOPED_TRACE(c.encodedPath.toStdString());
        Peer frontEnd;
        ASSERT_TRUE(frontEnd.Start("devicebase/ws_client.py",
                                   {m_router->Url(c.encodedPath), QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                                    QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))}));
        ASSERT_TRUE(frontEnd.WaitLines(1));
        ASSERT_EQ(frontEnd.Lines()[0].value("kind").toString(), "open");
        frontEnd.Send({{"op", "json"}, {"value", QJsonObject{{"CMD", "whoami"}, {"SEQ", 7}}}});
        ASSERT_TRUE(frontEnd.WaitLines(2));
        const QJsonObject reply = frontEnd.Lines()[1].value("json").toObject();
        EXPECT_EQ(reply.value("SEQ").toInt(), 7);
        EXPECT_EQ(reply.value("ERROR").toString(), "SUCCESS");
        EXPECT_EQ(reply.value("PATH").toString(), "/bases/main");
        EXPECT_EQ(reply.value("FILE").toString(), c.key);
        EXPECT_EQ(reply.value("OBJECT").toString(), Stored(c.key)->objectName());
        frontEnd.Send({{"op", "close"}});
        EXPECT_EQ(frontEnd.Finish(), 0);
    }
}

#include "ZAVDeviceBasesTest.moc"
