#pragma once
#include "ZAVCommandTable.h"
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocketProtocol>
#include <functional>
#include <map>
#include <memory>

class QWebSocket;
class ZAVWebSocketHandler;

// Makes the view of one route for a newly admitted connection. The caller (the WebSocket server)
// takes ownership of the returned view. A view deletes itself after AbortSocket or CloseSocket, so
// an owner that keeps it must hold it weakly (QPointer) or release it to its Qt parent.
using WebSocketHandlerCreator =
    std::function<std::unique_ptr<ZAVWebSocketHandler>(QWebSocket *socket, QObject *parent)>;

// One front-end WebSocket connection. The base owns the whole envelope: it deciphers incoming
// frames, dispatches each request by its "CMD" to the command table a derived view sets
// (ZAVCommandTable), and enciphers every reply and event. Derived views only declare their
// commands and build replies.
//
// Device commands answer asynchronously, often after the view is gone; Life, GetSafeWriter and
// GetLifeIndicator hand out watches on the view's life token (or callables that hold one), which
// turn into no-ops once the view has been destroyed. Everything runs on the thread that owns the
// socket.
class ZAV_EXPORT ZAVWebSocketHandler : public QObject
{
    Q_OBJECT
public:
    using CmdHandler = std::function<void(const QJsonObject &request)>;
    using BinaryHandler = std::function<void(const QByteArray &payload)>;
    using SafeWriter = ZAVCommandTable::Reply;
    using Reply = ZAVCommandTable::Reply;
    using LifeIndicator = std::function<bool()>;

    // The socket is not owned; the view follows it weakly and schedules its deletion when it
    // disconnects.
    ZAVWebSocketHandler(QWebSocket *socket, QObject *parent);
    ~ZAVWebSocketHandler() override;

    // The server clears the handle when the route's device goes and sets it again when the route
    // comes back; while it is clear every command is answered with the command list. Setting it
    // runs InitDeviceInfo.
    void SetHandleValid(bool valid);
    bool IsHandleValid() const { return m_handleValid; }

    // Closes the connection at once (after handing the connection what the view already wrote),
    // clears the handle and schedules the view's own deletion.
    void AbortSocket();
    // Clears the handle and closes the connection with a close frame of code and reason, which
    // the front end reads behind everything the view wrote before; the view writes nothing more.
    // It deletes itself once the connection has closed, or after the stall time, when the front
    // end has not read its way to the close frame by then and the connection is aborted.
    void CloseSocket(QWebSocketProtocol::CloseCode code, const QString &reason);

    // What a front end that does not read may cost. Frames are queued while the connection's
    // unsent bytes are below the bound (so it holds at most the bound plus one frame); beyond it
    // new frames are dropped, and a connection that stays over the bound for the stall time (on
    // ZAVClock) is closed, its queue freed.
    static constexpr qint64 kMaxQueuedBytes = 8 * 1024 * 1024;
    static constexpr int64_t kStallCloseMs = 30000;
    void SetSendBound(qint64 maxQueuedBytes, int64_t stallCloseMs);
    // Frames dropped so far because the front end did not read.
    qint64 DroppedFrames() const { return m_droppedFrames; }

    // A watch that is alive while this view exists, for continuations of device commands.
    ZAVLifeWatch Life() const { return m_life.Watch(); }
    // The same as a callable: true while this view exists.
    LifeIndicator GetLifeIndicator() const;
    // Sends a reply to `request` later: the reply's "SEQ" becomes the request's (with its JSON
    // type) when the request has one; dropped once the view is gone.
    SafeWriter GetSafeWriter(const QJsonObject &request);

    // {"SEQ": request's, "ERROR": "FAILURE", "ERROR_MESSAGE": message}; "SEQ" only when the
    // request has one.
    void WriteFailure(const QJsonObject &request, const QString &message);

public slots:
    void WriteWebJSON(const QJsonObject &object);
    void WriteWebBinary(const QByteArray &payload);
    // Sent as it is, not enciphered.
    void WriteRawData(const QByteArray &payload);
    // Sent as it is in a text frame, not enciphered, under the same bound as every other frame.
    void WriteRawText(const QString &text);
    void OnTextMessage(const QString &message);
    void OnBlobMessage(const QByteArray &message);
    void OnConnect();
    void OnDisconnect();

protected:
    // The view's commands, and the vocabulary of them that this view answers; a request is run
    // by its row's handler, handed the request and its safe writer. Replaces any table set before.
    void SetCommandTable(ZAVCommandTable table,
                         ZAVCommandTable::Vocabularies vocabulary = ZAVCommandTable::kEveryVocabulary);
    // Adds one command of every vocabulary to the table, replacing one of the same name.
    void SetWebCmdHandler(const QString &name, const CmdHandler &handler);
    // Incoming binary frames reach only the name "binary_data".
    void SetWebBinaryHandler(const QString &name, const BinaryHandler &handler);

    // A derived view reads the state of its device here; runs whenever the handle is set valid.
    virtual void InitDeviceInfo();
    // Called for a parsed request that lacks "CMD" or "SEQ"; the base answers with a failure.
    virtual void DoJson(const QJsonObject &request);

    // Answers a request that cannot be run with {"SEQ", "EXIST_COMMANDS": the names of every
    // registered command, ascending} and nothing else; why is logged.
    void ListExistRegisitered(const QJsonObject &request, const QString &why = QStringLiteral("unknown command"));

    // The connection of this view; null once it has disconnected or been deleted.
    QWebSocket *Socket() const;

private:
    void Dispatch(const QJsonObject &request);
    // True when a frame may be queued now; otherwise counts it as dropped and starts the stall watch.
    bool MayQueue();
    void OnBytesWritten();
    void OnStalled();
    void ReportMissingKey(const QString &name, bool &reported);

    ZAVLifeToken m_life;
    QPointer<QWebSocket> m_socket;
    ZAVCommandTable m_commands;
    ZAVCommandTable::Vocabularies m_vocabulary = ZAVCommandTable::kEveryVocabulary;
    std::map<QString, BinaryHandler> m_binaryHandlers;
    bool m_handleValid = true;
    // A missing or unusable key is logged once per view and key, not once per frame.
    bool m_requestKeyReported = false;
    bool m_replyKeyReported = false;
    qint64 m_maxQueuedBytes = kMaxQueuedBytes;
    int64_t m_stallCloseMs = kStallCloseMs;
    qint64 m_droppedFrames = 0;
    ZAVTimer m_stall{this};
    ZAVTimer m_closing{this};
};
