#include "ZAVInstanceGuard.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

using Result = ZAVInstanceGuard::Result;

// Starts the helper holding (or failing to take) the guard and returns what it reported.
QByteArray StartHolder(QProcess &holder, const QString &path)
{
    holder.start(QStringLiteral(ZAV_PLATFORM_HELPER), {"guard", path});
    if (!holder.waitForStarted())
        return {};
    zavtest::WaitFor([&] { return holder.canReadLine(); }, 20000);
    return holder.readLine().trimmed();
}

TEST(ZAVInstanceGuard, SecondHolderIsRefusedUntilTheFirstEnds)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/sub/folder/instance.lock";

    QProcess first;
    ASSERT_EQ(StartHolder(first, path), "acquired");
    EXPECT_TRUE(QFileInfo::exists(path));

    ZAVInstanceGuard guard(path);
    EXPECT_EQ(guard.TryAcquire(), Result::HeldElsewhere);
    EXPECT_FALSE(guard.IsHeld());

    QProcess second;
    EXPECT_EQ(StartHolder(second, path), "held");
    second.closeWriteChannel();
    EXPECT_TRUE(second.waitForFinished());

    first.closeWriteChannel();
    ASSERT_TRUE(first.waitForFinished());
    EXPECT_EQ(guard.TryAcquire(), Result::Acquired);
    EXPECT_EQ(guard.TryAcquire(), Result::Acquired);

    // Within one process a second guard on the same file is refused as well.
    ZAVInstanceGuard again(path);
    EXPECT_EQ(again.TryAcquire(), Result::HeldElsewhere);
}

TEST(ZAVInstanceGuard, AKilledOwnerDoesNotLockOthersOut)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/instance.lock";
    QProcess holder;
    ASSERT_EQ(StartHolder(holder, path), "acquired");
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished());
    // The dead owner's lock file is still there; it must be taken over, not obeyed.
    ASSERT_TRUE(QFileInfo::exists(path));

    ZAVInstanceGuard guard(path);
    EXPECT_EQ(guard.TryAcquire(), Result::Acquired);
}

TEST(ZAVInstanceGuard, UnwritableFolderIsAFailureNotAnotherInstance)
{
    QTemporaryDir dir;
    // A regular file where the folder should be.
    QFile blocker(dir.path() + "/notafolder");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ZAVInstanceGuard guard(dir.path() + "/notafolder/instance.lock");
    EXPECT_EQ(guard.TryAcquire(), Result::Failed);
}

TEST(ZAVInstanceGuard, DefaultPathLiesInTheRuntimeFolder)
{
    const QString path = ZAVInstanceGuard::DefaultLockPath("ZAV", "ZAV Velmar 2/Voltra");
    EXPECT_EQ(path, QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")) + "/ZAV/ZAV Velmar 2/Voltra/instance.lock");
}

} // namespace
