/*
 * Serves one WebSocket connection: an incoming text frame is opened, parsed and dispatched through
 * the command table, and the handler gets a writer that seals its answer and adds the request's
 * SEQ. The writers first test m_socket, which is null once the connection has closed, and then ask
 * MayQueue, which bounds the bytes waiting to be sent. A front end that stays at that bound too
 * long is cut off by the stall timer. Closures handed out are tied to m_life, which the destructor
 * revokes.
 */
#include "ZAVWebSocketHandler.h"

#include "ZAVLogger.h"
#include "ZAVWebEnvelope.h"

#include <QJsonArray>
#include <QWebSocket>

namespace {

const char kModule[] = "ZAVWebSocketHandler";

void LogError(const char *function, int line, const QString &text)
{
    ZAVLogger::SECTION section{QString::fromLatin1(kModule)};
    ZAVLogger(section, QStringLiteral("main"), function, line, 0).Dump() << text;
}

const QString kSeq = QStringLiteral("SEQ");
const QString kCmd = QStringLiteral("CMD");

} // namespace

ZAVWebSocketHandler::ZAVWebSocketHandler(QWebSocket *socket, QObject *parent)
    : QObject(parent), m_socket(socket)
{
    // Without a socket nothing is connected, and each write ends at its null test.
    if (!socket)
        return;
    connect(socket, &QWebSocket::textMessageReceived, this, &ZAVWebSocketHandler::OnTextMessage);
    connect(socket, &QWebSocket::binaryMessageReceived, this, &ZAVWebSocketHandler::OnBlobMessage);
    connect(socket, &QWebSocket::disconnected, this, &ZAVWebSocketHandler::OnDisconnect);
    connect(socket, &QWebSocket::connected, this, &ZAVWebSocketHandler::OnConnect);
    connect(socket, &QWebSocket::bytesWritten, this, &ZAVWebSocketHandler::OnBytesWritten);
}

ZAVWebSocketHandler::~ZAVWebSocketHandler()
{
    // Safe writers, watches and life indicators handed out earlier die here, before the members
    // they would touch go.
    m_life.Revoke();
    // Cleared here rather than by member destruction, so whatever the closures captured is
    // released while the other members still stand.
    m_binaryHandlers.clear();
    m_commands = ZAVCommandTable();
}

// While this is false, Dispatch answers a known command with the list of names instead of running
// it. Each call with true runs InitDeviceInfo again.
void ZAVWebSocketHandler::SetHandleValid(bool valid)
{
    m_handleValid = valid;
    if (valid)
        InitDeviceInfo();
}

void ZAVWebSocketHandler::AbortSocket()
{
    // What the view wrote before it goes still leaves (as far as the connection takes it without
    // waiting): the answer and the last event written just before a device's routes are
    // withdrawn reach the front end.
    if (m_socket) {
        m_socket->flush();
        // This can reach OnDisconnect, which clears m_socket, before it returns; nothing below
        // uses the socket.
        m_socket->abort();
    }
    m_handleValid = false;
    // Deferred to the event loop, because the caller may be running inside one of this view's own
    // handlers.
    deleteLater();
}

void ZAVWebSocketHandler::CloseSocket(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    // A command that still arrives during the closing handshake is not run.
    m_handleValid = false;
    const QPointer<QWebSocket> socket = m_socket;
    // Whatever would still be written goes nowhere: the close frame is the last the front end reads.
    m_socket = nullptr;
    if (!socket) {
        deleteLater();
        return;
    }
    // OnDisconnect finds m_socket null by now and deletes nothing, so the socket's deletion is
    // arranged here. The view waits for the same signal.
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QWebSocket::disconnected, this, &QObject::deleteLater);
    // The close frame waits behind the bytes the front end has not read yet.
    m_closing.Start(m_stallCloseMs, [socket]() {
        if (socket)
            socket->abort();
    });
    socket->close(code, reason);
}

// The time is read when a timer starts, in MayQueue for a stall and in CloseSocket for the
// handshake; the byte bound is read at each write.
void ZAVWebSocketHandler::SetSendBound(qint64 maxQueuedBytes, int64_t stallCloseMs)
{
    m_maxQueuedBytes = maxQueuedBytes;
    m_stallCloseMs = stallCloseMs;
}

// Needs a non-null m_socket, which the callers test first. The new frame's own size is not
// counted: with a bound of 1000, 999 waiting bytes let a frame of any size in, while 1000 left
// after the flush drop it.
bool ZAVWebSocketHandler::MayQueue()
{
    qint64 queued = m_socket->bytesToWrite();
    if (queued < m_maxQueuedBytes)
        return true;
    // A burst written without a turn of the event loop sits here only because nothing has been
    // handed to the kernel yet: hand it over before judging the front end.
    m_socket->flush();
    queued = m_socket->bytesToWrite();
    if (queued < m_maxQueuedBytes)
        return true;
    // Logged when a stall begins, not for each dropped frame. The test has to come before the
    // timer is started below, which would make it look like an old stall.
    if (m_droppedFrames++ == 0 || !m_stall.IsActive())
        LogError("ZAVWebSocketHandler::MayQueue", __LINE__,
                 QStringLiteral("the front end does not read: %1 bytes wait to be sent; frames are dropped")
                     .arg(queued));
    // A running timer is left alone, so further dropped frames do not put off the cut.
    if (!m_stall.IsActive())
        m_stall.Start(m_stallCloseMs, [this]() { OnStalled(); });
    return false;
}

// A front end that reads a little but stays at or above the bound does not stop the timer.
void ZAVWebSocketHandler::OnBytesWritten()
{
    // Read again below the bound: the stall is over.
    if (m_socket && m_socket->bytesToWrite() < m_maxQueuedBytes)
        m_stall.Stop();
}

void ZAVWebSocketHandler::OnStalled()
{
    // Measured again when the timer fires: the connection may have gone or the queue drained in
    // the meantime.
    if (!m_socket || m_socket->bytesToWrite() < m_maxQueuedBytes)
        return;
    LogError("ZAVWebSocketHandler::OnStalled", __LINE__,
             QStringLiteral("the front end has read nothing of %1 queued bytes for %2 ms; connection closed")
                 .arg(m_socket->bytesToWrite())
                 .arg(m_stallCloseMs));
    // Aborted, not closed: a closing handshake would wait behind the bytes nobody reads.
    m_socket->abort();
}

ZAVWebSocketHandler::LifeIndicator ZAVWebSocketHandler::GetLifeIndicator() const
{
    return m_life.Watch().Hook();
}

ZAVWebSocketHandler::SafeWriter ZAVWebSocketHandler::GetSafeWriter(const QJsonObject &request)
{
    // The request is captured by value, since the answer may come long after the handler has
    // returned. Its SEQ replaces any that the reply already carries.
    return m_life.Watch().Guard([this, request](const QJsonObject &reply) {
        QJsonObject out = reply;
        if (request.contains(kSeq))
            out.insert(kSeq, request.value(kSeq));
        WriteWebJSON(out);
    });
}

void ZAVWebSocketHandler::WriteFailure(const QJsonObject &request, const QString &message)
{
    QJsonObject reply;
    if (request.contains(kSeq))
        reply.insert(kSeq, request.value(kSeq));
    reply.insert(QStringLiteral("ERROR"), QStringLiteral("FAILURE"));
    reply.insert(QStringLiteral("ERROR_MESSAGE"), message);
    WriteWebJSON(reply);
}

// The flag belongs to one key of one view, so a missing key is logged once per connection, however
// many frames fail on it.
void ZAVWebSocketHandler::ReportMissingKey(const QString &name, bool &reported)
{
    if (reported)
        return;
    reported = true;
    LogError("ZAVWebSocketHandler::ReportMissingKey", __LINE__,
             QStringLiteral("WebSocket key \"%1\" is missing or not 32 bytes long; "
                            "frames of this connection cannot be sealed or opened")
                 .arg(name));
}

void ZAVWebSocketHandler::WriteWebJSON(const QJsonObject &object)
{
    if (!m_socket)
        return;
    // Looked up before MayQueue, so a frame that cannot be sealed neither flushes the socket nor
    // starts the stall timer.
    const QString replyKey = ZAVWebEnvelope::ReplyKey();
    if (replyKey.isEmpty()) {
        ReportMissingKey(ZAVWebEnvelope::ReplyKeyName(), m_replyKeyReported);
        return;
    }
    if (!MayQueue())
        return;
    if (m_socket->sendTextMessage(ZAVWebEnvelope::SealText(object, replyKey)) == 0)
        LogError("ZAVWebSocketHandler::WriteWebJSON", __LINE__, QStringLiteral("sendTextMessage failed"));
}

void ZAVWebSocketHandler::WriteWebBinary(const QByteArray &payload)
{
    if (!m_socket)
        return;
    const QString replyKey = ZAVWebEnvelope::ReplyKey();
    if (replyKey.isEmpty()) {
        ReportMissingKey(ZAVWebEnvelope::ReplyKeyName(), m_replyKeyReported);
        return;
    }
    if (!MayQueue())
        return;
    m_socket->sendBinaryMessage(ZAVWebEnvelope::SealBinary(payload, replyKey));
}

// Sent as it is, without sealing and so without needing a key, but held to the same bound on
// waiting bytes.
void ZAVWebSocketHandler::WriteRawData(const QByteArray &payload)
{
    if (!m_socket || !MayQueue())
        return;
    m_socket->sendBinaryMessage(payload);
}

void ZAVWebSocketHandler::WriteRawText(const QString &text)
{
    if (!m_socket || !MayQueue())
        return;
    m_socket->sendTextMessage(text);
}

void ZAVWebSocketHandler::OnTextMessage(const QString &message)
{
    // A command whose answer cannot be sealed is not run at all.
    if (ZAVWebEnvelope::ReplyKey().isEmpty()) {
        ReportMissingKey(ZAVWebEnvelope::ReplyKeyName(), m_replyKeyReported);
        return;
    }
    const QString requestKey = ZAVWebEnvelope::RequestKey();
    if (requestKey.isEmpty()) {
        ReportMissingKey(ZAVWebEnvelope::RequestKeyName(), m_requestKeyReported);
        // The reply key was found usable above, so this failure can still be sealed. It carries no
        // SEQ, as the request could not be read.
        WriteFailure(QJsonObject(), QStringLiteral("request key unavailable"));
        return;
    }
    QJsonObject request;
    QString error;
    if (!ZAVWebEnvelope::ParseRequest(ZAVWebEnvelope::OpenText(message, requestKey), request, error)) {
        WriteFailure(QJsonObject(), error);
        return;
    }
    // Only presence counts: a SEQ of null passes. A CMD that is not a string passes too and is
    // looked up as an empty name.
    if (request.contains(kCmd) && request.contains(kSeq))
        Dispatch(request);
    else
        DoJson(request);
}

void ZAVWebSocketHandler::Dispatch(const QJsonObject &request)
{
    // The name is looked up before the device is considered, so an unknown command is reported as
    // such even while the view is not valid.
    const ZAVCommandTable::Handler *found = m_commands.Find(request.value(kCmd).toString(), m_vocabulary);
    if (!found) {
        ListExistRegisitered(request);
        return;
    }
    if (!m_handleValid) {
        ListExistRegisitered(request, QStringLiteral("device not available"));
        return;
    }
    // A copy: the command may replace the table, or delete this view, while it runs.
    const ZAVCommandTable::Handler handler = *found;
    handler(request, GetSafeWriter(request));
}

void ZAVWebSocketHandler::OnBlobMessage(const QByteArray &message)
{
    if (ZAVWebEnvelope::ReplyKey().isEmpty()) {
        ReportMissingKey(ZAVWebEnvelope::ReplyKeyName(), m_replyKeyReported);
        return;
    }
    const QString requestKey = ZAVWebEnvelope::RequestKey();
    // Unlike in OnTextMessage, a missing request key is only logged here, with no failure sent.
    if (requestKey.isEmpty()) {
        ReportMissingKey(ZAVWebEnvelope::RequestKeyName(), m_requestKeyReported);
        return;
    }
    const QByteArray payload = ZAVWebEnvelope::OpenBinary(message, requestKey);
    const auto it = m_binaryHandlers.find(QStringLiteral("binary_data"));
    if (it == m_binaryHandlers.end() || !it->second)
        return;
    // A copy, because the handler may replace its own entry or delete the view while it runs.
    const BinaryHandler handler = it->second;
    handler(payload);
}

void ZAVWebSocketHandler::OnConnect() {}

void ZAVWebSocketHandler::OnDisconnect()
{
    // Deferred, because this runs inside a signal of the socket itself.
    if (m_socket)
        m_socket->deleteLater();
    m_socket = nullptr;
}

// Replaces the whole table, including commands added through SetWebCmdHandler, so those have to be
// added after this call.
void ZAVWebSocketHandler::SetCommandTable(ZAVCommandTable table, ZAVCommandTable::Vocabularies vocabulary)
{
    m_commands = std::move(table);
    m_vocabulary = vocabulary;
}

void ZAVWebSocketHandler::SetWebCmdHandler(const QString &name, const CmdHandler &handler)
{
    ZAVCommandTable::Handler run;
    // Such a handler gets no writer and has to answer by its own means. An empty one stays empty:
    // wrapped in the lambda it would look runnable and throw when called.
    if (handler)
        run = [handler](const QJsonObject &request, const Reply &) { handler(request); };
    m_commands.Add({name, ZAVCommandTable::kEveryVocabulary, std::move(run)});
}

void ZAVWebSocketHandler::SetWebBinaryHandler(const QString &name, const BinaryHandler &handler)
{
    m_binaryHandlers[name] = handler;
}

void ZAVWebSocketHandler::InitDeviceInfo() {}

void ZAVWebSocketHandler::DoJson(const QJsonObject &request)
{
    // Reached when CMD or SEQ is missing; a SEQ that came without a CMD is still returned.
    WriteFailure(request, QStringLiteral("invalid json format! NO CMD NO SEQ"));
}

void ZAVWebSocketHandler::ListExistRegisitered(const QJsonObject &request, const QString &why)
{
    // The front end reads this answer by its two keys alone; why goes to the log.
    ZAV_LOG(Debug) << objectName() << ": " << request.value(QStringLiteral("CMD")).toString() << " not run: " << why;
    // Lists the names of the vocabulary Dispatch searches, so a command of another vocabulary
    // counts as unknown.
    const QJsonArray names = QJsonArray::fromStringList(m_commands.Names(m_vocabulary));
    QJsonObject reply;
    if (request.contains(kSeq))
        reply.insert(kSeq, request.value(kSeq));
    reply.insert(QStringLiteral("EXIST_COMMANDS"), names);
    WriteWebJSON(reply);
}

// Null once CloseSocket has begun or the connection has gone, so callers have to test it.
QWebSocket *ZAVWebSocketHandler::Socket() const { return m_socket.data(); }
