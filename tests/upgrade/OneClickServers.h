#pragma once
// What the one-click tests share: the recording server (HTTPS, test CA) scripted with each
// product's pack list, each pack's signed configuration and the firmware files, and signed
// configurations whose modules name real file bytes.
#include "../web/WebCalls.h"
#include "../web/WebTestServers.h"
#include "LogRecords.h"
#include "RefresherSim.h"
#include "ZAVLogger.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <ostream>
#include <vector>

inline void PrintTo(const QJsonObject &o, std::ostream *os)
{
    *os << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonArray &a, std::ostream *os)
{
    *os << QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}

namespace oneclicktest {

const QJsonArray kListSigned{"product_id", "token"};
const QJsonArray kCfgSigned{"product_id", "product_version", "token"};
const QJsonArray kFileSigned{"product_id", "product_version", "module_id", "module_version", "token"};

inline QString Md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

inline QByteArray Pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((uint32_t(i + seed) * 2654435761u) >> 13);
    return bytes;
}

// One pack of a product as the server lists it and as its configuration describes it.
struct PackSpec
{
    QString version;
    QString antirollback = QStringLiteral("0");
    QString flow = QStringLiteral("normal");
    QString date = QStringLiteral("2026-03-01");
    QString file;     // the pack's one module file (empty: no module)
    QByteArray bytes; // its contents
    QString country;  // "antirollback_ext" country and value, when given
    QString countryAntirollback;
};

// Builds the server's script: lists by product, configurations by version, files by name.
class SetServer
{
public:
    void Add(const QString &product, const std::vector<PackSpec> &packs)
    {
        QJsonArray entries;
        for (const PackSpec &p : packs) {
            entries.append(QJsonObject{{"product_version", p.version}, {"released_time", p.date},
                                       {"flow", p.flow}, {"sub_product_types", QJsonArray()}});
            QJsonObject release{{"version", p.version}, {"antirollback", p.antirollback}};
            if (!p.country.isEmpty())
                release.insert("antirollback_ext", p.country + ":" + p.countryAntirollback);
            QJsonArray modules;
            if (!p.file.isEmpty()) {
                modules.append(QJsonObject{{"attrs", QJsonObject{{"id", "0801"}, {"version", "01.00.00.00"},
                                                                 {"size", QString::number(p.bytes.size())},
                                                                 {"md5", Md5(p.bytes)}}},
                                           {"text", p.file}});
                QJsonObject file = FileAnswer(p.bytes, kFileSigned);
                if (drip_ms > 0) {
                    // A byte at a time, so the download reports its progress on the way.
                    file.insert("mode", "drip");
                    file.insert("drip_ms", drip_ms);
                }
                m_files.insert(p.file, file);
            }
            // The configuration's release date is the one the agent keeps.
            release.insert("from", QString(p.date).replace(QLatin1Char('-'), QLatin1Char('/')));
            m_cfgs.insert(p.version, FileAnswer(refreshtest::SignedCfg(release, modules), kCfgSigned));
        }
        m_lists.insert(product, QJsonObject{{"body", QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))},
                                            {"signed", kListSigned}});
    }
    // Files added after this is set are sent slowly, one byte every drip_ms.
    int drip_ms = 0;
    // A list answer of its own (a failure) for one product.
    void SetListAnswer(const QString &product, const QJsonObject &answer) { m_lists.insert(product, answer); }
    void SetFileAnswer(const QString &file, const QJsonObject &answer) { m_files.insert(file, answer); }

    void Publish() const
    {
        webtest::Servers::Get().recorder.SetScript(QJsonObject{
            {"/getfile/getallfile", ByQuery("product_id", m_lists)},
            {"/getfile/download", ByQuery("product_version", m_cfgs)},
            {"/getfile/firmware", ByQuery("filename", m_files)},
        });
    }

    static QJsonObject FileAnswer(const QByteArray &bytes, const QJsonArray &signedKeys)
    {
        return QJsonObject{{"body_hex", QString::fromLatin1(bytes.toHex())},
                           {"content_type", "application/octet-stream"},
                           {"signed", signedKeys}};
    }

private:
    static QJsonObject ByQuery(const char *key, const QJsonObject &answers)
    {
        return QJsonObject{{"by_query", QJsonObject{{"key", key}, {"answers", answers}}}};
    }

    QJsonObject m_lists, m_cfgs, m_files;
};

// The query value of every recorded request to path, in order.
inline QStringList Recorded(const QString &path, const QString &key)
{
    QStringList out;
    for (const QJsonValue &r : webtest::Servers::Get().recorder.Records()) {
        const QJsonObject o = r.toObject();
        if (o.value("path").toString() == path)
            out << QUrlQuery(o.value("query").toString()).queryItemValue(key, QUrl::FullyDecoded);
    }
    return out;
}

// Lines of this run's log file that contain text (and, when given, were written under that
// section), read now.
inline int LogCount(const QByteArray &text, const QByteArray &section = QByteArray())
{
    ZAVLogger::Flush();
    int n = 0;
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
        n += line.contains(text) && (section.isEmpty() || line.contains("[" + section + "]") ||
                                     line.contains("[" + section + " "))
                 ? 1
                 : 0;
    return n;
}

// The same once at least n such lines were written (the writer is asynchronous), or after 10 s.
inline int LogCountAtLeast(const QByteArray &text, int n, const QByteArray &section = QByteArray())
{
    int count = 0;
    zavtest::WaitFor([&] { return (count = LogCount(text, section)) >= n; }, 10000);
    return count;
}

} // namespace oneclicktest
