// Fuzzes the front end's envelope: Base64 text frames and binary frames opened with the request
// key, the JSON request read out of them and its dispatch by "CMD" in a connection's view. Since
// random bytes rarely decipher to anything, the inner steps are also fed fuzz bytes that were
// first enciphered with the request key, as the front end does.
//
// Input: byte 0 picks the mode, the rest is the frame (modes 0, 1) or the plain text or payload
// that is enciphered first (modes 2, 3).
//
// The seed frames were enciphered with the test request key (tests/support/testkeys.ini) by
// python3-cryptography, independently of our cipher code.
#include "ZAVAes.h"
#include "ZAVKeyStore.h"
#include "ZAVWebEnvelope.h"
#include "ZAVWebSocketHandler.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A view with commands that read their request's fields the way device views do; without a
// socket, whatever it answers goes nowhere.
class View : public ZAVWebSocketHandler
{
public:
    View() : ZAVWebSocketHandler(nullptr, nullptr)
    {
        SetWebCmdHandler(QStringLiteral("get_info"), [this](const QJsonObject &request) {
            const QJsonObject params = request.value(QStringLiteral("PARAMS")).toObject();
            QJsonObject reply;
            reply.insert(QStringLiteral("NAME"), params.value(QStringLiteral("name")).toString());
            reply.insert(QStringLiteral("INDEX"), params.value(QStringLiteral("index")).toInt(-1));
            GetSafeWriter(request)(reply);
        });
        SetWebCmdHandler(QStringLiteral("set_list"), [this](const QJsonObject &request) {
            const QJsonArray items = request.value(QStringLiteral("LIST")).toArray();
            if (items.size() > 64)
                WriteFailure(request, QStringLiteral("too many"));
            else
                GetSafeWriter(request)(QJsonObject{{QStringLiteral("COUNT"), items.size()}});
        });
        SetWebBinaryHandler(QStringLiteral("binary_data"), [](const QByteArray &payload) { (void)payload.size(); });
    }
};

QString RequestKey()
{
    const QString key = ZAVWebEnvelope::RequestKey();
    Check(key.size() == 32);
    return key;
}

// What the text opener must give for a deciphered plain text: up to the first zero byte, cut
// after the last closing brace. PKCS#7 padding bytes are neither zero nor a brace.
QString ExpectedText(const QByteArray &plain)
{
    QByteArray upToZero = plain;
    const int zero = upToZero.indexOf('\0');
    if (zero >= 0)
        upToZero.truncate(zero);
    const QString text = QString::fromUtf8(upToZero);
    return text.left(text.lastIndexOf(QLatin1Char('}')) + 1);
}

// A request that parses is answered sealed with the reply key; opening the seal gives its JSON.
void SealRoundTrip(const QJsonObject &request)
{
    const QString replyKey = ZAVWebEnvelope::ReplyKey();
    Check(replyKey.size() == 32);
    const QString sealed = ZAVWebEnvelope::SealText(request, replyKey);
    const QString opened = ZAVWebEnvelope::OpenText(sealed, replyKey);
    Check(opened == QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
}

void Request(const QString &text)
{
    QJsonObject request;
    QString error;
    if (ZAVWebEnvelope::ParseRequest(text, request, error))
        SealRoundTrip(request);
    else
        Check(request.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The test keys, also when the target is run by hand.
    setenv("ZAV_KEYS_FILE", ZAV_FUZZ_KEYS_FILE, 0);
    static QCoreApplication app(*argc, *argv);
    RequestKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] & 3;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    const QString key = RequestKey();
    View view;

    switch (mode) {
    case 0: {
        // A text frame as it comes off the socket.
        const QString frame = QString::fromUtf8(rest);
        Request(ZAVWebEnvelope::OpenText(frame, key));
        view.OnTextMessage(frame);
        break;
    }
    case 1: {
        const QByteArray payload = ZAVWebEnvelope::OpenBinary(rest, key);
        Check(payload.size() <= rest.size() + 16);
        view.OnBlobMessage(rest);
        break;
    }
    case 2: {
        // The plain text enciphered as the front end does it, then opened and dispatched.
        const QString frame = QString::fromLatin1(AesEncryptWithTextKey(rest, key).toBase64());
        const QString text = ZAVWebEnvelope::OpenText(frame, key);
        Check(text == ExpectedText(rest));
        Request(text);
        view.OnTextMessage(frame);
        break;
    }
    default: {
        // A binary payload survives the envelope byte for byte.
        const QByteArray frame = AesEncryptWithTextKey(rest, key);
        Check(ZAVWebEnvelope::OpenBinary(frame, key) == rest);
        view.OnBlobMessage(frame);
        break;
    }
    }
    return 0;
}
