/*
 * Small independent helpers that share no state: switches read from marker folders, process
 * lookups passed on to ZAVProcessTable, JSON parsing, HMAC text, and trimming of buffers, padding,
 * log text and name lists. Most report unusable input through their return value, such as false,
 * -1 or an empty result, so callers must check it.
 */
#include "ZAVUtils.h"

#include "ZAVPrivateFolder.h"
#include "ZAVProcessTable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMessageAuthenticationCode>

namespace {

// A missing folder lists nothing and so counts as not filled, just like an empty one. A single
// hidden file is enough to fill it.
bool IsMarkerFolderFilled(const char *relative)
{
    const QDir marker(QCoreApplication::applicationDirPath() + QLatin1String(relative));
    return !marker.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .isEmpty();
}

QString HmacHex(QCryptographicHash::Algorithm algorithm, const QByteArray &key, const QByteArray &message)
{
    // Qt takes the message before the key, the reverse of this helper's order. The text is
    // lower-case hex: 40 characters for SHA-1, 64 for SHA-256.
    return QString::fromLatin1(QMessageAuthenticationCode::hash(message, key, algorithm).toHex());
}

} // namespace

bool IsNfzDataTestEnabled()
{
    return IsMarkerFolderFilled("/ZAVData/NFZ_DATA_TEST_ENABLE/");
}

bool IsUserCenterStageEnabled()
{
    return IsMarkerFolderFilled("/ZAVData/USER_CENTER_STAGE_ENABLE/");
}

void GetProcessNameById(qint64 pid, std::string &name)
{
    // Stays as the answer when no executable name is found, so name is set in either case.
    name = "<unknown>";
    const QString executable = ZAVProcessTable::ExecutableName(pid);
    if (!executable.isEmpty())
        name = QFile::encodeName(executable).toStdString();
}

void KillProcessByName(const QString &name)
{
    ZAVProcessTable::TerminateByName(name);
}

bool IsProcessRunning(const QString &name)
{
    return ZAVProcessTable::IsRunning(name);
}

bool MakePrivateFolder(const QString &path)
{
    return ZAVPrivateFolder::Make(path);
}

bool ParseJsonObject(const QByteArray &text, QJsonObject &object, QString &error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    // Valid JSON with another top level, such as [1], is refused too. The caller's object is
    // written only on success.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = parseError.errorString();
        return false;
    }
    object = document.object();
    return true;
}

bool ParseJsonArray(const QByteArray &text, QJsonArray &array, QString &error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        error = parseError.errorString();
        return false;
    }
    array = document.array();
    return true;
}

QString HmacSha1Hex(const QByteArray &key, const QByteArray &message)
{
    return HmacHex(QCryptographicHash::Sha1, key, message);
}

QString HmacSha256Hex(const QByteArray &key, const QByteArray &message)
{
    return HmacHex(QCryptographicHash::Sha256, key, message);
}

// The result is the row's position, so the table's order is part of the contract: "uint8" gives 0,
// "float" or "fp32" 8, "string" 10. A row put in the middle would shift those after it. Matching
// is case-sensitive, and an unknown name gives -1.
int TypeNameToIndex(const QString &typeName)
{
    static const struct {
        const char *name;
        const char *shortName;
    } kTypes[] = {
        {"uint8_t", "uint8"},   {"uint16_t", "uint16"}, {"uint32_t", "uint32"}, {"uint64_t", "uint64"},
        {"int8_t", "int8"},     {"int16_t", "int16"},   {"int32_t", "int32"},   {"int64_t", "int64"},
        {"float", "fp32"},      {"double", "fp64"},     {"string", "string"},
    };
    for (int i = 0; i < int(sizeof kTypes / sizeof kTypes[0]); ++i) {
        if (typeName == QLatin1String(kTypes[i].name) || typeName == QLatin1String(kTypes[i].shortName))
            return i;
    }
    return -1;
}

std::string BufferToString(const char *buffer, size_t n)
{
    if (!buffer)
        return std::string();
    size_t length = 0;
    // Stops at the first NUL or after n bytes, so the buffer needs no terminator: "ab\0c" with n =
    // 4 gives "ab".
    while (length < n && buffer[length] != '\0')
        ++length;
    return std::string(buffer, length);
}

QByteArray RemovePkcs7Padding(const QByteArray &data)
{
    if (data.isEmpty())
        return QByteArray();
    // The last byte tells how many to drop: 16 bytes ending in 5 leave 11. Read as signed, 0x80
    // and above come out negative and, like 0, leave the data unchanged.
    const int count = static_cast<signed char>(data.at(data.size() - 1));
    if (count <= 0)
        return data;
    // A count that covers all the data leaves nothing, as with a block of 16 that is padding
    // throughout.
    if (count >= data.size())
        return QByteArray();
    return data.left(data.size() - count);
}

QString LogExcerpt(const QString &text, int maxChars)
{
    // A negative maxChars means no limit.
    if (maxChars < 0 || text.size() <= maxChars)
        return text;
    int cut = maxChars;
    // Never half a character of a surrogate pair.
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    // The note comes on top of maxChars and gives the full length: 12 characters cut at 5 become
    // the first 5 and "...(12 characters)".
    return text.left(cut) + QStringLiteral("...(%1 characters)").arg(text.size());
}

QStringList NameListPositions(const QString &text)
{
    // Splitting blank text would give one empty name; an empty list is returned instead.
    if (text.trimmed().isEmpty())
        return {};
    QStringList names = text.split(QLatin1Char('|'));
    for (QString &name : names)
        name = name.trimmed();
    // Empty names stay so that each keeps its position: "a| |b" gives "a", "" and "b", where
    // SplitNameList gives "a" and "b".
    return names;
}

QStringList SplitNameList(const QString &text)
{
    QStringList names = NameListPositions(text);
    names.removeAll(QString());
    return names;
}
