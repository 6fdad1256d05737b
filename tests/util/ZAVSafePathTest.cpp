#include "ZAVSafePath.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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
