// The pack-list answer on its way to the front end: a real front end (ws_client.py, another
// process) asks a view over a loopback WebSocket, the view hands the request to the refresher, the
// refresher reads the simulated device, and the answer comes back enciphered with the request's
// "SEQ".
#include "JsonLinePeer.h"
#include "RefresherSim.h"
#include "ZAVFirmPackListRefresher2.h"
#include "ZAVKeyStore.h"
#include "ZAVWebSocketHandler.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace refreshtest;

namespace {

// The command of the upgrade view that asks for the pack list, as a small view of its own.
class PackListView : public ZAVWebSocketHandler
{
public:
    PackListView(QWebSocket *socket, QObject *parent, std::weak_ptr<ZAVFirmwarePackListRefresher> refresher)
        : ZAVWebSocketHandler(socket, parent)
    {
        // The handler holds the refresher weakly, so an open view does not keep it alive; lock()
        // secures it for the length of the call. If it is already gone, the request is still
        // answered, with a failure, and the front end does not wait in vain.
        SetWebCmdHandler("get_firm_pack_list", [this, refresher](const QJsonObject &request) {
            if (auto r = refresher.lock())
                r->RefreshFirmPackList(request.value("VALUE").toObject().value("product").toString(),
                                       GetSafeWriter(request));
            else
                WriteFailure(request, "no refresher");
        });
    }
};

class Server : public QObject
{
public:
    explicit Server(std::weak_ptr<ZAVFirmwarePackListRefresher> refresher)
        : m_server(QStringLiteral("pack-list-test"), QWebSocketServer::NonSecureMode), m_refresher(refresher)
    {
        QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this]() {
            // One signal may find several connections waiting, so the loop takes them until
            // nextPendingConnection() returns null.
            while (QWebSocket *socket = m_server.nextPendingConnection()) {
                // Socket and view both become children of this object, which deletes them in its
                // QObject destructor, after its own members are gone. Each view therefore works
                // with its own copy of the weak pointer.
                socket->setParent(this);
                m_views.push_back(new PackListView(socket, this, m_refresher));
            }
        });
        // Port 0 lets the system pick a free one, so Url() is meaningful only after this call. A
        // failed listen is not reported here; the test asks Listening().
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    QString Url() const { return QStringLiteral("ws://127.0.0.1:%1/upgrade").arg(m_server.serverPort()); }
    bool Listening() const { return m_server.isListening(); }

private:
    QWebSocketServer m_server;
    std::weak_ptr<ZAVFirmwarePackListRefresher> m_refresher;
    // Watches the views without owning them: a QPointer turns null when its view is deleted.
    std::vector<QPointer<PackListView>> m_views;
};

class FrontEnd : public JsonLinePeer
{
public:
    void Start(const QString &url)
    {
        // The client is a separate process and cannot read this one's key store, so it gets the
        // address and both keys as arguments.
        Launch("devicebase/ws_client.py", {url, QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                                           QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))});
    }
    void Close() { Send({{"op", "close"}}); }
};

class PackListFrontEnd : public RefresherSim
{
};

TEST_F(PackListFrontEnd, PackListAnswerReachesTheFrontEnd)
{
    // The .invalid domain is reserved and never resolves, so no real server can be reached; the
    // list comes from the packs set on the agent below.
    ZAVKeyStore::SetOverride("firmware_server_base_url", "https://firmware.test.invalid");
    owner.attribute.device_name = "tdev";
    owner.attribute.newer_events = 1;
    enumerator->AddModule(MODULE_ID(3, 6), "Fc");
    auto refresher = std::make_shared<ZAVFirmPackListRefresher2>(&owner);
    owner.refresher = refresher;
    // Set against the device's 01.01.0300, these three give one of each status: latest, current
    // and lower.
    agent->packs = {ListedPack("01.02.0000"), ListedPack("01.01.0300"), ListedPack("01.00.0000")};
    ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}}));

    Server server(refresher);
    ASSERT_TRUE(server.Listening());
    FrontEnd frontEnd;
    frontEnd.Start(server.Url());
    // Starting the process takes real time, hence the long limit. The wait also guards the index
    // below and keeps the request from being sent before the socket is open.
    ASSERT_TRUE(zavtest::WaitFor([&] { return !frontEnd.Lines().empty(); }, 60000));
    ASSERT_EQ(frontEnd.Lines()[0].value("kind").toString(), "open");

    frontEnd.Send({{"op", "json"},
                   {"value", QJsonObject{{"CMD", "get_firm_pack_list"}, {"SEQ", "17"},
                                         {"VALUE", QJsonObject{{"product", "tprod"}}}}}});
    // The device answers while the clock moves; the reply then crosses the socket.
    ASSERT_TRUE(WaitUntil([&] { return frontEnd.Lines().size() >= 2; }));
    const QJsonObject frame = frontEnd.Lines()[1];
    ASSERT_EQ(frame.value("kind").toString(), "text") << frame.value("why").toString().toStdString();
    // "SEQ" went out as the string "17" and must return as a string; the number 17 would not do.
    EXPECT_EQ(frame.value("seq_type").toString(), "str");
    const QJsonObject reply = frame.value("json").toObject();
    EXPECT_EQ(reply.value("SEQ").toString(), "17");
    EXPECT_EQ(reply.value("ERROR").toString(), "success");
    const QJsonObject list = reply.value("VALUE").toObject();
    EXPECT_EQ(list.value("local_version").toString(), "01.01.0300");
    const QJsonArray packs = list.value("pack_list").toArray();
    ASSERT_EQ(packs.size(), 3);
    // The first pack is compared as a whole object, so a missing or additional field fails as
    // well; for the other two only the status matters.
    EXPECT_EQ(packs[0].toObject(), (QJsonObject{{"version", "01.02.0000"}, {"date", "2026-02-01"},
                                                {"total_size", 4096}, {"type", "normal"}, {"status", "latest"}}));
    EXPECT_EQ(packs[1].toObject().value("status").toString(), "current");
    EXPECT_EQ(packs[2].toObject().value("status").toString(), "lower");

    // Exactly one reply.
    RunOut();
    // Two lines are the "open" notice and the reply; a repeated answer would make a third.
    EXPECT_EQ(frontEnd.Lines().size(), 2u);
    frontEnd.Close();
}

} // namespace
