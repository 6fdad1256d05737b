// Downloads against the simulator's file sender on a pseudo-terminal, through the real serial
// transport and request/reply engine; the process clock is held by hand, so the 100 ms check,
// the lost lists and the time-outs move only when the test moves it.
#include "../web/LogRecords.h"
#include "IProductConfig.h"
#include "LinkDriver.h"
#include "QA1039ProductConfig.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVGeneralFileDownloader.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

const MODULE_ID kHost(10, 0);
const MODULE_ID kDevice(29, 3);

struct Result
{
    int ends = 0;
    GENERAL_DOWNLOAD_ERR code = GENERAL_DOWNLOAD_SUCCESS;
    QString path;
    quint64 written = 0;
};

QByteArray Bytes(int n)
{
    QRandomGenerator rng(static_cast<quint32>(n) + 5);
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i)
        b[i] = static_cast<char>(rng.bounded(256));
    return b;
}

class DownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start(QStringList{QStringLiteral("--handlers"), QStringLiteral("general"),
                                          QStringLiteral("--handlers"), QStringLiteral("ftsender")}
                              + lineArgs))
            << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
        folder = dir.filePath(QStringLiteral("in"));
        Use(std::make_shared<ZAVGeneralFileDownloader>(kHost, io));
    }
    void Use(std::shared_ptr<ZAVGeneralFileDownloader> downloader)
    {
        down = std::move(downloader);
        down->SetCompletion([this](GENERAL_DOWNLOAD_ERR code, const QString &path, uint64_t written, const QByteArray &) {
            ++result.ends;
            result.code = code;
            result.path = path;
            result.written = written;
            if (onEnd)
                onEnd();
        });
    }
    void TearDown() override
    {
        down.reset();
        io->Close();
        io.reset();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }
    void Sender(QJsonObject settings)
    {
        settings.insert(QStringLiteral("cmd"), QStringLiteral("ftsender"));
        settings.insert(QStringLiteral("module"), QJsonArray{29, 3});
        ASSERT_FALSE(sim.Command(settings).isEmpty());
    }
    QJsonObject State()
    {
        return sim.Command({{QStringLiteral("cmd"), QStringLiteral("ftsender_state")},
                            {QStringLiteral("module"), QJsonArray{29, 3}}});
    }
    static QJsonObject Files(const QString &path, const QByteArray &content)
    {
        return {{path, QString::fromLatin1(content.toHex())}};
    }
    bool Start(const QString &remote, const MODULE_ID &receiver = kDevice, bool zip = false)
    {
        return down->Init(remote, folder, receiver, std::make_shared<ZAVCommonFileWriteStream>(), false, zip)
               && down->StartDown();
    }
    // Runs until the completion: the clock moves 100 ms only once the link has settled and no
    // frame flowed since it last did.
    bool Drive(int endsWanted = 1, int maxClockMs = 40000)
    {
        if (!fttest::DriveLink(settler, sim, *io, *clock, [&] { return result.ends >= endsWanted; },
                               [&] { return qint64(sim.ReceivedCount()); }, maxClockMs))
            return false;
        // A second completion would show once the clock has run past every time-out, the device
        // answering what the host writes on the way.
        settler.Advance(sim, *io, *clock, 30000, 1000);
        return true;
    }
    QByteArray ReadBack(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Line options of the simulator (pace, loss) for the whole test.
    QStringList lineArgs;
    QTemporaryDir dir;
    QString folder;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    SimLinkSettler settler;
    std::shared_ptr<ZAVGeneralFileDownloader> down;
    Result result;
    std::function<void()> onEnd;
};

std::vector<char> V(std::initializer_list<int> bytes)
{
    std::vector<char> out;
    for (int b : bytes)
        out.push_back(static_cast<char>(b));
    return out;
}

TEST(DownloaderWire, LostListRanges)
{
    // Blocks 0..5 written, 8, 9 and 12 held: X = 12, ranges (5, 4) and (10, 2).
    EXPECT_EQ(ZAVGeneralFileDownloader::LostListAck(5, {8, 9, 12}),
              V({0, 12, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0, 10, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(ZAVGeneralFileDownloader::LostListAck(5, {}), V({0, 5, 0, 0, 0}));
    EXPECT_EQ(ZAVGeneralFileDownloader::LostListAck(-1, {}), V({0, 0, 0, 0, 0}));
    std::vector<uint32_t> twenty;
    for (uint32_t i = 0; i < 20; ++i)
        twenty.push_back(10 + 2 * i);
    const std::vector<char> ack = ZAVGeneralFileDownloader::LostListAck(3, twenty);
    ASSERT_EQ(ack.size(), 77u);
    // The last range is the eighth gap, (24, 1).
    EXPECT_EQ(std::vector<char>(ack.end() - 8, ack.end()), V({25, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(DownloaderWire, SendFileRequestFlags)
{
    struct Case
    {
        bool zip, enc;
        int flags;
    } cases[] = {{false, false, 0}, {true, false, 2}, {false, true, 4}, {true, true, 6}};
    for (const Case &c : cases) {
        const std::vector<char> r = ZAVGeneralFileDownloader::SendFileRequest("/a/b.txt", c.zip, c.enc);
        ASSERT_EQ(r.size(), 8u + 5u);
        EXPECT_EQ(r[0], 0x08);
        EXPECT_EQ(r[1], 8);
        EXPECT_EQ(r[10], 0x09);
        EXPECT_EQ(r[11], 0x01);
        EXPECT_EQ(r[12], c.flags);
    }
    // A 128-byte NUL-padded path goes whole.
    QByteArray padded("/cfg/log.json");
    padded.append(QByteArray(128 - padded.size(), '\0'));
    const std::vector<char> r = ZAVGeneralFileDownloader::SendFileRequest(padded, false, false);
    EXPECT_EQ(static_cast<uint8_t>(r[1]), 0x80);
    EXPECT_EQ(r.size(), 133u);
}

TEST_F(DownloaderTest, FilesArriveByteForByteThroughGapsAndDuplicates)
{
    struct Case
    {
        const char *what;
        int size;
        QJsonObject extra;
    } cases[] = {
        {"empty file", 0, {}},
        {"one block", 500, {}},
        {"exactly one full block", 976, {}},
        {"many blocks in order", 40 * 976 + 13, {}},
        {"gaps, duplicates and swaps", 40 * 976 + 13,
         {{"drop_blocks", QJsonArray{0, 3, 4, 17, 39, 40}}, {"dup_blocks", QJsonArray{2, 5, 30}}, {"reorder", true}}},
        {"last blocks lost", 12 * 976, {{"drop_blocks", QJsonArray{10, 11}}}},
    };
    // The plain device and, second, the rich one (its receive request repeated sooner and more often).
    for (bool rich : {false, true})
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(rich ? "rich device" : "plain device");
        result = Result();
        const QByteArray content = Bytes(c.size);
        QJsonObject s = c.extra;
        s.insert(QStringLiteral("rich"), rich);
        s.insert(QStringLiteral("files"), Files(QStringLiteral("/log/file.bin"), content));
        Sender(s);
        ASSERT_TRUE(Start(QStringLiteral("/log/file.bin")));
        ASSERT_TRUE(Drive());
        EXPECT_EQ(result.ends, 1);
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
        EXPECT_EQ(result.path, QDir(folder).filePath(QStringLiteral("file.bin")));
        EXPECT_EQ(result.written, quint64(c.size));
        EXPECT_EQ(ReadBack(result.path), content);
        EXPECT_EQ(State().value(QStringLiteral("verify_acks")).toArray(), QJsonArray{0});
        EXPECT_EQ(down->GetState(), ZAVGeneralFileDownloader::kIdle);
    }
}

TEST_F(DownloaderTest, DigestMismatchFailsAndRemovesTheFile)
{
    Sender({{"files", Files(QStringLiteral("/f.bin"), Bytes(3000))}, {"wrong_digest", true}});
    ASSERT_TRUE(Start(QStringLiteral("/f.bin")));
    ASSERT_TRUE(Drive());
    EXPECT_EQ(result.ends, 1);
    EXPECT_EQ(result.code, GENERAL_DOWNLOAD_DIGEST_MISMATCH);
    EXPECT_EQ(State().value(QStringLiteral("verify_acks")).toArray(), QJsonArray{0xE3});
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath(QStringLiteral("f.bin"))));
}

// Whatever ends a download short, nothing is left under the file's name: what came of it (up to
// the whole data without its digest's answer) is no file of the device's.
TEST_F(DownloaderTest, FailuresEndOnceWithTheirCode)
{
    struct Case
    {
        const char *what;
        QJsonObject settings;
        GENERAL_DOWNLOAD_ERR code;
    } cases[] = {
        {"no such file", {{"send_code", 0xE3}}, GENERAL_DOWNLOAD_NO_FILE},
        {"request refused", {{"send_code", 0x05}}, GENERAL_DOWNLOAD_REQUEST_FAILED},
        {"request never answered", {{"request_silent", true}}, GENERAL_DOWNLOAD_NO_FILE},
        {"no receive request", {{"push_silent", true}}, GENERAL_DOWNLOAD_NO_RECEIVE_REQ},
        {"sender stops", {{"stop_after", 5}}, GENERAL_DOWNLOAD_NO_DATA},
        {"digest never sent", {{"lose_digests", 1000}}, GENERAL_DOWNLOAD_NO_DATA},
        {"device stops", {{"notice_after", QJsonArray{3, 1}}}, GENERAL_DOWNLOAD_DEVICE_STOPPED},
        {"device asks again", {{"notice_after", QJsonArray{3, 7}}}, GENERAL_DOWNLOAD_REDOWNLOAD},
        {"device error", {{"notice_after", QJsonArray{3, 6}}}, GENERAL_DOWNLOAD_NO_FILE},
        {"unknown size without zip", {{"size", 0xFFFFFFFFLL}}, GENERAL_DOWNLOAD_HOST_REFUSED},
        // Last: the line is gone afterwards.
        {"device vanishes", {{"vanish_at", 5}}, GENERAL_DOWNLOAD_NO_DATA},
    };
    const QString local = QDir(folder).filePath(QStringLiteral("f.bin"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        result = Result();
        QFile::remove(local);
        QJsonObject s = c.settings;
        s.insert(QStringLiteral("files"), Files(QStringLiteral("/f.bin"), Bytes(20 * 976)));
        Sender(s);
        ASSERT_TRUE(Start(QStringLiteral("/f.bin")));
        ASSERT_TRUE(Drive());
        EXPECT_EQ(result.ends, 1);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(down->GetState(), ZAVGeneralFileDownloader::kIdle);
        EXPECT_FALSE(QFile::exists(local));
    }
}

TEST_F(DownloaderTest, HostileNamesAreRefusedAndNothingLeavesTheFolder)
{
    const char *names[] = {"../x", "/etc/x", "a\\b", "", ".", "..", "sub/x"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        result = Result();
        Sender({{"files", Files(QStringLiteral("/f.bin"), Bytes(100))}, {"name", QString::fromLatin1(name)}});
        ASSERT_TRUE(Start(QStringLiteral("/f.bin")));
        ASSERT_TRUE(Drive());
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_HOST_REFUSED);
        EXPECT_EQ(State().value(QStringLiteral("receive_acks")).toArray(), QJsonArray{0xEC});
    }
    // Nothing was written anywhere under the test folder but the (empty) target folder.
    QDir top(dir.path());
    EXPECT_EQ(top.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("in")});
    EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(DownloaderTest, ForeignAndOutOfRangePushesAreDropped)
{
    const QByteArray content = Bytes(6 * 976);
    // A block 2 from another module, a block past the file's end and a short block.
    QByteArray foreign = QByteArray::fromHex("0402000000") + QByteArray(976, 'X');
    QByteArray past = QByteArray::fromHex("0463000000") + QByteArray(976, 'Y');
    Sender({{"files", Files(QStringLiteral("/f.bin"), content)},
            {"drop_blocks", QJsonArray{2}},
            {"extra_pushes", QJsonArray{QJsonObject{{"after", 1}, {"hex", QString::fromLatin1(foreign.toHex())},
                                                    {"sender", QJsonArray{29, 4}}},
                                        QJsonObject{{"after", 1}, {"hex", QString::fromLatin1(past.toHex())}},
                                        QJsonObject{{"after", 1}, {"hex", QStringLiteral("0401")}},
                                        QJsonObject{{"after", 1}, {"hex", QStringLiteral("0103000000ff")}}}}});
    ASSERT_TRUE(Start(QStringLiteral("/f.bin")));
    ASSERT_TRUE(Drive());
    EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
    EXPECT_EQ(ReadBack(result.path), content);
}

// The completion of one download starts the next. A device slow to announce the next file, while
// the announcement of the one before is still due to be repeated (1000 ms after it, where the next
// comes 1500 ms after its reply): the repeat belongs to the exchange that has ended and never goes
// out, so the second file is written under its own name. When the first file's announcement does
// come again while the second one's is awaited (late on the line, or repeated by a device whose
// repeat outlived the answer), it is the ended exchange's: the first file stays as it was
// downloaded, and the second is written under its own name.
TEST_F(DownloaderTest, NextDownloadStartsFromTheCompletion)
{
    // Files of one size, as logs of a kind often are: the second fits what the first announced.
    const QByteArray a = Bytes(3500);
    QByteArray b = a;
    std::reverse(b.begin(), b.end());
    QJsonObject files{{"/a.bin", QString::fromLatin1(a.toHex())}, {"/b.bin", QString::fromLatin1(b.toHex())}};
    struct Case
    {
        const char *what;
        int announceDelayMs;
        QJsonValue lateAnnounce;
    } cases[] = {
        {"next announced at once", 2, QJsonValue()},
        {"next announced late", 1500, QJsonValue()},
        {"first announced again late on the line", 1500, QJsonArray{300, "duplicate"}},
        {"first announced again by the device", 1500, QJsonArray{300, "repeat"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder).removeRecursively();
        result = Result();
        Sender({{"files", files}, {"announce_delay_ms", c.announceDelayMs}, {"late_announce", c.lateAnnounce}});
        bool second = false;
        onEnd = [&] {
            if (!second) {
                second = true;
                EXPECT_TRUE(Start(QStringLiteral("/b.bin")));
            }
        };
        ASSERT_TRUE(Start(QStringLiteral("/a.bin")));
        ASSERT_TRUE(Drive(2));
        EXPECT_EQ(result.ends, 2);
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
        EXPECT_EQ(result.path, QDir(folder).filePath(QStringLiteral("b.bin")));
        EXPECT_EQ(ReadBack(QDir(folder).filePath(QStringLiteral("a.bin"))), a);
        EXPECT_EQ(ReadBack(QDir(folder).filePath(QStringLiteral("b.bin"))), b);
    }
}

// The send-file reply is lost on the line while the device goes on and announces the file: a
// receive request naming the file just asked for is the device's acceptance, and the download
// goes on without asking again. One naming another file is still dropped in that state: the
// request is then asked again once its reply is overdue. (One case per test: the device of a case
// goes on answering the request its engine writes again after the end.)
class ReplyLostTest : public DownloaderTest
{
protected:
    void Run(const char *name, int requestsWanted)
    {
        const QByteArray content = Bytes(5 * 976 + 1);
        Sender({{"files", Files(QStringLiteral("/log/f.bin"), content)}, {"lose_replies", 1},
                {"name", QString::fromLatin1(name)}});
        // Counted at the end: the engine may still write the request again afterwards.
        int requests = -1;
        onEnd = [&] { requests = State().value(QStringLiteral("requests")).toArray().size(); };
        ASSERT_TRUE(Start(QStringLiteral("/log/f.bin")));
        ASSERT_TRUE(Drive(1, 60000));
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
        EXPECT_EQ(ReadBack(result.path), content);
        EXPECT_EQ(requests, requestsWanted);
    }
};

TEST_F(ReplyLostTest, ReceiveRequestForTheFileAskedForIsTheAcceptance)
{
    Run("f.bin", 1);
}

TEST_F(ReplyLostTest, ReceiveRequestForAnotherFileWaitsForTheReply)
{
    Run("g.bin", 2);
}

TEST_F(DownloaderTest, StopDownEndsAtOnceAndTellsTheDevice)
{
    Sender({{"files", Files(QStringLiteral("/f.bin"), Bytes(10 * 976))}, {"stop_after", 4}});
    ASSERT_TRUE(Start(QStringLiteral("/f.bin")));
    ASSERT_TRUE(zavtest::WaitFor([&] { return down->GetState() == ZAVGeneralFileDownloader::kReceiving; }));
    down->StopDown();
    EXPECT_EQ(result.ends, 1);
    EXPECT_EQ(result.code, GENERAL_DOWNLOAD_STOPPED);
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath(QStringLiteral("f.bin"))));
    ASSERT_TRUE(zavtest::WaitFor([&] { return State().value(QStringLiteral("stops")).toInt() == 1; }));
    ASSERT_TRUE(Drive());
    EXPECT_EQ(result.ends, 1);
}

// A downloader that goes away in the middle of a download takes its unfinished file with it.
TEST_F(DownloaderTest, ADownloaderGoneMidwayLeavesNothingUnderTheName)
{
    Sender({{"files", Files(QStringLiteral("/f.bin"), Bytes(10 * 976))}, {"stop_after", 4}});
    ASSERT_TRUE(Start(QStringLiteral("/f.bin")));
    ASSERT_TRUE(zavtest::WaitFor([&] { return down->GetState() == ZAVGeneralFileDownloader::kReceiving; }));
    settler.Settle(sim, *io);
    down.reset();
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath(QStringLiteral("f.bin"))));
    EXPECT_EQ(result.ends, 0);
}

TEST_F(DownloaderTest, LateOutcomeOfAnEarlierRequestLeavesTheNextDownloadAlone)
{
    // The device never answers: the check ends the first download long before the engine gives
    // its request up, and the second one is started from that end. The first request's time-out
    // then comes while the second waits for its own answer.
    Sender({{"files", Files(QStringLiteral("/f.bin"), Bytes(100))}, {"request_silent", true}});
    std::vector<GENERAL_DOWNLOAD_ERR> codes;
    onEnd = [&] {
        codes.push_back(result.code);
        if (codes.size() == 1) {
            EXPECT_TRUE(Start(QStringLiteral("/f.bin")));
        }
    };
    ASSERT_TRUE(Start(QStringLiteral("/f.bin")));
    ASSERT_TRUE(Drive(2, 60000));
    EXPECT_EQ(result.ends, 2);
    EXPECT_EQ(codes, (std::vector<GENERAL_DOWNLOAD_ERR>{GENERAL_DOWNLOAD_NO_FILE, GENERAL_DOWNLOAD_NO_FILE}));
}

TEST_F(DownloaderTest, ProgressFollowsTheBytesWrittenAndNothingPastTheAnnouncedSize)
{
    {
        SCOPED_TRACE("progress");
        const QByteArray content = Bytes(12 * 976 + 3);
        QSignalSpy progress(down.get(), &ZAVGeneralFileDownloader::SigDownProgress);
        Sender({{"files", Files(QStringLiteral("/p.bin"), content)}, {"drop_blocks", QJsonArray{5, 9}}});
        ASSERT_TRUE(Start(QStringLiteral("/p.bin")));
        ASSERT_TRUE(Drive());
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
        ASSERT_GT(progress.count(), 0);
        quint64 last = 0;
        for (const QList<QVariant> &p : progress) {
            EXPECT_GE(p.at(0).toULongLong(), last);
            EXPECT_LE(p.at(0).toULongLong(), quint64(content.size()));
            EXPECT_EQ(p.at(1).toULongLong(), quint64(content.size()));
            last = p.at(0).toULongLong();
        }
    }
    {
        SCOPED_TRACE("announced size below the data");
        result = Result();
        const QByteArray content = Bytes(3000);
        QSignalSpy progress(down.get(), &ZAVGeneralFileDownloader::SigDownProgress);
        Sender({{"files", Files(QStringLiteral("/s.bin"), content)}, {"size", 2500}});
        ASSERT_TRUE(Start(QStringLiteral("/s.bin")));
        ASSERT_TRUE(Drive());
        // Block 3 lies past the announced size and block 2 is cut at it. The device, holding
        // more, never sends its digest and keeps repeating its tail: that is no progress, and
        // the download ends on the data time-out, leaving no file.
        EXPECT_EQ(result.written, 2500u);
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_NO_DATA);
        ASSERT_GT(progress.count(), 0);
        EXPECT_EQ(progress.last().at(0).toULongLong(), 2500u);
        EXPECT_FALSE(QFile::exists(result.path));
    }
}

// A product configuration with a download window of its own.
struct WindowConfig : IProductConfig
{
    WindowConfig(bool has, int32_t status, uint16_t window)
    {
        BlockSizeFromConfig = has;
        FileTransfer.TransferKind = status;
        FileTransfer.BlockSize = window;
    }
};

TEST(DownloaderWindow, ProductAndLinkDecideTheWindow)
{
    // The test settings name "test-air-kilo" as the product whose window follows its link.
    struct Case
    {
        const char *what;
        const char *device;
        uint8_t usb3;
        std::shared_ptr<IProductConfig> config;
        uint16_t window;
    } cases[] = {
        {"any device", "test-air-other", 0, nullptr, 4000},
        {"named device on USB 3.0", "test-air-kilo", 1, nullptr, 4000},
        {"named device on a slower link", "test-air-kilo", 0, nullptr, 2800},
        {"product with its own window", "test-air-other", 1, std::make_shared<QA1039ProductConfig>(), 2000},
        {"product window wins over the link", "test-air-kilo", 0, std::make_shared<WindowConfig>(true, 0, 1200), 1200},
        {"product window with a status", "test-air-kilo", 0, std::make_shared<WindowConfig>(true, 1, 1200), 2800},
        {"product window not switched on", "test-air-other", 1, std::make_shared<WindowConfig>(false, 0, 1200), 4000},
        {"product window of 0", "test-air-other", 1, std::make_shared<WindowConfig>(true, 0, 0), 4000},
        {"default product configuration", "test-air-other", 1, std::make_shared<IProductConfig>(), 4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tagDEVICE_ATTRIBUTE attribute;
        attribute.device_name = QString::fromLatin1(c.device);
        attribute.is_usb3 = c.usb3;
        attribute.product_config = c.config;
        EXPECT_EQ(ZAVGeneralFileDownloader::WindowFor(attribute), c.window);
    }
    // Without the setting no device name matches, the empty one included.
    ZAVKeyStore::SetOverride(QLatin1String(ZAVGeneralFileDownloader::kLinkWindowDeviceKey), QByteArray());
    tagDEVICE_ATTRIBUTE unnamed;
    unnamed.is_usb3 = 0;
    EXPECT_EQ(ZAVGeneralFileDownloader::WindowFor(unnamed), 4000);
    ZAVKeyStore::SetOverride(QLatin1String(ZAVGeneralFileDownloader::kLinkWindowDeviceKey), "test-air-kilo");
}

TEST_F(DownloaderTest, TheReceiveAcknowledgementCarriesTheDevicesWindow)
{
    struct Case
    {
        const char *what;
        uint8_t usb3;
        std::shared_ptr<IProductConfig> config;
        int window;
    } cases[] = {
        {"slower link", 0, nullptr, 2800},
        {"product window", 0, std::make_shared<QA1039ProductConfig>(), 2000},
    };
    const QByteArray content = Bytes(5 * 976 + 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        result = Result();
        tagDEVICE_ATTRIBUTE attribute;
        attribute.device_name = QStringLiteral("test-air-kilo");
        attribute.is_usb3 = c.usb3;
        attribute.product_config = c.config;
        attribute.cmd_io = io;
        Use(std::make_shared<ZAVGeneralFileDownloader>(attribute));
        Sender({{"files", Files(QStringLiteral("/w.bin"), content)}});
        ASSERT_TRUE(Start(QStringLiteral("/w.bin")));
        ASSERT_TRUE(Drive());
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
        EXPECT_EQ(ReadBack(result.path), content);
        EXPECT_EQ(State().value(QStringLiteral("windows")).toArray(), QJsonArray{c.window});
    }
}

// Lines of the run's log that hold text.
int LogCount(const QByteArray &text)
{
    int n = 0;
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
        n += line.contains(text) ? 1 : 0;
    return n;
}

TEST_F(DownloaderTest, HeldWindowAndEarlyVerifyAreLogged)
{
    ZAVLogger::CreateDebugger();
    const QByteArray windowLine("current window left 1 right: 5");
    const int before = LogCount(windowLine);
    // Block 0 never comes, blocks 1 to 5 are held, and a verify request comes before the data.
    const QByteArray early = QByteArray::fromHex("03") + QByteArray(16, '\x11');
    Sender({{"files", Files(QStringLiteral("/trace.bin"), Bytes(10 * 976))},
            {"drop_blocks", QJsonArray{0}},
            {"stop_after", 5},
            {"extra_pushes", QJsonArray{QJsonObject{{"after", 5}, {"hex", QString::fromLatin1(early.toHex())}}}}});
    ASSERT_TRUE(Start(QStringLiteral("/trace.bin")));
    ASSERT_TRUE(Drive());
    EXPECT_EQ(result.code, GENERAL_DOWNLOAD_NO_DATA);
    EXPECT_TRUE(zavtest::HasLogLine("current file trace.bin first receive SEQ: 1, m_last_seq: -1, m_state: 4"));
    EXPECT_TRUE(zavtest::HasLogLine("current file first receive SEQ 1 m_state:4 m_last_seq:-1"));
    for (int seq = 1; seq <= 5; ++seq)
        EXPECT_TRUE(zavtest::HasLogLine("current file, SEQ " + QByteArray::number(seq))) << seq;
    // The early verify request was answered 0 and changed nothing.
    EXPECT_EQ(State().value(QStringLiteral("verify_acks")).toArray(), QJsonArray{0});
    // Once a second of the injected clock while blocks were held: the 151 checks of the data
    // time-out are 15.1 s, and the log stops with the end.
    // (16 when the clock moved while the first blocks were still on their way).
    ASSERT_TRUE(zavtest::WaitFor([&] { return LogCount(windowLine) - before >= 15; }));
    EXPECT_LE(LogCount(windowLine) - before, 16);
}

// The device names the file: a name that holds "%1" or a URL-like "%2F" is kept, and logged, as
// it is.
TEST_F(DownloaderTest, NamesHoldingPercentSignsAreLoggedAsTheyAre)
{
    ZAVLogger::CreateDebugger();
    const QByteArray content = Bytes(500);
    Sender({{"files", Files(QStringLiteral("/log/a%1%2F.bin"), content)}});
    ASSERT_TRUE(Start(QStringLiteral("/log/a%1%2F.bin")));
    ASSERT_TRUE(Drive());
    EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
    EXPECT_EQ(ReadBack(QDir(folder).filePath(QStringLiteral("a%1%2F.bin"))), content);
    EXPECT_TRUE(zavtest::HasLogLine("Receive File:a%1%2F.bin,File Size:500"));
    EXPECT_TRUE(zavtest::HasLogLine("current file a%1%2F.bin first receive SEQ: 0, m_last_seq: -1"));
}

TEST_F(DownloaderTest, ZipOfUnknownSizeEndsWithItsShortBlock)
{
    struct Case
    {
        const char *what;
        QJsonObject extra;
    } cases[] = {
        {"in order", {}},
        {"short block held behind a gap", {{"drop_blocks", QJsonArray{3}}}},
        {"swapped pairs", {{"reorder", true}}},
    };
    const QByteArray content = Bytes(5 * 976 + 100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        result = Result();
        QJsonObject s = c.extra;
        s.insert(QStringLiteral("files"), Files(QStringLiteral("/z.zip"), content));
        s.insert(QStringLiteral("size"), 0xFFFFFFFFLL);
        Sender(s);
        ASSERT_TRUE(Start(QStringLiteral("/z.zip"), kDevice, true));
        ASSERT_TRUE(Drive());
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
        EXPECT_EQ(result.written, quint64(content.size()));
        EXPECT_EQ(ReadBack(result.path), content);
        const QJsonObject state = State();
        EXPECT_EQ(state.value(QStringLiteral("receive_acks")).toArray(), QJsonArray{0});
        EXPECT_EQ(state.value(QStringLiteral("verify_acks")).toArray(), QJsonArray{0});
        // The request's flags byte says zip.
        EXPECT_TRUE(state.value(QStringLiteral("requests")).toArray().last().toString().endsWith(QLatin1String("090102")));
    }
}

// Two folders of one name zipped one after the other: the device announces both alike (name and
// unknown size), and the second announcement is the second file's, not a repeat of the first's.
TEST_F(DownloaderTest, ZipsOfFoldersOfOneNameAreTakenOneAfterTheOther)
{
    const QByteArray first = Bytes(3 * 976 + 10), second = Bytes(4 * 976 + 20);
    Sender({{"files", QJsonObject{{"/blackbox/fc/0001", QString::fromLatin1(first.toHex())},
                                  {"/blackbox/gimbal/0001", QString::fromLatin1(second.toHex())}}},
            {"name", "0001.zip"},
            {"size", 0xFFFFFFFFLL}});
    std::vector<GENERAL_DOWNLOAD_ERR> codes;
    onEnd = [&] {
        codes.push_back(result.code);
        if (codes.size() == 1) {
            EXPECT_EQ(ReadBack(result.path), first);
            EXPECT_TRUE(Start(QStringLiteral("/blackbox/gimbal/0001"), kDevice, true));
        }
    };
    ASSERT_TRUE(Start(QStringLiteral("/blackbox/fc/0001"), kDevice, true));
    ASSERT_TRUE(Drive(2));
    EXPECT_EQ(codes, (std::vector<GENERAL_DOWNLOAD_ERR>{GENERAL_DOWNLOAD_SUCCESS, GENERAL_DOWNLOAD_SUCCESS}));
    EXPECT_EQ(ReadBack(QDir(folder).filePath(QStringLiteral("0001.zip"))), second);
}

TEST_F(DownloaderTest, RepeatedReceiveRequestIsAnsweredAgainAndTheDownloadGoesOn)
{
    struct Case
    {
        const char *what;
        QJsonValue name, size;
        QJsonArray acks;
    } cases[] = {
        // The same file: answered 0 again; the next block is dropped once and asked for again.
        {"same file", QJsonValue(), QJsonValue(), QJsonArray{0, 0}},
        {"another name", QStringLiteral("other.bin"), QJsonValue(), QJsonArray{0, 0xEC}},
        {"another size", QJsonValue(), 123, QJsonArray{0, 0xEC}},
    };
    const QByteArray content = Bytes(10 * 976 + 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        result = Result();
        Sender({{"files", Files(QStringLiteral("/r.bin"), content)}, {"repeat_request", QJsonArray{3, c.name, c.size}}});
        ASSERT_TRUE(Start(QStringLiteral("/r.bin")));
        ASSERT_TRUE(Drive());
        EXPECT_EQ(result.ends, 1);
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
        EXPECT_EQ(result.path, QDir(folder).filePath(QStringLiteral("r.bin")));
        EXPECT_EQ(ReadBack(result.path), content);
        const QJsonObject state = State();
        EXPECT_EQ(state.value(QStringLiteral("receive_acks")).toArray(), c.acks);
        if (c.acks.last().toInt() == 0) {
            EXPECT_GT(state.value(QStringLiteral("resent")).toInt(), 0);
        }
    }
}

TEST_F(DownloaderTest, V3ReceiverTakesOnlyItsOwnFramesAndAnswersInV3)
{
    MODULE_ID receiver = kDevice;
    receiver.extension = 5;
    const QByteArray content = Bytes(12 * 976 + 7);
    // Block 2 is lost on its first send; a copy with another flag byte carries other data.
    const QByteArray forged = QByteArray::fromHex("0402000000") + QByteArray(976, 'X');
    struct Case
    {
        const char *what;
        QJsonObject extra;
        GENERAL_DOWNLOAD_ERR code;
        QJsonArray verifyAcks;
    } cases[] = {
        {"gaps, swaps and a foreign flag",
         {{"drop_blocks", QJsonArray{2, 7}},
          {"reorder", true},
          {"extra_pushes",
           QJsonArray{QJsonObject{{"after", 1}, {"hex", QString::fromLatin1(forged.toHex())}, {"ext", 6}}}}},
         GENERAL_DOWNLOAD_SUCCESS, QJsonArray{0}},
        {"wrong digest", {{"wrong_digest", true}}, GENERAL_DOWNLOAD_DIGEST_MISMATCH, QJsonArray{0xE3}},
        {"device stops", {{"notice_after", QJsonArray{3, 1}}}, GENERAL_DOWNLOAD_DEVICE_STOPPED, QJsonArray{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        result = Result();
        QJsonObject s = c.extra;
        s.insert(QStringLiteral("files"), Files(QStringLiteral("/v3.bin"), content));
        Sender(s);
        ASSERT_TRUE(Start(QStringLiteral("/v3.bin"), receiver));
        ASSERT_TRUE(Drive());
        EXPECT_EQ(result.ends, 1);
        EXPECT_EQ(result.code, c.code);
        if (c.code == GENERAL_DOWNLOAD_SUCCESS) {
            EXPECT_EQ(ReadBack(result.path), content);
        }
        const QJsonObject state = State();
        EXPECT_EQ(state.value(QStringLiteral("receive_acks")).toArray(), QJsonArray{0});
        EXPECT_EQ(state.value(QStringLiteral("verify_acks")).toArray(), c.verifyAcks);
        // Request, acknowledgements and lost lists all went as V3 frames with the flag byte.
        EXPECT_EQ(state.value(QStringLiteral("seen")).toArray(), (QJsonArray{QJsonValue(QJsonArray{3, 5})}));
    }
    // The caller's stop goes out as a V3 stop request.
    result = Result();
    Sender({{"files", Files(QStringLiteral("/v3.bin"), content)}, {"stop_after", 4}});
    ASSERT_TRUE(Start(QStringLiteral("/v3.bin"), receiver));
    ASSERT_TRUE(zavtest::WaitFor([&] { return down->GetState() == ZAVGeneralFileDownloader::kReceiving; }));
    down->StopDown();
    EXPECT_EQ(result.code, GENERAL_DOWNLOAD_STOPPED);
    ASSERT_TRUE(zavtest::WaitFor([&] { return State().value(QStringLiteral("stops")).toInt() == 1; }));
    EXPECT_EQ(State().value(QStringLiteral("seen")).toArray(), (QJsonArray{QJsonValue(QJsonArray{3, 5})}));
}

// The same block or the digest lost again and again: every lost list that still asks for a block
// whose last copy has gone gets it once more, and every complete list gets the digest once more
// when the last one has gone; so the device keeps up with the host's asking however fast the
// test's clock moves, and the data time-out sees the device answer each list.
TEST_F(DownloaderTest, CopiesLostAgainAndAgainAreAskedForUntilTheFileIsWhole)
{
    struct Case
    {
        const char *what;
        QJsonObject loss;
    } cases[] = {
        {"a block in the middle", {{"lose_copies", QJsonObject{{"7", 10}}}}},
        {"the first block", {{"lose_copies", QJsonObject{{"0", 10}}}}},
        {"the last block", {{"lose_copies", QJsonObject{{"20", 10}}}}},
        {"the digest", {{"lose_digests", 10}}},
        {"two blocks and the digest", {{"lose_copies", QJsonObject{{"3", 6}, {"20", 6}}}, {"lose_digests", 6}}},
    };
    const QByteArray content = Bytes(20 * 976 + 13);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        result = Result();
        QJsonObject s = c.loss;
        s.insert(QStringLiteral("files"), Files(QStringLiteral("/lossy.bin"), content));
        Sender(s);
        ASSERT_TRUE(Start(QStringLiteral("/lossy.bin")));
        ASSERT_TRUE(Drive());
        EXPECT_EQ(result.ends, 1);
        EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
        EXPECT_EQ(ReadBack(result.path), content);
        EXPECT_EQ(State().value(QStringLiteral("verify_acks")).toArray(), QJsonArray{0});
    }
}

// The paced line of a real serial link at 921600 baud, losing frames both ways (seeded).
class LossyDownloaderTest : public DownloaderTest
{
protected:
    void SetUp() override
    {
        lineArgs = QStringList{QStringLiteral("--baud"), QStringLiteral("921600"), QStringLiteral("--loss"),
                               QStringLiteral("0.15"), QStringLiteral("--seed"), QStringLiteral("7")};
        DownloaderTest::SetUp();
    }
};

TEST_F(LossyDownloaderTest, LostFramesAreAskedForAgainUntilTheFileIsWhole)
{
    const QByteArray content = Bytes(120 * 976 + 77);
    Sender({{"files", Files(QStringLiteral("/big.bin"), content)}});
    // A lost send-file request or reply is tried again by the engine; a lost receive request or
    // its acknowledgement leaves the device silent, which ends in code 6: try again then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        result = Result();
        ASSERT_TRUE(Start(QStringLiteral("/big.bin")));
        ASSERT_TRUE(Drive(1, 120000));
        if (result.code != GENERAL_DOWNLOAD_NO_RECEIVE_REQ && result.code != GENERAL_DOWNLOAD_REQUEST_FAILED)
            break;
    }
    EXPECT_EQ(result.code, GENERAL_DOWNLOAD_SUCCESS);
    EXPECT_EQ(ReadBack(result.path), content);
    EXPECT_GT(State().value(QStringLiteral("resent")).toInt(), 0);
}

} // namespace
