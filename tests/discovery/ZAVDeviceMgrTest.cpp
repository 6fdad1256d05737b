// The plug-in host: options for the plug-ins, the plug-in scan over real shared libraries, the
// matching of identified devices to plug-ins, and the arrival and removal workflows, with device
// files on pseudo-terminals (the device simulator on the far side) and a scripted identification.
#include "DiscoveryTestSupport.h"
#include "IProductConfig.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVDeviceMgr.h"
#include "ZAVDeviceWork.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using discoverytest::HasLogLine;
using discoverytest::ScriptedIdentifier;

const char kDescription[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<DeviceGroup>
  <Device Name="test-glass_vtx" Type="Vtx">
    <Node Name="Identifier">
      <Item Name="Deviceclass">Vtx</Item>
      <Item Name="Module" Type="15" Id="2"/>
    </Node>
    <Node Name="Upgrade"/>
  </Device>
  <Device Name="test-hub_cb" Type="Center_board"/>
</DeviceGroup>
)";

void WriteFile(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

class TestProductConfig : public IProductConfig
{
public:
    explicit TestProductConfig(int32_t firmPackMode) { FirmPackMode = firmPackMode; }
};

// One application folder with the plug-ins, the installed defaults and the device description.
class ZAVDeviceMgrTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The log file is open before anything logs, so the tests can read every line back.
        ZAVLogger::CreateDebugger();
        ASSERT_TRUE(m_app.isValid());
        discoverytest::InstallPlugins(m_app.path(), {"Full", "Wild", "NoExport", "DebugOnly"});
        // Neither is a plug-in: a text file named like one, and a file of another kind.
        WriteFile(m_app.path() + "/ZAVServices/broken.so", "not a shared library");
        WriteFile(m_app.path() + "/ZAVServices/readme.txt", "plug-ins go here");
        WriteFile(m_app.path() + "/device.xml", kDescription);
        WriteFile(m_app.path() + "/ZAVData/auth.ini", "[AUTH]\nsn=1\naccount=0\nimprove_plan=2\nodd=yes\n");
        WriteFile(m_app.path() + "/defaultsettings.ini",
                  "[support]\nlist=test-air-alpha|test-air-bravo||test-remote-foxtrot\n"
                  "[test-air-alpha]\nupgrade_enable=0\nvision_enable=2\n"
                  "[test-remote-foxtrot]\nupgrade_enable=-1\nlogexport_enable=1\nvision_enable=0\n");
        m_options.appDir = m_app.path();
        m_options.descriptionPath = m_app.path() + "/device.xml";
        m_options.firmPackProducts = QStringList{"test-air-bravo"};
        m_options.updateCheckExemptDevice = "test-remote-foxtrot";
        m_options.fcDiskDeviceName = "FCDISK001";
    }
    void TearDown() override
    {
        m_manager.reset();
        for (auto &sim : m_sims)
            sim->Stop();
    }

    QString Plugin(const QString &variant) const { return m_app.path() + "/ZAVServices/ZAVTest" + variant + ".so"; }
    TestPluginStats *Stats(const QString &variant) const { return discoverytest::Stats(Plugin(variant)); }

    // The manager with its neighbours replaced by recorders.
    void Make()
    {
        m_manager = std::make_unique<ZAVDeviceMgr>(m_options);
        m_identifier = std::make_shared<ScriptedIdentifier>();
        m_manager->SetIdentifierMgr(m_identifier);
        m_manager->SetPluginObjectHook([this](ZAVDeviceDll *object) { m_pluginObjects.push_back(object); });
        m_manager->SetUpdateCheck([this](const QString &name, const QString &version) {
            m_trace << "check " + name + " " + version;
        });
        QObject::connect(m_manager.get(), &ZAVDeviceMgr::RegistHandler,
                         [this](const QString &route, const WebSocketHandlerCreator &creator) {
                             m_trace << "register " + route;
                             m_creators[route] = creator;
                         });
        QObject::connect(m_manager.get(), &ZAVDeviceMgr::UnRegistHandler,
                         [this](const QString &route) { m_trace << "unregister " + route; });
        QObject::connect(m_manager.get(), &ZAVDeviceMgr::PushData, [this](const QJsonObject &object) {
            m_events << object;
            m_trace << "event " + object.value("EVENT").toString();
        });
    }

    // A device file on the terminal of a simulator, found at port; the terminal of the last
    // simulator started unless a new one is asked for (a terminal takes one link at a time).
    DEV_DESC Device(const QString &port, bool newSimulator = false)
    {
        if (m_sims.empty() || newSimulator) {
            m_sims.push_back(std::make_unique<ZAVDevSim>());
            EXPECT_TRUE(m_sims.back()->Start());
        }
        DEV_DESC desc;
        desc.file_name = m_sims.back()->PtyPath();
        desc.identifier = QStringLiteral("second");
        desc.port_id = port;
        desc.hardware_id = "f00d:0040";
        desc.flags[0] = 1;
        desc.flags[1] = 0;
        return desc;
    }
    static QString SerialKey(const QString &port)
    {
        return "SERIAL_" + QString::fromLatin1(QCryptographicHash::hash(port.toUtf8(), QCryptographicHash::Sha1).toHex());
    }

    // Arrival, identification as product, and the ready workflow (which runs from the event loop).
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Ready(const DEV_DESC &desc, const QString &type, const QString &name,
                                               uint32_t version = 0x01020304)
    {
        const size_t before = m_identifier->requests.size();
        const int events = m_events.size();
        m_manager->OnDeviceArrival(desc);
        EXPECT_EQ(m_identifier->requests.size(), before + 1);
        if (m_identifier->requests.size() != before + 1)
            return nullptr;
        m_identifier->Report(before, true, type, name, version);
        zavtest::WaitFor([&]() { return m_events.size() > events; }, 3000);
        return m_identifier->requests[before].attribute;
    }

    QTemporaryDir m_app;
    ZAVDeviceMgr::tagDEVICE_MGR_OPTIONS m_options;
    std::unique_ptr<ZAVDeviceMgr> m_manager;
    std::shared_ptr<ScriptedIdentifier> m_identifier;
    std::vector<ZAVDeviceDll *> m_pluginObjects;
    std::map<QString, WebSocketHandlerCreator> m_creators;
    QStringList m_trace;
    QList<QJsonObject> m_events;
    std::vector<std::unique_ptr<ZAVDevSim>> m_sims;
};

TEST_F(ZAVDeviceMgrTest, ScanTakesPluginsWithBothExportsAndLeavesDebugOnlyOnes)
{
    Make();
    // The supported products are read once per usable file; nobody's object is made yet.
    ASSERT_NE(Stats("Full"), nullptr);
    EXPECT_EQ(Stats("Full")->supportedInfoCalls, 1);
    EXPECT_EQ(Stats("Full")->instCalls, 0);
    EXPECT_EQ(Stats("Wild")->supportedInfoCalls, 1);
    EXPECT_EQ(Stats("DebugOnly")->supportedInfoCalls, 1);
    EXPECT_EQ(Stats("DebugOnly")->instCalls, 0);
    // Lacking an export, the file is never asked for its products.
    EXPECT_EQ(Stats("NoExport")->supportedInfoCalls, 0);
    EXPECT_TRUE(m_pluginObjects.empty());

    EXPECT_TRUE(HasLogLine("DLL :   ZAVTestNoExport.so Doesn't Support Standard API!"));
    EXPECT_TRUE(HasLogLine("DLL :            broken.so Doesn't Support Standard API!"));
    EXPECT_TRUE(HasLogLine("DLL : ZAVTestDebugOnly.so ignore!"));
    EXPECT_TRUE(HasLogLine("ZAVTestFull.so : Uav|test-air-echo|1.2.3 ignored"));
}

TEST_F(ZAVDeviceMgrTest, IdentifiedDevicesGoToThePluginOfTheirProduct)
{
    Make();
    constexpr uint8_t kPackage = tagVERSION::kJoined34;
    struct Case { QString type, name; uint32_t version; QString plugin; uint8_t format = tagVERSION::kDotted4; };
    const Case cases[] = {
        {"Uav", "test-air-alpha", 0x05060708, "Full"},     // any version
        {"Rc", "test-remote-foxtrot", 0, "Full"},          // "x.x.x.x" serves every version too
        {"Uav", "test-air-bravo", 0x01020304, "Full"},     // the exact version first...
        {"Uav", "test-air-bravo", 0x01020305, "Wild"},     // ...else the plug-in serving any version
        {"Uav", "test-air-charlie", 0x02000001, "Wild"},
        {"Uav", "test-air-charlie", 0x02000002, ""},       // only the file without GetDeviceDllInst serves it
        {"Uav", "test-air-delta", 0x01000000, ""},         // only the DEBUG_ONLY plug-in serves it
        {"Uav", "test-air-echo", 0x01020300, ""},          // listed under a version that is none
        // Entries and devices in the package form ("01.02.0304") match those of four numbers.
        {"Uav", "test-air-golf", 0x01020304, "Full"},
        {"Uav", "test-air-golf", 0x01020304, "Full", kPackage},
        {"Uav", "test-air-golf", 0x01020305, "", kPackage},
        {"Uav", "test-air-bravo", 0x01020304, "Full", kPackage},
        {"Uav", "test-air-bravo", 0x01020305, "Wild", kPackage},
        {"Rc", "test-air-alpha", 0x01000000, ""},          // another type
        {"uav", "test-air-alpha", 0x01000000, ""},         // types compare exactly
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE((c.type + "|" + c.name).toStdString());
        const int full = Stats("Full")->arrivals, wild = Stats("Wild")->arrivals;
        const int events = m_events.size();
        const DEV_DESC desc = Device(QStringLiteral("port-%1").arg(++n));
        const size_t request = m_identifier->requests.size();
        m_manager->OnDeviceArrival(desc);
        ASSERT_EQ(m_identifier->requests.size(), request + 1);
        m_identifier->Report(request, true, c.type, c.name, c.version, c.format);
        if (c.plugin.isEmpty()) {
            tagVERSION v;
            v.FromNumber(c.version, c.format);
            EXPECT_TRUE(HasLogLine(QStringLiteral("No Service For : %1|%2|%3").arg(c.type, c.name, v.text).toUtf8()));
            EXPECT_EQ(m_events.size(), events);
        } else {
            ASSERT_TRUE(zavtest::WaitFor([&]() { return m_events.size() > events; }));
        }
        EXPECT_EQ(Stats("Full")->arrivals - full, c.plugin == "Full" ? 1 : 0);
        EXPECT_EQ(Stats("Wild")->arrivals - wild, c.plugin == "Wild" ? 1 : 0);
        // Free the terminal for the next case.
        m_manager->OnDeviceRemoval(desc);
    }
    // One plug-in object per plug-in file, however many devices it serves.
    EXPECT_EQ(Stats("Full")->instCalls, 1);
    EXPECT_EQ(Stats("Wild")->instCalls, 1);
    EXPECT_EQ(m_pluginObjects.size(), 2u);
    EXPECT_EQ(Stats("NoExport")->instCalls, 0);
    EXPECT_EQ(Stats("DebugOnly")->instCalls, 0);
}

TEST(ZAVDeviceMgrVersion, FourNumbersOrThePackageForm)
{
    struct Case { const char *text; qint64 number; };
    const Case cases[] = {
        {"1.2.3.4", 0x01020304},      {"01.02.03.04", 0x01020304}, {"255.0.0.255", 0xFF0000FF},
        {"01.02.0304", 0x01020304},   {"1.2.0304", 0x01020304},    {"01.02.9999", 0x01026363},
        {" 01.02.0304 ", 0x01020304}, {"256.0.0.0", -1},           {"1.2.3", -1},
        {"1.2.304", -1},              {"01.02.03040", -1},         {"1.2.0304.5", -1},
        {"1..3.4", -1},               {"01.02.03a4", -1},          {"x.x.x.x", -1},
        {"", -1},                     {"0256.02.0304", -1},        {"1.2.3.4.5", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZAVDeviceMgr::VersionNumber(QString::fromLatin1(c.text)), c.number) << c.text;
}

TEST_F(ZAVDeviceMgrTest, ArrivalRegistersRoutesThenReportsTheDevice)
{
    Make();
    const DEV_DESC desc = Device("/dev/serial/by-path/usb-1");
    m_manager->OnDeviceArrival(desc);
    ASSERT_EQ(m_identifier->requests.size(), 1u);
    // The record as identification gets it: from the finder's descriptor, link open.
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = m_identifier->requests[0].attribute;
    const QString key = SerialKey(desc.port_id);
    EXPECT_TRUE(m_identifier->requests[0].linkOpen);
    EXPECT_EQ(attribute->file_name, desc.file_name);
    EXPECT_EQ(attribute->device_key, key);
    EXPECT_EQ(attribute->finder_kind, "second");
    EXPECT_EQ(attribute->descriptor_flag, 1);
    EXPECT_EQ(attribute->is_usb3, 0);
    EXPECT_EQ(attribute->sender.type, 10u);
    EXPECT_EQ(attribute->sender.index, 0u);
    EXPECT_EQ(attribute->production_sn_module.type, 8u); // reset defaults
    EXPECT_TRUE(m_trace.isEmpty());

    m_identifier->Report(0, true, "Uav", "test-air-alpha", 0x01020304);
    // Nothing happens inside the identifier's own call: the workflow runs from the event loop.
    EXPECT_TRUE(m_trace.isEmpty());
    ASSERT_TRUE(zavtest::WaitFor([&]() { return !m_events.isEmpty(); }));

    EXPECT_EQ(m_trace, (QStringList{"register /test/alpha/" + key, "register /test/status/" + key,
                                    "event device_arrival", "check test-air-alpha 01.02.03.04"}));
    EXPECT_EQ(Stats("Full")->instCalls, 1);
    EXPECT_EQ(m_pluginObjects.size(), 1u);
    EXPECT_EQ(Stats("Full")->devicesMade, 1);
    EXPECT_EQ(Stats("Full")->inits, 1);
    EXPECT_EQ(Stats("Full")->lastArrivalKey, key);
    const QJsonArray routes{"/test/alpha/" + key, "/test/status/" + key};
    EXPECT_EQ(attribute->service_list, routes);
    EXPECT_EQ(attribute->is_firm_pack, 0);

    const QJsonObject event = m_events.first();
    EXPECT_EQ(event.value("EVENT"), "device_arrival");
    const QJsonObject value = event.value("VALUE").toObject();
    EXPECT_EQ(value.value("FILE_NAME"), desc.file_name);
    EXPECT_EQ(value.value("FILE"), key);
    EXPECT_EQ(value.value("SERVICE_LIST"), routes);
    EXPECT_EQ(value.value("DEVICE_TYPE"), "test-air-alpha");
    EXPECT_EQ(value.value("PRODUCT_TYPE"), "Uav");
    EXPECT_EQ(value.value("VERSION"), "01.02.03.04");
    EXPECT_EQ(value.value("SN"), "SN-test-air-alpha");
    EXPECT_EQ(value.value("UPGRADING"), false);
    for (const char *k : {"NEED_UPGRADE", "ENG_TYPE", "DISK_MODE"})
        EXPECT_EQ(value.value(k), 0) << k;
    for (const char *k : {"SUB_DEVICE_TYPE", "PRODUCTION_SN", "DEVICE_ROLE"})
        EXPECT_EQ(value.value(k), "") << k;
    EXPECT_EQ(value.size(), 14);
    EXPECT_TRUE(HasLogLine(("Service Add : /test/alpha/" + key).toUtf8()));

    // The same plug-in object serves a second device.
    m_trace.clear();
    Ready(Device("/dev/serial/by-path/usb-2", true), "Uav", "test-air-alpha");
    EXPECT_EQ(Stats("Full")->instCalls, 1);
    EXPECT_EQ(m_pluginObjects.size(), 1u);
    EXPECT_EQ(Stats("Full")->devicesMade, 2);
}

// The plug-in hears of the removal while the device's pages are still open (its device object
// answers what they wait for), and then the routes are withdrawn.
TEST_F(ZAVDeviceMgrTest, RemovalReportsItToThePluginThenWithdrawsRoutes)
{
    Make();
    const DEV_DESC desc = Device("port-a");
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = Ready(desc, "Uav", "test-air-alpha");
    ASSERT_TRUE(attribute);
    const std::shared_ptr<ZAVCmdIo> link = attribute->cmd_io;
    ASSERT_TRUE(link && link->IsOpen());
    const QString key = SerialKey("port-a");
    m_trace.clear();
    m_events.clear();
    const int removals = Stats("Full")->removals;
    QObject::connect(m_manager.get(), &ZAVDeviceMgr::UnRegistHandler, [&, removals](const QString &) {
        m_trace << QStringLiteral("plug-in removals %1").arg(Stats("Full")->removals - removals);
    });

    m_manager->OnDeviceRemoval(desc);
    EXPECT_EQ(m_trace, (QStringList{"event device_removal", "unregister /test/alpha/" + key, "plug-in removals 1",
                                    "unregister /test/status/" + key, "plug-in removals 1"}));
    ASSERT_EQ(m_events.size(), 1);
    EXPECT_EQ(m_events[0].value("VALUE").toObject(), (QJsonObject{{"FILE", key}, {"FILE_NAME", desc.file_name}}));
    EXPECT_EQ(Stats("Full")->uninits, 1);
    EXPECT_EQ(Stats("Full")->devicesDestroyed, 1);
    EXPECT_FALSE(link->IsOpen());
    EXPECT_TRUE(HasLogLine(("Service Remove : /test/status/" + key).toUtf8()));

    // A second removal of the same file, or of one never seen, does nothing.
    m_trace.clear();
    m_manager->OnDeviceRemoval(desc);
    m_manager->OnDeviceRemoval(Device("port-never"));
    EXPECT_TRUE(m_trace.isEmpty());

    // The same device again is a new arrival with a fresh record.
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> again = Ready(desc, "Uav", "test-air-alpha");
    ASSERT_TRUE(again);
    EXPECT_NE(again, attribute);
    EXPECT_EQ(again->device_key, key);
    EXPECT_EQ(Stats("Full")->devicesMade, 2);
}

TEST_F(ZAVDeviceMgrTest, AnUpgradedDeviceKeepsItsRoutesAndObjectAndComesBackToTheSameRecord)
{
    struct Case { const char *flag; uint8_t tagDEVICE_ATTRIBUTE::*field; };
    const Case cases[] = {{"is_upgrading", &tagDEVICE_ATTRIBUTE::is_upgrading},
                          {"isModuleUpgrade", &tagDEVICE_ATTRIBUTE::isModuleUpgrade}};
    Make();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        const TestPluginStats before = *Stats("Full");
        const DEV_DESC desc = Device(QStringLiteral("port-up-%1").arg(++n));
        const QString key = SerialKey(desc.port_id);
        const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = Ready(desc, "Uav", "test-air-alpha");
        ASSERT_TRUE(attribute);
        (*attribute).*c.field = 1;
        attribute->need_upgrade = 1;
        m_trace.clear();

        // The device restarts during its upgrade: the front end hears of the removal, nothing else.
        m_manager->OnDeviceRemoval(desc);
        EXPECT_EQ(m_trace, QStringList{"event device_removal"});
        EXPECT_EQ(Stats("Full")->uninits, before.uninits);
        EXPECT_EQ(Stats("Full")->devicesDestroyed, before.devicesDestroyed);
        EXPECT_FALSE(attribute->cmd_io->IsOpen());

        // It comes back: identified on the very same record, not reset, with a new link.
        m_trace.clear();
        const size_t request = m_identifier->requests.size();
        m_manager->OnDeviceArrival(desc);
        ASSERT_EQ(m_identifier->requests.size(), request + 1);
        EXPECT_EQ(m_identifier->requests[request].attribute, attribute);
        EXPECT_TRUE(m_identifier->requests[request].linkOpen);
        EXPECT_EQ((*attribute).*c.field, 1);
        EXPECT_EQ(attribute->need_upgrade, 1);
        m_identifier->Report(request, true, "Uav", "test-air-alpha", 0x01020305);
        ASSERT_TRUE(zavtest::WaitFor([&]() { return m_trace.contains("event device_arrival"); }));
        EXPECT_EQ(m_trace.mid(0, 2), (QStringList{"register /test/alpha/" + key, "register /test/status/" + key}));
        EXPECT_EQ(m_events.last().value("VALUE").toObject().value("UPGRADING"), true);
        EXPECT_EQ(m_events.last().value("VALUE").toObject().value("VERSION"), "01.02.03.05");
        // The device object that lived through the restart is started again.
        EXPECT_EQ(Stats("Full")->devicesMade, before.devicesMade + 1);
        EXPECT_EQ(Stats("Full")->inits, before.inits + 2);

        // The upgrade is over; the next removal takes everything down.
        (*attribute).*c.field = 0;
        m_trace.clear();
        m_manager->OnDeviceRemoval(desc);
        EXPECT_EQ(m_trace.size(), 3);
        EXPECT_EQ(Stats("Full")->devicesDestroyed, before.devicesDestroyed + 1);
    }
}

// A device kept for its upgrade's reboot stays as long as its upgrade runs. When the run ends (on
// its own or cancelled) while the device is still away, it is gone for good: its routes go and
// its plug-in hears of the removal, once. One that came back before the end stays served.
TEST_F(ZAVDeviceMgrTest, AKeptDeviceIsGoneForGoodWhenItsUpgradeEndsWhileItIsAway)
{
    struct Case { const char *name; bool cancelled; bool returns; };
    const Case cases[] = {{"run ends while away", false, false},
                          {"run cancelled while away", true, false},
                          {"back before the run ends", false, true}};
    Make();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const DEV_DESC desc = Device(QStringLiteral("port-kept-%1").arg(++n));
        const QString key = SerialKey(desc.port_id);
        const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = Ready(desc, "Uav", "test-air-alpha");
        ASSERT_TRUE(attribute);
        ZAVDeviceWork work(attribute.get());
        const ZAVDeviceWork::Ticket ticket = work.Admit(ZAVDeviceWork::Kind::Upgrade);
        ASSERT_NE(ticket, 0u);
        ASSERT_EQ(attribute->is_upgrading, 1);
        attribute->isModuleUpgrade = 1;
        const TestPluginStats before = *Stats("Full");

        m_manager->OnDeviceRemoval(desc);
        EXPECT_EQ(Stats("Full")->removals, before.removals);
        if (c.returns) {
            m_trace.clear();
            m_manager->OnDeviceArrival(desc);
            const size_t request = m_identifier->requests.size() - 1;
            m_identifier->Report(request, true, "Uav", "test-air-alpha", 0x01020305);
            ASSERT_TRUE(zavtest::WaitFor([&]() { return m_trace.contains("event device_arrival"); }));
        }
        m_trace.clear();
        if (c.cancelled)
            work.Cancel(ticket);
        else
            work.End(ticket);
        attribute->isModuleUpgrade = c.returns ? 0 : attribute->isModuleUpgrade;
        // The hand-over comes from the event loop, after the run's own end.
        EXPECT_TRUE(m_trace.isEmpty());
        if (c.returns) {
            // Flushed through the event loop: nothing was queued for it.
            ASSERT_TRUE(zavtest::Flush(m_manager.get()));
            EXPECT_TRUE(m_trace.isEmpty()) << m_trace.join(", ").toStdString();
            EXPECT_EQ(Stats("Full")->removals, before.removals);
            EXPECT_EQ(Stats("Full")->devicesDestroyed, before.devicesDestroyed);
            // Its next removal, with no upgrade, takes it down as any device.
            m_manager->OnDeviceRemoval(desc);
            EXPECT_EQ(Stats("Full")->removals, before.removals + 1);
            EXPECT_EQ(Stats("Full")->devicesDestroyed, before.devicesDestroyed + 1);
            continue;
        }
        ASSERT_TRUE(zavtest::WaitFor([&]() { return Stats("Full")->removals > before.removals; }));
        EXPECT_EQ(m_trace, (QStringList{"unregister /test/alpha/" + key, "unregister /test/status/" + key}));
        EXPECT_EQ(Stats("Full")->removals, before.removals + 1);
        EXPECT_EQ(Stats("Full")->devicesDestroyed, before.devicesDestroyed + 1);
        EXPECT_EQ(attribute->is_upgrading, 0);
        EXPECT_EQ(attribute->isModuleUpgrade, 0);
        EXPECT_TRUE(HasLogLine((key + " did not come back while it was upgraded: gone for good").toUtf8()));

        // Once only; and the device arriving again later is a new arrival with a fresh record.
        m_trace.clear();
        ASSERT_TRUE(zavtest::Flush(m_manager.get()));
        EXPECT_TRUE(m_trace.isEmpty());
        const std::shared_ptr<tagDEVICE_ATTRIBUTE> fresh = Ready(desc, "Uav", "test-air-alpha");
        ASSERT_TRUE(fresh);
        EXPECT_NE(fresh, attribute);
        m_manager->OnDeviceRemoval(desc);
    }
}

TEST_F(ZAVDeviceMgrTest, DevicesThatCannotBeServedReachNoPlugin)
{
    Make();
    // Identification fails: the link is closed, nobody hears of the device, its removal is silent.
    const DEV_DESC failed = Device("port-f");
    m_manager->OnDeviceArrival(failed);
    ASSERT_EQ(m_identifier->requests.size(), 1u);
    m_identifier->Report(0, false);
    ASSERT_TRUE(HasLogLine("identification of " + failed.file_name.toUtf8() + " failed"));
    EXPECT_FALSE(m_identifier->requests[0].attribute->cmd_io->IsOpen());
    m_manager->OnDeviceRemoval(failed);

    // Gone while it is identified: its identification is cancelled and a late result is dropped.
    const DEV_DESC gone = Device("port-g");
    m_manager->OnDeviceArrival(gone);
    ASSERT_EQ(m_identifier->requests.size(), 2u);
    m_manager->OnDeviceRemoval(gone);
    EXPECT_EQ(m_identifier->cancels, QStringList{gone.file_name});
    EXPECT_FALSE(m_identifier->requests[1].attribute->cmd_io->IsOpen());
    m_identifier->Report(1, true, "Uav", "test-air-alpha");
    ASSERT_TRUE(HasLogLine("late identification result for " + gone.file_name.toUtf8() + " dropped"));

    // A link that cannot be opened: nothing to identify.
    DEV_DESC absent = Device("port-x");
    absent.file_name = m_app.path() + "/no-such-terminal";
    m_manager->OnDeviceArrival(absent);
    EXPECT_EQ(m_identifier->requests.size(), 2u);
    EXPECT_TRUE(HasLogLine("cannot open the link of " + absent.file_name.toUtf8()));

    // Without any identification, devices stay unidentified and their links closed.
    m_manager->SetIdentifierMgr(nullptr);
    m_manager->OnDeviceArrival(Device("port-n"));
    EXPECT_TRUE(HasLogLine("no identification, " + m_sims.back()->PtyPath().toUtf8() + " stays unidentified"));

    EXPECT_TRUE(m_trace.isEmpty());
    EXPECT_EQ(Stats("Full")->instCalls, 0);
}

// An identified device that no plug-in serves is explained once per product, on the terminal and
// in the log: the setting that lists the supported products of its type, or why none does.
TEST_F(ZAVDeviceMgrTest, AnUnservedProductIsExplainedOnce)
{
    Make();
    const QString keys = ZAVKeyStore::FilePath();
    struct Case { QString type, name; uint32_t version; QString why; };
    const Case cases[] = {
        {"Uav", "test-air-zulu", 0x01000000,
         "the setting \"test_air_products\" of " + keys + " lists the supported products (\"|\" between names) and "
         "does not list \"test-air-zulu\""},
        {"Rc", "test-remote-yankee", 0x01000000,
         "the settings \"test_remote_products\" or \"test_more_remotes\" of " + keys +
             " name the supported products and none of them names \"test-remote-yankee\""},
        {"Uav", "test-air-golf", 0x01020305, "the plug-ins serve it in other versions only"},
        {"Gl", "test-glass-xray", 0x01000000, "no plug-in serves devices of the type \"Gl\""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE((c.type + "|" + c.name).toStdString());
        tagVERSION version;
        version.FromNumber(c.version, tagVERSION::kDotted4);
        const QString product = c.type + "|" + c.name + "|" + version.text;
        const QByteArray head = QStringLiteral("%1 device \"%2\" (version %3)").arg(c.type, c.name, version.text).toUtf8();
        // The same product arriving again and again is told of once.
        for (int arrival = 0; arrival < 3; ++arrival) {
            const DEV_DESC desc = Device(QStringLiteral("port-u%1").arg(++n));
            const size_t request = m_identifier->requests.size();
            m_manager->OnDeviceArrival(desc);
            ASSERT_EQ(m_identifier->requests.size(), request + 1);
            m_identifier->Report(request, true, c.type, c.name, c.version);
            // Each arrival is handled before its device goes again.
            ASSERT_TRUE(zavtest::WaitFor([&] {
                return discoverytest::LogLinesWith("No Service For : " + product.toUtf8(), 0).size() == arrival + 1;
            }));
            m_manager->OnDeviceRemoval(desc);
        }
        // The log keeps its order: once the marker is in, so is every line before it.
        const QByteArray marker = "explained-once marker " + product.toUtf8();
        ZAV_LOG_AS("test", Info) << marker.constData();
        ASSERT_TRUE(HasLogLine(marker));
        EXPECT_EQ(discoverytest::LogLinesWith("No Service For : " + product.toUtf8()).size(), 3);
        const QList<QByteArray> told = discoverytest::LogLinesWith(head);
        ASSERT_EQ(told.size(), 1);
        EXPECT_TRUE(told[0].contains("identified but is not served: " + c.why.toUtf8())) << told[0].toStdString();
    }
    EXPECT_TRUE(m_events.isEmpty());
}

TEST_F(ZAVDeviceMgrTest, FirmPackFlagAndUpdateCheckByProduct)
{
    Make();
    struct Case { QString name; std::shared_ptr<IProductConfig> config; int firmPack; bool check; };
    const Case cases[] = {
        {"test-air-alpha", nullptr, 0, true},
        {"test-air-alpha", std::make_shared<TestProductConfig>(2), 1, true}, // the product's configuration asks for it
        {"test-air-alpha", std::make_shared<TestProductConfig>(1), 0, true},
        {"test-air-bravo", nullptr, 1, true},                                 // listed in the settings
        {"test-remote-foxtrot", nullptr, 0, false},                           // exempt from the update check
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " " + std::to_string(n));
        const DEV_DESC desc = Device(QStringLiteral("port-fp-%1").arg(++n));
        const size_t request = m_identifier->requests.size();
        m_manager->OnDeviceArrival(desc);
        ASSERT_EQ(m_identifier->requests.size(), request + 1);
        const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = m_identifier->requests[request].attribute;
        attribute->product_config = c.config;
        attribute->is_firm_pack = 1; // whatever it held before is decided anew
        m_trace.clear();
        m_identifier->Report(request, true, c.name == "test-remote-foxtrot" ? "Rc" : "Uav", c.name, 0x01020304);
        ASSERT_TRUE(zavtest::WaitFor([&]() { return m_trace.contains("event device_arrival"); }));
        EXPECT_EQ(attribute->is_firm_pack, c.firmPack);
        EXPECT_EQ(m_trace.contains("check " + c.name + " 01.02.03.04"), c.check);
        m_manager->OnDeviceRemoval(desc);
    }

    // Re-sending the devices' information runs the check again for every ready device.
    const DEV_DESC desc = Device("port-refresh");
    Ready(desc, "Uav", "test-air-alpha");
    m_trace.clear();
    m_events.clear();
    m_manager->RefreshDeviceInfo();
    EXPECT_EQ(m_trace, (QStringList{"event device_arrival", "check test-air-alpha 01.02.03.04"}));
    EXPECT_EQ(m_events[0].value("VALUE").toObject().value("FILE"), SerialKey("port-refresh"));
}

TEST_F(ZAVDeviceMgrTest, TheFlightControllerDiskGoesToThePluginsThatServeAircraft)
{
    Make();
    DEV_DESC disk;
    disk.file_name = m_app.path() + "/media/FC DISK";
    disk.port_id = "/dev/sdb1";
    m_manager->OnDiskArrival(disk);
    // Both usable plug-ins serve "Uav" products; each gets the disk, no device object, no route.
    for (const char *variant : {"Full", "Wild"}) {
        SCOPED_TRACE(variant);
        EXPECT_EQ(Stats(variant)->instCalls, 1);
        EXPECT_EQ(Stats(variant)->arrivals, 1);
        EXPECT_EQ(Stats(variant)->lastArrivalName, "FCDISK001");
        EXPECT_EQ(Stats(variant)->lastArrivalFile, disk.file_name);
        EXPECT_FALSE(Stats(variant)->lastArrivalKey.contains('/'));
        EXPECT_EQ(Stats(variant)->devicesMade, 0);
    }
    EXPECT_TRUE(m_trace.isEmpty());
    m_manager->OnDiskArrival(disk); // reported once
    EXPECT_EQ(Stats("Full")->arrivals, 1);

    m_manager->OnDiskRemoval(disk);
    EXPECT_EQ(Stats("Full")->removals, 1);
    EXPECT_EQ(Stats("Wild")->removals, 1);
    m_manager->OnDiskRemoval(disk);
    EXPECT_EQ(Stats("Full")->removals, 1);
    EXPECT_TRUE(m_trace.isEmpty());

    // Without a disk device name in the settings no disk is reported.
    m_manager.reset();
    m_options.fcDiskDeviceName.clear();
    Make();
    m_manager->OnDiskArrival(disk);
    EXPECT_EQ(Stats("Full")->arrivals, 1);
    EXPECT_TRUE(HasLogLine("no device name for flight-controller disks, " + disk.file_name.toUtf8() + " not reported"));
}

TEST_F(ZAVDeviceMgrTest, PluginObjectsGoWithTheManager)
{
    Make();
    Ready(Device("port-end"), "Uav", "test-air-alpha");
    ASSERT_EQ(Stats("Full")->objectsMade, 1);
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = m_identifier->requests[0].attribute;
    m_manager.reset();
    EXPECT_EQ(Stats("Full")->objectsDestroyed, 1);
    EXPECT_EQ(Stats("Full")->devicesDestroyed, 1);
    EXPECT_FALSE(attribute->cmd_io->IsOpen());
    // A plug-in that pushes now finds no host callback rather than a new manager.
    EXPECT_EQ(ZAVDeviceDll::g_DllOptions.callback, nullptr);
    EXPECT_EQ(ZAVDeviceMgr::Current(), nullptr);
}

// An identification still under way keeps the result callback it was given; it reports after
// the manager is gone, which must do nothing (and touch nothing of the manager).
TEST_F(ZAVDeviceMgrTest, AReportAfterTheManagerIsGoneDoesNothing)
{
    class KeepingIdentifier : public ScriptedIdentifier
    {
    public:
        void SetResultCallback(IdentifyResultCallback callback) override
        {
            if (callback)
                kept = callback;
            ScriptedIdentifier::SetResultCallback(std::move(callback));
        }
        IdentifyResultCallback kept;
    };
    Make();
    auto identifier = std::make_shared<KeepingIdentifier>();
    m_manager->SetIdentifierMgr(identifier);
    m_manager->OnDeviceArrival(Device("port-late"));
    ASSERT_EQ(identifier->requests.size(), 1u);
    ASSERT_TRUE(identifier->kept);
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = identifier->requests[0].attribute;
    m_manager.reset();

    attribute->product_type = QStringLiteral("Uav");
    attribute->device_name = QStringLiteral("test-air-alpha");
    identifier->kept(true, attribute);
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_events.isEmpty());
    EXPECT_EQ(Stats("Full")->objectsMade, 0);
}

// The options every plug-in reads.
class ZAVDllOptionsTest : public ZAVDeviceMgrTest
{
};

TEST_F(ZAVDllOptionsTest, DescriptionAuthAndSwitchesFillTheTables)
{
    Make();
    ASSERT_EQ(ZAVDeviceDll::cfg_List.size(), 2u);
    const cfgDEVICECOM &glass = ZAVDeviceDll::cfg_List.at("test-glass_vtx");
    EXPECT_EQ(glass.type, "Vtx");
    ASSERT_EQ(glass.nodes.size(), 2u);
    const QDomNode identifier = glass.nodes.at("Identifier");
    EXPECT_EQ(identifier.firstChildElement().text(), "Vtx");
    EXPECT_EQ(identifier.lastChildElement().attribute("Type"), "15");
    EXPECT_TRUE(glass.nodes.count("Upgrade"));
    EXPECT_EQ(ZAVDeviceDll::cfg_List.at("test-hub_cb").type, "Center_board");
    EXPECT_TRUE(ZAVDeviceDll::cfg_List.at("test-hub_cb").nodes.empty());

    const tagDLL_OPTIONS &options = ZAVDeviceDll::g_DllOptions;
    EXPECT_EQ(options.callback, &ZAVDeviceMgr::HostCallback);
    // Every AUTH key as an integer: "sn" must be the number 1 for the plug-ins that test it.
    EXPECT_EQ(options.options, (QJsonObject{{"sn", 1}, {"account", 0}, {"improve_plan", 2}, {"odd", 0}}));
    EXPECT_TRUE(options.options.value("sn").isDouble());

    ASSERT_EQ(options.product_switches.size(), 3u);
    struct Case { const char *name; int upgrade, logexport, vision; };
    const Case cases[] = {
        {"test-air-alpha", 0, 1, 1},      // 0 clears, absent is 1, 2 sets
        {"test-air-bravo", 1, 1, 1},      // no group at all
        {"test-remote-foxtrot", 0, 1, 0}, // below 1 clears
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const tagPRODUCT_SWITCH &s = options.product_switches.at(c.name);
        EXPECT_EQ(s.upgrade_enable, c.upgrade);
        EXPECT_EQ(s.logexport_enable, c.logexport);
        EXPECT_EQ(s.vision_enable, c.vision);
    }

    // The host callback reaches the front end through PushData.
    options.callback(QJsonObject{{"EVENT", "new_nfz_data_ready"}});
    ASSERT_EQ(m_events.size(), 1);
    EXPECT_EQ(m_events[0].value("EVENT"), "new_nfz_data_ready");
}

TEST_F(ZAVDllOptionsTest, AnUnreadableDescriptionLeavesBothTablesEmpty)
{
    struct Case { QByteArray text; QByteArray line; bool exists; };
    const Case cases[] = {
        {"", "open XMLfile failure!!!", false},
        {"<DeviceGroup><Device Name=\"a\"></DeviceGroup>", "Error setContent, errorStr[", true},
        {"<Devices><Device Name=\"a\" Type=\"b\"/></Devices>", "Error: documentElement!!!", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // A manager that filled the tables before: the next fill starts from nothing.
        m_options.descriptionPath = m_app.path() + "/device.xml";
        Make();
        ASSERT_FALSE(ZAVDeviceDll::cfg_List.empty());
        m_manager.reset();

        m_options.descriptionPath = m_app.path() + "/other.xml";
        QFile::remove(m_options.descriptionPath);
        if (c.exists)
            WriteFile(m_options.descriptionPath, c.text);
        Make();
        EXPECT_TRUE(ZAVDeviceDll::cfg_List.empty());
        EXPECT_EQ(ZAVDeviceDll::g_DllOptions.callback, nullptr);
        EXPECT_TRUE(ZAVDeviceDll::g_DllOptions.options.isEmpty());
        EXPECT_TRUE(ZAVDeviceDll::g_DllOptions.product_switches.empty());
        EXPECT_TRUE(HasLogLine(c.line));
        m_manager.reset();
    }
}

TEST_F(ZAVDllOptionsTest, TheInstalledSettingsAndTheBuiltInDescription)
{
    const ZAVDeviceMgr::tagDEVICE_MGR_OPTIONS installed = ZAVDeviceMgr::ReadOptions();
    EXPECT_EQ(installed.appDir, QCoreApplication::applicationDirPath());
    EXPECT_EQ(installed.fcDiskDeviceName, "TestFcDsk");
    EXPECT_EQ(installed.firmPackProducts, QStringList{"test-air-bravo"});
    EXPECT_EQ(installed.updateCheckExemptDevice, "test-remote-foxtrot");

    m_options.descriptionPath = installed.descriptionPath;
    Make();
    EXPECT_EQ(ZAVDeviceDll::g_DllOptions.callback, &ZAVDeviceMgr::HostCallback);
}

} // namespace
