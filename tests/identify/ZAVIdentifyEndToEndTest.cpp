// Identification on the whole road: a simulated device appears on a pseudo-terminal, the finder
// reports it, the identifier manager identifies it over the real link, the device manager hands
// it to a real plug-in and a front end in another process hears "device_arrival" on "/general".
// Devices that answer badly, not at all, or go away while they are asked get no plug-in, and
// nothing of their identification stays behind.
#include "IdentifyTestPluginStats.h"
#include "IdentifyTestSupport.h"
#include "SerialIo.h"
#include "ZAVDeviceFinderMgr.h"
#include "ZAVDeviceMgr.h"
#include "ZAVGeneralView.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"
#include "ZAVWebSocketServer.h"
#include "identify/ZAVIdentifierMgr.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLibrary>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace idtest;

namespace {

constexpr int kWaitMs = 30000;

const char kDescription[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<DeviceGroup>
  <Device Name="tmod_ds" Type="Ds">
    <Node Name="Identifier">
      <Item Name="Deviceclass">Ds</Item>
      <Item Name="Sender" Type="10" Id="1"/>
      <Item Name="Module" Type="13" Id="2"/>
    </Node>
  </Device>
</DeviceGroup>
)";

// One front-end connection in a process of its own; every frame it receives is kept.
class FrontEnd
{
public:
    explicit FrontEnd(const QString &url)
    {
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this]() { Read(); });
        m_proc.start(QStringLiteral(ZAV_PYTHON), {zavtest::SourceDir() + "/devicebase/ws_client.py", url,
                                                  QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                                                  QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))});
    }
    ~FrontEnd()
    {
        m_proc.write("{\"op\":\"close\"}\n");
        // The server answers the closing handshake from the event loop.
        if (!zavtest::WaitFor([&] { return m_proc.state() == QProcess::NotRunning; }, 10000))
            m_proc.kill();
        m_proc.waitForFinished(10000);
    }
    bool WaitOpen()
    {
        return zavtest::WaitFor([&] {
            for (const QJsonObject &f : m_frames)
                if (f.value("kind") == "open")
                    return true;
            return false;
        }, kWaitMs);
    }
    // Events of that name received so far.
    QList<QJsonObject> Events(const QString &name) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : m_frames) {
            const QJsonObject json = f.value("json").toObject();
            if (json.value("EVENT") == name)
                out << json;
        }
        return out;
    }
    QJsonObject WaitEvent(const QString &name, int count = 1)
    {
        zavtest::WaitFor([&] { return Events(name).size() >= count; }, kWaitMs);
        const QList<QJsonObject> events = Events(name);
        return events.size() >= count ? events[count - 1] : QJsonObject();
    }

private:
    void Read()
    {
        m_pending += m_proc.readAllStandardOutput();
        int nl;
        while ((nl = m_pending.indexOf('\n')) >= 0) {
            m_frames << QJsonDocument::fromJson(m_pending.left(nl)).object();
            m_pending.remove(0, nl + 1);
        }
    }

    QProcess m_proc;
    QByteArray m_pending;
    QList<QJsonObject> m_frames;
};

class IdentifyEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZAVLogger::CreateDebugger();
        // A simulated terminal needs no settling time after it is opened.
        Communication::SerialIo::SetOpenDelayMs(0);
        const QString services = m_app.path() + "/ZAVServices";
        ASSERT_TRUE(QDir().mkpath(services));
        m_plugin = services + "/ZAVIdentifyTest.so";
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZAV_IDENTIFY_PLUGIN), m_plugin));
        QFile description(m_app.path() + "/device.xml");
        ASSERT_TRUE(description.open(QIODevice::WriteOnly));
        description.write(kDescription);
        description.close();

        ASSERT_TRUE(m_server.Listen(0));
        m_server.registHandler("/general", &ZAVGeneralView::Create);

        ZAVDeviceMgr::tagDEVICE_MGR_OPTIONS options;
        options.appDir = m_app.path();
        options.descriptionPath = m_app.path() + "/device.xml";
        m_manager = std::make_unique<ZAVDeviceMgr>(options);
        // The whole road runs on the real clock: a silent device is given up after a few version
        // questions here; how many it is asked is the identifiers' own tests' business.
        tagIDENTIFY_TIMING identifyTiming = ShortTiming();
        identifyTiming.versionTries = 3;
        m_identifier = std::make_shared<ZAVIdentifierMgr>(identifyTiming);
        m_manager->SetIdentifierMgr(m_identifier);
        m_manager->RouteTo(&m_server);
        m_manager->FollowFinder(&m_finder);

        ZAVUsbDevFinder usb(nullptr, nullptr, nullptr);
        ZAVSerialDevFinder serial([]() { return QList<ZAVUsbDeviceTree::SerialPort>(); });
        serial.SetExtraPaths({Link()});
        ZAVDeviceFinder::tagFINDER_TIMING timing;
        timing.pollIntervalMs = 50;
        timing.useDeviceEvents = false;
        m_finder.Start(std::move(usb), std::move(serial), ZAVFcDiskFinder([] { return QList<ZAVUsbDeviceTree::Volume>(); }),
                       timing, true);
    }
    void TearDown() override
    {
        m_finder.Stop();
        m_manager.reset();
        // The front ends have closed: let the server see it and drop their views.
        zavtest::WaitFor([&] { return m_server.ViewCount("/general") == 0; }, kWaitMs);
    }

    QString Link() const { return m_app.path() + "/ttyDevice"; }
    QString Url(const QString &path) const { return QStringLiteral("ws://127.0.0.1:%1%2").arg(m_server.Port()).arg(path); }
    QString Key() const
    {
        return "SERIAL_" + QString::fromLatin1(QCryptographicHash::hash(Link().toUtf8(), QCryptographicHash::Sha1).toHex());
    }
    IdentifyTestPluginStats *Stats()
    {
        QLibrary library(m_plugin);
        if (!library.isLoaded() && !library.load())
            return nullptr;
        auto fn = reinterpret_cast<IdentifyTestPluginStats *(*)()>(library.resolve("IdentifyTestPluginStatistics"));
        return fn ? fn() : nullptr;
    }
    // Starts a simulated device with the identification's handlers.
    static void Boot(ZAVDevSim &sim)
    {
        ASSERT_TRUE(sim.Start({"--handlers", "general", "--handlers", "fc", "--handlers", "rc", "--handlers", "identify"}))
            << sim.StdErr().constData();
    }
    static void Facts(ZAVDevSim &sim, const char *cmd, const QJsonArray &module, QJsonObject facts)
    {
        facts.insert("cmd", cmd);
        facts.insert("module", module);
        sim.Command(facts);
    }
    void Plug(ZAVDevSim &sim) { ASSERT_TRUE(QFile::link(sim.PtyPath(), Link())); }
    void Unplug(ZAVDevSim &sim)
    {
        // The path goes first, as a device node does, and the simulator stays until the device
        // has been let go: a stopped simulator's terminal number may go to another simulator at
        // once, and nothing here may still be about to open it.
        QFile::remove(Link());
        EXPECT_TRUE(zavtest::WaitFor([&] { return m_identifier->RunningCount() == 0; }, kWaitMs));
        sim.Stop();
    }
    // The last lines of the run's log, for a failure to show what the finder, the manager and
    // the identifier did.
    static QByteArray LogTail(int count = 40)
    {
        const QList<QByteArray> all = zavtest::LogLinesWith(QByteArray(), 0);
        QByteArray out;
        for (int i = std::max(0, int(all.size()) - count); i < all.size(); ++i)
            out += all[i] + '\n';
        return out;
    }
    bool NothingLeft()
    {
        return zavtest::WaitFor([&] { return m_identifier->RunningCount() == 0 && m_identifier->LiveIdentifierCount() == 0; },
                                kWaitMs);
    }

    QTemporaryDir m_app;
    QString m_plugin;
    ZAVWebSocketServer m_server;
    std::shared_ptr<ZAVIdentifierMgr> m_identifier;
    std::unique_ptr<ZAVDeviceMgr> m_manager;
    ZAVDeviceFinderMgr m_finder;
};

TEST_F(IdentifyEndToEnd, SecondDeviceReachesItsPluginAndTheFrontEnd)
{
    FrontEnd general(Url("/general"));
    ASSERT_TRUE(general.WaitOpen());

    ZAVDevSim sim;
    Boot(sim);
    Facts(sim, "general", At(31, 0), {{"hardware_id", "tiu uav 01"}});
    Facts(sim, "general", At(8, 1), {{"product_info", "0500" + QString::fromLatin1(QByteArray("AB123").toHex())}});
    Facts(sim, "general", At(8, 3), {{"product_info", "0400" + QString::fromLatin1(QByteArray("P-77").toHex())}});
    Facts(sim, "general", At(8, 2), {{"payload_version", 0x01020304}});
    Plug(sim);

    const QJsonObject arrival = general.WaitEvent("device_arrival");
    const QJsonObject value = arrival.value("VALUE").toObject();
    EXPECT_EQ(value.value("FILE_NAME"), sim.PtyPath());
    EXPECT_EQ(value.value("FILE"), Key());
    EXPECT_EQ(value.value("DEVICE_TYPE"), "tiu");
    EXPECT_EQ(value.value("PRODUCT_TYPE"), "Uav");
    EXPECT_EQ(value.value("VERSION"), "01.02.0304");
    EXPECT_EQ(value.value("SN"), "AB123");
    EXPECT_EQ(value.value("PRODUCTION_SN"), "P77");
    EXPECT_EQ(value.value("SERVICE_LIST"), QJsonArray{"/identified/" + Key()});
    IdentifyTestPluginStats *stats = Stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->arrivals, 1);
    EXPECT_EQ(stats->lastDeviceName, "tiu");
    EXPECT_TRUE(stats->lastHasConfig);
    EXPECT_TRUE(NothingLeft());
    EXPECT_TRUE(HasLogLine("Release ZAVIdentifier."));

    Unplug(sim);
    general.WaitEvent("device_removal");
    EXPECT_EQ(stats->removals, 1);
}

TEST_F(IdentifyEndToEnd, DescribedDeviceTakesItsEndpointsFromTheDescription)
{
    FrontEnd general(Url("/general"));
    ASSERT_TRUE(general.WaitOpen());
    ZAVDevSim sim;
    Boot(sim);
    Facts(sim, "general", At(31, 0), {{"hardware_id", "tmod ds 3"}});
    Plug(sim);
    const QJsonObject value = general.WaitEvent("device_arrival").value("VALUE").toObject();
    EXPECT_EQ(value.value("DEVICE_TYPE"), "tmod_ds");
    EXPECT_EQ(value.value("PRODUCT_TYPE"), "Ds");
    EXPECT_TRUE(NothingLeft());
    Unplug(sim);
}

TEST_F(IdentifyEndToEnd, GeneralControllerArrivesOnceItHasFinishedSettingUp)
{
    FrontEnd general(Url("/general"));
    ASSERT_TRUE(general.WaitOpen());
    ZAVDevSim sim;
    Boot(sim);
    Facts(sim, "general", At(13, 0), {{"hardware_id", "tjk rc 2"}, {"attribute", "ZAV rcs-board v1 ZBXX-CODE7-TAIL"}});
    Facts(sim, "dm368", At(13, 0), {{"setup_after", 2}});
    Facts(sim, "rc", At(2, 4), {{"role", 5}});

    // A device of the general kind, as the finder reports it for the USB ids its settings name so.
    DEV_DESC desc;
    desc.file_name = sim.PtyPath();
    desc.identifier = "general";
    desc.port_id = "1-1.2";
    desc.hardware_id = "fff0:0001";
    emit m_finder.sigDeviceArrival(desc);

    const QJsonObject value = general.WaitEvent("device_arrival").value("VALUE").toObject();
    EXPECT_EQ(value.value("DEVICE_TYPE"), "tjk");
    EXPECT_EQ(value.value("PRODUCT_TYPE"), "Rc");
    EXPECT_EQ(value.value("DEVICE_ROLE"), "role5");
    EXPECT_EQ(value.value("VERSION"), "01.02.0772");
    int setupQuestions = 0;
    for (const QJsonObject &frame : sim.Received())
        setupQuestions += frame.value("cmd_set").toInt() == 8 ? 1 : 0;
    EXPECT_EQ(setupQuestions, 3);
    EXPECT_TRUE(NothingLeft());
    emit m_finder.sigDeviceRemoval(desc);
    general.WaitEvent("device_removal");
}

TEST_F(IdentifyEndToEnd, DevicesThatCannotBeIdentifiedGetNoPluginAndLeaveNothingRunning)
{
    struct Row
    {
        const char *name;
        std::function<void(ZAVDevSim &)> arrange;
        QByteArray logLine; // the line that ends the identification
    };
    const Row rows[] = {
        {"silent", [](ZAVDevSim &sim) { sim.Command({{"cmd", "rule"}, {"match", QJsonObject()}, {"reply", QJsonValue::Null}}); },
         "failed"},
        {"error answer",
         [](ZAVDevSim &sim) { sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_id", 1}}}, {"reply", QJsonObject{{"payload", "07"}}}}); },
         "failed"},
        {"unknown kind", [](ZAVDevSim &sim) { Facts(sim, "general", At(31, 0), {{"hardware_id", "tzz zz 1"}}); }, "failed"},
        {"gone while asked",
         [](ZAVDevSim &sim) {
             Facts(sim, "general", At(31, 0), {{"hardware_id", "tiu uav 01"}});
             sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_id", 0x51}}}, {"fault", "vanish"}});
         },
         "stopped, the device has gone"},
    };
    FrontEnd general(Url("/general"));
    ASSERT_TRUE(general.WaitOpen());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ZAVDevSim sim;
        Boot(sim);
        row.arrange(sim);
        Plug(sim);
        const QByteArray line = "identification of " + sim.PtyPath().toUtf8() + " " + row.logLine;
        const bool ended = HasLogLine(line, kWaitMs);
        EXPECT_TRUE(ended) << line.constData() << "\n" << LogTail().constData();
        EXPECT_TRUE(NothingLeft());
        Unplug(sim);
    }
    // The arrivals that never came: the front end hears its events in order, so a device that is
    // identified afterwards must be the first to arrive, and the plug-in's only device.
    ZAVDevSim good;
    Boot(good);
    Facts(good, "general", At(31, 0), {{"hardware_id", "tmod ds 3"}});
    Plug(good);
    const QJsonObject arrival = general.WaitEvent("device_arrival");
    EXPECT_EQ(arrival.value("VALUE").toObject().value("FILE_NAME"), good.PtyPath());
    EXPECT_EQ(general.Events("device_arrival").size(), 1);
    IdentifyTestPluginStats *stats = Stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->arrivals, 1);
    EXPECT_EQ(stats->lastDeviceName, "tmod_ds");
    Unplug(good);
}

// The manager on its own: the kinds it knows, links that are not open, and identifications that
// are given up.
class IdentifierManager : public SimDevice
{
protected:
    struct Result
    {
        int calls = 0;
        bool success = false;
    };
    std::shared_ptr<Result> Follow(ZAVIdentifierMgr &manager)
    {
        auto result = std::make_shared<Result>();
        manager.SetResultCallback([result](bool ok, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &) {
            ++result->calls;
            result->success = ok;
        });
        return result;
    }
    DEV_DESC Desc(const QString &kind) const
    {
        DEV_DESC desc;
        desc.file_name = sim.PtyPath();
        desc.identifier = kind;
        return desc;
    }
};

TEST_F(IdentifierManager, KindItDoesNotKnowOrClosedLinkFailsOnce)
{
    ZAVIdentifierMgr manager(ShortTiming());
    const auto result = Follow(manager);
    manager.Identify(Desc("third"), attribute);
    EXPECT_EQ(result->calls, 1);
    EXPECT_FALSE(result->success);

    io->Close();
    manager.Identify(Desc("second"), attribute);
    RunOut();
    EXPECT_EQ(result->calls, 2);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(manager.RunningCount(), 0u);
    EXPECT_TRUE(zavtest::WaitFor([&] { return manager.LiveIdentifierCount() == 0; }));
    EXPECT_TRUE(DeviceFrames().isEmpty());
}

TEST_F(IdentifierManager, GivenUpIdentificationsNeverReport)
{
    Silence(QJsonObject());
    auto manager = std::make_unique<ZAVIdentifierMgr>(ShortTiming());
    const auto result = Follow(*manager);

    // The device goes.
    manager->Identify(Desc("second"), attribute);
    ASSERT_TRUE(sim.WaitForReceived(1));
    manager->Cancel(sim.PtyPath());
    EXPECT_EQ(manager->RunningCount(), 0u);
    EXPECT_TRUE(zavtest::WaitFor([&] { return manager->LiveIdentifierCount() == 0; }));

    // The same file starts over: the first identification is dropped, the second reports.
    sim.Command({{"cmd", "clear"}});
    manager->Identify(Desc("second"), attribute);
    manager->Identify(Desc("second"), attribute);
    EXPECT_EQ(manager->RunningCount(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return result->calls > 0; }));
    RunOut();
    EXPECT_EQ(result->calls, 1);

    // The manager goes while it asks.
    Silence(QJsonObject());
    manager->Identify(Desc("general"), attribute);
    ASSERT_TRUE(sim.WaitForReceived(sim.ReceivedCount() + 1));
    manager.reset();
    RunOut();
    EXPECT_EQ(result->calls, 1);
}

} // namespace
