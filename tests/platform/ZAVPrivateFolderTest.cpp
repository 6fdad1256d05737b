// Owner-only folders and files, read back with stat() as another program would see them.
#include "ZAVInstanceGuard.h"
#include "ZAVPrivateFolder.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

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

// Without XDG_RUNTIME_DIR the runtime folder is "<temporary folder>/runtime-<user>": made
// owner-only, or taken when what stands there is a real folder of this user (narrowed to
// owner-only), refused otherwise; the variable names it only when it was taken.
TEST(ZAVPrivateFolder, RuntimeFolderIsChosenOnceAndOnlyWhenItIsTheUsersOwn)
{
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTemp = qgetenv("TMPDIR");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case
    {
        const char *name;
        std::function<void(const QString &)> arrange; // given the folder's path
        bool taken;
        QByteArray problem;
    };
    const Case cases[] = {
        {"none there yet", [](const QString &) {}, true, ""},
        {"a folder of ours open to others",
         [](const QString &p) { ASSERT_TRUE(QDir().mkdir(p)); ::chmod(QFile::encodeName(p).constData(), 0755); }, true, ""},
        {"a link to a folder of ours",
         [&](const QString &p) {
             ASSERT_TRUE(QDir().mkdir(p + "-target"));
             ASSERT_TRUE(QFile::link(p + "-target", p));
         },
         false, "is not a folder"},
        {"a file", [](const QString &p) { QFile f(p); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }, false, "is not a folder"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString temp = dir.path() + "/tmp" + QString::number(++n);
        ASSERT_TRUE(QDir().mkpath(temp));
        qputenv("TMPDIR", QFile::encodeName(temp));
        qunsetenv("XDG_RUNTIME_DIR");
        // Where the folder goes (the user's name as the system has it): asked once, then the
        // case sets up what stands there.
        const QString probe = ZAVPrivateFolder::PrepareRuntimeFolder();
        ASSERT_TRUE(probe.isEmpty()) << probe.toStdString();
        const QString folder = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
        ASSERT_TRUE(folder.startsWith(temp + "/runtime-")) << folder.toStdString();
        ASSERT_TRUE(QDir(folder).removeRecursively());

        c.arrange(folder);
        qunsetenv("XDG_RUNTIME_DIR");
        const QString problem = ZAVPrivateFolder::PrepareRuntimeFolder();
        if (c.taken) {
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
            EXPECT_EQ(qgetenv("XDG_RUNTIME_DIR"), QFile::encodeName(folder));
            EXPECT_EQ(zavtest::FileMode(folder), 0700);
        } else {
            EXPECT_TRUE(problem.contains(QString::fromLatin1(c.problem))) << problem.toStdString();
            EXPECT_TRUE(qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"));
        }
    }
    // A variable that is set is left alone, and nothing is made.
    const QString temp = dir.path() + "/tmp-set";
    ASSERT_TRUE(QDir().mkpath(temp));
    qputenv("TMPDIR", QFile::encodeName(temp));
    qputenv("XDG_RUNTIME_DIR", "/run/elsewhere");
    EXPECT_TRUE(ZAVPrivateFolder::PrepareRuntimeFolder().isEmpty());
    EXPECT_EQ(qgetenv("XDG_RUNTIME_DIR"), QByteArray("/run/elsewhere"));
    EXPECT_TRUE(QDir(temp).isEmpty());

    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (savedTemp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", savedTemp);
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
