#include "ZAVWebSocketServer.h"

#include "ZAVLogger.h"
#include "ZAVPeerOwner.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

ZAVWebSocketServer::ZAVWebSocketServer(QObject *parent)
    : QObject(parent),
      m_webSockets(new QWebSocketServer(QStringLiteral("ZAVService"), QWebSocketServer::NonSecureMode, this))
{
    connect(m_webSockets, &QWebSocketServer::newConnection, this, &ZAVWebSocketServer::OnWebSocketConnection);
}

ZAVWebSocketServer::~ZAVWebSocketServer()
{
    // Views go before the sockets they serve, so no view hears of a socket being torn down.
    for (auto &entries : m_views) {
        for (ViewEntry &entry : entries) {
            QObject::disconnect(entry.closed);
            delete entry.view.data();
        }
    }
    m_views.clear();
    for (const QPointer<ZAVWebSocketHandler> &view : qAsConst(m_closing))
        delete view.data();
    m_closing.clear();
}

bool ZAVWebSocketServer::Listen(quint16 port)
{
    // A free port chosen on 127.0.0.1 may be held on ::1: another free port does as well.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (ListenOnce(port) || port != 0)
            break;
    }
    return !m_listeners.isEmpty();
}

bool ZAVWebSocketServer::ListenOnce(quint16 port)
{
    m_listenError.clear();
    QStringList failures;
    bool taken = false;
    // Loopback only: no peer elsewhere could pass the admission rule anyway.
    for (const QHostAddress &address : {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
        auto *listener = new QTcpServer(this);
        const quint16 wanted = m_listeners.isEmpty() ? port : m_listeners.first()->serverPort();
        if (!listener->listen(address, wanted)) {
            ZAV_LOG(Warning) << QStringLiteral("cannot listen on %1 port %2: %3")
                                    .arg(address.toString())
                                    .arg(wanted)
                                    .arg(listener->errorString());
            failures << QStringLiteral("%1: %2").arg(address.toString(), listener->errorString());
            taken = taken || listener->serverError() == QAbstractSocket::AddressInUseError;
            delete listener;
            continue;
        }
        // Connections are checked as plain TCP first: a refused peer never reaches the handshake.
        connect(listener, &QTcpServer::newConnection, this, &ZAVWebSocketServer::OnTcpConnection);
        m_listeners.append(listener);
        ZAV_LOG(Info)
            << QStringLiteral("listening on %1 port %2").arg(address.toString()).arg(listener->serverPort());
    }
    // A port that another program holds on one loopback address is no port to serve on: a front
    // end connecting there would talk to that program.
    if (taken) {
        qDeleteAll(m_listeners);
        m_listeners.clear();
        m_listenError = QStringLiteral("port %1 is already in use (%2)").arg(port).arg(failures.join(QStringLiteral("; ")));
        return false;
    }
    if (m_listeners.isEmpty()) {
        m_listenError = QStringLiteral("no loopback address can be bound at port %1 (%2)").arg(port).arg(failures.join(QStringLiteral("; ")));
        return false;
    }
    return true;
}

QString ZAVWebSocketServer::ListenError() const
{
    return m_listenError;
}

quint16 ZAVWebSocketServer::Port() const
{
    return m_listeners.isEmpty() ? 0 : m_listeners.first()->serverPort();
}

void ZAVWebSocketServer::SetAdmissionSpacingMs(int ms)
{
    m_admitSpacingMs = qMax(0, ms);
}

int ZAVWebSocketServer::ViewCount(const QString &route) const
{
    int count = 0;
    for (const ViewEntry &entry : m_views.value(route)) {
        if (entry.view)
            ++count;
    }
    return count;
}

void ZAVWebSocketServer::registHandler(const QString &route, const WebSocketHandlerCreator &creator)
{
    m_creators.insert(route, creator);
    // Kept after the route goes: the plug-ins, and so their page makers, stay for the process.
    const QString path = PagePath(route);
    if (!path.isEmpty() && creator)
        m_pathCreators.insert(path, creator);
    const QList<ViewEntry> entries = m_views.value(route);
    for (const ViewEntry &entry : entries) {
        if (entry.view)
            entry.view->SetHandleValid(true);
    }
}

void ZAVWebSocketServer::unRegistHandler(const QString &route)
{
    m_creators.remove(route);
    // Forget the views first: a route registered again does not revive them. Each closes its
    // socket with a close frame behind what it wrote before (the answers its device gave as it
    // went), and deletes itself once the connection has closed.
    const QList<ViewEntry> entries = m_views.take(route);
    m_closing.removeAll(QPointer<ZAVWebSocketHandler>());
    for (const ViewEntry &entry : entries) {
        QObject::disconnect(entry.closed);
        if (!entry.view)
            continue;
        entry.view->SetHandleValid(false);
        m_closing.append(entry.view);
        entry.view->CloseSocket(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("device removed"));
    }
}

void ZAVWebSocketServer::OnTcpConnection()
{
    if (!m_admitTimer.IsActive())
        m_admitTimer.Start(m_admitSpacingMs, [this]() { AdmitNext(); });
}

void ZAVWebSocketServer::AdmitNext()
{
    // One connection at a time, the listeners in turn, with a short pause between two checks:
    // the views of the admitted front end are served in between however many connections wait,
    // and a flood of refused clients gets only a small share of the loop. What waits beyond the
    // listener's own queue stays in the kernel's backlog.
    bool more = false;
    for (int i = 0; i < m_listeners.size(); ++i) {
        QTcpServer *listener = m_listeners.at((m_nextListener + i) % m_listeners.size());
        if (QTcpSocket *socket = listener->nextPendingConnection()) {
            m_nextListener = (m_nextListener + i + 1) % m_listeners.size();
            Admit(socket);
            break;
        }
    }
    for (QTcpServer *listener : qAsConst(m_listeners))
        more = more || listener->hasPendingConnections();
    if (more && !m_admitTimer.IsActive())
        m_admitTimer.Start(m_admitSpacingMs, [this]() { AdmitNext(); });
}

void ZAVWebSocketServer::Admit(QTcpSocket *socket)
{
    const ZAVPeerOwner::tagADMISSION admission =
        ZAVPeerOwner::Check(socket->peerAddress(), socket->peerPort(), socket->localAddress(), socket->localPort(),
                            QCoreApplication::applicationPid());
    if (!admission.admitted) {
        ZAV_LOG(Warning) << QStringLiteral("refuse connection from %1 port %2: %3")
                                .arg(socket->peerAddress().toString())
                                .arg(socket->peerPort())
                                .arg(admission.reason);
        socket->abort();
        socket->deleteLater();
        return;
    }
    // The WebSocket server takes the socket over and reports it once the handshake is done.
    m_webSockets->handleConnection(socket);
}

void ZAVWebSocketServer::OnWebSocketConnection()
{
    while (QWebSocket *socket = m_webSockets->nextPendingConnection()) {
        const QString route = socket->requestUrl().path(QUrl::FullyDecoded);
        const WebSocketHandlerCreator creator = CreatorOf(route);
        std::unique_ptr<ZAVWebSocketHandler> made;
        if (creator)
            made = creator(socket, this);
        if (!made) {
            ZAV_LOG(Warning) << QStringLiteral("no view for path %1").arg(route);
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
            continue;
        }
        // The view is a Qt child of the server from here on.
        ZAVWebSocketHandler *view = made.release();
        if (view->parent() != this)
            view->setParent(this);
        ViewEntry entry;
        entry.view = view;
        entry.closed = connect(socket, &QWebSocket::disconnected, view, [this, route, view]() { Forget(route, view); });
        m_views[route].append(entry);
        ZAV_LOG(Info) << QStringLiteral("new view on %1").arg(route);
    }
}

QString ZAVWebSocketServer::PagePath(const QString &route)
{
    // The service's own pages have no key segment.
    const int cut = route.lastIndexOf(QLatin1Char('/'));
    return cut > 0 ? route.left(cut) : QString();
}

WebSocketHandlerCreator ZAVWebSocketServer::CreatorOf(const QString &route) const
{
    const auto exact = m_creators.constFind(route);
    if (exact != m_creators.constEnd())
        return *exact;
    // A device page under a key that names no device (one that has gone, a mistyped key) is that
    // path's page all the same: it finds no device, says so in the log and answers with its empty
    // command list, as a front end expects.
    const QString path = PagePath(route);
    return path.isEmpty() ? nullptr : m_pathCreators.value(path);
}

void ZAVWebSocketServer::Forget(const QString &route, ZAVWebSocketHandler *view)
{
    auto it = m_views.find(route);
    if (it != m_views.end()) {
        for (int i = 0; i < it->size(); ++i) {
            if (it->at(i).view == view || it->at(i).view.isNull()) {
                it->removeAt(i);
                --i;
            }
        }
        if (it->isEmpty())
            m_views.erase(it);
    }
    // The connection is gone; the view would otherwise stay until the service ends.
    view->deleteLater();
}
