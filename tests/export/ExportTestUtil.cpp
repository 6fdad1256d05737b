#include "ExportTestUtil.h"

#include "ZAVExportPack.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVKeyStore.h"
#include "ZAVLifeToken.h"
#include "ZAVTestUtil.h"
#include "ZAVTimer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <limits>

namespace exporttest {

QString User() { return QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("export_ftp_user"))); }
QString Password() { return QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("export_ftp_password"))); }

QByteArray Pattern(int size, int seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((unsigned(i) * 131u + unsigned(seed)) & 0xFFu);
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

namespace {

// The id the timer service gives the next timer: a timer armed from now on has one at least as high.
ZAVTimerService::Id NextTimerId()
{
    ZAVTimerService &timers = ZAVTimerService::Instance();
    const ZAVLifeToken life;
    const ZAVTimerService::Id probe = timers.Schedule(std::numeric_limits<int32_t>::max(), nullptr, life.Watch(), [] {});
    timers.Cancel(probe);
    return probe + 1;
}

// How long until the first timer armed since from (an id) is due, among those pending that are
// due within maxMs; -1 when there is none.
int64_t ShortestWait(ZAVTimerService::Id from, int64_t maxMs)
{
    const ZAVTimerService &timers = ZAVTimerService::Instance();
    int64_t shortest = -1;
    for (ZAVTimerService::Id id = from, end = NextTimerId(); id < end; ++id) {
        const int64_t left = timers.RemainingMs(id);
        if (left >= 0 && left <= maxMs && (shortest < 0 || left < shortest))
            shortest = left;
    }
    return shortest;
}

// How many timers armed before the call are looked at.
constexpr ZAVTimerService::Id kLookBack = 1024;

// Far short of the getter's guards of a connection and of a command: they never run out here.
constexpr int64_t kMaxRetryClockMs = 60000;
static_assert(kMaxRetryClockMs < ZAVFtpFileGetter::kConnectGuardMs &&
                  kMaxRetryClockMs < ZAVFtpFileGetter::kDefaultStallTimeoutMs,
              "the retries' clock must stay short of the getter's guards");

} // namespace

bool RetryUntil(ZAVManualClock &clock, const std::function<bool()> &done)
{
    // The clock moves only when the getter waits on it for a short time (its retry delay, the
    // short delay before a result), and then exactly to that timer: never while a connection
    // attempt is on its way.
    // Timers armed just before this was called count too (the first attempt may have failed).
    const ZAVTimerService::Id next = NextTimerId();
    const ZAVTimerService::Id from = next > kLookBack ? next - kLookBack : 1;
    for (int64_t moved = 0; !done() && moved < kMaxRetryClockMs;) {
        int64_t wait = -1;
        const auto waiting = [&] { return done() || (wait = ShortestWait(from, ZAVFtpFileGetter::kRetryDelayMs)) >= 0; };
        if (!zavtest::WaitFor(waiting, 60000) || done())
            break;
        const int64_t step = std::max<int64_t>(wait, 1);
        clock.AdvanceMs(step);
        moved += step;
    }
    QCoreApplication::processEvents();
    return done();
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

QStringList ServedTreeTest::StagedLeft()
{
    return QDir(ZAVExportPack::DataLocation()).entryList({"file*.tmp*"}, QDir::Files | QDir::Hidden);
}

} // namespace exporttest
