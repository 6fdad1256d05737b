#pragma once
// The scripted front end (frontend_peer.py) as the tests start it, and what it reports.
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace zavtest {

struct PeerSession
{
    QString url;
    QJsonArray steps;
};

// Program and arguments of one run; the report goes to outFile.
inline QStringList PeerArguments(const QString &outFile, const QList<PeerSession> &sessions, int exitCode = 0,
                                 double timeoutSeconds = 60)
{
    QStringList args{SourceDir() + "/service/frontend_peer.py",
                     "--out", outFile,
                     "--request-key", QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                     "--reply-key", QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key")),
                     "--exit-code", QString::number(exitCode),
                     "--timeout", QString::number(timeoutSeconds)};
    for (const PeerSession &s : sessions)
        args << s.url << QString::fromUtf8(QJsonDocument(s.steps).toJson(QJsonDocument::Compact));
    return args;
}

inline QJsonObject JsonStep(const QJsonObject &request)
{
    return QJsonObject{{"op", "json"}, {"value", request}};
}

// The sessions the peer wrote, or an empty array while the file is not there yet.
inline QJsonArray PeerReport(const QString &outFile)
{
    QFile file(outFile);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonArray();
    return QJsonDocument::fromJson(file.readAll()).object().value("sessions").toArray();
}

// The deciphered JSON of the i-th frame of a session ({} when it is not a good text frame).
inline QJsonObject Reply(const QJsonObject &session, int i)
{
    const QJsonObject frame = session.value("frames").toArray().at(i).toObject();
    return frame.value("kind").toString() == "text" ? frame.value("json").toObject() : QJsonObject();
}

// The deciphered JSON of the first good text frame whose "SEQ" equals seq ({} when none):
// answers that come later through a manager may pass quicker ones.
inline QJsonObject ReplyWithSeq(const QJsonObject &session, const QJsonValue &seq)
{
    for (const QJsonValue &value : session.value("frames").toArray()) {
        const QJsonObject frame = value.toObject();
        if (frame.value("kind").toString() == "text" && frame.value("json").toObject().value("SEQ") == seq)
            return frame.value("json").toObject();
    }
    return QJsonObject();
}

} // namespace zavtest
