// The view base against a real front end: ws_client.py, in another process, connects over
// 127.0.0.1 to a minimal WebSocket server that routes one path to a small test view, and speaks
// the enciphered envelope with python3-cryptography and python3-websockets.
#include "JsonLinePeer.h"
#include "ZAVDevice.h"
#include "ZAVDeviceView.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVWebEnvelope.h"
#include "ZAVWebSocketHandler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QWebSocket>
#include <QWebSocketServer>

#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kWaitMs = 60000;

// Deferred deletions requested outside any running event loop are delivered only on demand.
template <typename T>
bool WaitDeleted(const QPointer<T> &object)
{
    return zavtest::WaitFor([&]() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return object.isNull();
    }, kWaitMs);
}

QString Dump(const QJsonObject &o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// What the test views saw and kept, shared with the test body.
struct Probe
{
    std::vector<QJsonObject> requests;
    std::vector<QByteArray> payloads;
    int initCount = 0;
    ZAVWebSocketHandler::SafeWriter laterWriter;
    ZAVWebSocketHandler::LifeIndicator laterLife;
    ZAVLifeWatch laterWatch;
};

class TestView : public ZAVWebSocketHandler
{
public:
    TestView(QWebSocket *socket, QObject *parent, Probe *probe, bool withBinary)
        : ZAVWebSocketHandler(socket, parent), m_probe(probe)
    {
        SetWebCmdHandler("echo", [this](const QJsonObject &request) {
            m_probe->requests.push_back(request);
            // The view's own "SEQ" must give way to the request's.
            GetSafeWriter(request)(QJsonObject{{"ERROR", "SUCCESS"},
                                               {"VALUE", request.value("VALUE")},
                                               {"SEQ", "not-the-request-seq"}});
        });
        SetWebCmdHandler("later", [this](const QJsonObject &request) {
            m_probe->requests.push_back(request);
            m_probe->laterWriter = GetSafeWriter(request);
            m_probe->laterLife = GetLifeIndicator();
            m_probe->laterWatch = Life();
        });
        SetWebCmdHandler("sixteen", [this](const QJsonObject &request) {
            GetSafeWriter(request)(QJsonObject{{"A", 22}});
        });
        SetWebCmdHandler("abort", [this](const QJsonObject &) { AbortSocket(); });
        SetWebCmdHandler("empty", CmdHandler());
        if (withBinary) {
            SetWebBinaryHandler("binary_data", [this](const QByteArray &payload) {
                m_probe->payloads.push_back(payload);
                WriteWebBinary(payload);
                WriteRawData(payload);
            });
        }
    }

    using ZAVWebSocketHandler::Socket;

protected:
    void InitDeviceInfo() override
    {
        ++m_probe->initCount;
        WriteWebJSON(QJsonObject{{"EVENT", "device_info"}, {"VALUE", m_probe->initCount}});
    }

private:
    Probe *m_probe;
};

// A device object of a plug-in, and a page on it as the plug-ins build theirs.
class TestDevice : public ZAVDevice
{
public:
    TestDevice() : ZAVDevice(nullptr) {}
};

// What the device page's commands handed to the "managers": the replies they keep, by "SEQ".
struct DeviceProbe
{
    std::map<int, ZAVWebSocketHandler::Reply> kept;
    std::map<int, uint64_t> awaited;
};

class TestDeviceView : public ZAVDeviceViewOf<TestDevice>
{
public:
    TestDeviceView(QWebSocket *socket, QObject *parent, const std::shared_ptr<TestDevice> &device, DeviceProbe *probe)
        : ZAVDeviceViewOf(socket, parent, QStringLiteral("TestDeviceView"), device, "widget")
    {
        const auto seqOf = [](const QJsonObject &request) { return request.value("SEQ").toInt(); };
        Register({
            {"tracked",
             [this, probe, seqOf](TestDevice &, const QJsonObject &r, const Reply &reply) {
                 probe->kept[seqOf(r)] = Pending(reply);
             }},
            {"untracked",
             [probe, seqOf](TestDevice &, const QJsonObject &r, const Reply &reply) { probe->kept[seqOf(r)] = reply; }},
            {"event",
             [this, probe, seqOf](TestDevice &, const QJsonObject &r, const Reply &reply) {
                 probe->awaited[seqOf(r)] = Await(reply);
             }},
            {"settle",
             [this, probe](TestDevice &, const QJsonObject &r, const Reply &reply) {
                 Settled(probe->awaited[r.value("VALUE").toInt()]);
                 reply(QJsonObject{{"ERROR", "SUCCESS"}});
             }},
        });
    }
    using ZAVDeviceView::HasDevice;
    using ZAVDeviceView::PendingCount;
};

// A device manager as the views see one: it reports through a signal.
class FakeManager : public QObject
{
    Q_OBJECT
signals:
    void PushData(const QJsonObject &event);
};

// The smallest server that creates views the way the service does: by route, through a creator.
class TestServer : public QObject
{
public:
    explicit TestServer(const WebSocketHandlerCreator &creator)
        : m_server(QStringLiteral("views-test"), QWebSocketServer::NonSecureMode), m_creator(creator)
    {
        QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this]() { Accept(); });
        m_server.listen(QHostAddress::LocalHost, 0);
    }

    QString Url() const { return QStringLiteral("ws://127.0.0.1:%1/test/route").arg(m_server.serverPort()); }
    bool Listening() const { return m_server.isListening(); }
    const std::vector<QPointer<ZAVWebSocketHandler>> &Views() const { return m_views; }
    void SetDeleteViewsOnDisconnect(bool on) { m_deleteOnDisconnect = on; }
    // Frames that arrived on any connection; the view's slots have run for each one counted.
    int Received() const { return m_received; }

private:
    void Accept()
    {
        while (QWebSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            if (socket->requestUrl().path(QUrl::FullyDecoded) != QStringLiteral("/test/route")) {
                socket->close();
                continue;
            }
            // The view belongs to this object as its Qt parent, so a view that deletes itself
            // (AbortSocket) leaves no dangling owner behind.
            QPointer<ZAVWebSocketHandler> view = m_creator(socket, this).release();
            m_views.push_back(view);
            QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this]() { ++m_received; });
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this]() { ++m_received; });
            QObject::connect(socket, &QWebSocket::disconnected, this, [this, view]() {
                if (view && m_deleteOnDisconnect)
                    view->deleteLater();
            });
        }
    }

    QWebSocketServer m_server;
    WebSocketHandlerCreator m_creator;
    std::vector<QPointer<ZAVWebSocketHandler>> m_views;
    int m_received = 0;
    bool m_deleteOnDisconnect = true;
};

// The front end: ws_client.py in its own process, fed steps on stdin, reporting frames on stdout.
class FrontEnd : public JsonLinePeer
{
public:
    bool Start(const QString &url)
    {
        Launch("devicebase/ws_client.py", {url, QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                                           QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))});
        return zavtest::WaitFor([this]() { return !m_lines.empty() || m_proc.state() == QProcess::NotRunning; },
                                kWaitMs) &&
               !m_lines.empty() && m_lines.front().value("kind") == "open";
    }

    void SendJson(const QJsonValue &value) { Send({{"op", "json"}, {"value", value}}); }

    // Frames received after the "open" line, in order.
    std::vector<QJsonObject> Frames() const { return {m_lines.begin() + 1, m_lines.end()}; }
    bool WaitFrames(size_t n)
    {
        return zavtest::WaitFor([&]() { return m_lines.size() >= n + 1; }, kWaitMs);
    }
    QJsonObject Frame(size_t i) const { return i + 1 < m_lines.size() ? m_lines[i + 1] : QJsonObject(); }
    size_t Count() const { return m_lines.empty() ? 0 : m_lines.size() - 1; }

    bool Finish()
    {
        m_proc.closeWriteChannel();
        return zavtest::WaitFor([this]() { return m_proc.state() == QProcess::NotRunning; }, kWaitMs);
    }
};

class WebSocketViewTest : public ::testing::Test
{
protected:
    void Open(bool withBinary = false)
    {
        Probe *probe = &m_probe;
        OpenWith([probe, withBinary](QWebSocket *socket, QObject *parent) -> std::unique_ptr<ZAVWebSocketHandler> {
            return std::make_unique<TestView>(socket, parent, probe, withBinary);
        });
    }

    void OpenWith(const WebSocketHandlerCreator &creator)
    {
        m_server = std::make_unique<TestServer>(creator);
        ASSERT_TRUE(m_server->Listening());
        ASSERT_TRUE(m_client.Start(m_server->Url()));
        ASSERT_TRUE(zavtest::WaitFor([this]() { return !m_server->Views().empty(); }, kWaitMs));
    }

    TestView *View() const { return static_cast<TestView *>(m_server->Views().front().data()); }

    // The reply's JSON; fails the test when the frame is not a well-formed enciphered text frame.
    QJsonObject Reply(size_t i)
    {
        const QJsonObject frame = m_client.Frame(i);
        EXPECT_EQ(frame.value("kind").toString(), "text") << Dump(frame).toStdString();
        return frame.value("json").toObject();
    }

    void TearDown() override
    {
        m_client.Finish();
        m_server.reset();
    }

    Probe m_probe;
    std::unique_ptr<TestServer> m_server;
    FrontEnd m_client;
};

TEST_F(WebSocketViewTest, ReplyCarriesTheRequestSeqWithItsJsonType)
{
    Open();
    struct Case { QJsonValue seq; const char *pythonType; };
    const std::vector<Case> cases = {
        {7, "int"},
        {QJsonValue(qint64(12345678901)), "int"},
        {"a-17", "str"},
        {2.5, "float"},
        {true, "bool"},
        {QJsonValue::Null, "NoneType"},
        {QJsonObject{{"n", 1}}, "dict"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        m_client.SendJson(QJsonObject{{"CMD", "echo"}, {"SEQ", cases[i].seq},
                                      {"VALUE", QStringLiteral("h\u00e9llo \u2713 %1").arg(i)}});
    }
    ASSERT_TRUE(m_client.WaitFrames(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject reply = Reply(i);
        EXPECT_EQ(reply.value("SEQ"), cases[i].seq);
        EXPECT_EQ(m_client.Frame(i).value("seq_type").toString(), cases[i].pythonType);
        EXPECT_EQ(reply.value("VALUE").toString(), QStringLiteral("h\u00e9llo \u2713 %1").arg(i));
        EXPECT_EQ(reply.value("ERROR").toString(), "SUCCESS");
        // The command ran once, with the whole request.
        ASSERT_EQ(m_probe.requests.size(), cases.size());
        EXPECT_EQ(m_probe.requests[i].value("SEQ"), cases[i].seq);
        EXPECT_EQ(m_probe.requests[i].value("VALUE").toString(), reply.value("VALUE").toString());
        EXPECT_EQ(m_probe.requests[i].value("CMD").toString(), "echo");
    }
}

// The answer names the commands and gives the "SEQ" back, and holds nothing else: no "ERROR" a
// front end would read as a command's own failure.
TEST_F(WebSocketViewTest, CommandThatCannotRunListsTheCommandsAlone)
{
    Open();
    m_client.SendJson(QJsonObject{{"CMD", "no_such_command"}, {"SEQ", "q1"}});
    m_client.SendJson(QJsonObject{{"CMD", "empty"}, {"SEQ", 2}});
    m_client.SendJson(QJsonObject{{"CMD", 5}, {"SEQ", 3}});
    ASSERT_TRUE(m_client.WaitFrames(3));
    const QJsonArray names{"abort", "echo", "empty", "later", "sixteen"};
    const QJsonValue seqs[] = {"q1", 2, 3};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Reply(i), (QJsonObject{{"SEQ", seqs[i]}, {"EXIST_COMMANDS", names}}));
    }
    EXPECT_TRUE(m_probe.requests.empty());
}

// Each bad frame gets its failure reply (or is dropped), and a good request sent right after it
// is still answered on the same connection.
TEST_F(WebSocketViewTest, BadFramesAreAnsweredOrDroppedAndTheConnectionStaysUsable)
{
    Open();
    const QByteArray request = R"({"CMD":"echo","SEQ":99,"VALUE":"v"})";
    const QByteArray spaced = request + QByteArray(48 - request.size(), ' ');
    enum Expect { Failure, NoCmdNoSeq, Echo, Dropped };
    struct Case { const char *name; QJsonObject step; Expect expect; QString message; };
    const std::vector<Case> cases = {
        {"not Base64", {{"op", "text"}, {"value", "%%% not base64 !!!"}}, Failure, {}},
        {"empty text frame", {{"op", "text"}, {"value", ""}}, Failure, {}},
        {"not JSON", {{"op", "bytes"}, {"hex", QString(QByteArray("hello").toHex())}}, Failure, {}},
        {"not UTF-8", {{"op", "bytes"}, {"hex", "fffe7b7d"}}, Failure, {}},
        // Cut after its last "}" an array leaves nothing to parse, so even valid JSON that is not
        // an object fails in the parser.
        {"JSON array", {{"op", "json"}, {"value", QJsonArray{1, QJsonObject{}}}}, Failure, {}},
        {"ciphertext cut short", {{"op", "cipher"}, {"hex", QString(request.toHex())}, {"cut", 5}}, Failure, {}},
        {"ciphertext shorter than a block", {{"op", "cipher"}, {"hex", "00112233445566778899aabbccddeeff"}, {"cut", 25}}, Failure, {}},
        {"huge frame of noise", {{"op", "noise"}, {"bytes", 3 * 1024 * 1024}, {"seed", 7}}, Failure, {}},
        {"no CMD", {{"op", "json"}, {"value", QJsonObject{{"SEQ", 41}}}}, NoCmdNoSeq, {}},
        {"no SEQ", {{"op", "json"}, {"value", QJsonObject{{"CMD", "echo"}}}}, NoCmdNoSeq, {}},
        {"binary frame without a binary handler", {{"op", "binary"}, {"hex", "0102"}}, Dropped, {}},
        // The padding is not checked: whatever follows the object's closing brace is cut away.
        {"no padding", {{"op", "cipher"}, {"hex", QString(spaced.toHex())}, {"pad", "none"}}, Echo, {}},
        {"junk after the object", {{"op", "bytes"}, {"hex", QString((request + "xyz").toHex())}}, Echo, {}},
        {"zero byte after the object", {{"op", "bytes"}, {"hex", QString((request + '\0' + "{}").toHex())}}, Echo, {}},
    };
    size_t expectedFrames = 0;
    int expectedRuns = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        m_client.Send(cases[i].step);
        m_client.SendJson(QJsonObject{{"CMD", "echo"}, {"SEQ", int(1000 + i)}});
        expectedFrames += cases[i].expect == Dropped ? 1 : 2;
        expectedRuns += cases[i].expect == Echo ? 2 : 1;
    }
    ASSERT_TRUE(m_client.WaitFrames(expectedFrames));
    size_t at = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].expect != Dropped) {
            const QJsonObject reply = Reply(at++);
            if (cases[i].expect == Echo) {
                EXPECT_EQ(reply.value("SEQ"), QJsonValue(99));
                EXPECT_EQ(reply.value("VALUE").toString(), "v");
            } else {
                EXPECT_EQ(reply.value("ERROR").toString(), "FAILURE");
                const QString message = reply.value("ERROR_MESSAGE").toString();
                if (cases[i].expect == NoCmdNoSeq)
                    EXPECT_EQ(message, "invalid json format! NO CMD NO SEQ");
                else if (!cases[i].message.isEmpty())
                    EXPECT_EQ(message, cases[i].message);
                else
                    EXPECT_FALSE(message.isEmpty());
                // Only a request that could be read has a "SEQ" to give back.
                const QJsonValue sentSeq = cases[i].step.value("value").toObject().value("SEQ");
                EXPECT_EQ(reply.value("SEQ"), sentSeq) << Dump(reply).toStdString();
                EXPECT_FALSE(reply.contains("EXIST_COMMANDS"));
            }
        }
        EXPECT_EQ(Reply(at++).value("SEQ"), QJsonValue(int(1000 + i)));
    }
    EXPECT_EQ(m_client.Count(), expectedFrames);
    EXPECT_EQ(int(m_probe.requests.size()), expectedRuns);
}

TEST_F(WebSocketViewTest, HugeRequestIsServedWhole)
{
    Open();
    const QString big(1536 * 1024, QLatin1Char('z'));
    m_client.SendJson(QJsonObject{{"CMD", "echo"}, {"SEQ", 1}, {"VALUE", big}});
    ASSERT_TRUE(m_client.WaitFrames(1));
    EXPECT_EQ(Reply(0).value("VALUE").toString(), big);
}

TEST_F(WebSocketViewTest, BinaryFramesReachTheBinaryHandlerWhateverTheHandleState)
{
    Open(true);
    View()->SetHandleValid(false);
    m_probe.initCount = 0;
    const QByteArray sixteen = "0123456789abcdef";
    m_client.Send({{"op", "binary"}, {"hex", QString(sixteen.toHex())}});
    m_client.Send({{"op", "binary"}, {"hex", ""}, {"encrypt", false}});
    m_client.Send({{"op", "binary"}, {"hex", "0102030405"}, {"encrypt", false}});
    ASSERT_TRUE(m_client.WaitFrames(6));
    ASSERT_EQ(m_probe.payloads.size(), 3u);
    EXPECT_EQ(m_probe.payloads[0], sixteen);
    EXPECT_TRUE(m_probe.payloads[1].isEmpty());
    EXPECT_LE(m_probe.payloads[2].size(), 16);

    // Sealed with the reply key and a whole block of padding, then the same bytes raw.
    const QJsonObject sealed = m_client.Frame(0);
    EXPECT_EQ(sealed.value("kind").toString(), "binary");
    EXPECT_EQ(sealed.value("plain_hex").toString(), QString(sixteen.toHex()));
    EXPECT_EQ(sealed.value("hex").toString().size(), 64);
    EXPECT_EQ(m_client.Frame(1).value("hex").toString(), QString(sixteen.toHex()));
    EXPECT_EQ(m_client.Frame(3).value("hex").toString(), "");
}

TEST_F(WebSocketViewTest, EventsReachTheClientSealedWithTheReplyKey)
{
    Open();
    FakeManager manager;
    QObject::connect(&manager, &FakeManager::PushData, View(), &ZAVWebSocketHandler::WriteWebJSON);
    emit manager.PushData(QJsonObject{{"EVENT", "push_state"}, {"VALUE", QJsonObject{{"percent", 40}}}});
    // {"A":22,"SEQ":1} is exactly 16 bytes: a whole block of padding, 32 bytes, 44 Base64 characters.
    m_client.SendJson(QJsonObject{{"CMD", "sixteen"}, {"SEQ", 1}});
    ASSERT_TRUE(m_client.WaitFrames(2));
    const QJsonObject event = Reply(0);
    EXPECT_EQ(event.value("EVENT").toString(), "push_state");
    EXPECT_EQ(event.value("VALUE").toObject().value("percent").toInt(), 40);
    EXPECT_EQ(Reply(1), (QJsonObject{{"A", 22}, {"SEQ", 1}}));
    EXPECT_EQ(m_client.Frame(1).value("cipher_len").toInt(), 32);
    EXPECT_EQ(m_client.Frame(1).value("b64_len").toInt(), 44);
}

TEST_F(WebSocketViewTest, InvalidHandleAnswersWithTheListUntilSetAgain)
{
    Open();
    View()->SetHandleValid(false);
    EXPECT_EQ(m_probe.initCount, 0);
    m_client.SendJson(QJsonObject{{"CMD", "echo"}, {"SEQ", 1}});
    ASSERT_TRUE(m_client.WaitFrames(1));
    const QJsonObject refused = Reply(0);
    EXPECT_EQ(refused.keys(), (QStringList{"EXIST_COMMANDS", "SEQ"}));
    EXPECT_EQ(refused.value("SEQ"), QJsonValue(1));
    EXPECT_EQ(refused.value("EXIST_COMMANDS").toArray().size(), 5);
    EXPECT_TRUE(m_probe.requests.empty());

    View()->SetHandleValid(true);
    EXPECT_EQ(m_probe.initCount, 1);
    m_client.SendJson(QJsonObject{{"CMD", "echo"}, {"SEQ", 2}});
    ASSERT_TRUE(m_client.WaitFrames(3));
    EXPECT_EQ(Reply(1), (QJsonObject{{"EVENT", "device_info"}, {"VALUE", 1}}));
    EXPECT_EQ(Reply(2).value("SEQ"), QJsonValue(2));
    EXPECT_EQ(m_probe.requests.size(), 1u);
}

// An answer written in the same turn as the abort (a device's routes withdrawn right after its
// last answer) still reaches the front end, before the close.
TEST_F(WebSocketViewTest, AbortSocketStillSendsWhatWasWrittenBefore)
{
    Open();
    m_client.SendJson(QJsonObject{{"CMD", "later"}, {"SEQ", 6}});
    ASSERT_TRUE(zavtest::WaitFor([this]() { return bool(m_probe.laterWriter); }, kWaitMs));
    QPointer<ZAVWebSocketHandler> view = View();
    m_probe.laterWriter(QJsonObject{{"ERROR", "failure"}});
    view->AbortSocket();
    ASSERT_TRUE(m_client.WaitFrames(2));
    EXPECT_EQ(Reply(0).value("SEQ"), QJsonValue(6));
    EXPECT_EQ(m_client.Frame(1).value("kind").toString(), "closed");
    ASSERT_TRUE(WaitDeleted(view));
}

TEST_F(WebSocketViewTest, AbortSocketClosesTheConnectionAndDeletesTheView)
{
    Open();
    m_client.SendJson(QJsonObject{{"CMD", "later"}, {"SEQ", 5}});
    ASSERT_TRUE(zavtest::WaitFor([this]() { return bool(m_probe.laterWriter); }, kWaitMs));
    QPointer<ZAVWebSocketHandler> view = View();
    view->SetHandleValid(false);
    view->AbortSocket();
    EXPECT_FALSE(view->IsHandleValid());
    ASSERT_TRUE(m_client.WaitFrames(1));
    EXPECT_EQ(m_client.Frame(0).value("kind").toString(), "closed");
    ASSERT_TRUE(WaitDeleted(view));
    EXPECT_FALSE(m_probe.laterLife());
    EXPECT_FALSE(m_probe.laterWatch.IsAlive());
    m_probe.laterWriter(QJsonObject{{"late", true}});
    EXPECT_EQ(m_client.Count(), 1u);
}

TEST_F(WebSocketViewTest, CommandMayAbortItsOwnView)
{
    Open();
    QPointer<ZAVWebSocketHandler> view = View();
    m_client.SendJson(QJsonObject{{"CMD", "abort"}, {"SEQ", 1}});
    ASSERT_TRUE(m_client.WaitFrames(1));
    EXPECT_EQ(m_client.Frame(0).value("kind").toString(), "closed");
    EXPECT_TRUE(WaitDeleted(view));
}

TEST_F(WebSocketViewTest, NothingIsWrittenForAViewThatIsGone)
{
    Open();
    m_client.SendJson(QJsonObject{{"CMD", "later"}, {"SEQ", "L"}});
    ASSERT_TRUE(zavtest::WaitFor([this]() { return bool(m_probe.laterWriter); }, kWaitMs));
    EXPECT_TRUE(m_probe.laterLife());
    EXPECT_TRUE(m_probe.laterWatch.IsAlive());

    // The owner deletes the view while the connection stays open.
    QPointer<QWebSocket> socket = View()->Socket();
    ASSERT_TRUE(socket);
    delete View();
    EXPECT_FALSE(m_probe.laterLife());
    EXPECT_FALSE(m_probe.laterWatch.IsAlive());
    m_probe.laterWriter(QJsonObject{{"late", true}});

    // The next frame the front end sees is the marker sent straight on the socket.
    socket->sendTextMessage(ZAVWebEnvelope::SealText(QJsonObject{{"EVENT", "marker"}}, ZAVWebEnvelope::ReplyKey()));
    ASSERT_TRUE(m_client.WaitFrames(1));
    EXPECT_EQ(Reply(0), (QJsonObject{{"EVENT", "marker"}}));
}

TEST_F(WebSocketViewTest, NothingIsWrittenAfterTheSocketHasGone)
{
    Open(true);
    m_client.SendJson(QJsonObject{{"CMD", "later"}, {"SEQ", 3}});
    ASSERT_TRUE(zavtest::WaitFor([this]() { return bool(m_probe.laterWriter); }, kWaitMs));
    // Keep the view alive past the disconnection, as a slow owner would.
    m_server->SetDeleteViewsOnDisconnect(false);
    QPointer<TestView> view = View();
    QPointer<QWebSocket> socket = view->Socket();
    ASSERT_TRUE(m_client.Finish());
    ASSERT_TRUE(WaitDeleted(socket));
    EXPECT_EQ(view->Socket(), nullptr);
    EXPECT_TRUE(m_probe.laterLife());
    EXPECT_TRUE(m_probe.laterWatch.IsAlive());
    m_probe.laterWriter(QJsonObject{{"late", true}});
    view->WriteWebJSON(QJsonObject{{"EVENT", "late"}});
    view->WriteWebBinary("late");
    view->WriteRawData("late");
    view->WriteFailure(QJsonObject{{"SEQ", 1}}, "late");
    view->AbortSocket();
    EXPECT_TRUE(WaitDeleted(view));
    EXPECT_FALSE(m_probe.laterLife());
    EXPECT_FALSE(m_probe.laterWatch.IsAlive());
}

TEST_F(WebSocketViewTest, WriteOnAClosingSocketIsDropped)
{
    Open();
    QPointer<TestView> view = View();
    view->Socket()->close();
    // The socket refuses the frame while it closes: logged and dropped, never queued for later.
    view->WriteWebJSON(QJsonObject{{"EVENT", "while closing"}});
    ASSERT_TRUE(m_client.WaitFrames(1));
    EXPECT_EQ(m_client.Frame(0).value("kind").toString(), "closed");
    EXPECT_TRUE(WaitDeleted(view));
    EXPECT_EQ(m_client.Count(), 1u);
}

// Swaps the keys file for one without the front-end keys, or overrides one key with a text of
// the wrong length, for the life of the object.
class KeyTrouble
{
public:
    KeyTrouble(const QString &name, const QByteArray &override)
        : m_name(name), m_oldFile(qgetenv("ZAV_KEYS_FILE"))
    {
        if (!override.isEmpty()) {
            ZAVKeyStore::SetOverride(name, override);
            return;
        }
        // A keys file holding the other key only.
        const QString other = name == "ws_request_key" ? "ws_reply_key" : "ws_request_key";
        const QByteArray otherValue = ZAVKeyStore::Key(other);
        m_path = zavtest::TempRoot() + "/keys-without-" + name + ".ini";
        QFile f(m_path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write("[keys]\n" + other.toUtf8() + "=" + otherValue + "\n");
        f.close();
        qputenv("ZAV_KEYS_FILE", m_path.toLocal8Bit());
    }
    ~KeyTrouble()
    {
        ZAVKeyStore::SetOverride(m_name, QByteArray());
        qputenv("ZAV_KEYS_FILE", m_oldFile);
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }

private:
    QString m_name;
    QByteArray m_oldFile;
    QString m_path;
};

TEST_F(WebSocketViewTest, UnusableKeyStopsTheViewUntilItIsBack)
{
    Open();
    struct Case { const char *key; QByteArray override; bool failureReply; };
    const std::vector<Case> cases = {
        {"ws_request_key", QByteArray(), true},
        {"ws_request_key", "short", true},
        {"ws_reply_key", QByteArray(), false},
        {"ws_reply_key", QByteArray(33, 'k'), false},
    };
    size_t frames = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        {
            KeyTrouble trouble(cases[i].key, cases[i].override);
            const int received = m_server->Received();
            const size_t runs = m_probe.requests.size();
            m_client.SendJson(QJsonObject{{"CMD", "echo"}, {"SEQ", int(i)}});
            m_client.Send({{"op", "binary"}, {"hex", "01"}});
            ASSERT_TRUE(zavtest::WaitFor([&]() { return m_server->Received() == received + 2; }, kWaitMs));
            View()->WriteWebJSON(QJsonObject{{"EVENT", "sealed without a key"}});
            // Without the reply key nothing can be sealed, so the command must not run unanswered.
            EXPECT_EQ(m_probe.requests.size(), runs);
            if (cases[i].failureReply) {
                ASSERT_TRUE(m_client.WaitFrames(frames + 2));
                const QJsonObject reply = Reply(frames++);
                EXPECT_EQ(reply.value("ERROR").toString(), "FAILURE");
                EXPECT_EQ(reply.value("ERROR_MESSAGE").toString(), "request key unavailable");
                EXPECT_FALSE(reply.contains("SEQ"));
                EXPECT_EQ(Reply(frames++).value("EVENT").toString(), "sealed without a key");
            }
        }
        m_client.SendJson(QJsonObject{{"CMD", "echo"}, {"SEQ", int(100 + i)}});
        ASSERT_TRUE(m_client.WaitFrames(frames + 1));
        EXPECT_EQ(Reply(frames++).value("SEQ"), QJsonValue(int(100 + i)));
    }
    EXPECT_EQ(m_client.Count(), frames);
}

// A device page holds its device weakly. When the device object goes, every request handed to a
// manager through Pending or Await that heard nothing is answered once with a failure carrying
// its "SEQ" (a later answer of the manager to it is dropped); one that heard something goes on,
// one settled by its event hears nothing, one not tracked is left to its manager. Commands after
// that, and those of a page that found no device, are answered with a failure.
TEST_F(WebSocketViewTest, DevicePageFailsWhatWaitsWhenItsDeviceGoes)
{
    auto device = std::make_shared<TestDevice>();
    DeviceProbe probe;
    OpenWith([&](QWebSocket *socket, QObject *parent) -> std::unique_ptr<ZAVWebSocketHandler> {
        return std::make_unique<TestDeviceView>(socket, parent, device, &probe);
    });
    auto *view = static_cast<TestDeviceView *>(m_server->Views().front().data());
    EXPECT_TRUE(view->HasDevice());
    EXPECT_EQ(device.use_count(), 1) << "the page must not keep its device alive";

    m_client.SendJson(QJsonObject{{"CMD", "tracked"}, {"SEQ", 1}});
    m_client.SendJson(QJsonObject{{"CMD", "tracked"}, {"SEQ", 2}});
    m_client.SendJson(QJsonObject{{"CMD", "untracked"}, {"SEQ", 3}});
    m_client.SendJson(QJsonObject{{"CMD", "event"}, {"SEQ", 4}});
    m_client.SendJson(QJsonObject{{"CMD", "event"}, {"SEQ", 5}});
    m_client.SendJson(QJsonObject{{"CMD", "settle"}, {"SEQ", 6}, {"VALUE", 5}});
    ASSERT_TRUE(m_client.WaitFrames(1));
    EXPECT_EQ(Reply(0), (QJsonObject{{"SEQ", 6}, {"ERROR", "SUCCESS"}}));
    EXPECT_EQ(view->PendingCount(), 3u);
    probe.kept[1](QJsonObject{{"progress", 10}});
    EXPECT_EQ(view->PendingCount(), 2u);

    device.reset();
    EXPECT_EQ(view->PendingCount(), 0u);
    probe.kept[2](QJsonObject{{"ERROR", "late"}});
    probe.kept[1](QJsonObject{{"progress", 20}});
    m_client.SendJson(QJsonObject{{"CMD", "untracked"}, {"SEQ", "after"}});
    ASSERT_TRUE(m_client.WaitFrames(6));
    const QJsonObject gone{{"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "the widget is gone"}};
    const auto with = [](QJsonObject o, const QJsonValue &seq) {
        o.insert("SEQ", seq);
        return o;
    };
    const std::vector<QJsonObject> expected{
        with(QJsonObject{{"progress", 10}}, 1), with(gone, 2), with(gone, 4), with(QJsonObject{{"progress", 20}}, 1),
        with(gone, "after")};
    std::vector<QJsonObject> heard;
    for (size_t i = 1; i < m_client.Count(); ++i)
        heard.push_back(Reply(i));
    EXPECT_EQ(heard, expected);
    EXPECT_TRUE(view->HasDevice());

}

TEST_F(WebSocketViewTest, DevicePageWithoutItsDeviceAnswersWithAFailure)
{
    DeviceProbe probe;
    OpenWith([&](QWebSocket *socket, QObject *parent) -> std::unique_ptr<ZAVWebSocketHandler> {
        return std::make_unique<TestDeviceView>(socket, parent, nullptr, &probe);
    });
    EXPECT_FALSE(static_cast<TestDeviceView *>(m_server->Views().front().data())->HasDevice());
    m_client.SendJson(QJsonObject{{"CMD", "tracked"}, {"SEQ", 9}});
    ASSERT_TRUE(m_client.WaitFrames(1));
    EXPECT_EQ(Reply(0), (QJsonObject{{"SEQ", 9}, {"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "the widget is gone"}}));
    EXPECT_TRUE(probe.kept.empty());
}

} // namespace


#include "ZAVWebSocketHandlerTest.moc"
