// Owner-only folders and files, read back with stat() as another program would see them.
#include "ZAVInstanceGuard.h"
#include "ZAVPrivateFolder.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

TEST(ZAVPrivateFolder, NewLevelsAreOwnerOnlyAndOnlyTheFolderItselfIsTightened)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    ASSERT_TRUE(QDir(dir.path()).mkdir("shared"));
    ::chmod(QFile::encodeName(dir.path() + "/shared").constData(), 0755);

    struct Case { const char *name; QString folder; QStringList levels; };
    const Case cases[] = {
        {"three new levels", dir.path() + "/a/b/c", {"/a", "/a/b", "/a/b/c"}},
        {"below an existing open level", dir.path() + "/shared/d", {"/shared/d"}},
        {"a folder of ours made by an older version", dir.path() + "/shared", {"/shared"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ZAVPrivateFolder::Make(c.folder));
        for (const QString &level : c.levels)
            EXPECT_EQ(zavtest::FileMode(dir.path() + level), 0700) << qPrintable(level);
        // What was there before and is not the folder asked for stays as it was.
        EXPECT_EQ(zavtest::FileMode(dir.path()), 0755);
        // Again: nothing changes, still a success.
        EXPECT_TRUE(ZAVPrivateFolder::Make(c.folder));
    }
    // A file in the way is no folder.
    QFile blocker(dir.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(ZAVPrivateFolder::Make(dir.path() + "/file"));
    EXPECT_FALSE(ZAVPrivateFolder::Make(dir.path() + "/file/below"));
    EXPECT_FALSE(ZAVPrivateFolder::Make(QString()));
}

TEST(ZAVPrivateFolder, FilesLoseGroupAndOthersAccessOnly)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/f";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ::chmod(QFile::encodeName(path).constData(), 0764);
    EXPECT_TRUE(ZAVPrivateFolder::RestrictFile(path));
    EXPECT_EQ(zavtest::FileMode(path), 0700);
    EXPECT_FALSE(ZAVPrivateFolder::RestrictFile(dir.path() + "/missing"));
}

TEST(ZAVPrivateFolder, WrittenFilesAreOwnerOnlyAndReplaced)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fresh = dir.path() + "/fresh.json";
    ASSERT_TRUE(ZAVPrivateFolder::WriteFile(fresh, "{\"a\":1}"));
    EXPECT_EQ(zavtest::FileMode(fresh), 0600);

    // A file left open to others by an older program: restricted, and its longer content gone.
    const QString old = dir.path() + "/old.json";
    {
        QFile f(old);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(100, 'x'));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(old).constData(), 0644), 0);
    ASSERT_TRUE(ZAVPrivateFolder::WriteFile(old, "new"));
    EXPECT_EQ(zavtest::FileMode(old), 0600);
    QFile f(old);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "new");

    EXPECT_FALSE(ZAVPrivateFolder::WriteFile(dir.path() + "/no/such/folder/x", "y"));
}

TEST(ZAVInstanceGuard, LockAndItsFoldersAreTheOwnersOnly)
{
    QTemporaryDir dir;
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString path = dir.path() + "/ZAV/app/instance.lock";
    ZAVInstanceGuard guard(path);
    ASSERT_EQ(guard.TryAcquire(), ZAVInstanceGuard::Result::Acquired);
    EXPECT_EQ(zavtest::FileMode(path), 0600);
    EXPECT_EQ(zavtest::FileMode(dir.path() + "/ZAV"), 0700);
    EXPECT_EQ(zavtest::FileMode(dir.path() + "/ZAV/app"), 0700);
    EXPECT_EQ(zavtest::FileMode(dir.path()), 0755);
}

} // namespace
