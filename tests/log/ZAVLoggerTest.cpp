/*
 * Logs marked lines through short-lived ZAVLogger objects and reads the stored records back to
 * check their prefix, filtering and bytes. The tests share one logger and one log file, so most of
 * them bracket their own lines between marker texts and look at that slice alone. A marker is
 * waited for before the file is read, because a line need not be on disk when the logging
 * statement returns.
 */
#include "LogTestUtil.h"
#include "ZAVClock.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

using logtest::Prefix;

namespace {

class ZAVLoggerLine : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { logtest::EnsureLogger(); }

    // Lines stored from the record containing `first` to the one containing `last`.
    static QList<QByteArray> Between(const QByteArray &first, const QByteArray &last)
    {
        // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns
        // a value; after a timeout the slice is still returned and the caller's comparisons fail
        // too.
        EXPECT_TRUE(logtest::WaitForStored(last));
        const QList<QByteArray> all = logtest::ReadLog(ZAVLogger::log_file_path);
        QList<QByteArray> out;
        bool in = false;
        for (const QByteArray &line : all) {
            // The order of the three steps keeps both markers in the result: the first is noticed
            // before the append, the last after it. A last marker met before the first one does
            // not end the search.
            if (line.contains(first))
                in = true;
            if (in)
                out << line;
            if (in && line.contains(last))
                break;
        }
        return out;
    }
};

// Has to equal the time a default-built ZAVManualClock shows, as the tests never advance it.
const QByteArray kWall = "2026_01_15 12:00:00.000";

// Ties the manual clock to a scope, so it is taken out again even when a failed ASSERT leaves the
// test early.
class FixedClock
{
public:
    FixedClock() { ZAVClock::Install(std::make_shared<ZAVManualClock>()); }
    ~FixedClock() { ZAVClock::Install(nullptr); }
};

} // namespace

TEST_F(ZAVLoggerLine, PrefixModuleColumnAndFormatting)
{
    // Must stand before the first logged line, or that line's prefix would carry the real time.
    FixedClock clock;
    const QByteArray longModule = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";  // 30 letters
    // The expected prefix is built from module and time alone, so the function names, line numbers
    // and differing levels passed here must not show in the record.
    ZAVLogger(ZAVLogger::SECTION("ZAVLogUiService"), "main", "ZAVLogUiService::ProcError", 83, 0).Dump()
        << " ProcError  | err: " << 5 << " first-mark";
    ZAVLogger(ZAVLogger::SECTION(QString::fromLatin1(longModule)), "main", "X::Y", __LINE__, 1).Dump() << "long";
    ZAVLogger(ZAVLogger::SECTION("abc"), "main", "abc::f", __LINE__, 2).Dump() << "short";
    {
        // One object gives one record however often Dump() is called, with the prefix repeated
        // before each text. The inner scope ends the object before the next line is logged.
        ZAVLogger twice(ZAVLogger::SECTION("abc"), "main", "abc::f", __LINE__, 2);
        twice.Dump() << "one";
        twice.Dump() << "two";
    }
    // %05.1f pads 2.5 with zeros to five characters, giving 002.5.
    ZAVLogger(ZAVLogger::SECTION("abc"), "main", "abc::f", __LINE__, 2).println("value %d %s %05.1f", 42, "é", 2.5);
    // Unlike println, print_r is expected to put a carriage return in front of the prefix.
    ZAVLogger(ZAVLogger::SECTION("abc"), "main", "abc::f", __LINE__, 2).print_r("%d%%", 10);
    // At most one line ending is missing when the text is read back: "\n" and "\n\r" vanish whole,
    // while "\r\n" loses just its "\n" and keeps the "\r".
    ZAVLogger(ZAVLogger::SECTION("abc"), "main", "abc::f", __LINE__, 2).Dump() << "ends in lf\n";
    ZAVLogger(ZAVLogger::SECTION("abc"), "main", "abc::f", __LINE__, 2).Dump() << "ends in lf cr\n\r";
    ZAVLogger(ZAVLogger::SECTION("abc"), "main", "abc::f", __LINE__, 2).Dump() << "ends in cr lf\r\n";
    // The object is written compact but the array indented with a closing newline, which is why
    // last-mark starts a line of its own inside the same record.
    ZAVLogger(ZAVLogger::SECTION("abc"), "main", "abc::f", __LINE__, 2).Dump()
        << QString::fromUtf8("ünï") << " " << QJsonObject{{"a", 1}} << " " << QJsonArray{1} << "last-mark";

    const QList<QByteArray> lines = Between("first-mark", "last-mark");
    const QList<QByteArray> expected = {
        Prefix("ZAVLogUiService", kWall) + " ProcError  | err: 5 first-mark",
        Prefix(longModule, kWall) + "long",
        Prefix("abc", kWall) + "short",
        Prefix("abc", kWall) + "one" + Prefix("abc", kWall) + "two",
        Prefix("abc", kWall) + "value 42 é 002.5",
        "\r" + Prefix("abc", kWall) + "10%",
        Prefix("abc", kWall) + "ends in lf",
        Prefix("abc", kWall) + "ends in lf cr",
        Prefix("abc", kWall) + "ends in cr lf\r",
        Prefix("abc", kWall) + "ünï {\"a\":1} [\n    1\n]\nlast-mark",
    };
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]) << i;
    // The module column is exactly 25 wide: 15 letters and 10 spaces for the first line.
    EXPECT_TRUE(lines[0].contains("[ZAVLogUiService          ]  ProcError"));
}

// Only levels below 3 of the page "main" reach the file; -1 counts as below 3.
TEST_F(ZAVLoggerLine, OnlyLowLevelsOfMainAreStored)
{
    const QByteArray tag = "lv-";
    struct Case
    {
        int level;
        const char *page;
        bool stored;
    };
    // Each row breaks one condition at a time: level 3 is the first refused on "main", level 0 on
    // "upgrade" fails by page alone, and "Main" shows that the page name is case-sensitive.
    const Case cases[] = {{0, "main", true},  {1, "main", true},     {2, "main", true},  {3, "main", false},
                          {4, "main", false}, {5, "main", false},    {7, "main", false}, {-1, "main", true},
                          {0, "upgrade", false}, {2, "cmd", false}, {2, "Main", false}};
    // Both markers use level 2 on "main", so they are stored themselves. Once the end marker is in
    // the file, an absent case line counts as filtered, not as late.
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "levels-begin";
    for (const Case &c : cases)
        ZAVLogger(ZAVLogger::SECTION("T"), c.page, "T::t", __LINE__, c.level).Dump()
            << tag.constData() << c.level << "-" << c.page;
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "levels-end";
    const QList<QByteArray> lines = Between("levels-begin", "levels-end");
    for (const Case &c : cases) {
        // Level 3 on "main" gives "lv-3-main". Level -1 gives "lv--1-main", which does not end in
        // "lv-1-main", so the two rows cannot be mistaken for each other.
        const QByteArray text = tag + QByteArray::number(c.level) + "-" + c.page;
        bool found = false;
        for (const QByteArray &line : lines)
            found = found || line.endsWith(text);
        EXPECT_EQ(found, c.stored) << text.constData();
    }
}

TEST_F(ZAVLoggerLine, EmptyLinesAndTextsQueueNothing)
{
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "empty-begin";
    { ZAVLogger nothing(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 0); }
    // Neither null strings nor the object above that received no text may leave a record, not even
    // a bare prefix.
    ZAVLogger::DirectWrite(QString());
    ZAVLogger::DirectWriteEx(QString());
    ZAVLogger::DirectWrite("direct é text");
    ZAVLogger::DirectWriteEx("direct ex");
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "empty-end";
    const QList<QByteArray> lines = Between("empty-begin", "empty-end");
    // Two markers plus the two direct texts; the exact comparisons below also show that direct
    // writes get no prefix.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[1], QByteArray("direct é text"));
    EXPECT_EQ(lines[2], QByteArray("direct ex"));
}

TEST_F(ZAVLoggerLine, SecondCreateDebuggerKeepsTheFile)
{
    // Copies taken before the second CreateDebugger call, to compare with the static members after
    // it.
    const QString name = ZAVLogger::log_file_name;
    const QString path = ZAVLogger::log_file_path;
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "before-second";
    ASSERT_TRUE(logtest::WaitForStored("before-second"));
    ZAVLogger::CreateDebugger();
    EXPECT_EQ(ZAVLogger::log_file_name, name);
    EXPECT_EQ(ZAVLogger::log_file_path, path);
    EXPECT_EQ(ZAVLogger::path_for_browser_data_, logtest::LogFolderOf(qEnvironmentVariable("XDG_DATA_HOME")));
    EXPECT_EQ(path, ZAVLogger::path_for_browser_data_ + "/" + name);
    EXPECT_TRUE(ZAVLogger::chn_log_file_name.isEmpty());
    EXPECT_TRUE(ZAVLogger::chn_log_file_path.isEmpty());
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "after-second";
    const QList<QByteArray> lines = Between("before-second", "after-second");
    // Just the two markers: the second call adds no record between them, and both lie in the same
    // file.
    EXPECT_EQ(lines.size(), 2);
}

TEST_F(ZAVLoggerLine, StoredBytesReadBackUnchanged)
{
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "constdata-1";
    ASSERT_TRUE(logtest::WaitForStored("constdata-1"));
    const QByteArray a = ZAVLogger::ConstData();
    // Reading does not consume the data, so a second call returns the same bytes.
    EXPECT_EQ(ZAVLogger::ConstData(), a);
    ZAVLogger(ZAVLogger::SECTION("T"), "main", "T::t", __LINE__, 2).Dump() << "constdata-2";
    ASSERT_TRUE(logtest::WaitForStored("constdata-2"));
    const QByteArray b = ZAVLogger::ConstData();
    EXPECT_GT(b.size(), a.size());
    // The log only grows at its end: a later record leaves the bytes already stored as they were.
    EXPECT_TRUE(b.startsWith(a));
    QFile f(ZAVLogger::log_file_path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray disk = f.readAll();
    // Comparing with the raw file needs nothing to be logged between these reads.
    EXPECT_EQ(ZAVLogger::GetCurrentLoggedData(), disk);
    EXPECT_EQ(b, disk);
    EXPECT_EQ(logtest::QuickDecode(disk), logtest::ReadLog(ZAVLogger::log_file_path));
}
