// Uploads of the three engines against the simulator's receiver: the file the receiver holds at
// the end must be the file sent, byte for byte, whatever the line or the device does in between,
// and every upload must end exactly once with the end its failure calls for.
#include "UploadFixture.h"

#include "MODULE_ID.h"
#include "ZAVGeneralFileTransfer2.h"
#include "ZAVGeneralFileTransferLostList.h"
#include "ZAVKeyStore.h"
#include "ZAVSimBarrier.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QSignalSpy>

using fttest::Calls;
using fttest::UploadFixture;

namespace {

const MODULE_ID kHost(10, 0);
const MODULE_ID kDevice(29, 3);
constexpr int kFileSize = 4057; // 21 blocks of 200, the last one short

QJsonObject Settings(const char *json)
{
    QJsonObject base{{"block_size", 200}, {"window", 16}};
    const QJsonObject extra = QJsonDocument::fromJson(json).object();
    for (auto it = extra.begin(); it != extra.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

QString Md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

struct Case
{
    const char *name;
    const char *settings;
};

// Faults every engine must come through with the file intact.
const Case kRecoverable[] = {
    {"clean", "{}"},
    {"blocks lost", R"({"drop_blocks": [0, 3, 4, 20]})"},
    {"blocks reordered", R"({"reorder_blocks": [2, 9, 19]})"},
    {"acks duplicated", R"({"dup_acks": true})"},
    {"acks reordered", R"({"reorder_acks": true})"},
    {"lost, reordered and doubled", R"({"drop_blocks": [1, 7], "reorder_blocks": [5], "dup_acks": true})"},
};

void ExpectIntact(const QByteArray &content, fttest::Calls &calls, const QJsonObject &state, const QString &saved,
                  const char *name)
{
    SCOPED_TRACE(name);
    EXPECT_EQ(calls.ends, 1);
    EXPECT_TRUE(calls.success) << QJsonDocument(calls.info).toJson().constData();
    EXPECT_EQ(calls.endProgress, -1);
    EXPECT_FALSE(calls.badProgress);
    EXPECT_EQ(state.value("md5").toString(), Md5Hex(content));
    QFile out(saved);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(out.readAll(), content);
}

} // namespace

class UploadTest : public UploadFixture
{
protected:
    // A 30-block lost-list upload to a receiver that acknowledges nothing itself: the test writes
    // every acknowledgement by hand once the first window of four blocks has gone out.
    std::unique_ptr<ZAVGeneralFileTransferLostList> StartHandAckedUpload(const std::shared_ptr<Calls> &calls)
    {
        StartSim();
        Receiver(QJsonObject{{"block_size", 100}, {"window", 16}, {"silent_from", 0}});
        const QString path = MakeFile(3000);
        auto upload = std::make_unique<ZAVGeneralFileTransferLostList>(kHost, kDevice, io);
        upload->TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        EXPECT_TRUE(zavtest::WaitFor([&] { return LostFrames() == 4; }, 5000));
        return upload;
    }
    int LostFrames() { return ReceiverState().value("lost_frames").toInt(); }
    // The uploader of either form on the fixture's link.
    std::unique_ptr<ZAVGeneralFileTransfer> Uploader(bool lostList)
    {
        if (lostList)
            return std::make_unique<ZAVGeneralFileTransferLostList>(kHost, kDevice, io);
        return std::make_unique<ZAVGeneralFileTransfer2>(kHost, kDevice, io);
    }
    // One whole upload to a plain receiver, so that the link has measured its round trip: a
    // request gets early copies only then.
    void MeasureTheLink()
    {
        Receiver(Settings("{}"));
        MakeFile(kFileSize);
        ZAVGeneralFileTransferLostList clean(kHost, kDevice, io);
        auto calls = std::make_shared<Calls>();
        clean.TransferData(content, QStringLiteral("fw.bin"), calls->Callback(calls));
        ASSERT_TRUE(Drive(calls));
        ASSERT_TRUE(calls->success);
        ASSERT_GT(io->MeasuredRoundTrip().samples, 0u);
    }
};

// The plain device answers only the frames that reach it; the rich one also acknowledges while
// idle and names missing blocks again sooner.
const bool kDevices[] = {false, true};

TEST_F(UploadTest, LostListUploadSurvivesLossReorderingAndDuplicates)
{
    StartSim();
    for (bool rich : kDevices)
    for (const Case &c : kRecoverable) {
        SCOPED_TRACE(rich ? "rich device" : "plain device");
        const QString saved = dir.filePath(QStringLiteral("held-%1").arg(c.name));
        QJsonObject s = Settings(c.settings);
        s.insert("save_to", saved);
        s.insert("rich", rich);
        Receiver(s);
        const QString path = MakeFile(kFileSize);
        ZAVGeneralFileTransferLostList upload(kHost, kDevice, io);
        auto calls = std::make_shared<Calls>();
        upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        ASSERT_TRUE(Drive(calls)) << c.name;
        ExpectIntact(content, *calls, ReceiverState(), saved, c.name);
        // The request carried the lost-list tail whatever the type.
        const QJsonArray requests = ReceiverState().value("requests").toArray();
        ASSERT_FALSE(requests.isEmpty());
        EXPECT_EQ(requests.last().toObject().value("tail").toString(), "000101") << c.name;
        EXPECT_EQ(requests.last().toObject().value("size").toInt(), kFileSize);
    }
}

TEST_F(UploadTest, PerBlockUploadSurvivesLossReorderingAndDuplicates)
{
    StartSim();
    for (bool rich : kDevices)
    for (const Case &c : kRecoverable) {
        SCOPED_TRACE(rich ? "rich device" : "plain device");
        const QString saved = dir.filePath(QStringLiteral("held-%1").arg(c.name));
        QJsonObject s = Settings(c.settings);
        s.insert("save_to", saved);
        s.insert("rich", rich);
        s.insert("window", 4);
        Receiver(s);
        const QString path = MakeFile(kFileSize);
        ZAVGeneralFileTransfer2 upload(kHost, kDevice, io);
        auto calls = std::make_shared<Calls>();
        upload.TransferFile(path, QStringLiteral("cal.bin"), calls->Callback(calls), 0);
        ASSERT_TRUE(Drive(calls)) << c.name;
        ExpectIntact(content, *calls, ReceiverState(), saved, c.name);
    }
}

TEST_F(UploadTest, WindowUploadWithRequestPerBlockAndMemorySource)
{
    StartSim();
    for (const Case &c : {kRecoverable[0], kRecoverable[3], kRecoverable[4]}) {
        const QString saved = dir.filePath(QStringLiteral("held-%1").arg(c.name));
        QJsonObject s = Settings(c.settings);
        s.insert("save_to", saved);
        s.insert("window", 4);
        Receiver(s);
        MakeFile(kFileSize);
        ZAVGeneralFileTransfer upload(kHost, kDevice, io);
        auto calls = std::make_shared<Calls>();
        upload.TransferData(content, QStringLiteral("mem.bin"), calls->Callback(calls));
        ASSERT_TRUE(Drive(calls)) << c.name;
        ExpectIntact(content, *calls, ReceiverState(), saved, c.name);
        EXPECT_EQ(ReceiverState().value("requests").toArray().last().toObject().value("tail").toString(), "000000");
    }
}

TEST_F(UploadTest, LostListUploadToAV3Receiver)
{
    StartSim();
    const QString saved = dir.filePath("held-v3");
    QJsonObject s = Settings(R"({"drop_blocks": [2, 6]})");
    s.insert("save_to", saved);
    Receiver(s);
    const QString path = MakeFile(kFileSize);
    MODULE_ID device = kDevice;
    device.extension = 2;
    ZAVGeneralFileTransferLostList upload(kHost, device, io);
    auto calls = std::make_shared<Calls>();
    upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
    ASSERT_TRUE(Drive(calls));
    ExpectIntact(content, *calls, ReceiverState(), saved, "v3");
    bool sawV3 = false;
    for (const QJsonObject &f : sim.Received())
        sawV3 = sawV3 || (f.value("version").toInt() == 3 && f.value("receiver_ext").toInt() == 2);
    EXPECT_TRUE(sawV3);
}

TEST_F(UploadTest, EmptyFileGoesStraightToTheCheck)
{
    StartSim();
    Receiver(Settings("{}"));
    const QString path = MakeFile(0, "empty.bin");
    ZAVGeneralFileTransferLostList lost(kHost, kDevice, io);
    auto a = std::make_shared<Calls>();
    lost.TransferFile(path, a->Callback(a));
    ASSERT_TRUE(Drive(a));
    EXPECT_TRUE(a->success);
    ZAVGeneralFileTransfer2 perBlock(kHost, kDevice, io);
    auto b = std::make_shared<Calls>();
    perBlock.TransferFile(path, b->Callback(b));
    ASSERT_TRUE(Drive(b));
    EXPECT_TRUE(b->success);
    const QJsonObject state = ReceiverState();
    EXPECT_EQ(state.value("lost_frames").toInt() + state.value("block_frames").toInt(), 0);
    EXPECT_EQ(state.value("checks").toArray().size(), 2);
}

// Devices that refuse, fall silent, vanish or answer nonsense: one end each, the one its failure
// calls for, and never a hang.
TEST_F(UploadTest, FailuresEndOnceWithTheirCodes)
{
    struct Failure
    {
        const char *name;
        const char *settings;
        int progress;
        const char *typeKey;
        int type;
        int sub;
    };
    const Failure cases[] = {
        {"request refused", R"({"request_code": 5})", -1, "error_type_code", 1, 5},
        {"request unanswered", R"({"request_silent": true})", -1, "error_type_code", 1, 0},
        {"unusable parameters", R"({"block_size": 0})", -1, "error_type_code", 1, 0},
        {"check refused", R"({"check_code": 7})", -2, "ERROR_TYPE_CODE", 1, 7},
        {"check unanswered", R"({"check_silent": true})", -1, "ERROR_TYPE_CODE", 1, 0},
        {"unknown check method", R"({"check_type": 2})", -1, "ERROR_TYPE_CODE", 1, 0},
        {"silent mid-file", R"({"silent_from": 6})", -1, "ERROR_TYPE_CODE", 1, 0},
        {"empty acknowledgement", R"({"bad_acks": [{"after": 3, "hex": ""}]})", -1, "error_type_code", 1, 0},
        {"acknowledgement with code", R"({"bad_acks": [{"after": 3, "hex": "030000000000000000000000"}]})", -1,
         "error_type_code", 1, 3},
    };
    StartSim();
    for (const Failure &c : cases) {
        SCOPED_TRACE(c.name);
        Receiver(Settings(c.settings));
        const QString path = MakeFile(kFileSize);
        ZAVGeneralFileTransferLostList upload(kHost, kDevice, io);
        auto calls = std::make_shared<Calls>();
        upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        ASSERT_TRUE(Drive(calls, 120000));
        EXPECT_EQ(calls->ends, 1);
        EXPECT_FALSE(calls->success);
        EXPECT_EQ(calls->endProgress, c.progress);
        EXPECT_EQ(calls->info.value(c.typeKey).toInt(-9), c.type);
        const QString subKey = QString::fromLatin1(c.typeKey).replace("type", "sub").replace("TYPE", "SUB");
        EXPECT_EQ(calls->info.value(subKey).toInt(-9), c.sub);
        EXPECT_FALSE(calls->badProgress);
        EXPECT_TRUE(upload.IsFinish());
    }
}

// The transfer's own requests go again early once the link has measured its round trips (a
// clean upload first): a device that takes the receive-file request or the file check and never
// answers gets those copies, a bounded few to every try, and the upload still ends with its
// failure once the request's own tries are used up.
TEST_F(UploadTest, UnansweredRequestsEndTheUploadWithinTheirTries)
{
    struct Row
    {
        const char *name;
        const char *settings;
        const char *sub; // the request's first payload byte
        int tries;
        int progress;
        const char *typeKey;
    };
    const Row rows[] = {
        {"receive-file request", R"({"request_silent": true})", "01", ZAVGeneralFileTransfer::kRequestTries, -1,
         "error_type_code"},
        {"file check", R"({"check_silent": true})", "03", 10, -1, "ERROR_TYPE_CODE"},
    };
    StartSim();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(MeasureTheLink());
        const int before = HostFrames().size();
        Receiver(Settings(r.settings));
        const QString path = MakeFile(kFileSize);
        ZAVGeneralFileTransferLostList upload(kHost, kDevice, io);
        auto calls = std::make_shared<Calls>();
        upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        ASSERT_TRUE(Drive(calls, 120000));
        EXPECT_EQ(calls->ends, 1);
        EXPECT_FALSE(calls->success);
        EXPECT_EQ(calls->endProgress, r.progress);
        EXPECT_EQ(calls->info.value(r.typeKey).toInt(-9), 1);
        int written = 0;
        const QList<QJsonObject> frames = HostFrames();
        for (int i = before; i < frames.size(); ++i)
            written += frames[i].value("cmd_id").toInt() == 0x2A && !frames[i].value("ack").toBool()
                       && frames[i].value("payload").toString().startsWith(QLatin1String(r.sub));
        EXPECT_GE(written, 2 * (r.tries + 1)) << "a try without an early copy";
        EXPECT_LE(written, (r.tries + 1) * (1 + int(ZAVCmdIo::kEarlyCopies)));
    }
}

// The receive-file request or the file check lost on its way more often in a row than a try has
// copies (as a lossy line now and then does): the copies go on within the next try, so the upload
// ends, whole, within two of the request's time-outs rather than after one whole time-out per
// loss once the first try's copies are spent (6 s for the request, 5 s for the check).
TEST_F(UploadTest, RequestLostManyTimesInARowIsNotLeftToItsTimeOuts)
{
    struct Row
    {
        const char *name;
        const char *sub; // the request's first payload byte
        int lost;
    };
    const Row rows[] = {{"receive-file request", "01", 6}, {"file check", "03", 5}};
    StartSim();
    for (bool lostList : {true, false}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(lostList ? "lost list, " : "per block, ") + r.name);
            ASSERT_NO_FATAL_FAILURE(MeasureTheLink());
            const QString saved = dir.filePath(QStringLiteral("held-lost-%1-%2").arg(lostList).arg(r.sub));
            QJsonObject s = Settings("{}");
            s.insert("save_to", saved);
            Receiver(s);
            // Taken by the rule and never answered: the request is lost on its way.
            sim.Rule(QJsonObject{{"cmd_id", 0x2A}, {"ack", false}, {"payload", r.sub}},
                     QJsonObject{{"times", r.lost}, {"reply", QJsonValue::Null}});
            const QString path = MakeFile(kFileSize);
            const std::unique_ptr<ZAVGeneralFileTransfer> upload = Uploader(lostList);
            auto calls = std::make_shared<Calls>();
            upload->TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
            ASSERT_TRUE(Drive(calls, 2 * ZAVGeneralFileTransfer::kRequestTimeoutMs));
            ExpectIntact(content, *calls, ReceiverState(), saved, r.name);
            sim.Command({{"cmd", "clear"}});
        }
    }
}

// Acknowledgements that name the end, blocks never sent, wrapping or repeated ranges: dropped or
// clamped, and the file still arrives whole with a bounded number of resends.
TEST_F(UploadTest, HostileLostListsNeitherStallNorFlood)
{
    StartSim();
    const char *hostile[] = {
        "0015000000",                                   // s == end_seq (21)
        "00ffffff7f",                                   // s far past the end
        "0002000000" "05000000ffffffff",                // range whose first + count wraps
        "0002000000" "03000000" "04000000" "03000000" "04000000" "04000000" "02000000", // overlapping repeats
        "0002000000" "10000000" "05000000",             // blocks never sent
        "0002000000" "00000000" "00000000",             // count 0
        "0000000000" "0000000000000000",                // 9-byte-range-less oddities
    };
    QJsonArray bad;
    int after = 2;
    for (const char *hex : hostile)
        bad.append(QJsonObject{{"after", after++}, {"hex", hex}});
    const QString saved = dir.filePath("held-hostile");
    QJsonObject s = Settings("{}");
    s.insert("bad_acks", bad);
    s.insert("save_to", saved);
    Receiver(s);
    const QString path = MakeFile(kFileSize);
    ZAVGeneralFileTransferLostList upload(kHost, kDevice, io);
    auto calls = std::make_shared<Calls>();
    upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
    ASSERT_TRUE(Drive(calls));
    ExpectIntact(content, *calls, ReceiverState(), saved, "hostile");
    // 21 blocks; every hostile list costs at most one window (4) of resends.
    EXPECT_LE(ReceiverState().value("lost_frames").toInt(), 21 + 7 * 4);
}

TEST_F(UploadTest, VanishingDeviceEndsTheUploadOnce)
{
    StartSim();
    Receiver(Settings(R"({"vanish_at": 5})"));
    const QString path = MakeFile(kFileSize);
    ZAVGeneralFileTransferLostList upload(kHost, kDevice, io);
    auto calls = std::make_shared<Calls>();
    upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
    ASSERT_TRUE(Drive(calls, 60000));
    EXPECT_EQ(calls->ends, 1);
    EXPECT_FALSE(calls->success);
    EXPECT_EQ(calls->endProgress, -1);
    EXPECT_EQ(calls->info.value("ERROR_TYPE_CODE").toInt(), 1);
}

TEST_F(UploadTest, MissingFileEndsAtOnceWithoutAFrame)
{
    StartSim();
    Receiver(Settings("{}"));
    ZAVGeneralFileTransferLostList upload(kHost, kDevice, io);
    auto calls = std::make_shared<Calls>();
    upload.TransferFile(dir.filePath("nope.bin"), calls->Callback(calls));
    EXPECT_EQ(calls->ends, 1);
    EXPECT_EQ(calls->endProgress, -1);
    EXPECT_EQ(calls->info.value("ERROR_TYPE_CODE").toInt(), 4);
    EXPECT_EQ(calls->info.value("ERROR_SUB_CODE").toInt(), 1);
    Barrier();
    EXPECT_EQ(HostFrames().size(), 0);
}

TEST_F(UploadTest, WindowsPathGivesTheBareRemoteName)
{
    StartSim();
    Receiver(Settings("{}"));
    const QString path = MakeFile(300, "a\\b\\cal.dat");
    ZAVGeneralFileTransfer2 upload(kHost, kDevice, io);
    auto calls = std::make_shared<Calls>();
    upload.TransferFile(path, calls->Callback(calls));
    ASSERT_TRUE(Drive(calls));
    EXPECT_TRUE(calls->success);
    const QJsonObject request = ReceiverState().value("requests").toArray().last().toObject();
    EXPECT_EQ(request.value("name").toString(), "cal.dat");
    EXPECT_EQ(request.value("length").toInt(), 7 + 10);
}

// A calibration file (type 5): the device's later notice is relayed after the end, and the
// object keeps listening; an upload of type 0 does not.
TEST_F(UploadTest, CalibrationNoticeIsRelayedAfterTheEnd)
{
    StartSim();
    for (int status : {4, 6}) {
        QJsonObject s = Settings("{}");
        s.insert("notice", status);
        Receiver(s);
        const QString path = MakeFile(900);
        ZAVGeneralFileTransfer2 upload(kHost, kDevice, io);
        QSignalSpy spy(&upload, &ZAVGeneralFileTransfer2::sigTransferCameraCalibrationResult);
        auto calls = std::make_shared<Calls>();
        upload.TransferFile(path, QStringLiteral("cam.cali"), calls->Callback(calls), 5);
        ASSERT_TRUE(Drive(calls));
        EXPECT_TRUE(calls->success);
        ASSERT_TRUE(zavtest::WaitFor([&] { return spy.count() > 0; }, 5000));
        EXPECT_EQ(spy.takeFirst().at(0).toBool(), status == 4);
        EXPECT_EQ(calls->ends, 1);
        EXPECT_EQ(ReceiverState().value("requests").toArray().last().toObject().value("tail").toString(), "050000");
    }
    QJsonObject s = Settings("{}");
    s.insert("notice", 4);
    Receiver(s);
    const QString path = MakeFile(900);
    ZAVGeneralFileTransfer2 upload(kHost, kDevice, io);
    QSignalSpy spy(&upload, &ZAVGeneralFileTransfer2::sigTransferCameraCalibrationResult);
    auto calls = std::make_shared<Calls>();
    upload.TransferFile(path, QStringLiteral("plain.bin"), calls->Callback(calls), 0);
    ASSERT_TRUE(Drive(calls));
    // A notice the device sends after the check has been handled once the settle is answered.
    Settle();
    EXPECT_EQ(spy.count(), 0);
}

// The device's notice can reach the link while the answer to the file check is still waiting for
// the owner's thread: the link has queued both when the answer ends a type-0 upload, and the
// notice queued before that end must not be taken. The answer's delivery is held here until the
// notice has arrived, which is what a busy owner's thread does by chance.
TEST_F(UploadTest, NoticeQueuedBeforeTheEndIsNotTakenAfterIt)
{
    StartSim();
    Receiver(Settings(R"({"check_silent": true})"));
    const QString path = MakeFile(900);
    ZAVGeneralFileTransfer2 upload(kHost, kDevice, io);
    QSignalSpy spy(&upload, &ZAVGeneralFileTransfer2::sigTransferCameraCalibrationResult);
    auto calls = std::make_shared<Calls>();
    upload.TransferFile(path, QStringLiteral("plain.bin"), calls->Callback(calls), 0);
    // Until the file check has reached the device, which keeps it unanswered.
    int checkSeq = -1;
    auto findCheck = [&] {
        for (const QJsonObject &f : HostFrames())
            if (f.value("cmd_id").toInt() == 0x2A && !f.value("ack").toBool()
                && f.value("payload").toString().startsWith(QLatin1String("03")))
                checkSeq = f.value("seq").toInt();
        return checkSeq >= 0;
    };
    for (int moved = 0; !findCheck(); moved += 100) {
        ASSERT_LT(moved, 20000);
        Settle();
        if (!findCheck()) {
            clock->AdvanceMs(100);
            io->OnCheckTimerOut();
        }
    }
    // Released on the link's thread when it has taken the notice.
    QSemaphore noticeQueued;
    const QMetaObject::Connection seen = QObject::connect(
        io.get(), &ZAVCmdIo::DataTransferArrive, io.get(),
        [&](const ZAVCommand &) { noticeQueued.release(); }, Qt::DirectConnection);
    // Holds the answer's delivery on the owner's thread until the link has taken the notice.
    struct Hold : QObject
    {
        QSemaphore *notice;
        bool held = false;
        bool taken = false; // the notice came while the answer was held
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() >= QEvent::User && !held) {
                held = true;
                taken = notice->tryAcquire(1, 5000);
            }
            return false;
        }
    } hold;
    hold.notice = &noticeQueued;
    io->installEventFilter(&hold);
    auto frame = [&](bool ack, const QString &payload) {
        return QJsonObject{{"version", 1}, {"sender", QJsonArray{29, 3}}, {"receiver", QJsonArray{10, 0}},
                           {"seq", ack ? checkSeq : checkSeq + 1}, {"cmd_set", 0}, {"cmd_id", 0x2A}, {"ack", ack},
                           {"ack_type", 0}, {"payload", payload}};
    };
    // The notice is asked for first so that it exists before the answer can be delivered.
    ASSERT_FALSE(sim.Command({{"cmd", "send"}, {"frame", frame(false, "090400000000")}, {"delay_ms", 300}}).isEmpty());
    ASSERT_FALSE(sim.Command({{"cmd", "send"}, {"frame", frame(true, "0000000000")}}).isEmpty());
    ASSERT_TRUE(zavtest::WaitFor([&] { return calls->ends > 0; }, 10000));
    io->removeEventFilter(&hold);
    QObject::disconnect(seen);
    EXPECT_TRUE(calls->success);
    EXPECT_TRUE(hold.held);
    EXPECT_TRUE(hold.taken || noticeQueued.available() > 0); // the link took the notice
    Settle();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(calls->ends, 1);
}

// An upload object destroyed mid-file: its caller hears one end, and nothing of it runs after.
TEST_F(UploadTest, DestroyedUploadEndsOnceAndRunsNothingLater)
{
    StartSim();
    Receiver(Settings(R"({"silent_from": 4})"));
    const QString path = MakeFile(kFileSize);
    auto calls = std::make_shared<Calls>();
    {
        ZAVGeneralFileTransferLostList upload(kHost, kDevice, io);
        upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        zavtest::WaitFor([&] { return sim.ReceivedCount() >= 5; }, 5000);
    }
    EXPECT_EQ(calls->ends, 1);
    EXPECT_FALSE(calls->success);
    for (int i = 0; i < 40; ++i) {
        clock->AdvanceMs(1000);
        io->OnCheckTimerOut();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(calls->ends, 1);
}

// The paced line at 921600 baud with a fifth of the frames lost each way (seeded): the file
// still arrives whole.
TEST_F(UploadTest, LossyPacedLineDeliversTheFileWhole)
{
    StartSim({"--baud", "921600", "--loss", "0.2", "--seed", "7"});
    for (bool rich : kDevices) {
        SCOPED_TRACE(rich ? "rich device" : "plain device");
        const QString saved = dir.filePath(QStringLiteral("held-lossy-%1").arg(rich));
        Receiver(QJsonObject{{"block_size", 976}, {"window", 64}, {"save_to", saved}, {"rich", rich}});
        const QString path = MakeFile(64 * 1024);
        ZAVGeneralFileTransferLostList upload(kHost, kDevice, io);
        auto calls = std::make_shared<Calls>();
        upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        ASSERT_TRUE(Drive(calls, 120000));
        ExpectIntact(content, *calls, ReceiverState(), saved, "lossy");
    }
    const QJsonObject stats = sim.Command({{"cmd", "stats"}});
    EXPECT_GT(stats.value("lost_rx").toInt(), 0);
    EXPECT_GT(stats.value("lost_tx").toInt(), 0);
}

// The first batch holds the share of the device's window the upload works with: a quarter (the
// quotient plus the whole remainder), a twentieth for the product named in the settings.
TEST_F(UploadTest, FirstBatchIsTheShareOfTheDevicesWindow)
{
    struct Row
    {
        int window;
        const char *deviceName;
        int firstBatch;
    };
    const Row rows[] = {{10, "", 4}, {8, "other", 2}, {40, "narrow", 2}, {30, "narrow", 11}, {3, "", 3}};
    ZAVKeyStore::SetOverride(QLatin1String(ZAVGeneralFileTransferLostList::kNarrowWindowDeviceKey), "narrow");
    StartSim();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.window);
        Receiver(QJsonObject{{"block_size", 100}, {"window", r.window}, {"silent_from", 0}});
        const QString path = MakeFile(3000); // 30 blocks
        ZAVGeneralFileTransferLostList upload(kHost, kDevice, io);
        upload.SetDeviceName(r.deviceName);
        auto calls = std::make_shared<Calls>();
        upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        ASSERT_TRUE(zavtest::WaitFor([&] { return ReceiverState().value("lost_frames").toInt() >= r.firstBatch; }, 5000));
        Barrier();
        EXPECT_EQ(ReceiverState().value("lost_frames").toInt(), r.firstBatch);
        EXPECT_EQ(upload.BaseWindow(), r.firstBatch);
    }
    ZAVKeyStore::SetOverride(QLatin1String(ZAVGeneralFileTransferLostList::kNarrowWindowDeviceKey), QByteArray());
}

// Acknowledgements written by hand: the window follows how far each one moves it, and the lost
// ranges it names go again, once each, only where they name blocks that were sent.
TEST_F(UploadTest, WindowFollowsTheAcknowledgementsAdvance)
{
    auto calls = std::make_shared<Calls>();
    const auto upload = StartHandAckedUpload(calls);
    ASSERT_FALSE(HasFailure());
    auto frames = [&] { return LostFrames(); };
    auto ack = [&](const char *hex) { DeviceAck(hex); };
    struct Step
    {
        const char *ack;
        uint32_t left;
        uint32_t send;
        uint16_t window;
        int frames;
    };
    const Step steps[] = {
        {"0003000000", 4, 8, 4, 8},                       // moves 4: the whole window
        {"0004000000", 5, 8, 3, 8},                       // moves 1 after 4: (4 + 1) / 2 rounded up
        {"0005000000", 6, 10, 4, 10},                     // moves as far as before: back to 4
        {"0005000000" "0600000003000000" "0a00000002000000" "0700000000000000", 6, 10, 2, 13},
        {"000500000000000000", 6, 10, 2, 13},             // 9 bytes: changes nothing
        {"0009000000" "0200000004000000", 10, 14, 4, 17},  // ranges below the window: nothing again
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.ack);
        ack(s.ack);
        ASSERT_TRUE(zavtest::WaitFor([&] { return upload->LeftSeq() == s.left && frames() == s.frames; }, 5000))
            << upload->LeftSeq() << " " << frames();
        Barrier();
        EXPECT_EQ(upload->SendSeq(), s.send);
        EXPECT_EQ(upload->EffectiveWindow(), s.window);
        EXPECT_EQ(frames(), s.frames);
    }
    EXPECT_EQ(calls->ends, 0);
}

// Block acknowledgements written by hand: the window never passes a block the device still
// wants, a block shown missing goes again once, stale acknowledgements change nothing, and a
// calibration notice during the upload is relayed (and ends it when it is not 6 or 7 bytes).
TEST_F(UploadTest, BlockAcknowledgementsMoveTheWindow)
{
    StartSim();
    Receiver(QJsonObject{{"block_size", 100}, {"window", 6}, {"silent_from", 0}});
    const QString path = MakeFile(3000); // 30 blocks
    ZAVGeneralFileTransfer2 upload(kHost, kDevice, io);
    QSignalSpy notices(&upload, &ZAVGeneralFileTransfer2::sigTransferCameraCalibrationResult);
    auto calls = std::make_shared<Calls>();
    upload.TransferFile(path, QStringLiteral("cal.bin"), calls->Callback(calls), 5);
    auto frames = [&] { return ReceiverState().value("block_frames").toInt(); };
    ASSERT_TRUE(zavtest::WaitFor([&] { return frames() == 6; }, 5000));
    auto ack = [&](const char *hex) { DeviceAck(hex); };
    struct Step
    {
        const char *ack;
        uint32_t left;
        uint32_t send;
        int frames;
        int notices;
    };
    const Step steps[] = {
        {"00" "03000000" "02000000", 2, 8, 9, 0},   // block 3 taken, 2 still wanted: 2 again, window from 2
        {"00" "01000000" "02000000", 2, 8, 9, 0},   // stale: nothing
        {"00" "02000000" "06000000", 6, 12, 13, 0}, // 2 arrived: the device holds all below 6
        {"00" "0b000000" "30000000", 6, 12, 13, 0}, // wants a block past the end: dropped
        {"09" "04000000" "00", 6, 12, 13, 1},       // notice of 6 bytes: relayed, upload goes on
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.ack);
        ack(s.ack);
        ASSERT_TRUE(zavtest::WaitFor(
            [&] { return upload.LeftSeq() == s.left && frames() == s.frames && notices.count() == s.notices; }, 5000))
            << upload.LeftSeq() << " " << frames() << " " << notices.count();
        Barrier();
        EXPECT_EQ(upload.SendSeq(), s.send);
        EXPECT_EQ(frames(), s.frames);
        EXPECT_EQ(calls->ends, 0);
    }
    ack("09" "06000000");
    ASSERT_TRUE(zavtest::WaitFor([&] { return calls->ends == 1; }, 5000));
    EXPECT_EQ(notices.count(), 2);
    EXPECT_FALSE(notices.last().at(0).toBool());
    EXPECT_EQ(calls->info.value("ERROR_SUB_CODE").toInt(), 9);
}

// Devices that stop taking blocks part-way: a bare refusal code ends either acknowledged upload
// with that code; acknowledgements that are dropped (impossible or stale) or that never move the
// window do not hold the no-acknowledgement limit off, so the upload ends instead of resending
// the same window for ever.
TEST_F(UploadTest, DeviceThatStopsTakingBlocksEndsTheUpload)
{
    struct Row
    {
        const char *name;
        bool lostList;
        const char *answer; // payload answering every data block from block 3 on
        const char *typeKey;
        int sub;
    };
    const Row rows[] = {
        {"lost list, refusal", true, "21", "error_type_code", 0x21},
        {"lost list, past the end", true, "00ffffff7f", "ERROR_TYPE_CODE", 0},
        {"lost list, below the window", true, "0000000000", "ERROR_TYPE_CODE", 0},
        {"lost list, the same block again", true, "0002000000", "ERROR_TYPE_CODE", 0},
        {"per block, refusal", false, "21", "ERROR_TYPE_CODE", 0x21},
        {"per block, below the window", false, "000100000001000000", "ERROR_TYPE_CODE", 0},
    };
    StartSim();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QJsonObject s = Settings("{}");
        s.insert("window", 4);
        s.insert("answer_from", QJsonArray{3, r.answer});
        Receiver(s);
        const QString path = MakeFile(kFileSize);
        const std::unique_ptr<ZAVGeneralFileTransfer> upload = Uploader(r.lostList);
        auto calls = std::make_shared<Calls>();
        upload->TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        ASSERT_TRUE(Drive(calls, 120000));
        EXPECT_EQ(calls->ends, 1);
        EXPECT_FALSE(calls->success);
        EXPECT_EQ(calls->endProgress, -1);
        EXPECT_EQ(calls->info.value(r.typeKey).toInt(-9), 1);
        const QString subKey = QString::fromLatin1(r.typeKey).replace("type", "sub").replace("TYPE", "SUB");
        EXPECT_EQ(calls->info.value(subKey).toInt(-9), r.sub);
        EXPECT_FALSE(calls->badProgress);
    }
}

// A block lost twice (its first copy and its resend) with the plain device, which names a
// missing block again only after 500 ms and only when a frame arrives: the window stalls with
// nothing in flight, and the upload recovers by sending that block once more long before the
// check timer could resend the window (at its second tick, 6 s on).
TEST_F(UploadTest, LostResendIsRecoveredBeforeTheCheckTimer)
{
    StartSim();
    for (bool lostList : {true, false}) {
        SCOPED_TRACE(lostList ? "lost list" : "per block");
        const QString saved = dir.filePath(QStringLiteral("held-twice-%1").arg(lostList));
        QJsonObject s = Settings(R"({"drop_blocks": [5, 5]})");
        s.insert("window", lostList ? 16 : 4);
        s.insert("save_to", saved);
        Receiver(s);
        const QString path = MakeFile(kFileSize);
        const std::unique_ptr<ZAVGeneralFileTransfer> upload = Uploader(lostList);
        auto calls = std::make_shared<Calls>();
        upload->TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        ASSERT_TRUE(Drive(calls, 2 * int(ZAVGeneralFileTransfer::kCheckIntervalMs) - 1000));
        ExpectIntact(content, *calls, ReceiverState(), saved, "lost twice");
    }
}

// A device with a window of 8 that acknowledges cumulatively names the block before the one it
// wants, (n - 1, n), so a block it misses shows only as that acknowledgement repeated while the
// blocks behind the hole arrive. The hole goes again on the repeats, with the clock standing
// still; a copy lost as well goes again long before the check timer; a block missed at the very
// start (acknowledged as the block before 0) is no different.
TEST_F(UploadTest, CumulativeAcknowledgementsResendTheHole)
{
    struct Row
    {
        const char *name;
        const char *drops;
        int maxClockMs;
        int resends; // block frames beyond the file's 21 blocks, at most
    };
    const Row rows[] = {
        {"one block lost", "[3]", 0, 1},
        {"first block lost", "[0]", 0, 1},
        {"two holes in one window", "[3, 6]", 0, 2},
        {"block and its copy lost", "[5, 5]", int(ZAVGeneralFileTransfer::kCheckIntervalMs) - 1000, 3},
    };
    StartSim();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const QString saved = dir.filePath(QStringLiteral("held-cumulative-%1").arg(r.name));
        QJsonObject s = Settings("{}");
        s.insert("window", 8);
        s.insert("cumulative", true);
        s.insert("drop_blocks", QJsonDocument::fromJson(r.drops).array());
        s.insert("save_to", saved);
        Receiver(s);
        const QString path = MakeFile(kFileSize);
        ZAVGeneralFileTransfer2 upload(kHost, kDevice, io);
        auto calls = std::make_shared<Calls>();
        upload.TransferFile(path, QStringLiteral("fw.bin"), calls->Callback(calls), 0);
        ASSERT_TRUE(Drive(calls, r.maxClockMs)) << "left " << upload.LeftSeq() << " sent " << upload.SendSeq();
        ExpectIntact(content, *calls, ReceiverState(), saved, r.name);
        EXPECT_LE(ReceiverState().value("block_frames").toInt(), 21 + r.resends);
    }
}

// The check timer has set send_seq back and resent part of the window; the device answers that it
// holds blocks past the new send_seq. That answer moves the window on (it was once dropped, and the
// same blocks went out every 3 s for ever).
TEST_F(UploadTest, AcknowledgementPastSendSeqMovesTheWindowOn)
{
    auto calls = std::make_shared<Calls>();
    const auto upload = StartHandAckedUpload(calls);
    ASSERT_FALSE(HasFailure());
    auto frames = [&] { return LostFrames(); };
    auto ack = [&](const char *hex) { DeviceAck(hex); };
    // Blocks 0-3 taken, 4-7 go; then a repeat of 3 narrows the window to 2.
    ack("0003000000");
    ASSERT_TRUE(zavtest::WaitFor([&] { return upload->LeftSeq() == 4 && frames() == 8; }, 5000));
    ack("0003000000");
    ASSERT_TRUE(zavtest::WaitFor([&] { return upload->EffectiveWindow() == 2; }, 5000));
    // Two silent ticks: the window goes again from block 4, two blocks of it.
    for (int i = 0; i < 2 * ZAVGeneralFileTransfer::kCheckIntervalMs / 100 && upload->SendSeq() != 6; ++i) {
        clock->AdvanceMs(100);
        io->OnCheckTimerOut();
        QCoreApplication::processEvents();
    }
    Barrier();
    ASSERT_EQ(upload->SendSeq(), 6u);
    ASSERT_EQ(upload->LeftSeq(), 4u);
    // The device holds 0-7.
    ack("0007000000");
    ASSERT_TRUE(zavtest::WaitFor([&] { return upload->LeftSeq() == 8; }, 5000)) << upload->LeftSeq();
    Barrier();
    EXPECT_GE(upload->SendSeq(), 8u + upload->EffectiveWindow());
    EXPECT_EQ(calls->ends, 0);
}

// The settling check asks in one round trip whether the marker came and the device is idle: it
// holds the answer until the marker has come, and gives it at once, marked false, once the
// terminal the marker went to is gone (it never comes then).
TEST_F(UploadTest, SettlingCheckWaitsForItsMarkerAndEndsWhenTheTerminalGoes)
{
    StartSim();
    for (int i = 0; i < 30; ++i) {
        ZAVV1CmdPacker packer;
        packer.sender = kHost;
        packer.receiver = kDevice;
        packer.cmdSet = 0;
        packer.cmdId = 0x77;
        ZAVCommand frame;
        ASSERT_TRUE(packer.Pack(frame, 0x100 + i));
        io->WriteRawData(frame.wireFrame);
    }
    bool marked = false;
    const zavsim::Deeds before = zavsim::MarkedIdleDeeds(sim, *io, marked);
    EXPECT_TRUE(marked);
    EXPECT_GE(before.answered, 0);
    EXPECT_EQ(HostFrames().size(), 30); // all in before the answer, with no wait of our own

    sim.Vanish();
    const zavsim::Deeds after = zavsim::MarkedIdleDeeds(sim, *io, marked);
    EXPECT_FALSE(marked);
    EXPECT_EQ(after.answered, before.answered) << "the answer came only at the time-out";
    EXPECT_EQ(after.sent, before.sent);
}
