#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The wire form of every front-end frame: AES-256-CBC with an all-zero IV and PKCS#7 padding,
// text frames additionally in Base64. Frames from the front end use the request key, frames to
// it the reply key; both are 32-character settings shared with the front end.
class ZAV_EXPORT ZAVWebEnvelope
{
public:
    // The key texts, read from the settings on every use; empty when a key is missing or is not
    // 32 bytes long (AES-256 needs exactly that many).
    static QString RequestKey();
    static QString ReplyKey();
    static QString RequestKeyName();
    static QString ReplyKeyName();
    // Length of a usable key in bytes.
    static constexpr int kKeyBytes = 32;

    // A text frame from the front end to the JSON text it carries: Base64 (characters outside the
    // alphabet skipped), deciphered, read up to the first zero byte and cut after its last "}".
    // The padding is neither checked nor removed; the cut drops it.
    static QString OpenText(const QString &frame, const QString &requestKey);
    // A binary frame from the front end to its payload, PKCS#7 padding removed.
    static QByteArray OpenBinary(const QByteArray &frame, const QString &requestKey);

    // Compact UTF-8 JSON, enciphered with PKCS#7 padding, as Base64 text.
    static QString SealText(const QJsonObject &object, const QString &replyKey);
    static QByteArray SealBinary(const QByteArray &payload, const QString &replyKey);

    // True with the object when the text is a JSON object; otherwise false with the parser's
    // error text (its "no error" text for valid JSON that is not an object).
    static bool ParseRequest(const QString &text, QJsonObject &request, QString &error);
};
