#pragma once
#include "JsonLinePeer.h"
#include "TestUpgradeOwner.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVWebSocketHandler.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>

// A real front end for the upgrade objects' events: a view (the service's WebSocket handler, which
// enciphers) on a WebSocket server on a free loopback port, and ws_client.py connected to it from
// another process. What the client receives is read back as it printed it.
class UpgradeFrontEnd
{
public:
    UpgradeFrontEnd() : m_server(QStringLiteral("upgrade-front-end"), QWebSocketServer::NonSecureMode) {}
    ~UpgradeFrontEnd() { m_client.Send({{"op", "close"}}); }

    // Listens, starts the client and waits until it is connected to its view: the plain handler,
    // or the view that makeView builds (a view with commands, owned by the server).
    bool Start(const WebSocketHandlerCreator &makeView = nullptr)
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            return false;
        QObject::connect(&m_server, &QWebSocketServer::newConnection, [this, makeView]() {
            while (QWebSocket *socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                m_view = makeView ? makeView(socket, &m_server).release() : new ZAVWebSocketHandler(socket, &m_server);
            }
        });
        m_client.Launch("devicebase/ws_client.py",
                        {QStringLiteral("ws://127.0.0.1:%1/upgrade").arg(m_server.serverPort()),
                         QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                         QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))});
        return zavtest::WaitFor([this]() { return !m_client.Lines().empty() && m_view; }, 30000) &&
               m_client.Lines().front().value("kind").toString() == "open";
    }

    void Send(const QJsonObject &event)
    {
        if (m_view)
            m_view->WriteWebJSON(event);
    }

    // A request from the client, enciphered by it, to the view.
    void Request(const QJsonObject &request) { m_client.Send({{"op", "json"}, {"value", request}}); }

    // The replies the client has received (text frames with a "SEQ").
    std::vector<QJsonObject> Replies() const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &line : m_client.Lines())
            if (line.value("kind").toString() == "text" && line.value("json").toObject().contains("SEQ"))
                out.push_back(line.value("json").toObject());
        return out;
    }

    // The events with that "EVENT" the client has received, once it has at least count of them.
    std::vector<QJsonObject> WaitEvents(const QString &name, size_t count = 1, int timeoutMs = 20000)
    {
        std::vector<QJsonObject> events;
        zavtest::WaitFor(
            [&]() {
                events.clear();
                for (const QJsonObject &line : m_client.Lines()) {
                    const QJsonObject json = line.value("json").toObject();
                    if (line.value("kind").toString() == "text" && json.value("EVENT").toString() == name)
                        events.push_back(json);
                }
                return events.size() >= count;
            },
            timeoutMs);
        return events;
    }

    const std::vector<QJsonObject> &Lines() const { return m_client.Lines(); }

private:
    QWebSocketServer m_server;
    QPointer<ZAVWebSocketHandler> m_view;
    JsonLinePeer m_client;
};

// A test owner whose events also go to a real front end.
class FrontEndOwner : public TestUpgradeOwner
{
public:
    using TestUpgradeOwner::TestUpgradeOwner;
    void PushData(const QJsonObject &event) override
    {
        TestUpgradeOwner::PushData(event);
        front_end.Send(event);
    }
    UpgradeFrontEnd front_end;
};
