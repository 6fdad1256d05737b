// The ADS-B log export against the simulated receiver on a pseudo-terminal: the export request,
// the pushed log blocks with repeats, gaps and zero totals, their acknowledgements, the scrambled
// files and the silence that ends the export, on a clock held by hand. The writer's thread is
// woken and joined by the next export and by the exporter's end (built under ThreadSanitizer too).
#include "LinkDriver.h"
#include "ZAVAdsbCommandSet.h"
#include "ZAVAdsbLogExporter.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

const QJsonArray kReceiver{31, 1};
constexpr uint8_t kScramble = 0x5a;
constexpr int kChunk = 264;

// Log bytes whose chunks all differ, so that each can be found once in a file.
QByteArray FlashLog(int chunks, int lastChunk = kChunk)
{
    QByteArray log;
    for (int c = 0; c < chunks; ++c)
        for (int i = 0; i < (c + 1 == chunks ? lastChunk : kChunk); ++i)
            log.append(char((c * 37 + i * 11 + i / 13) & 0xFF));
    return log;
}

QByteArray Unscrambled(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray data = f.readAll();
    for (char &c : data)
        c = char(uint8_t(c) ^ kScramble);
    return data;
}

class AdsbExportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(save.isValid());
        ZAVKeyStore::SetOverride(ZAVAdsbLogExporter::kScrambleKey, "5a");
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start(QStringList{"--handlers", "adsb"})) << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
        exporter = std::make_unique<ZAVAdsbLogExporter>(MODULE_ID(10, 0), MODULE_ID(31, 1), io);
        QObject::connect(exporter.get(), &ZAVAdsbLogExporter::PushStatus,
                         [this](const QJsonObject &e) { events.push_back(e); });
    }
    void TearDown() override
    {
        exporter.reset();
        io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
        ZAVKeyStore::SetOverride(ZAVAdsbLogExporter::kScrambleKey, QByteArray());
    }
    void Receiver(QJsonObject facts)
    {
        facts.insert("cmd", "adsb");
        facts.insert("module", kReceiver);
        ASSERT_FALSE(sim.Command(facts).isEmpty());
    }
    // Asks for the export and drives the link until it is answered and every push is handled.
    std::vector<QJsonObject> Export(const QString &path)
    {
        std::vector<QJsonObject> replies;
        exporter->DoExportLog(path, [&](QJsonObject r) { replies.push_back(r); });
        EXPECT_TRUE(fttest::DriveLink(settler, sim, *io, *clock, [&] { return !replies.empty(); },
                                      [&] { return qint64(sim.ReceivedCount()); }, 30000));
        settler.Settle(sim, *io);
        return replies;
    }
    // Waits for the writer's event that satisfies pred (the writer runs on its own thread).
    bool EventSeen(const std::function<bool(const QJsonObject &)> &pred)
    {
        return zavtest::WaitFor([&] {
            for (const QJsonObject &e : events)
                if (pred(e))
                    return true;
            return false;
        }, 20000);
    }
    static bool IsFinal(const QJsonObject &e) { return !e.contains("TYPE") && e.value("PROGRESS").toInt() == 100; }
    // The writer has written every block queued so far: its last event of the type came.
    bool Written(int type, int progress, int status)
    {
        return EventSeen([&](const QJsonObject &e) {
            return e.value("TYPE").toInt(-1) == type && e.value("PROGRESS").toInt() == progress
                   && e.value("STATUS").toInt() == status;
        });
    }
    // The receiver goes silent: the clock passes the silence and the writer ends the export.
    bool Silence()
    {
        clock->AdvanceMs(LogWriter::kSilenceMs);
        return EventSeen(IsFinal);
    }
    // Acknowledgements the receiver got for a push command: their block numbers, in order.
    std::vector<int> Acks(int cmdId)
    {
        std::vector<int> blocks;
        for (const QJsonObject &f : sim.Received())
            if (f.value("cmd_set").toInt() == 0x11 && f.value("cmd_id").toInt() == cmdId && f.value("ack").toBool()) {
                const QByteArray p = QByteArray::fromHex(f.value("payload").toString().toLatin1());
                blocks.push_back(p.size() >= 2 ? uint8_t(p[0]) | uint8_t(p[1]) << 8 : -1);
            }
        return blocks;
    }
    QString File(int type) const
    {
        return exporter->ExportFolder() + QStringLiteral("adsb_log_type%1_%2.dat").arg(type).arg(exporter->TimeStamp());
    }

    QTemporaryDir save;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    SimLinkSettler settler;
    std::unique_ptr<ZAVAdsbLogExporter> exporter;
    std::vector<QJsonObject> events;
};

} // namespace

TEST_F(AdsbExportTest, RepeatsAreAcknowledgedAgainAndWrittenOnce)
{
    const QByteArray log = FlashLog(3, 100);
    Receiver({{"flash_log", QString::fromLatin1(log.toHex())}, {"statis_chunks", 2},
              {"repeat_flash", QJsonArray{1}}, {"repeat_statis", QJsonArray{0}}});
    const auto replies = Export(save.path());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "SUCCESS"}}));
    EXPECT_EQ(Acks(0x0F), (std::vector<int>{0, 1, 1, 2}));
    EXPECT_EQ(Acks(0x0E), (std::vector<int>{0, 0, 1}));
    ASSERT_TRUE(Written(0, 100, 0));
    ASSERT_TRUE(Silence());

    // Each log in its own file, scrambled; every chunk once, in order.
    const QByteArray flash = Unscrambled(File(0));
    int at = -1;
    for (int c = 0; c < 3; ++c) {
        const QByteArray chunk = log.mid(c * kChunk, kChunk);
        const int found = flash.indexOf(chunk);
        EXPECT_GT(found, at) << "chunk " << c;
        EXPECT_EQ(flash.indexOf(chunk, found + 1), -1) << "chunk " << c << " written twice";
        at = found;
    }
    const QByteArray statis = Unscrambled(File(1));
    for (int index = 0; index < 2; ++index) {
        QByteArray header;
        for (int i = 0; i < 16; ++i)
            header.append(char(i));
        header.append(char(2)).append(char(0)).append(char(index)).append(char(0));
        EXPECT_NE(statis.indexOf(header), -1);
        EXPECT_EQ(statis.indexOf(header, statis.indexOf(header) + 1), -1);
    }
    // Progress events, then the end; the files stay where they are.
    EXPECT_TRUE(IsFinal(events.back()));
    EXPECT_EQ(events.back(), (QJsonObject{{"EVENT", "PushLogExportStatus"}, {"PROGRESS", 100}, {"STATUS", 0}}));
    EXPECT_TRUE(QFile::exists(File(0)));
    EXPECT_TRUE(QFile::exists(File(1)));
}

TEST_F(AdsbExportTest, OutOfOrderBlocksAreTakenOnlyOnceAnExportRuns)
{
    // No export yet: block 5 is not taken and not acknowledged, block 0 is.
    auto push = [&](int block) {
        QByteArray payload(274, '\0');
        payload[0] = char(block);
        payload[2] = char(10);
        payload[6] = char(100);
        sim.Send(QJsonObject{{"version", 1}, {"sender", kReceiver}, {"receiver", QJsonArray{10, 0}}, {"seq", 0x700 + block},
                             {"cmd_set", 0x11}, {"cmd_id", 0x0F}, {"ack", false}, {"ack_type", 2},
                             {"payload", QString::fromLatin1(payload.toHex())}});
        settler.Settle(sim, *io);
    };
    push(5);
    push(0);
    EXPECT_EQ(Acks(0x0F), std::vector<int>{0});

    // With an export running, a gap in the log does not stop the blocks after it.
    sim.ClearReceived();
    const QByteArray log = FlashLog(4);
    Receiver({{"flash_log", QString::fromLatin1(log.toHex())}, {"skip_flash", QJsonArray{1}}});
    ASSERT_EQ(Export(save.path()).size(), 1u);
    EXPECT_EQ(Acks(0x0F), (std::vector<int>{0, 2, 3}));
    ASSERT_TRUE(Silence());
    const QByteArray flash = Unscrambled(File(0));
    EXPECT_EQ(flash.indexOf(log.mid(1 * kChunk, kChunk)), -1);
    EXPECT_NE(flash.indexOf(log.mid(3 * kChunk, kChunk)), -1);
}

TEST_F(AdsbExportTest, ZeroTotalsGiveProgressWithoutDividing)
{
    Receiver({{"flash_log", QString::fromLatin1(FlashLog(2).toHex())}, {"statis_chunks", 2}, {"zero_totals", true}});
    ASSERT_EQ(Export(save.path()).size(), 1u);
    ASSERT_TRUE(Silence());
    int typed = 0;
    for (const QJsonObject &e : events)
        if (e.contains("TYPE")) {
            ++typed;
            EXPECT_EQ(e.value("PROGRESS").toInt(), 0);
            // Bytes came against an announced length of 0: not finished.
            if (e.value("TYPE").toInt() == 0) {
                EXPECT_EQ(e.value("STATUS").toInt(), 1);
            }
        }
    EXPECT_GE(typed, 2);
    EXPECT_TRUE(IsFinal(events.back()));
}

TEST_F(AdsbExportTest, ExportRequestOutcomes)
{
    struct Case
    {
        const char *what;
        QJsonObject facts;
        bool silent;
        QJsonObject reply;
    } cases[] = {
        {"refused", QJsonObject{{"fail_0d", 7}}, false, QJsonObject{{"ERROR", "FAILURE"}, {"ERROR_CODE", 7}}},
        {"silent", QJsonObject{}, true, QJsonObject{{"ERROR", "TIMEOUT"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim.Command({{"cmd", "clear"}});
        if (c.silent)
            sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0x11}, {"cmd_id", 0x0D}}}, {"reply", QJsonValue::Null}});
        Receiver(c.facts);
        const auto replies = Export(save.path());
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], c.reply);
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(AdsbExportTest, FolderNamesAndAMissingFolder)
{
    Receiver({{"flash_log", QString::fromLatin1(FlashLog(1).toHex())}});
    // Backslashes become "/" and one "/" ends the folder.
    QString windowsForm = save.path();
    windowsForm.replace('/', '\\');
    ASSERT_EQ(Export(windowsForm).size(), 1u);
    EXPECT_EQ(exporter->ExportFolder(), save.path() + "/");
    ASSERT_TRUE(Written(0, 100, 0));
    events.clear();
    ASSERT_EQ(Export(save.path() + "/").size(), 1u);
    EXPECT_EQ(exporter->ExportFolder(), save.path() + "/");
    // Its writer runs on its own thread: its last event is in before the events start afresh.
    ASSERT_TRUE(Written(0, 100, 0));

    // A folder that does not exist: the first log with data reports its file failed.
    events.clear();
    ASSERT_EQ(Export(save.path() + "/missing").size(), 1u);
    ASSERT_TRUE(EventSeen([](const QJsonObject &e) { return e.value("STATUS").toInt() == 2; }));
    EXPECT_EQ(events.front(), (QJsonObject{{"EVENT", "PushLogExportStatus"}, {"TYPE", 0}, {"STATUS", 2}}));
    EXPECT_FALSE(QDir(save.path() + "/missing").exists());
}

TEST_F(AdsbExportTest, NewExportOrEndWhileTheWriterRunsIsClean)
{
    const QByteArray log = FlashLog(3);
    Receiver({{"flash_log", QString::fromLatin1(log.toHex())}, {"statis_chunks", 1}});
    ASSERT_EQ(Export(save.path()).size(), 1u);
    ASSERT_TRUE(Written(0, 100, 0));
    const QString first = File(0);
    // A second export while the writer still waits for more: answered, and the old writer joined
    // before its files are let go; the first export's file stays whole on disk.
    clock->AdvanceMs(1000);
    // Only the second export's events tell that its blocks are written.
    events.clear();
    const auto again = Export(save.path());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], (QJsonObject{{"ERROR", "SUCCESS"}}));
    EXPECT_NE(File(0), first);
    ASSERT_TRUE(Written(0, 100, 0));
    EXPECT_NE(Unscrambled(first).indexOf(log.mid(2 * kChunk, kChunk)), -1);
    EXPECT_NE(Unscrambled(File(0)).indexOf(log.mid(2 * kChunk, kChunk)), -1);
    // The exporter goes while its writer waits.
    exporter.reset();
    EXPECT_TRUE(QFile::exists(first));
}

// A second export asked for before the receiver answered the first: each request gets its one
// answer, but the first one's answer, coming late, starts no writer into the first folder; the
// pushed logs go to the second export's files only.
TEST_F(AdsbExportTest, AnEarlierExportsLateAnswerStartsNothing)
{
    const QByteArray log = FlashLog(2);
    Receiver({{"flash_log", QString::fromLatin1(log.toHex())}});
    QTemporaryDir first(save.path() + "/first-XXXXXX");
    ASSERT_TRUE(first.isValid());
    std::vector<QJsonObject> firstReplies;
    exporter->DoExportLog(first.path(), [&](QJsonObject r) { firstReplies.push_back(r); });
    const auto replies = Export(save.path());
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(firstReplies.size(), 1u);
    EXPECT_EQ(firstReplies[0], (QJsonObject{{"ERROR", "SUCCESS"}}));
    ASSERT_TRUE(EventSeen([](const QJsonObject &e) { return e.value("TYPE").toInt(-1) == 0; }));
    ASSERT_TRUE(Silence());
    const QStringList written = QDir(first.path()).entryList(QDir::Files);
    EXPECT_TRUE(written.isEmpty()) << written.join(", ").toStdString();
    EXPECT_NE(Unscrambled(File(0)).indexOf(log.mid(kChunk, kChunk)), -1);
}
