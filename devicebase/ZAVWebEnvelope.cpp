/*
 * Converts between wire frames and JSON or bytes. An incoming text frame passes through OpenText
 * and then ParseRequest, an outgoing object through SealText. An empty key text means there is no
 * usable key, which the caller tests for before it opens or seals.
 */
#include "ZAVWebEnvelope.h"

#include "ZAVAes.h"
#include "ZAVKeyStore.h"
#include "ZAVUtils.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

QString UsableKey(const QString &name)
{
    const QByteArray key = ZAVKeyStore::Key(name);
    // Measured in bytes, before the conversion to text: 32 characters of which one takes two bytes
    // make 33 and are refused.
    if (key.size() != ZAVWebEnvelope::kKeyBytes)
        return QString();
    return QString::fromUtf8(key);
}

} // namespace

QString ZAVWebEnvelope::RequestKeyName() { return QStringLiteral("ws_request_key"); }

QString ZAVWebEnvelope::ReplyKeyName() { return QStringLiteral("ws_reply_key"); }

QString ZAVWebEnvelope::RequestKey() { return UsableKey(RequestKeyName()); }

QString ZAVWebEnvelope::ReplyKey() { return UsableKey(ReplyKeyName()); }

QString ZAVWebEnvelope::OpenText(const QString &frame, const QString &requestKey)
{
    const QByteArray cipher = QByteArray::fromBase64(frame.toLocal8Bit());
    // The decipher completes a short last block itself; an empty frame has nothing to decipher.
    QByteArray plain = cipher.isEmpty() ? QByteArray() : AesDecryptWithTextKey(cipher, requestKey);
    const int zero = plain.indexOf('\0');
    if (zero >= 0)
        plain.truncate(zero);
    // For {"A":1} followed by nine padding bytes the last brace is at index 6, so the first 7
    // characters stay. Without any brace the index is -1 and the text comes out empty, which
    // ParseRequest refuses.
    const QString text = QString::fromUtf8(plain);
    // The padding bytes (and anything else behind the object) follow the last closing brace.
    return text.left(text.lastIndexOf(QLatin1Char('}')) + 1);
}

QByteArray ZAVWebEnvelope::OpenBinary(const QByteArray &frame, const QString &requestKey)
{
    if (frame.isEmpty())
        return QByteArray();
    return RemovePkcs7Padding(AesDecryptWithTextKey(frame, requestKey));
}

QString ZAVWebEnvelope::SealText(const QJsonObject &object, const QString &replyKey)
{
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Base64 is plain ASCII, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(AesEncryptWithTextKey(json, replyKey).toBase64());
}

QByteArray ZAVWebEnvelope::SealBinary(const QByteArray &payload, const QString &replyKey)
{
    return AesEncryptWithTextKey(payload, replyKey);
}

bool ZAVWebEnvelope::ParseRequest(const QString &text, QJsonObject &request, QString &error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        error = parseError.errorString();
        return false;
    }
    request = doc.object();
    return true;
}
