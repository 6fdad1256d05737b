#pragma once
// Chunks shared by the cloud clients: where their base addresses come from and the common shape
// of turning the getter's (code, json, body) into a caller's result.

#include "ZAVKeyStore.h"
#include "ZAVUtils.h"
#include "ZAVWebFileGetter.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace ZAVServerReply {

// A deployment setting holding a base address, without trailing slashes so that paths that
// start with one can be appended as they are.
inline QString KeyedBaseUrl(const char *name)
{
    QString value = QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(name)));
    while (value.endsWith(QLatin1Char('/')))
        value.chop(1);
    return value;
}

// Progress reports are dropped; a failed transfer goes to onFailure(code, json) with the getter's
// error object; a finished one hands its body, which may be null, to onBody(body).
template <typename OnFailure, typename OnBody>
WebReplyCallback Finished(OnFailure onFailure, OnBody onBody)
{
    return [onFailure, onBody](int code, const QJsonObject &json, const QByteArray &body) {
        if (code < ZAVWebFileGetter::kCode_Success)
            return;
        if (code > ZAVWebFileGetter::kCode_Success) {
            onFailure(code, json);
            return;
        }
        onBody(body);
    };
}

// A finished body read as a JSON object; a missing or empty body does not parse.
inline bool ParseObject(const QByteArray &body, QJsonObject &object)
{
    QString error;
    return !body.isEmpty() && ParseJsonObject(body, object, error);
}

} // namespace ZAVServerReply
