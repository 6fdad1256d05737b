// The records of the log downloader on their own: the "latest" file, the device's scrambling, the
// addresses a device may name, the pack's entry names, the info files and the list made of them.
#include "LogDownloaderWithCfg.h"
#include "ZAVCmdIo.h"
#include "ZAVExportPack.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>
#include <type_traits>

namespace {

template <typename S, typename T, typename = void>
struct Streamable : std::false_type
{
};
template <typename S, typename T>
struct Streamable<S, T, std::void_t<decltype(std::declval<S &>() << std::declval<const T &>())>> : std::true_type
{
};

// A server key holds a password: no stream of the log or of Qt's debug output may take one whole.
TEST(LogDownloaderRecords, AServerKeyHasNoOutput)
{
    EXPECT_FALSE((Streamable<std::ostream, FtpKey>::value));
    EXPECT_FALSE((Streamable<QDebug, FtpKey>::value));
}

TEST(LogDownloaderRecords, LatestFileReadsLikeStrtoul)
{
    struct Case
    {
        const char *text;
        bool ok;
        unsigned current, maximum;
        const char *error;
    };
    const Case cases[] = {
        {"12/30", true, 12, 30, ""},
        {" 12 and more/\t30\n", true, 12, 30, ""},
        {"+7/+8", true, 7, 8, ""},
        {"4294967295/1", true, 4294967295u, 1, ""},
        {"abc/30", false, 0, 0, "invalid stoul argument"},
        {"4294967296/1", false, 0, 0, "stoul argument out of range"},
        {"12/99999999999", false, 0, 0, "stoul argument out of range"},
        {"12", false, 0, 0, "invalid stoul argument"}, // no "/": the skip stops at the end
        {"12/", false, 0, 0, "invalid stoul argument"},
        {"", false, 0, 0, "invalid stoul argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned current = 99, maximum = 99;
        QString error;
        EXPECT_EQ(ParseLatestFile(QByteArray(c.text), current, maximum, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(current, c.current);
            EXPECT_EQ(maximum, c.maximum);
        } else {
            EXPECT_EQ(error, QString::fromLatin1(c.error));
            EXPECT_EQ(current, 99u) << "a failed read stores nothing";
        }
    }
}

// The key runs k0 ... kn-1 and then k0 once more before it starts over.
TEST(LogDownloaderRecords, DescramblingUsesTheFirstKeyByteTwicePerPeriod)
{
    const QByteArray key = QByteArray::fromHex("a35c0f");
    QByteArray bytes(key.size() + 1, '\0');
    DescrambleBytes(bytes, key);
    EXPECT_EQ(bytes.toHex(), QByteArray("a35c0fa3"));
    QByteArray longer(9, '\0');
    DescrambleBytes(longer, key);
    EXPECT_EQ(longer.toHex(), QByteArray("a35c0fa3a35c0fa3a3"));
    QByteArray same("unchanged");
    DescrambleBytes(same, QByteArray());
    EXPECT_EQ(same, QByteArray("unchanged"));
}

// Only dotted IPv4 literals that are neither unspecified nor broadcast: anything else would reach
// this machine, every host of a network, a name resolved elsewhere, or read as a ping option.
TEST(LogDownloaderRecords, OnlyUsableIpv4LiteralsAreLogHosts)
{
    const std::pair<const char *, bool> cases[] = {
        {"127.0.0.2", true},      {"192.168.1.20", true},   {"0.0.0.0", false}, {"255.255.255.255", false},
        {"-c1", false},           {"-w 1000", false},       {"localhost", false}, {"127.1", false},
        {"::1", false},           {"127.0.0.2 ", false},    {"", false},        {"1.2.3.4; ls", false},
    };
    for (const auto &[address, ok] : cases)
        EXPECT_EQ(IsUsableLogHost(QString::fromLatin1(address)), ok) << address;
}

// Names made of what a device names never climb out of the folder they are unpacked into, and
// always fit the 260-byte field with a terminating zero, cut between characters.
TEST(LogDownloaderRecords, EntryNamesAreNormalisedAndFitTheirField)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/common/127.0.0.2//log/a.txt", "common/127.0.0.2//log/a.txt"},
        {"/sortie1/127.0.0.2/../../../etc/passwd", "sortie1/127.0.0.2/etc/passwd"},
        {"//./x/./y", "x/y"},
        {"..", ""},
        {"kv2_export_log(created by kv2).txt", "kv2_export_log(created by kv2).txt"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(ZAVExportPack::NormalizeEntryName(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    // 258 ASCII bytes and then a three-byte character: it does not fit and goes whole.
    const QString longName = QString(258, QLatin1Char('a')) + QString::fromUtf8("\xe2\x82\xac") + QStringLiteral("tail");
    const QByteArray cut = ZAVExportPack::NormalizeEntryName(longName).toUtf8();
    EXPECT_EQ(cut, QByteArray(258, 'a'));
    EXPECT_FALSE(ZAVExportPack::BuildRecordHeader(0xA0, QString::fromUtf8(cut), QByteArray("x")).isEmpty());
}

class InfoFileTest : public ::testing::Test
{
protected:
    std::shared_ptr<ZAVCmdIo> io = std::make_shared<ZAVCmdIo>();
    LogDownloaderWithCfg downloader{MODULE_ID(0, 0), FtpKey{"127.0.0.2", 2121, "u", "p"}, 0xA0, "/tmp/none/",
                                    MODULE_ID(10, 1), io};
    std::map<int, SortieLogInfo> sorties;

    bool Parse(const QJsonObject &o) { return downloader.ParseInfoFile(sorties, QJsonDocument(o).toJson()); }
};

TEST_F(InfoFileTest, ValuesReadAsTheirTypesAndAddressesFollowTheNameMap)
{
    downloader.SetIpMap({{"BBcamM", "127.0.0.3"}});
    ASSERT_TRUE(Parse({{"common", QJsonObject{{"time", "T"}, {"log_size", "1.5e3"}, {"motor_start_time", "12.9"},
                                             {"fly_times", "300"}}},
                       {"log", QJsonArray{QJsonObject{{"ip_map", "127.0.0.9"}, {"name", "BBcamM"}, {"ftp_user", "v"},
                                                      {"ftp_pwd", "w"},
                                                      {"sortie_path", QJsonObject{{"a", QJsonArray{"/x", "/x", 5}}}},
                                                      {"all_export_path", QJsonObject{{"c", QJsonArray{"/c/"}}}}}}}}));
    ASSERT_TRUE(Parse({{"common", QJsonObject{{"log_size", 77}}},
                       {"log", QJsonArray{QJsonObject{{"sortie_path", QJsonObject{{"a", QJsonArray{"/y"}}}},
                                                      {"all_export_path", QJsonObject{{"c", QJsonArray{"/c/"}}}}}}}}));
    ASSERT_EQ(sorties.size(), 2u);
    const SortieLogInfo &first = sorties[0];
    EXPECT_EQ(first.log_size, 1500);
    ASSERT_EQ(first.servers.size(), 1u);
    const FtpKey named = first.servers.begin()->first;
    EXPECT_EQ(named.address, "127.0.0.3") << "the name's address wins over ip_map";
    EXPECT_EQ(named.user, "v");
    EXPECT_EQ(named.password, "w");
    EXPECT_EQ(named.port, 2121);
    EXPECT_EQ(first.servers.begin()->second.size(), 2u) << "a sortie path named twice is kept twice";
    EXPECT_EQ(first.servers.begin()->second[0]->type, tagFTP_FILE_INFO::File);
    EXPECT_EQ(sorties[1].log_size, 0) << "a number where text is expected reads as nothing";
    EXPECT_EQ(sorties[1].servers.begin()->first.address, "127.0.0.2") << "without ip_map the default server";
    // The same common folder on two servers stays two entries; on one server it stays one.
    size_t common = 0;
    for (const auto &server : downloader.CommonLog().servers) {
        common += server.second.size();
        for (const auto &entry : server.second)
            EXPECT_EQ(entry->type, tagFTP_FILE_INFO::Folder);
    }
    EXPECT_EQ(common, 2u);
    EXPECT_EQ(downloader.ProcessLog().count("ftp_pwd"), 0);
    EXPECT_EQ(downloader.ProcessLog().count(": w"), 0) << "the password reached the export log";
}

TEST_F(InfoFileTest, FilesWithoutSortiePathsAreNotListedButKeepTheirCommonLogs)
{
    EXPECT_FALSE(downloader.ParseInfoFile(sorties, "not json"));
    EXPECT_FALSE(downloader.ParseInfoFile(sorties, "[1, 2]"));
    EXPECT_FALSE(Parse({{"log", QJsonArray{QJsonObject{{"all_export_path", QJsonObject{{"c", QJsonArray{"/c.txt"}}}}}}}}));
    EXPECT_TRUE(sorties.empty());
    EXPECT_EQ(downloader.CommonLog().servers.size(), 1u);
}

TEST(LogDownloaderRecords, TreeSizesCountFilesAndLinksBelowFolders)
{
    tagFTP_FILE_INFO folder;
    folder.type = tagFTP_FILE_INFO::Folder;
    EXPECT_EQ(EntryTreeSize(folder), 0);
    folder.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    tagFTP_FILE_INFO file, link, sub;
    file.type = tagFTP_FILE_INFO::File;
    file.size = 5;
    link.type = tagFTP_FILE_INFO::SymLink;
    link.size = 7;
    sub.type = tagFTP_FILE_INFO::Folder;
    sub.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>(1, file);
    folder.children->push_back(file);
    folder.children->push_back(link);
    folder.children->push_back(sub);
    EXPECT_EQ(EntryTreeSize(folder), 17);
}

} // namespace
