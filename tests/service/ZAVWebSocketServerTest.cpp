// The WebSocket server with its routes and views, in this process. Front ends: QWebSocket
// clients of this process and frontend_peer.py in child processes (both admitted: this process
// and its descendants own them), and frontend_peer.py started detached (not a descendant).
#include "LogRecords.h"
#include "ServiceTestPeer.h"
#include "ZAVClock.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVServiceMgr.h"
#include "ZAVTestUtil.h"
#include "ZAVTimer.h"
#include "ZAVWebSocketServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kWaitMs = 60000;

// Deferred deletions requested outside a running event loop are delivered on demand.
bool Settle(const std::function<bool()> &done)
{
    return zavtest::WaitFor([&]() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return done();
    }, kWaitMs);
}

class ProbeView;

struct Probe
{
    ProbeView *last = nullptr;
    int created = 0;
    int destroyed = 0;
    int initDeviceInfo = 0;
    int destroyedWithHandle = 0;
};

class ProbeView : public ZAVWebSocketHandler
{
public:
    ProbeView(QWebSocket *socket, QObject *parent, Probe *probe)
        : ZAVWebSocketHandler(socket, parent), m_probe(probe)
    {
        ++m_probe->created;
        m_probe->last = this;
        SetWebCmdHandler("ping", [this](const QJsonObject &request) { GetSafeWriter(request)({{"ERROR", "SUCCESS"}}); });
    }
    ~ProbeView() override
    {
        if (m_probe->last == this)
            m_probe->last = nullptr;
        ++m_probe->destroyed;
        if (IsHandleValid())
            ++m_probe->destroyedWithHandle;
    }

    QWebSocket *Connection() const { return Socket(); }

protected:
    void InitDeviceInfo() override { ++m_probe->initDeviceInfo; }

private:
    Probe *m_probe;
};

WebSocketHandlerCreator ProbeCreator(Probe *probe)
{
    return [probe](QWebSocket *socket, QObject *parent) -> std::unique_ptr<ZAVWebSocketHandler> {
        return std::make_unique<ProbeView>(socket, parent, probe);
    };
}

class ZAVWebSocketServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server = std::make_unique<ZAVWebSocketServer>();
        ASSERT_TRUE(m_server->Listen(0));
        ASSERT_NE(m_server->Port(), 0);
    }
    void TearDown() override
    {
        m_clients.clear();
        m_server.reset();
    }

    QString Url(const QString &path, const QString &host = "127.0.0.1") const
    {
        return QStringLiteral("ws://%1:%2%3").arg(host).arg(m_server->Port()).arg(path);
    }

    // An in-process client; returns once it has connected or has been turned away.
    QWebSocket *Connect(const QString &path, const QString &host = "127.0.0.1")
    {
        m_clients.push_back(std::make_unique<QWebSocket>());
        QWebSocket *client = m_clients.back().get();
        auto settled = std::make_shared<bool>(false);
        QObject::connect(client, &QWebSocket::connected, [settled]() { *settled = true; });
        QObject::connect(client, &QWebSocket::disconnected, [settled]() { *settled = true; });
        client->open(QUrl(Url(path, host)));
        EXPECT_TRUE(zavtest::WaitFor([&]() { return *settled; }, kWaitMs));
        return client;
    }

    // stalled_peer.py on the route "/slow", past its handshake and reading nothing; its view, or
    // null when it did not open.
    ProbeView *OpenStalledPeer(QProcess &peer)
    {
        m_server->registHandler("/slow", ProbeCreator(&m_probe));
        peer.start(QStringLiteral(ZAV_PYTHON), {zavtest::SourceDir() + "/service/stalled_peer.py", "--port",
                                                QString::number(m_server->Port()), "--path", "/slow"});
        zavtest::WaitFor([&]() { return peer.canReadLine() || peer.state() == QProcess::NotRunning; }, kWaitMs);
        if (peer.readLine().trimmed() != "open")
            return nullptr;
        zavtest::WaitFor([&]() { return m_probe.last != nullptr; }, kWaitMs);
        return m_probe.last;
    }

    // Views can outlive a test body until TearDown; what they report on must outlive them.
    Probe m_probe;
    std::unique_ptr<ZAVWebSocketServer> m_server;
    std::vector<std::unique_ptr<QWebSocket>> m_clients;
};

TEST_F(ZAVWebSocketServerTest, ViewsLiveExactlyAsLongAsTheirConnections)
{
    m_server->registHandler("/dev/KEY1", ProbeCreator(&m_probe));
    QWebSocket *a = Connect("/dev/KEY1");
    QWebSocket *b = Connect("/dev/KEY1");
    QWebSocket *c = Connect("/dev/KEY1");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/dev/KEY1") == 3; }, kWaitMs));
    EXPECT_EQ(m_probe.created, 3);

    // A closed connection takes its view with it.
    a->close();
    ASSERT_TRUE(Settle([&]() { return m_probe.destroyed == 1; }));
    EXPECT_EQ(m_server->ViewCount("/dev/KEY1"), 2);

    // The route comes again while two views are open: they get their handle back.
    m_server->registHandler("/dev/KEY1", ProbeCreator(&m_probe));
    EXPECT_EQ(m_probe.initDeviceInfo, 2);

    // Withdrawn: the views lose their handle, close and delete themselves; the server forgets them.
    m_server->unRegistHandler("/dev/KEY1");
    EXPECT_EQ(m_server->ViewCount("/dev/KEY1"), 0);
    ASSERT_TRUE(Settle([&]() { return m_probe.destroyed == 3; }));
    // Only the view whose client closed went with its handle set.
    EXPECT_EQ(m_probe.destroyedWithHandle, 1);
    EXPECT_TRUE(zavtest::WaitFor([&]() {
        return b->state() == QAbstractSocket::UnconnectedState && c->state() == QAbstractSocket::UnconnectedState;
    }, kWaitMs));

    // A device page whose device has gone, or whose key names none, is still its path's page: the
    // path's view is made for it (and finds no device of its own). A route of no such path, and a
    // page of one segment, are refused. A new registration serves again.
    QWebSocket *late = Connect("/dev/KEY1");
    QWebSocket *stranger = Connect("/dev/NO-SUCH-KEY");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/dev/NO-SUCH-KEY") == 1; }, kWaitMs));
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/dev/KEY1") == 1; }, kWaitMs));
    EXPECT_EQ(m_probe.created, 5);
    for (const char *refused : {"/other/KEY1", "/dev"}) {
        QWebSocket *client = Connect(refused);
        EXPECT_TRUE(zavtest::WaitFor([&]() { return client->state() == QAbstractSocket::UnconnectedState; }, kWaitMs))
            << refused;
    }
    EXPECT_EQ(m_probe.created, 5);
    late->close();
    stranger->close();
    ASSERT_TRUE(Settle([&]() { return m_probe.destroyed == 5; }));
    m_server->registHandler("/dev/KEY1", ProbeCreator(&m_probe));
    Connect("/dev/KEY1");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/dev/KEY1") == 1; }, kWaitMs));
    EXPECT_EQ(m_probe.created, 6);

    // Withdrawing a route twice, or one never registered, is harmless.
    m_server->unRegistHandler("/dev/KEY1");
    m_server->unRegistHandler("/dev/KEY1");
    m_server->unRegistHandler("/never");
    ASSERT_TRUE(Settle([&]() { return m_probe.destroyed == 6; }));
}

// A withdrawn route (its device gone) closes each view with a close frame the front end reads,
// behind everything the view wrote before, even more than the connection takes at once; the view
// goes once the connection has closed, and the route registered again makes new views only.
TEST_F(ZAVWebSocketServerTest, AWithdrawnRouteClosesItsViewsBehindWhatTheyWrote)
{
    m_server->registHandler("/dev/K", ProbeCreator(&m_probe));
    QWebSocket *client = Connect("/dev/K");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_probe.last != nullptr; }, kWaitMs));
    std::vector<qint64> heard;
    QObject::connect(client, &QWebSocket::binaryMessageReceived, [&](const QByteArray &m) { heard.push_back(m.size()); });
    QObject::connect(client, &QWebSocket::textMessageReceived, [&](const QString &m) { heard.push_back(m.size()); });

    // The last answer, and a last chunk of data far bigger than the socket buffers.
    ProbeView *view = m_probe.last;
    view->WriteRawText("answered as the device went");
    view->WriteRawData(QByteArray(6 * 1024 * 1024, 'd'));
    m_server->unRegistHandler("/dev/K");
    view->WriteRawText("written after the close");
    EXPECT_EQ(m_server->ViewCount("/dev/K"), 0);

    ASSERT_TRUE(zavtest::WaitFor([&]() { return client->state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    EXPECT_EQ(heard, (std::vector<qint64>{27, 6 * 1024 * 1024}));
    EXPECT_EQ(client->closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_EQ(client->closeReason(), "device removed");
    ASSERT_TRUE(Settle([&]() { return m_probe.destroyed == 1; }));
    EXPECT_EQ(m_probe.destroyedWithHandle, 0);

    m_server->registHandler("/dev/K", ProbeCreator(&m_probe));
    EXPECT_EQ(m_probe.initDeviceInfo, 0);
    Connect("/dev/K");
    EXPECT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/dev/K") == 1; }, kWaitMs));
}

TEST_F(ZAVWebSocketServerTest, ViewThatAbortsItselfIsForgottenOnce)
{
    m_server->registHandler("/self", [this](QWebSocket *socket, QObject *parent) -> std::unique_ptr<ZAVWebSocketHandler> {
        auto view = std::make_unique<ProbeView>(socket, parent, &m_probe);
        // Closing from inside the view, as a view does when its device goes.
        QMetaObject::invokeMethod(view.get(), [v = view.get()]() { v->AbortSocket(); }, Qt::QueuedConnection);
        return view;
    });
    QWebSocket *client = Connect("/self");
    ASSERT_TRUE(Settle([&]() { return m_probe.destroyed == 1; }));
    EXPECT_EQ(m_server->ViewCount("/self"), 0);
    EXPECT_TRUE(zavtest::WaitFor([&]() { return client->state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    // Withdrawing the route afterwards touches no deleted view.
    m_server->unRegistHandler("/self");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(m_probe.destroyed, 1);
}

TEST_F(ZAVWebSocketServerTest, PathIsMatchedFullyDecodedAndUnknownPathsAreClosed)
{
    m_server->registHandler("/dev/a b", ProbeCreator(&m_probe));
    Connect("/dev/a%20b");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/dev/a b") == 1; }, kWaitMs));

    QWebSocket *stranger = Connect("/elsewhere/a%20b");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return stranger->state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    EXPECT_EQ(stranger->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_EQ(m_probe.created, 1);
    // Another key of a registered path is that path's page.
    Connect("/dev/other%20key");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/dev/other key") == 1; }, kWaitMs));
    EXPECT_EQ(m_probe.created, 2);
}

TEST_F(ZAVWebSocketServerTest, ServesBothLoopbackAddresses)
{
    m_server->registHandler("/v", ProbeCreator(&m_probe));
    Connect("/v", "127.0.0.1");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/v") == 1; }, kWaitMs));
    QTcpServer v6;
    if (!v6.listen(QHostAddress::LocalHostIPv6, 0))
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    v6.close();
    Connect("/v", "[::1]");
    EXPECT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/v") == 2; }, kWaitMs));
}

TEST_F(ZAVWebSocketServerTest, ServerGoingAwayTakesItsViews)
{
    m_server->registHandler("/dev/K", ProbeCreator(&m_probe));
    QWebSocket *client = Connect("/dev/K");
    Connect("/dev/K");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_server->ViewCount("/dev/K") == 2; }, kWaitMs));
    m_server.reset();
    EXPECT_EQ(m_probe.destroyed, 2);
    EXPECT_TRUE(zavtest::WaitFor([&]() { return client->state() == QAbstractSocket::UnconnectedState; }, kWaitMs));
    m_server = std::make_unique<ZAVWebSocketServer>();
}

// The manual clock for one test; the system clock again afterwards, however the test ends.
struct ManualClockScope
{
    ManualClockScope() { ZAVClock::Install(clock); }
    ~ManualClockScope() { ZAVClock::Install(nullptr); }
    std::shared_ptr<ZAVManualClock> clock = std::make_shared<ZAVManualClock>();
};

// Waiting connections are checked on the clock: none before the spacing has passed, one per step.
TEST_F(ZAVWebSocketServerTest, WaitingConnectionsAreCheckedOnTheClock)
{
    ManualClockScope scope;
    m_server->SetAdmissionSpacingMs(250);
    m_server->registHandler("/v", ProbeCreator(&m_probe));
    const size_t idle = ZAVTimerService::Instance().PendingCount();
    auto waiting = [&]() { return ZAVTimerService::Instance().PendingCount() > idle; };

    QWebSocket first;
    first.open(QUrl(Url("/v")));
    ASSERT_TRUE(zavtest::WaitFor(waiting, kWaitMs));
    scope.clock->AdvanceMs(249);
    EXPECT_TRUE(waiting());
    EXPECT_EQ(m_probe.created, 0);
    scope.clock->AdvanceMs(1);
    // The view is made when the server has answered the handshake; the client opens after that.
    ASSERT_TRUE(zavtest::WaitFor([&]() {
        return m_probe.created == 1 && first.state() == QAbstractSocket::ConnectedState;
    }, kWaitMs));

    QWebSocket second;
    second.open(QUrl(Url("/v")));
    ASSERT_TRUE(zavtest::WaitFor(waiting, kWaitMs));
    EXPECT_EQ(m_probe.created, 1);
    scope.clock->AdvanceMs(250);
    ASSERT_TRUE(zavtest::WaitFor([&]() { return m_probe.created == 2; }, kWaitMs));
    EXPECT_FALSE(waiting());
}

// A front end that stops reading (a raw client that did the handshake and reads nothing more)
// costs at most the bound plus one frame however much is offered, and is closed once it has
// stayed over the bound for the stall time.
TEST_F(ZAVWebSocketServerTest, FrontEndThatDoesNotReadIsBoundedThenClosed)
{
    QProcess peer;
    ProbeView *view = OpenStalledPeer(peer);
    ASSERT_NE(view, nullptr);
    QWebSocket *connection = view->Connection();
    ASSERT_NE(connection, nullptr);

    constexpr qint64 bound = 4 * 1024 * 1024;
    constexpr int64_t stallMs = 30000;
    const QByteArray chunk(256 * 1024, 'x');
    // Cipher padding and the frame header.
    const qint64 frameBytes = chunk.size() + 16 + 14;
    ManualClockScope scope;
    view->SetSendBound(bound, stallMs);

    qint64 offered = 0;
    qint64 mostQueued = 0;
    // Far more than the kernel's socket buffers hold: the bound is reached whatever they are.
    for (int i = 0; i < 2000 && view->DroppedFrames() < 100; ++i) {
        view->WriteWebBinary(chunk);
        offered += chunk.size();
        QCoreApplication::processEvents();
        mostQueued = std::max(mostQueued, connection->bytesToWrite());
    }
    ASSERT_GE(view->DroppedFrames(), 100);
    EXPECT_LE(mostQueued, bound + frameBytes);
    RecordProperty("offered_bytes", QByteArray::number(offered).constData());
    RecordProperty("most_queued_bytes", QByteArray::number(mostQueued).constData());
    std::printf("offered %lld bytes to a front end that does not read; at most %lld were queued\n", offered, mostQueued);

    // Not closed before the stall time, closed at it.
    scope.clock->AdvanceMs(stallMs - 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_probe.destroyed, 0);
    EXPECT_EQ(connection->state(), QAbstractSocket::ConnectedState);
    scope.clock->AdvanceMs(1);
    ASSERT_TRUE(Settle([&]() { return m_probe.destroyed == 1; }));
    EXPECT_EQ(m_server->ViewCount("/slow"), 0);

    // The client, reading at last, finds the connection's end after what the kernel had taken.
    peer.write("read\n");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return peer.canReadLine() || peer.state() == QProcess::NotRunning; }, kWaitMs));
    const QJsonObject seen = QJsonDocument::fromJson(peer.readLine()).object();
    EXPECT_TRUE(seen.value("eof").toBool()) << QJsonDocument(seen).toJson().toStdString();
    peer.waitForFinished(kWaitMs);
}

// A front end that reads again in time is not closed.
TEST_F(ZAVWebSocketServerTest, FrontEndThatReadsAgainInTimeStaysOpen)
{
    QProcess peer;
    ProbeView *view = OpenStalledPeer(peer);
    ASSERT_NE(view, nullptr);
    QWebSocket *connection = view->Connection();
    ManualClockScope scope;
    view->SetSendBound(1024 * 1024, 30000);
    const QByteArray chunk(256 * 1024, 'x');
    for (int i = 0; i < 2000 && view->DroppedFrames() == 0; ++i) {
        view->WriteWebBinary(chunk);
        QCoreApplication::processEvents();
    }
    ASSERT_GT(view->DroppedFrames(), 0);
    // The client reads everything; the queue drains below the bound before the stall time.
    peer.write("read\n");
    ASSERT_TRUE(zavtest::WaitFor([&]() { return connection->bytesToWrite() == 0; }, kWaitMs));
    scope.clock->AdvanceMs(30000);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_probe.destroyed, 0);
    EXPECT_EQ(connection->state(), QAbstractSocket::ConnectedState);
    // Frames are queued again.
    const qint64 dropped = view->DroppedFrames();
    view->WriteWebBinary(chunk);
    EXPECT_EQ(view->DroppedFrames(), dropped);
    peer.kill();
    peer.waitForFinished(kWaitMs);
}

// A front end that reads nothing never reaches the close frame: its connection is aborted at the
// stall time, and only then does its view go.
TEST_F(ZAVWebSocketServerTest, AWithdrawnViewWhoseFrontEndDoesNotReadGoesAtTheStallTime)
{
    QProcess peer;
    ProbeView *view = OpenStalledPeer(peer);
    ASSERT_NE(view, nullptr);
    const QPointer<QWebSocket> connection = view->Connection();
    ASSERT_FALSE(connection.isNull());
    constexpr int64_t stallMs = 30000;
    ManualClockScope scope;
    view->SetSendBound(1024 * 1024, stallMs);
    const QByteArray chunk(256 * 1024, 'x');
    for (int i = 0; i < 2000 && view->DroppedFrames() == 0; ++i) {
        view->WriteWebBinary(chunk);
        QCoreApplication::processEvents();
    }
    ASSERT_GT(view->DroppedFrames(), 0);

    m_server->unRegistHandler("/slow");
    scope.clock->AdvanceMs(stallMs - 1);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(m_probe.destroyed, 0);
    ASSERT_FALSE(connection.isNull());
    EXPECT_GT(connection->bytesToWrite(), 0);
    scope.clock->AdvanceMs(1);
    ASSERT_TRUE(Settle([&]() { return m_probe.destroyed == 1; }));
    peer.kill();
    peer.waitForFinished(kWaitMs);
}

// A front end in a child process (ws_client.py), so admitted: requests go in one by one, every
// frame that comes back is kept.
class ChildFrontEnd
{
public:
    explicit ChildFrontEnd(const QString &url)
    {
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this]() {
            m_pending += m_proc.readAllStandardOutput();
            int nl;
            while ((nl = m_pending.indexOf('\n')) >= 0) {
                m_frames << QJsonDocument::fromJson(m_pending.left(nl)).object();
                m_pending.remove(0, nl + 1);
            }
        });
        m_proc.start(QStringLiteral(ZAV_PYTHON),
                     {zavtest::SourceDir() + "/devicebase/ws_client.py", url,
                      QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                      QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))});
    }
    ~ChildFrontEnd()
    {
        m_proc.write("{\"op\":\"close\"}\n");
        if (!zavtest::WaitFor([this]() { return m_proc.state() == QProcess::NotRunning; }, kWaitMs))
            m_proc.kill();
        m_proc.waitForFinished(10000);
    }
    // True once opened, false when it was turned away or until stop says so.
    bool WaitOpen(const std::function<bool()> &stop)
    {
        zavtest::WaitFor([&]() { return Has("kind", "open") || Has("kind", "closed") || stop(); }, kWaitMs);
        return Has("kind", "open");
    }
    void Send(const QJsonObject &request)
    {
        m_proc.write(QJsonDocument(QJsonObject{{"op", "json"}, {"value", request}}).toJson(QJsonDocument::Compact) + "\n");
    }
    // The reply carrying seq, or {} when none came before stop said so.
    QJsonObject WaitReply(int seq, const std::function<bool()> &stop)
    {
        QJsonObject reply;
        zavtest::WaitFor([&]() {
            for (const QJsonObject &f : m_frames) {
                if (f.value("json").toObject().value("SEQ") == seq) {
                    reply = f.value("json").toObject();
                    return true;
                }
            }
            return stop();
        }, kWaitMs);
        return reply;
    }

private:
    bool Has(const char *key, const char *value) const
    {
        for (const QJsonObject &f : m_frames) {
            if (f.value(key) == value)
                return true;
        }
        return false;
    }

    QProcess m_proc;
    QByteArray m_pending;
    QList<QJsonObject> m_frames;
};

// Local clients that are refused but connect again and again (four threads of a process that is
// no descendant, sending nothing) must not starve the admitted front end: its open connection is
// answered and a new one opens while the flood goes on.
TEST_F(ZAVWebSocketServerTest, AdmittedFrontEndIsServedWhileRefusedClientsFlood)
{
    m_server->registHandler("/general", ProbeCreator(&m_probe));
    QTemporaryDir dir;
    const QString report = dir.path() + "/flood.json";
    const QString stop = dir.path() + "/stop";
    auto flood = [&]() {
        QFile file(report);
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    };
    auto floodOver = [&]() { return flood().value("done").toBool(); };

    ChildFrontEnd front(Url("/general"));
    ASSERT_TRUE(front.WaitOpen([] { return false; }));
    // The stop file ends the flood once the front end has been served; its time bound only keeps a
    // failed test from leaving it behind, and is long enough for a loaded machine.
    qint64 flooder = 0;
    ASSERT_TRUE(QProcess::startDetached(QStringLiteral(ZAV_PYTHON),
                                        {zavtest::SourceDir() + "/service/flood_peer.py", "--port",
                                         QString::number(m_server->Port()), "--report", report, "--stop", stop,
                                         "--threads", "4", "--seconds", "180"},
                                        QString(), &flooder));
    // Well into the flood: the server has turned many of them away.
    ASSERT_TRUE(zavtest::WaitFor([&]() { return flood().value("refused").toInt() >= 50 || floodOver(); }, kWaitMs));
    ASSERT_FALSE(floodOver()) << QJsonDocument(flood()).toJson().toStdString();

    for (int seq = 1; seq <= 50; ++seq) {
        front.Send({{"CMD", "ping"}, {"SEQ", seq}});
        const QJsonObject reply = front.WaitReply(seq, floodOver);
        ASSERT_EQ(reply.value("ERROR"), "SUCCESS") << "no answer to request " << seq << " during the flood";
    }
    {
        ChildFrontEnd late(Url("/general"));
        ASSERT_TRUE(late.WaitOpen(floodOver)) << "a new connection did not open during the flood";
        late.Send({{"CMD", "ping"}, {"SEQ", 99}});
        EXPECT_EQ(late.WaitReply(99, floodOver).value("ERROR"), "SUCCESS");
    }
    EXPECT_FALSE(floodOver());

    QFile(stop).open(QIODevice::WriteOnly);
    EXPECT_TRUE(zavtest::WaitFor(floodOver, kWaitMs));
    const QJsonObject counts = flood();
    EXPECT_EQ(counts.value("refused"), counts.value("connections"));
    // Only the two front ends got views.
    EXPECT_EQ(m_probe.created, 2);
}

// The service's own routes, answered over the real envelope by a front end in a child process.
TEST(ZAVServiceRoutes, GeneralViewsAnswerWithTheirCommandTables)
{
    ZAVServiceMgr mgr;
    ZAVServiceMgr::tagSERVICE_OPTIONS options;
    options.port = 0;
    ASSERT_TRUE(mgr.StartServ(options));
    ZAVWebSocketServer *server = mgr.Server();
    const QString base = QStringLiteral("ws://127.0.0.1:%1").arg(server->Port());

    const QJsonArray steps{
        zavtest::JsonStep({{"CMD", "login"}, {"SEQ", 5}}),
        zavtest::JsonStep({{"CMD", "get_upload_file_list"}, {"SEQ", "s-6"}}),
        zavtest::JsonStep({{"CMD", "login"}}),
        QJsonObject{{"op", "text"}, {"value", "not the envelope"}},
    };
    QTemporaryDir dir;
    const QString out = dir.path() + "/report.json";
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedChannels);
    peer.start(QStringLiteral(ZAV_PYTHON),
               zavtest::PeerArguments(out, {{base + "/general", steps}, {base + "/general2", steps}}));
    ASSERT_TRUE(zavtest::WaitFor([&]() { return peer.state() == QProcess::NotRunning; }, kWaitMs));
    EXPECT_EQ(peer.exitCode(), 0);

    const QJsonArray sessions = zavtest::PeerReport(out);
    ASSERT_EQ(sessions.size(), 2);
    for (const QJsonValue &value : sessions) {
        const QJsonObject session = value.toObject();
        SCOPED_TRACE(session.value("url").toString().toStdString());
        ASSERT_TRUE(session.value("opened").toBool()) << session.value("error").toString().toStdString();
        ASSERT_GE(session.value("frames").toArray().size(), 4);
        const QJsonObject login = zavtest::ReplyWithSeq(session, 5);
        const QJsonObject list = zavtest::ReplyWithSeq(session, "s-6");
        if (session.value("url").toString().endsWith("/general2")) {
            // The second general view has no commands of its own.
            EXPECT_EQ(login, (QJsonObject{{"SEQ", 5}, {"EXIST_COMMANDS", QJsonArray()}}));
            EXPECT_EQ(list.value("EXIST_COMMANDS"), QJsonValue(QJsonArray()));
        } else {
            // The account and upload managers answer; no user centre is configured here.
            EXPECT_EQ(login.value("ERROR").toString(), "failure");
            EXPECT_EQ(login.value("ERROR_STEP_CODE").toInt(), 3);
            EXPECT_EQ(list.value("ERROR").toString(), "success");
            EXPECT_TRUE(list.value("VALUE").toObject().value("file_list").isArray());
        }
        QStringList malformed;
        for (const QJsonValue &frame : session.value("frames").toArray()) {
            const QJsonObject reply = frame.toObject().value("json").toObject();
            if (!reply.contains("SEQ") && !reply.contains("EVENT"))
                malformed << reply.value("ERROR_MESSAGE").toString() + "|" + reply.value("ERROR").toString();
        }
        EXPECT_EQ(2, malformed.size());
        EXPECT_TRUE(malformed.contains("invalid json format! NO CMD NO SEQ|FAILURE")) << malformed.join(",").toStdString();
    }
    // Both connections are closed: their views are gone.
    EXPECT_TRUE(Settle([&]() { return server->ViewCount("/general") == 0 && server->ViewCount("/general2") == 0; }));
}

// A peer that is not a descendant of this process is turned away before any view exists.
TEST(ZAVServiceAdmission, StrangerIsRefusedAndTheRefusalIsLogged)
{
    ZAVLogger::CreateDebugger();
    ASSERT_FALSE(ZAVLogger::log_file_path.isEmpty());
    ZAVWebSocketServer server;
    ASSERT_TRUE(server.Listen(0));
    Probe probe;
    server.registHandler("/general", ProbeCreator(&probe));

    QTemporaryDir dir;
    const QString out = dir.path() + "/report.json";
    const QString url = QStringLiteral("ws://127.0.0.1:%1/general").arg(server.Port());
    qint64 pid = 0;
    ASSERT_TRUE(QProcess::startDetached(QStringLiteral(ZAV_PYTHON),
                                        zavtest::PeerArguments(out, {{url, {zavtest::JsonStep({{"CMD", "ping"}, {"SEQ", 1}})}}}),
                                        QString(), &pid));
    ASSERT_TRUE(zavtest::WaitFor([&]() { return !zavtest::PeerReport(out).isEmpty(); }, kWaitMs));
    const QJsonObject session = zavtest::PeerReport(out).at(0).toObject();
    EXPECT_FALSE(session.value("opened").toBool());
    EXPECT_TRUE(session.value("frames").toArray().isEmpty());
    EXPECT_EQ(probe.created, 0);
    EXPECT_EQ(server.ViewCount("/general"), 0);

    const QByteArray expected = "refuse connection from 127.0.0.1";
    // A stranger is refused without searching every process for it, so its process id is not known.
    const QByteArray owner = "is neither the service nor one of its descendants";
    QList<QByteArray> lines;
    EXPECT_TRUE(zavtest::WaitFor([&]() {
        lines = zavtest::DecodeLogRecords(ZAVLogger::ConstData());
        for (const QByteArray &line : lines) {
            if (line.contains(expected) && line.contains(owner))
                return true;
        }
        return false;
    }, kWaitMs)) << (lines.isEmpty() ? std::string() : lines.last().toStdString());
}

} // namespace
