/*
 * Helpers with which the log tests write through this process's own logger and read the stored
 * records back. StoredLines ties them together: it logs a marker, polls the file's bytes with
 * QuickDecode until that marker shows up, and only then has ReadLog decode the whole file.
 * RunProbe does its logging in a child process instead, which gets its data folder and clock
 * through environment variables.
 */
#include "LogTestUtil.h"

#include "ZAVAes.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

namespace logtest {

QString KeyText()
{
    return QString::fromUtf8(ZAVKeyStore::Key("log_key"));
}

void EnsureLogger()
{
    QCoreApplication::setOrganizationName("ZAV");
    QCoreApplication::setApplicationName("ZAV Velmar 2/Voltra");
    if (!ZAVLogger::debug_stream.is_open())
        ZAVLogger::CreateDebugger();
    // A failed ASSERT leaves only this function; the calling test runs on.
    ASSERT_TRUE(ZAVLogger::debug_stream.is_open());
}

QList<QByteArray> ReadLog(const QString &path)
{
    QByteArray out, err;
    const int rc = zavtest::RunPython("log/read_zavlog.py", {"--key", KeyText(), path}, &out, &err);
    EXPECT_EQ(rc, 0) << err.toStdString();
    QList<QByteArray> lines;
    const QJsonArray files = QJsonDocument::fromJson(out).array();
    // One path went in, so one entry must come back. Output that is not JSON parses to an empty
    // array and ends here too, as an empty list.
    if (files.size() != 1)
        return lines;
    for (const QJsonValue &v : files.at(0).toObject().value("records").toArray())
        lines << QByteArray::fromHex(v.toString().toLatin1());
    return lines;
}

QList<QByteArray> QuickDecode(const QByteArray &data)
{
    QList<QByteArray> lines;
    int pos = 0;
    // A record is a 4-byte header and its cipher text, with the length in header bytes 2 and 3: a
    // length of 32 moves pos from 0 to 36.
    while (data.size() - pos >= 4) {
        const int cipherLen = qFromLittleEndian<quint16>(data.constData() + pos + 2);
        // The last record may be only partly there; it is left for the next poll.
        if (data.size() - pos - 4 < cipherLen)
            break;
        lines << AesContextDecryptWithTextKey(data.mid(pos + 4, cipherLen), KeyText());
        pos += 4 + cipherLen;
    }
    return lines;
}

bool WaitForStored(const QByteArray &marker, int timeoutMs)
{
    return zavtest::WaitFor([&] {
        for (const QByteArray &line : QuickDecode(ZAVLogger::ConstData())) {
            if (line.contains(marker))
                return true;
        }
        return false;
    }, timeoutMs);
}

QList<QByteArray> StoredLines()
{
    static int marker = 0;
    // The growing number keeps a marker from an earlier call from ending this wait too soon.
    const QByteArray text = "stored-lines-marker-" + QByteArray::number(++marker);
    ZAVLogger(ZAVLogger::SECTION("LogTest"), "main", "LogTest", __LINE__, 2).Dump() << text.constData();
    EXPECT_TRUE(WaitForStored(text));
    return ReadLog(ZAVLogger::log_file_path);
}

int CountModuleLines(const QList<QByteArray> &lines, const QByteArray &module, const QByteArray &text)
{
    // "Mod" gets 22 spaces, and text must follow the closing bracket and one blank directly.
    QByteArray column = module + QByteArray(25 - module.size(), ' ');
    int n = 0;
    for (const QByteArray &line : lines)
        n += line.contains("[" + column + "] " + text);
    return n;
}

QByteArray Prefix(const QByteArray &module, const QByteArray &dateTime)
{
    // Longer names are cut and shorter ones filled, so the column is 25 bytes wide either way.
    QByteArray column = module.left(25);
    column += QByteArray(25 - column.size(), ' ');
    return "[" + dateTime + "][" + column + "] ";
}

int RunProbe(const QString &dataHome, const QStringList &args, const QByteArray &input,
             const QByteArray &wall, QByteArray *out, QByteArray *err)
{
    // The child inherits this process's environment, so the variables are set here just before it
    // starts.
    const QByteArray oldHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit());
    if (wall.isEmpty())
        qunsetenv("ZAV_PROBE_WALL");
    else
        qputenv("ZAV_PROBE_WALL", wall);
    const int rc = zavtest::RunProgram(QStringLiteral(ZAV_LOG_PROBE), args, out, err, input);
    qputenv("XDG_DATA_HOME", oldHome);
    qunsetenv("ZAV_PROBE_WALL");
    return rc;
}

QString LogFolderOf(const QString &dataHome)
{
    // The slash in the application name makes two folder levels of it.
    return dataHome + "/ZAV/ZAV Velmar 2/Voltra/log";
}

} // namespace logtest
