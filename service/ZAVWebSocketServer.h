#pragma once
#include "SingletonEx.h"
#include "ZAVTimer.h"
#include "ZAVWebSocketHandler.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

// The front end's door: a WebSocket server on the loopback addresses that admits only the
// service's own front end (a peer whose socket belongs to the service or one of its descendants)
// and gives each admitted connection the view registered for its path (a device page whose key
// names no device gets the view of its path, which finds no device). Waiting connections are
// checked one at a time with a short pause between two, so that refused clients connecting again
// and again cannot crowd out the front end's own traffic.
//
// The server owns the views it creates (as their Qt parent) and keeps track of them per route:
// a view goes when its connection closes; a route withdrawn by unRegistHandler closes its views
// with a close frame (1001, "device removed"), and they delete themselves once closed.
class ZAVWebSocketServer : public QObject, public SingletonEx<ZAVWebSocketServer>
{
    Q_OBJECT
public:
    explicit ZAVWebSocketServer(QObject *parent = nullptr);
    ~ZAVWebSocketServer() override;

    // Listens on 127.0.0.1 and ::1 at the port (0: a free port, the same for both). True when at
    // least one address listens and the port is not held by another program on either; a
    // machine without IPv6 serves on IPv4 alone.
    bool Listen(quint16 port);
    // Why Listen failed, as one line for the user; empty when it did not.
    QString ListenError() const;
    // The port listened on, 0 when not listening.
    quint16 Port() const;
    // Pause between two admission checks while connections wait (on ZAVClock).
    static constexpr int kAdmissionSpacingMs = 1;
    void SetAdmissionSpacingMs(int ms);
    // Views open on a route (tests, diagnostics).
    int ViewCount(const QString &route) const;

public slots:
    // Stores the creator under the route; views still open on the route get their handle back.
    void registHandler(const QString &route, const WebSocketHandlerCreator &creator);
    // Forgets the route's creator; its open views lose their handle and close with a close frame.
    void unRegistHandler(const QString &route);

private slots:
    void OnTcpConnection();
    void OnWebSocketConnection();

private:
    struct ViewEntry
    {
        QPointer<ZAVWebSocketHandler> view;
        QMetaObject::Connection closed;
    };

    bool ListenOnce(quint16 port);
    void AdmitNext();
    void Admit(QTcpSocket *socket);
    void Forget(const QString &route, ZAVWebSocketHandler *view);
    // The creator registered for the route, or the last one registered for a device route of the
    // same path ("<path>/<device key>").
    WebSocketHandlerCreator CreatorOf(const QString &route) const;
    // The route without its last segment; empty for a route of one segment.
    static QString PagePath(const QString &route);

    QWebSocketServer *m_webSockets;
    QList<QTcpServer *> m_listeners;
    QString m_listenError;
    ZAVTimer m_admitTimer{this};
    int m_admitSpacingMs = kAdmissionSpacingMs;
    int m_nextListener = 0;
    QMap<QString, WebSocketHandlerCreator> m_creators;
    QMap<QString, WebSocketHandlerCreator> m_pathCreators;
    QMap<QString, QList<ViewEntry>> m_views;
    // Views of withdrawn routes until their connection has closed.
    QList<QPointer<ZAVWebSocketHandler>> m_closing;
};
