// Fuzzes what the cloud answers: every reply scheme of the server client turns the body of a
// finished request into its caller's result, and the file getter names a cached file after the
// last segment of an address the server gave.
//
// Input: byte 0 picks the scheme (or the address helpers), byte 1 the getter's code (a success,
// a progress tick or a failure); the rest is the body. Every scheme calls back at most once, and
// exactly once for a finished request; a success carries what the scheme promises.
//
// The seeds are answers like those tests/web/recording_server.py plays back to the client.
#include "ZAVServerApi.h"
#include "ZAVWebFileGetter.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstddef>
#include <cstdint>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The code the getter hands a scheme: a progress tick, the success, or one of its failures.
int CodeOf(uint8_t b)
{
    switch (b % 4) {
    case 0: return ZAVWebFileGetter::kCode_Success;
    case 1: return b % 101; // progress
    case 2: return ZAVWebFileGetter::kCode_NetworkError;
    default: return ZAVWebFileGetter::kCode_Timeout;
    }
}

template <typename Make>
void Scheme(Make make, int code, const QByteArray &body, bool listResult)
{
    int calls = 0;
    const WebReplyCallback scheme = make([&](bool ok, const QJsonObject &result) {
        ++calls;
        if (ok && listResult)
            Check(result.value(QStringLiteral("data")).isArray());
        if (!ok)
            Check(!result.isEmpty());
        (void)QJsonDocument(result).toJson(QJsonDocument::Compact);
    });
    const QJsonObject transportError = ZAVServerApi::ErrorObject(3, 203);
    scheme(code, code > ZAVWebFileGetter::kCode_Success ? transportError : QJsonObject(), body);
    Check(calls == (code < ZAVWebFileGetter::kCode_Success ? 0 : 1));
}

void Raw(int code, const QByteArray &body)
{
    int calls = 0;
    const WebReplyCallback scheme = ZAVServerApi::RawBodyScheme(
        [&](bool ok, const QByteArray &raw, const QJsonObject &error) {
            ++calls;
            if (ok)
                Check(raw == body);
            else
                Check(!error.isEmpty());
        });
    scheme(code, code > ZAVWebFileGetter::kCode_Success ? ZAVServerApi::ErrorObject(3, 203) : QJsonObject(), body);
    Check(calls <= 1);
}

void AddressNames(const QByteArray &text)
{
    const QString name = QString::fromUtf8(text);
    if (ZAVWebFileGetter::IsPlainFileName(name))
        Check(!name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String("..") &&
              name != QLatin1String("."));
    const QUrl url(name);
    const QString cached = ZAVWebFileGetter::CacheNameOf(url);
    if (!cached.isEmpty())
        Check(ZAVWebFileGetter::IsPlainFileName(cached));
    (void)ZAVWebFileGetter::LoggableUrl(url);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int code = CodeOf(data[1]);
    const QByteArray body = size > 2 ? QByteArray(reinterpret_cast<const char *>(data + 2), int(size - 2))
                                     : QByteArray();
    switch (data[0] % 7) {
    case 0: Scheme(&ZAVServerApi::ObjectScheme, code, body, false); break;
    case 1: Scheme(&ZAVServerApi::StatusScheme, code, body, false); break;
    case 2: Scheme(&ZAVServerApi::ListWithCodeScheme, code, body, true); break;
    case 3: Scheme(&ZAVServerApi::PlainListScheme, code, body, true); break;
    case 4:
        Scheme([](ServerReplyCallback cb) { return ZAVServerApi::KeyedListScheme(QStringLiteral("data"), std::move(cb)); },
               code, body, true);
        break;
    case 5: Raw(code, body); break;
    default: AddressNames(body); break;
    }
    return 0;
}
