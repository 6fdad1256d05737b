// Discovery as the front end sees it: the service's WebSocket server with its "/general" view in
// this process, the device manager with a real plug-in, the finder following pseudo-terminals
// that appear and vanish (the device simulator on the far side), and front ends in other
// processes (ws_client.py) that hear the arrivals and removals and open the device's routes.
#include "DiscoveryTestSupport.h"
#include "ZAVDevSim.h"
#include "ZAVDeviceFinderMgr.h"
#include "ZAVDeviceMgr.h"
#include "ZAVGeneralView.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVWebSocketServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

constexpr int kWaitMs = 30000;

// One front-end connection in a process of its own; every frame it receives is kept.
class FrontEnd
{
public:
    explicit FrontEnd(const QString &url)
    {
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this]() { Read(); });
        m_proc.start(QStringLiteral(ZAV_PYTHON),
                     {zavtest::SourceDir() + "/devicebase/ws_client.py", url,
                      QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                      QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))});
    }
    ~FrontEnd()
    {
        // The closing handshake needs the server, which runs on this thread's event loop.
        m_proc.write("{\"op\":\"close\"}\n");
        if (!zavtest::WaitFor([this]() { return m_proc.state() == QProcess::NotRunning; }, kWaitMs))
            m_proc.kill();
        m_proc.waitForFinished(10000);
    }

    bool WaitOpen() { return WaitFor([](const QJsonObject &f) { return f.value("kind") == "open"; }) >= 0; }
    bool WaitClosed() { return WaitFor([](const QJsonObject &f) { return f.value("kind") == "closed"; }) >= 0; }
    // Index of the first frame from `from` on that pred accepts, -1 after the time-out.
    int WaitFor(const std::function<bool(const QJsonObject &)> &pred, int from = 0)
    {
        int found = -1;
        zavtest::WaitFor([&]() {
            for (int i = from; i < m_frames.size(); ++i) {
                if (pred(m_frames[i])) {
                    found = i;
                    return true;
                }
            }
            return false;
        }, kWaitMs);
        return found;
    }
    // The i-th event of that name from `from` on ({} when none comes).
    QJsonObject WaitEvent(const QString &name, int *index = nullptr, int from = 0)
    {
        const int i = WaitFor([&](const QJsonObject &f) { return f.value("json").toObject().value("EVENT") == name; }, from);
        if (index)
            *index = i;
        return i < 0 ? QJsonObject() : m_frames[i].value("json").toObject();
    }
    QJsonObject Ask(const QJsonObject &request)
    {
        m_proc.write(QJsonDocument(QJsonObject{{"op", "json"}, {"value", request}}).toJson(QJsonDocument::Compact) + "\n");
        const int i = WaitFor([&](const QJsonObject &f) {
            return f.value("json").toObject().value("SEQ") == request.value("SEQ");
        });
        return i < 0 ? QJsonObject() : m_frames[i].value("json").toObject();
    }
    int Count() const { return m_frames.size(); }
    const QList<QJsonObject> &Frames() const { return m_frames; }

private:
    void Read()
    {
        m_pending += m_proc.readAllStandardOutput();
        int nl;
        while ((nl = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(nl);
            m_pending.remove(0, nl + 1);
            m_frames << QJsonDocument::fromJson(line).object();
        }
    }

    QProcess m_proc;
    QByteArray m_pending;
    QList<QJsonObject> m_frames;
};

class ZAVDiscoveryFrontEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        discoverytest::InstallPlugins(m_app.path(), {"Full"});
        ASSERT_TRUE(m_server.Listen(0));
        m_server.registHandler("/general", &ZAVGeneralView::Create);

        ZAVDeviceMgr::tagDEVICE_MGR_OPTIONS options;
        options.appDir = m_app.path();
        options.descriptionPath = m_app.path() + "/none.xml";
        m_manager = std::make_unique<ZAVDeviceMgr>(options);
        m_manager->SetIdentifierMgr(m_identifier);
        m_manager->RouteTo(&m_server);
        m_manager->FollowFinder(&m_finder);

        m_links = QStringList{m_app.path() + "/radio0", m_app.path() + "/radio1"};
        ZAVUsbDevFinder usb(nullptr, nullptr, nullptr);
        ZAVSerialDevFinder serial([]() { return QList<ZAVUsbDeviceTree::SerialPort>(); });
        serial.SetExtraPaths(m_links);
        ZAVDeviceFinder::tagFINDER_TIMING timing;
        timing.pollIntervalMs = 50;
        timing.useDeviceEvents = false;
        m_finder.Start(std::move(usb), std::move(serial), ZAVFcDiskFinder(), timing, true);
    }
    void TearDown() override
    {
        // The front ends have closed; their server ends go once the event loop has seen it.
        QStringList routes{"/general"};
        for (const QString &link : m_links)
            routes << "/test/alpha/" + Key(link) << "/test/status/" + Key(link);
        EXPECT_TRUE(zavtest::WaitFor([&]() {
            for (const QString &route : routes) {
                if (m_server.ViewCount(route))
                    return false;
            }
            return true;
        }, kWaitMs));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_finder.Stop();
        m_manager.reset();
    }

    QString Url(const QString &path) const { return QStringLiteral("ws://127.0.0.1:%1%2").arg(m_server.Port()).arg(path); }
    static QString Key(const QString &link)
    {
        return "SERIAL_" + QString::fromLatin1(QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha1).toHex());
    }

    // Plugs a device in at the link: a simulator, the link to its terminal, and the identification
    // that the finder's arrival asks for, answered as the given product.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Plug(ZAVDevSim &sim, const QString &link)
    {
        EXPECT_TRUE(sim.Start());
        const size_t request = m_identifier->requests.size();
        EXPECT_TRUE(QFile::link(sim.PtyPath(), link));
        if (!zavtest::WaitFor([&]() { return m_identifier->requests.size() > request; }, kWaitMs))
            return nullptr;
        EXPECT_TRUE(m_identifier->requests[request].linkOpen);
        m_identifier->Report(request, true, "Uav", "test-air-alpha", 0x01000203);
        return m_identifier->requests[request].attribute;
    }
    static void Unplug(ZAVDevSim &sim, const QString &link)
    {
        // The path goes first, as a device node does: a stopped simulator's terminal number may
        // go to another simulator at once.
        EXPECT_TRUE(QFile::remove(link));
        sim.Stop();
    }

    QTemporaryDir m_app;
    ZAVWebSocketServer m_server;
    std::shared_ptr<discoverytest::ScriptedIdentifier> m_identifier = std::make_shared<discoverytest::ScriptedIdentifier>();
    std::unique_ptr<ZAVDeviceMgr> m_manager;
    ZAVDeviceFinderMgr m_finder;
    QStringList m_links;
};

TEST_F(ZAVDiscoveryFrontEndTest, GeneralClientsHearArrivalsAndOpenTheRoutesUntilTheDeviceGoes)
{
    FrontEnd first(Url("/general")), second(Url("/general"));
    ASSERT_TRUE(first.WaitOpen());
    ASSERT_TRUE(second.WaitOpen());

    ZAVDevSim sim;
    ASSERT_TRUE(Plug(sim, m_links[0]));
    const QString key = Key(m_links[0]);
    const QJsonArray routes{"/test/alpha/" + key, "/test/status/" + key};
    for (FrontEnd *general : {&first, &second}) {
        const QJsonObject arrival = general->WaitEvent("device_arrival");
        const QJsonObject value = arrival.value("VALUE").toObject();
        EXPECT_EQ(value.value("FILE"), key);
        EXPECT_EQ(value.value("FILE_NAME"), sim.PtyPath());
        EXPECT_EQ(value.value("DEVICE_TYPE"), "test-air-alpha");
        EXPECT_EQ(value.value("VERSION"), "01.00.02.03");
        EXPECT_EQ(value.value("SERVICE_LIST"), routes);
    }

    // The plug-in's view on a registered route finds its device.
    FrontEnd view(Url(routes[1].toString()));
    ASSERT_TRUE(view.WaitOpen());
    const QJsonObject reply = view.Ask({{"CMD", "whoami"}, {"SEQ", 7}});
    EXPECT_EQ(reply.value("ERROR"), "SUCCESS");
    EXPECT_EQ(reply.value("VALUE").toObject().value("FILE"), key);
    EXPECT_EQ(m_server.ViewCount(routes[1].toString()), 1);

    // The device goes: every general client hears it, and the route's view is closed.
    Unplug(sim, m_links[0]);
    for (FrontEnd *general : {&first, &second}) {
        const QJsonObject removal = general->WaitEvent("device_removal");
        EXPECT_EQ(removal.value("VALUE").toObject(), (QJsonObject{{"FILE", key}, {"FILE_NAME", sim.PtyPath()}}));
    }
    EXPECT_TRUE(view.WaitClosed());
    EXPECT_TRUE(zavtest::WaitFor([&]() { return m_server.ViewCount(routes[1].toString()) == 0; }, kWaitMs));

}

TEST_F(ZAVDiscoveryFrontEndTest, ALateGeneralClientHearsOfTheDevicesAlreadyThere)
{
    // Two devices arrive while only an early client listens; one of them leaves again.
    std::vector<QJsonObject> early;
    ZAVDevSim staying, leaving;
    {
        FrontEnd first(Url("/general"));
        ASSERT_TRUE(first.WaitOpen());
        ASSERT_TRUE(Plug(staying, m_links[0]));
        int at = -1;
        early.push_back(first.WaitEvent("device_arrival", &at));
        ASSERT_TRUE(Plug(leaving, m_links[1]));
        early.push_back(first.WaitEvent("device_arrival", &at, at + 1));
        ASSERT_FALSE(early.back().isEmpty());
        Unplug(leaving, m_links[1]);
        ASSERT_FALSE(first.WaitEvent("device_removal").isEmpty());
    }

    // Clients that connect now hear the device that is there, exactly as it was announced, and
    // nothing of the one that left; the answer to a first request follows what opening sent.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        FrontEnd late(Url("/general"));
        ASSERT_TRUE(late.WaitOpen());
        int arrival = -1;
        const QJsonObject event = late.WaitEvent("device_arrival", &arrival);
        EXPECT_EQ(event, early[0]);
        EXPECT_EQ(event.value("VALUE").toObject().value("FILE"), Key(m_links[0]));
        const QJsonObject reply = late.Ask({{"CMD", "no_such_command"}, {"SEQ", 9}});
        ASSERT_FALSE(reply.isEmpty());
        int arrivals = 0;
        for (const QJsonObject &f : late.Frames()) {
            if (f.value("json").toObject().value("SEQ") == 9)
                break;
            if (f.value("json").toObject().value("EVENT") == "device_arrival")
                ++arrivals;
        }
        EXPECT_EQ(arrivals, 1);
    }

    // A device arriving later still reaches a client that came late.
    FrontEnd late(Url("/general"));
    int first = -1;
    ASSERT_FALSE(late.WaitEvent("device_arrival", &first).isEmpty());
    ZAVDevSim again;
    ASSERT_TRUE(Plug(again, m_links[1]));
    const QJsonObject next = late.WaitEvent("device_arrival", nullptr, first + 1);
    EXPECT_EQ(next.value("VALUE").toObject().value("FILE"), Key(m_links[1]));
    Unplug(again, m_links[1]);
    Unplug(staying, m_links[0]);
    EXPECT_FALSE(late.WaitEvent("device_removal").isEmpty());
}

TEST_F(ZAVDiscoveryFrontEndTest, WhileTheDeviceIsUpgradedItsRouteStaysThroughARestart)
{
    FrontEnd general(Url("/general"));
    ASSERT_TRUE(general.WaitOpen());
    ZAVDevSim sim;
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = Plug(sim, m_links[1]);
    ASSERT_TRUE(attribute);
    const QString key = Key(m_links[1]);
    int arrival = -1;
    ASSERT_FALSE(general.WaitEvent("device_arrival", &arrival).isEmpty());

    FrontEnd view(Url("/test/alpha/" + key));
    ASSERT_TRUE(view.WaitOpen());
    EXPECT_EQ(view.Ask({{"CMD", "whoami"}, {"SEQ", 1}}).value("ERROR"), "SUCCESS");

    // An upgrade runs and the device restarts: it leaves ...
    attribute->is_upgrading = 1;
    Unplug(sim, m_links[1]);
    int removal = -1;
    ASSERT_FALSE(general.WaitEvent("device_removal", &removal).isEmpty());
    // ... but its view stays open and still reaches the device object.
    const QJsonObject during = view.Ask({{"CMD", "whoami"}, {"SEQ", 2}});
    EXPECT_EQ(during.value("ERROR"), "SUCCESS");
    EXPECT_EQ(during.value("VALUE").toObject().value("FILE"), key);

    // ... and comes back under the same key, still upgrading.
    ZAVDevSim again;
    ASSERT_EQ(Plug(again, m_links[1]), attribute);
    const QJsonObject back = general.WaitEvent("device_arrival", nullptr, removal + 1);
    EXPECT_EQ(back.value("VALUE").toObject().value("FILE"), key);
    EXPECT_EQ(back.value("VALUE").toObject().value("UPGRADING"), true);
    EXPECT_EQ(view.Ask({{"CMD", "whoami"}, {"SEQ", 3}}).value("ERROR"), "SUCCESS");

    // Once the upgrade is over, the next removal closes the view.
    attribute->is_upgrading = 0;
    Unplug(again, m_links[1]);
    EXPECT_TRUE(view.WaitClosed());
}

} // namespace
