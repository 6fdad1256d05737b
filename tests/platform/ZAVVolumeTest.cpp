// The room left on a folder's file system, asked of the file system itself: a folder not made
// yet is measured where it would be made, and what cannot be measured says so (-1) instead of
// passing for room without end. The amounts are the machine's; only their kind is checked.
#include "ZAVVolume.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

TEST(ZAVVolume, MeasuresWhereTheFolderIsOrWouldBeAndSaysWhenItCannot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.path() + "/file.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    struct Case { const char *name; QString folder; bool measured; };
    const Case cases[] = {
        {"an existing folder", dir.path(), true},
        {"a folder not made yet", dir.path() + "/not/made/yet", true},
        {"a relative folder", QStringLiteral("not-made-here"), true},
        {"no folder at all", QString(), false},
        {"below a file", dir.path() + "/file.txt/below", false},
        {"a file", dir.path() + "/file.txt", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t available = ZAVVolume::AvailableBytes(c.folder);
        if (c.measured)
            EXPECT_GE(available, 0);
        else
            EXPECT_EQ(available, -1);
    }
}

} // namespace
