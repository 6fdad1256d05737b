// Fuzzes what the object store answers a log upload: the initiation answer that names the upload
// id, the error document of a refused request, the answer's header lines (ETag, request id), and
// what the client builds from them: the completion document of the parts and their ETags, and the
// address of a request that carries the upload id the store chose.
//
// Input: byte 0 picks what runs, byte 1 the status of an error answer; the rest is the answer,
// header line, ETag or upload id. Whatever the store answers, an ETag goes back in the completion
// document as that ETag and nothing more, and an upload id adds no parameter of its own to an
// address.
//
// The seeds are answers as tests/account/storage_server.py writes them.
#include "ZAVObjectStorageClient.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

ZAVObjectStorageClient &Client()
{
    static auto *client = new ZAVObjectStorageClient(
        {QStringLiteral("https://127.0.0.1:9"), QStringLiteral("zav-logs"), QStringLiteral("AKID"),
         QStringLiteral("secret"), QStringLiteral("token")});
    return *client;
}

void Initiation(const QByteArray &answer)
{
    const QString id = ZAVObjectStorageClient::UploadIdOf(answer);
    if (!id.isEmpty())
        Check(answer.contains("UploadId"));
}

void Refusal(int status, const QByteArray &body)
{
    const ZAVStorageError error = ZAVObjectStorageClient::ErrorOfAnswer(status, body, "RID-HEADER");
    Check(!error.code.isEmpty());
    Check(!error.requestId.isEmpty());
    if (!body.contains("Code"))
        Check(error.code == QStringLiteral("HTTP%1").arg(status));
}

void Header(const QByteArray &line)
{
    QByteArray etag = "before", requestId = "before";
    ZAVObjectStorageClient::ReadHeaderLine(line, etag, requestId);
    // At most one of the two is taken from a line, and what is taken is the text after its colon.
    Check(etag == "before" || requestId == "before");
    for (const QByteArray *taken : {&etag, &requestId})
        if (*taken != "before")
            Check(line.contains(*taken) && line.contains(':'));
}

// A character the completion document can carry as it is (control characters are not XML).
bool XmlChar(QChar c)
{
    const ushort u = c.unicode();
    return u == 0x9 || (u >= 0x20 && u < 0x7F) || (u >= 0xA0 && u < 0xD800);
}

void Completion(const QByteArray &raw)
{
    // The ETags as the header reader takes them, several in one input.
    QList<QPair<int, QString>> parts;
    int number = 1;
    for (const QByteArray &chunk : raw.split('\n')) {
        QByteArray etag, requestId;
        ZAVObjectStorageClient::ReadHeaderLine("ETag: " + chunk, etag, requestId);
        parts.append({number++, QString::fromLatin1(etag)});
    }
    const QByteArray body = ZAVObjectStorageClient::CompletionBody(parts);
    bool plain = true;
    for (const auto &part : parts)
        for (QChar c : part.second)
            plain = plain && XmlChar(c);
    if (!plain)
        return;
    QXmlStreamReader reader(body);
    QList<QPair<int, QString>> read;
    int depth = 0;
    int partNumber = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            Check(depth <= 3);
            if (reader.name() == QLatin1String("PartNumber"))
                partNumber = reader.readElementText().toInt(), --depth;
            else if (reader.name() == QLatin1String("ETag"))
                read.append({partNumber, reader.readElementText()}), --depth;
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    Check(!reader.hasError());
    Check(read == parts);
}

void Address(const QByteArray &raw)
{
    const QString uploadId = QString::fromUtf8(raw);
    if (uploadId.contains(QChar(0)))
        return;
    const QUrl url = Client().ObjectUrl(QStringLiteral("logs/a.log"), {{QStringLiteral("partNumber"), QStringLiteral("2")},
                                                                      {QStringLiteral("uploadId"), uploadId}});
    Check(url.scheme() == QLatin1String("https") && url.host() == QLatin1String("127.0.0.1"));
    // The id is one value, whatever it holds: two parameters, the id's own "&" and "=" encoded.
    const QString encoded = url.query(QUrl::FullyEncoded);
    Check(encoded.count(QLatin1Char('&')) == 1 && encoded.count(QLatin1Char('=')) == 2);
    const auto items = QUrlQuery(encoded).queryItems(QUrl::FullyDecoded);
    Check(items.size() == 2);
    Check(items[0].first == QLatin1String("partNumber") && items[1].first == QLatin1String("uploadId"));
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
    const int status = 300 + data[1] * 2;
    const QByteArray rest(reinterpret_cast<const char *>(data + 2), int(size - 2));
    switch (data[0] % 5) {
    case 0: Initiation(rest); break;
    case 1: Refusal(status, rest); break;
    case 2: Header(rest); break;
    case 3: Completion(rest); break;
    default: Address(rest); break;
    }
    return 0;
}
