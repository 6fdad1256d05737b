// The temporary files of a run: a claimed name starts empty whatever was left under it (a link is
// removed, never followed; a folder is not the run's to remove), two live runs never share a
// name, a sweep passes the names live runs hold, and a run that lets go removes what it holds.
#include "ZAVRunFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

namespace {

void Write(const QString &path, const QByteArray &data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

TEST(ZAVRunFilesTest, ClaimedNamesStartEmptyAreNeverSharedAndGoWithTheRun)
{
    QTemporaryDir dir, outside;
    ASSERT_TRUE(dir.isValid() && outside.isValid());
    const QString target = outside.path() + "/someone-elses.txt";
    Write(target, "not the run's");
    Write(dir.path() + "/left.cache", "bytes of an earlier process");
    ASSERT_TRUE(QFile::link(target, dir.path() + "/link.cache"));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/folder.cache"));

    auto first = std::make_unique<ZAVRunFiles>();
    for (const char *name : {"left.cache", "link.cache", "folder.cache"}) {
        SCOPED_TRACE(name);
        const QString path = dir.path() + "/" + name;
        EXPECT_EQ(first->Claim(path), path);
        EXPECT_TRUE(ZAVRunFiles::IsClaimed(path));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/left.cache"));
    EXPECT_FALSE(QFileInfo(dir.path() + "/link.cache").isSymLink());
    EXPECT_TRUE(QFileInfo(dir.path() + "/folder.cache").isDir());
    EXPECT_TRUE(QFile::exists(target));

    // Another run asking for a held name gets one of its own; asking again hands it back as it is.
    ZAVRunFiles second;
    const QString pack = dir.path() + "/EXPORT_FILE_2026.BAK";
    EXPECT_EQ(first->Claim(pack), pack);
    Write(pack, "first's pack");
    EXPECT_EQ(second.Claim(pack), dir.path() + "/EXPORT_FILE_2026-2.BAK");
    EXPECT_EQ(first->Claim(dir.path() + "//EXPORT_FILE_2026.BAK"), pack);
    QFile held(pack);
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));
    EXPECT_EQ(held.readAll(), QByteArray("first's pack"));
    held.close();

    // The run lets go: what it holds goes, the folder and the other run's file stay.
    Write(dir.path() + "/EXPORT_FILE_2026-2.BAK", "second's pack");
    first.reset();
    EXPECT_FALSE(QFile::exists(pack));
    EXPECT_FALSE(ZAVRunFiles::IsClaimed(pack));
    EXPECT_TRUE(QFileInfo(dir.path() + "/folder.cache").isDir());
    EXPECT_TRUE(QFile::exists(dir.path() + "/EXPORT_FILE_2026-2.BAK"));
    EXPECT_TRUE(second.Holds(dir.path() + "/EXPORT_FILE_2026-2.BAK"));
    second.Remove(dir.path() + "/EXPORT_FILE_2026-2.BAK");
    EXPECT_FALSE(QFile::exists(dir.path() + "/EXPORT_FILE_2026-2.BAK"));
    EXPECT_TRUE(QFile::exists(target));
}

} // namespace
