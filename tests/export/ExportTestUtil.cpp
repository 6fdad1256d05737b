#include "ExportTestUtil.h"

#include "ZAVExportPack.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace exporttest {

QString User() { return QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("export_ftp_user"))); }
QString Password() { return QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("export_ftp_password"))); }

QByteArray Pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + seed) & 0xFF);
    return data;
}

QString Md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

void WriteFile(const QString &path, const QByteArray &data, const QDateTime &mtime)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.flush();
    if (mtime.isValid())
        f.setFileTime(mtime, QFileDevice::FileModificationTime);
}

std::map<QString, QString> Tree(const QString &folder, bool skipTmp, const QStringList &leaveOut)
{
    std::map<QString, QString> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if ((skipTmp && path.endsWith(".tmp")) || leaveOut.contains(relative))
            continue;
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        out[relative] = Md5(f.readAll());
    }
    return out;
}

QDateTime ServedTimeBase()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()), Qt::UTC).addSecs(-6 * 3600);
}

bool RetryUntil(ZAVManualClock &clock, const std::function<bool()> &done)
{
    return zavtest::WaitFor(
        [&] {
            clock.AdvanceMs(ZAVFtpFileGetter::kRetryDelayMs);
            return done();
        },
        60000);
}

QJsonArray ReadPack(const QString &kind, const QString &path)
{
    QByteArray out, err;
    EXPECT_EQ(zavtest::RunPython("export/archive_reader.py", {kind, path}, &out, &err), 0) << err.toStdString();
    return QJsonDocument::fromJson(out).array();
}

QJsonObject ServedTreeTest::Await(const std::function<void(Reply)> &start)
{
    std::vector<QJsonObject> replies;
    start([&](const QJsonObject &r) { replies.push_back(r); });
    EXPECT_TRUE(zavtest::WaitFor([&] { return !replies.empty(); }, 60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? QJsonObject() : replies.front();
}

QStringList ServedTreeTest::DatFiles() const { return QDir(save.path()).entryList({"*.DAT"}, QDir::Files); }

QStringList ServedTreeTest::PacksLeft()
{
    return QDir(ZAVExportPack::DataLocation()).entryList({"*.BAK"}, QDir::Files);
}

} // namespace exporttest
