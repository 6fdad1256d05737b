// The log-export configuration parser: boots and their files, hosts and compression, malformed
// elements skipped, and the problem reports formatted for the front end.
#include "ZAVCommonLogConfigParser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

// Builds one log_list element with every field the tests rely on. A null addr leaves the key out
// of the object altogether, which is not the same input as an address no host has. Boot index 0
// stands for a file common to all boots.
QJsonObject Log(const QString &path, const QString &addr, int boot, double size = 10, int tag = 0)
{
    QJsonObject o{{"path", path}, {"module", "m"}, {"type", 1}, {"size", size}, {"boot_index", boot},
                  {"mtime", 1}, {"mtime_s", "t"}, {"tag", tag}};
    if (!addr.isNull())
        o.insert("addr", addr);
    return o;
}

// An empty boots array leaves the boot_list key out instead of writing an empty list, so passing
// QJsonArray{} tests a configuration without that key. The other three keys are written even when
// empty.
QString Config(const QJsonArray &logs, const QJsonArray &boots, const QJsonArray &addrs = {},
               const QJsonArray &rates = {})
{
    QJsonObject o{{"log_list", logs}, {"addr_list", addrs}, {"compress_rate", rates}};
    if (!boots.isEmpty())
        o.insert("boot_list", boots);
    return QString::fromUtf8(QJsonDocument(o).toJson());
}

QJsonObject Boot(int index)
{
    return QJsonObject{{"boot_index", index}, {"mtime_s", "when"}};
}

// Keeps the order of the files, so comparing the result checks their sequence as well as which
// ones were taken.
QStringList Paths(const ZAVCommonLogInfo &boot)
{
    QStringList paths;
    for (const ZAVCommonLogModule &m : boot.files)
        paths.append(m.path);
    return paths;
}

// Two entries share the address "cam" and differ only in host_index, which shows which of them
// wins. The last one has a number for its address and must be passed over without spoiling the
// rest.
const QJsonArray kHosts{QJsonObject{{"addr", "fc"}, {"host_type", 3}, {"host_index", 6}},
                        QJsonObject{{"addr", "cam"}, {"host_type", 1}, {"host_index", 1}},
                        QJsonObject{{"addr", "cam"}, {"host_type", 1}, {"host_index", 2}},
                        QJsonObject{{"addr", 5}, {"host_type", 1}, {"host_index", 2}}};

} // namespace

TEST(LogConfigParser, BootsTakeTheirOwnFilesAndTheCommonOnesOfTheirHosts)
{
    ZAVCommonLogConfigParser parser;
    // The file "/orphan" names boot 7, which is not in the boot list, so it must turn up under no
    // boot. The fourth boot has a string for its index and is dropped, which leaves three.
    const auto list = parser.FromConfigString(Config(
        QJsonArray{Log("/fc/1", "fc", 1), Log("/common/fc", "fc", 0, 5, 9), Log("/cam/1", "cam", 1),
                   Log("/common/cam", "cam", 0), Log("/fc/2", "fc", 2), Log("/orphan", "fc", 7)},
        QJsonArray{Boot(1), Boot(2), Boot(3), QJsonObject{{"boot_index", "x"}, {"mtime_s", "t"}}}, kHosts));
    ASSERT_EQ(list->size(), 3);
    // The common files of a host follow the boot's own files from that host.
    EXPECT_EQ(Paths(list->at(0)), (QStringList{"/fc/1", "/common/fc", "/cam/1", "/common/cam"}));
    EXPECT_EQ(Paths(list->at(1)), (QStringList{"/fc/2", "/common/fc", "/common/cam"}));
    // A boot without files of its own gets every common file, and counts them.
    EXPECT_EQ(Paths(list->at(2)), (QStringList{"/common/fc", "/common/cam"}));
    // The sum of the two common files: 5 given for "/common/fc" plus the default 10 of
    // "/common/cam".
    EXPECT_EQ(list->at(2).total_size, 15);
    // Only "/common/fc" carries a tag other than 0, so the boot's mark can come from nowhere but a
    // common file.
    EXPECT_TRUE(list->at(2).tagged);
    EXPECT_EQ(list->at(0).files.at(2).host_index, 2); // the later "cam" entry
    EXPECT_EQ(list->at(0).files.at(0).host_type, 3);
}

TEST(LogConfigParser, FieldsAndMalformedElements)
{
    ZAVCommonLogConfigParser parser;
    // A size given as a string makes the whole element unusable: "/bad" is missing from the paths
    // expected below, not listed with size 0.
    QJsonObject stringSize = Log("/bad", "fc", 1);
    stringSize.insert("size", "12");
    QJsonObject reboot = Boot(1);
    reboot.insert("boot_reason", "watchdog");
    // The boot_reason key is present but empty, which must not count as an abnormal reboot; the
    // "watchdog" text of the other boot does.
    QJsonObject quiet = Boot(2);
    quiet.insert("boot_reason", "");
    quiet.insert("manual_tag", 2);
    // The size 1.9 is cut to 1, not rounded to 2. Module "m" has two rates, and the later one,
    // 0.25, is the one its files get.
    const auto list = parser.FromConfigString(
        Config(QJsonArray{Log("/fraction", "fc", 1, 1.9), stringSize, Log("/unknown", "nowhere", 1),
                          Log("/nohost", QString(), 1), Log("/huge", "fc", 2, 1e300)},
               QJsonArray{reboot, quiet}, kHosts,
               QJsonArray{QJsonObject{{"module", "m"}, {"enable", 1}, {"rate", 0.5}},
                          QJsonObject{{"module", "m"}, {"enable", 1}, {"rate", 0.25}}}));
    ASSERT_EQ(list->size(), 2);
    const ZAVCommonLogInfo &b1 = list->at(0);
    ASSERT_EQ(Paths(b1), (QStringList{"/fraction", "/unknown", "/nohost"}));
    EXPECT_EQ(b1.files[0].size, 1);
    EXPECT_EQ(b1.files[0].compress_rate, 0.25);
    EXPECT_EQ(b1.files[0].compress_enable, 1);
    // An address that no host entry has is cleared and its host type is 0, but the file itself is
    // kept.
    EXPECT_EQ(b1.files[1].addr, QString());
    EXPECT_EQ(b1.files[1].host_type, 0);
    // A file with no addr key gets this fixed text, spelled exactly so, unlike the unknown address
    // above, which ends up empty.
    EXPECT_EQ(b1.files[2].addr, "UNKONW");
    EXPECT_TRUE(b1.abnormal_reboot);
    EXPECT_FALSE(list->at(1).abnormal_reboot);
    EXPECT_EQ(list->at(1).manual_tag, 2);
    // A size past what 64 bits hold is held at the largest, not undefined.
    EXPECT_EQ(list->at(1).files[0].size, INT64_MAX);
}

TEST(LogConfigParser, NothingUsableGivesAnEmptyList)
{
    ZAVCommonLogConfigParser parser;
    QTemporaryDir dir;
    QFile notJson(dir.path() + "/x.json");
    ASSERT_TRUE(notJson.open(QIODevice::WriteOnly));
    notJson.write("{ not json");
    // Closing flushes the text to disk before the parser opens the file by its name.
    notJson.close();
    // Four ways to have nothing to list: no boot_list key, no such file, text that is not JSON,
    // and valid JSON whose top level is an array instead of an object.
    const std::shared_ptr<ZAVCommonLogInfoList> lists[] = {
        parser.FromConfigString(Config(QJsonArray{Log("/a", "fc", 1)}, QJsonArray{})), // no boot_list
        parser.FromConfigFile(dir.path() + "/missing.json"),
        parser.FromConfigFile(notJson.fileName()),
        parser.FromConfigString("[1, 2]"),
    };
    for (const auto &list : lists) {
        // Even on failure the result is a list and not a null pointer, so callers may use it
        // without a check.
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->isEmpty());
    }
}

TEST(LogConfigParser, ProblemReportsAreFormatted)
{
    const QString one = ZAVCommonLogConfigParser::format_description_list(
        QJsonArray{QJsonObject{{"desc", "gps"}, {"app_ver", "1.2"}, {"os", "Linux"}, {"os_ver", "6"}, {"drone_bat", "80"}}});
    const QStringList lines = one.split('\n');
    // Eleven lines and an empty one (the split leaves one more empty part after it).
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines[0], "[1]");
    EXPECT_EQ(lines[1], QStringLiteral("[描述] : gps"));
    EXPECT_EQ(lines[5], QStringLiteral("[APP版本] : 1.2 (Linux 6) "));
    EXPECT_EQ(lines[6], QStringLiteral("[飞机电量] : 80%"));
    EXPECT_EQ(lines[11], QString());
    // The second element is the number 5, not an object, yet it still takes its place in the
    // numbering as "[2]". The empty line between the two reports is part of the expected text.
    const QString tagged = ZAVCommonLogConfigParser::format_description_list(
        QJsonArray{QJsonObject{{"product_type", "P"}, {"label_data", "L"}}, 5});
    EXPECT_TRUE(tagged.contains(QStringLiteral("[项目编号] : P\n[数据标签] : L\n\n[2]\n")));
    ZAVCommonLogConfigParser parser;
    // Text that is not JSON comes back unchanged, while an empty JSON array gives an empty string.
    EXPECT_EQ(parser.descriptioon_formater("plain words"), "plain words");
    EXPECT_EQ(parser.descriptioon_formater("[]"), QString());
}
