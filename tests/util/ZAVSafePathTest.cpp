#include "ZAVSafePath.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

TEST(ZAVSafePathTest, NamesFromOutsideStayInTheirFolder)
{
    struct Case
    {
        QString name;
        bool component;
        bool relative;
    };
    const std::vector<Case> cases = {
        {"FLY001.DAT", true, true},
        {"sub/FLY001.DAT", false, true},
        {"/flyctrl/FLY001.DAT", false, true}, // a remote path: the leading "/" is its root
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"../x", false, false},
        {"a/../../x", false, false},
        {"a\\..\\x", false, false},
        {"c:x", false, false},
        {QString("a") + QChar(0) + "b", false, false},
        {"...", true, true},
        {"é名.DAT", true, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsSafePathComponent(c.name), c.component) << c.name.toStdString();
        EXPECT_EQ(IsSafeRelativePath(c.name), c.relative) << c.name.toStdString();
    }
}

TEST(ZAVSafePathTest, JoinRefusesLinksThatLeadOutside)
{
    QTemporaryDir base, outside;
    ASSERT_TRUE(QDir(base.path()).mkpath("in/deeper"));
    ASSERT_TRUE(QFile::link(outside.path(), base.path() + "/out"));
    ASSERT_TRUE(QFile::link(base.path() + "/in/deeper", base.path() + "/inside"));
    ASSERT_TRUE(QFile::link(base.path() + "/nowhere", base.path() + "/dangling"));
    const QString root = QDir(base.path()).canonicalPath();

    EXPECT_EQ(SafeJoinPath(base.path(), "in/new/file"), root + "/in/new/file");
    EXPECT_EQ(SafeJoinPath(base.path(), "inside/file"), root + "/in/deeper/file");
    EXPECT_TRUE(SafeJoinPath(base.path(), "out/file").isEmpty());
    EXPECT_TRUE(SafeJoinPath(base.path(), "dangling").isEmpty());
    EXPECT_TRUE(SafeJoinPath(base.path(), "../file").isEmpty());
    EXPECT_TRUE(SafeJoinPath(base.path() + "/missing", "file").isEmpty());
}

TEST(ZAVSafePathTest, PathsHoldingNulAreFoundAndShownWhole)
{
    const QString nul(QChar(0));
    const QString cases[][2] = {
        {"/dev/ttyS0", "/dev/ttyS0"},
        {"/dev/tty" + nul + "S0", "/dev/tty\\0S0"},
        {nul + "x" + nul, "\\0x\\0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(HoldsNul(c[0]), c[0] != c[1]);
        EXPECT_EQ(ShownPath(c[0]), c[1]);
    }
}

} // namespace

// What the front end names for reading is an existing regular file, and for writing a folder
// (made when missing); links are resolved, "\\" separates, anything else is refused. A FIFO would
// hold the reader until some writer came, and a device is endless or empty.
TEST(ZAVSafePathTest, FrontEndPathsNameAFileOrAFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    QFile file(root + "/record.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QDir(root).mkdir("out"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/fifo").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(root + "/record.txt", root + "/link.txt"));
    ASSERT_TRUE(QFile::link(root + "/fifo", root + "/link.fifo"));
    ASSERT_TRUE(QFile::link(root + "/out", root + "/link.out"));

    struct Case
    {
        QString path;
        QString input;  // FrontEndInputFile
        QString output; // FrontEndOutputFolder
    };
    const Case cases[] = {
        {root + "/record.txt", root + "/record.txt", ""},
        {root + "/link.txt", root + "/record.txt", ""},
        {root + "/out/../record.txt", root + "/record.txt", ""},
        {QString(root + "/record.txt").replace('/', '\\'), root + "/record.txt", ""},
        {root + "/out", "", root + "/out"},
        {root + "/out/", "", root + "/out"},
        {root + "/link.out", "", root + "/out"},
        {root + "/made/below", "", root + "/made/below"},
        {QString(root + "/back/slash").replace('/', '\\'), "", root + "/back/slash"},
        {root + "/fifo", "", ""},
        {root + "/link.fifo", "", ""},
        {"/dev/null", "", ""},
        {root + "/missing.txt", "", root + "/missing.txt"},
        {root + "/record.txt/below", "", ""},
        {"record.txt", "", ""},
        {"", "", ""},
        {root + QChar(0) + "x", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(FrontEndInputFile(c.path), c.input);
        EXPECT_EQ(FrontEndOutputFolder(c.path), c.output);
    }
    // Nothing was made where a refused path pointed.
    EXPECT_FALSE(QFileInfo::exists(root + "/record.txt/below"));
    EXPECT_TRUE(QFileInfo(root + "/missing.txt").isDir());
}

namespace {

// The folder a front end names for an export: made when missing and handed on canonical; whatever
// is not a folder (a file, a FIFO, a device, a dangling link), a relative or empty name, or a
// place where no folder can be made is refused, and nothing is made for it.
TEST(ZAVSafePathTest, FrontEndOutputFoldersAreFoldersOrRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = QFileInfo(dir.path()).canonicalFilePath();
    ASSERT_TRUE(QDir(base).mkpath("real/inner"));
    QFile file(base + "/plain.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_EQ(::mkfifo(QFile::encodeName(base + "/pipe").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(base + "/real", base + "/to-real"));
    ASSERT_TRUE(QFile::link(base + "/nowhere", base + "/dangling"));
    struct Case
    {
        QString given;
        QString wanted; // empty: refused
    };
    const std::vector<Case> cases = {
        {base + "/real", base + "/real"},
        {base + "/real/", base + "/real"},
        {base + "/real/../real/inner", base + "/real/inner"},
        {base + "\\real\\inner", base + "/real/inner"},
        {base + "/to-real/inner", base + "/real/inner"},
        {base + "/new/deeper", base + "/new/deeper"},
        {base + "/plain.txt", QString()},
        {base + "/plain.txt/below", QString()},
        {base + "/pipe", QString()},
        {base + "/pipe/below", QString()},
        {base + "/dangling", QString()},
        {"/dev/null", QString()},
        {"relative/folder", QString()},
        {"", QString()},
        {base + "/nul" + QChar(0) + "x", QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(ShownPath(c.given).toStdString());
        QString why;
        EXPECT_EQ(FrontEndOutputFolder(c.given, &why), c.wanted);
        EXPECT_EQ(why.isEmpty(), !c.wanted.isEmpty()) << why.toStdString();
    }
    EXPECT_TRUE(QFileInfo(base + "/new/deeper").isDir());
    EXPECT_FALSE(QFileInfo::exists(base + "/nowhere"));
    EXPECT_FALSE(QFileInfo::exists(base + "/nul"));
}

} // namespace
