// The perception calibration transfer against the simulated aircraft: the perception command set
// (devsim_perceive.py) takes the block-by-block files and answers the distance test, and the
// general file transfer's receivers (devsim_ftreceiver.py) on both perception endpoints take the
// uploaded ones. The calibration files lie beside the test program, as beside the service.
#include "ModuleHandlersFixture.h"
#include "ZAVKeyStore.h"
#include "ZAVPerceiveMgr.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>

namespace {

// Each test puts calibration files into the manager's folder, builds a manager for a product name
// and starts a transfer, then compares the answer with what the simulated device recorded. The
// product name decides the route: up to six files to two endpoints, one file to the master, or one
// file in blocks to the manager's own receiver. Make comes before Start, and Drive then turns the
// event loop and the clock until the answer is in replies. Tests that start several transfers
// clear replies in between, because Drive counts what the list holds.
const MODULE_ID kHost(10, 0);
const MODULE_ID kMaster(18, 4);
const MODULE_ID kSlave(18, 5);
const MODULE_ID kDirect(18, 0);
// The order matters: the first three are expected at the master, the last three at the slave. The
// letter at index 5 differs from name to name, and Content uses it to tell the files apart.
const char *const kNames[] = {"cali_ab.txt", "cali_cd.txt", "cali_ef.txt", "cali_gh.txt", "cali_ij.txt", "cali_kl.txt"};

class PerceiveTest : public modtest::HandlerSetTest
{
protected:
    void SetUp() override
    {
        // The files lie in a real folder and their mere presence changes what is sent, so
        // leftovers of an earlier run have to go first.
        for (const char *name : kNames)
            QFile::remove(Path(name));
        StartSim({"perceive", "ftreceiver"});
        // Each list holds product names parted by '|'; the device name given to Make has to equal
        // one of them for that list's route to be taken.
        ZAVKeyStore::SetOverride("perceive_2a_products", "Twin Eye|Other");
        ZAVKeyStore::SetOverride("perceive_master_products", "Mono Eye");
        ZAVKeyStore::SetOverride("perceive_direct_products", "Block Eye");
        for (const MODULE_ID &m : {kMaster, kSlave})
            sim.Command({{"cmd", "ftreceiver"}, {"module", modtest::Ep(m)}});
    }
    void TearDown() override
    {
        // The manager goes first: its callback writes to replies, which is declared after it and
        // would otherwise be destroyed before it, and it works on io, so it must not outlast the
        // base class's teardown.
        mgr.reset();
        for (const char *key : {"perceive_2a_products", "perceive_master_products", "perceive_direct_products"})
            ZAVKeyStore::SetOverride(key, QByteArray());
        for (const char *name : kNames)
            QFile::remove(Path(name));
        HandlerSetTest::TearDown();
    }
    static QString Path(const char *name) { return ZAVPerceiveMgr::CalibrationFolder() + "/" + name; }
    static QByteArray Content(const char *name, int size)
    {
        QByteArray out;
        // Byte i is i * 7 plus the name's letter, cut to eight bits: cali_ab.txt starts 97, 104,
        // 111. Files of equal size therefore still differ in content and digest.
        for (int i = 0; i < size; ++i)
            out.append(static_cast<char>((i * 7 + name[5]) & 0xFF));
        return out;
    }
    static QByteArray Write(const char *name, int size)
    {
        const QByteArray bytes = Content(name, size);
        QFile f(Path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // The write may still be buffered here; f closes when the function returns, so the file is
        // complete before the caller starts a transfer.
        f.write(bytes);
        return bytes;
    }
    void Make(const QString &deviceName, const MODULE_ID &receiver = kMaster)
    {
        attribute.device_name = deviceName;
        // The new manager is built before the assignment destroys the previous one, so for a
        // moment both exist on the same io.
        mgr = std::make_unique<ZAVPerceiveMgr>(kHost, receiver, io, attribute);
    }
    // Starts a transfer; replies are collected in replies.
    void Start() { mgr->TransCaliFile(QJsonObject{{"ignored", 1}}, [this](const QJsonObject &r) { replies << r; }); }
    // Lets the device answer and the clock move until count replies came.
    bool Drive(int count)
    {
        // An answer given inside Start ends the loop before its first round. Otherwise the clock
        // moves only after a round that brought too few replies, so an answer already on its way
        // is taken before time-outs advance. The limit is 3000 rounds of 20, or 60000 on the test
        // clock, after which the result is false.
        for (int i = 0; i < 3000 && replies.size() < count; ++i) {
            QCoreApplication::processEvents();
            Barrier();
            QCoreApplication::processEvents();
            if (replies.size() < count)
                Tick(20);
        }
        return replies.size() >= count;
    }
    QJsonObject Receiver(const MODULE_ID &m) { return sim.Command({{"cmd", "ftreceiver_state"}, {"module", modtest::Ep(m)}}); }
    QJsonObject Perceive(const MODULE_ID &m) { return Facts("perceive", m); }
    static QString Md5(const QByteArray &b) { return QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex(); }
    // Whole objects are compared, so a reply with a missing or additional field does not match.
    // The refusal of a second request while one runs has no ERROR_MESSAGE and is not built with
    // this.
    static QJsonObject Failure(const QString &message)
    {
        return QJsonObject{{"ERROR", "failure"}, {"ERROR_MESSAGE", message}};
    }

    tagDEVICE_ATTRIBUTE attribute;
    std::unique_ptr<ZAVPerceiveMgr> mgr;
    QList<QJsonObject> replies;
};

TEST_F(PerceiveTest, AllSixFilesGoMasterFirstThenSlave)
{
    // i / 3 is 0 for the first three files and 1 for the rest, and each write replaces the one
    // before. What stays is cali_ef.txt with 1700 bytes and cali_kl.txt with 2000, the last file
    // each receiver gets and the one its md5 is compared with.
    QByteArray last[2];
    for (int i = 0; i < 6; ++i)
        last[i / 3] = Write(kNames[i], 1500 + 100 * i);
    Make("Twin Eye");
    Start();
    ASSERT_TRUE(Drive(1));
    EXPECT_EQ(replies, (QList<QJsonObject>{QJsonObject{{"ERROR", "success"}}}));
    EXPECT_FALSE(mgr->IsBusy());
    const QJsonObject master = Receiver(kMaster), slave = Receiver(kSlave);
    // One digest check is counted per uploaded file, so three here and three at the slave account
    // for all six, although the caller gets a single reply.
    EXPECT_EQ(master.value("checks").toArray().size(), 3);
    EXPECT_EQ(slave.value("checks").toArray().size(), 3);
    const auto names = [](const QJsonObject &state) {
        QStringList out;
        for (const QJsonValue &r : state.value("requests").toArray())
            out << r.toObject().value("name").toString();
        return out;
    };
    EXPECT_EQ(names(master), (QStringList{"cali_ab.txt", "cali_cd.txt", "cali_ef.txt"}));
    EXPECT_EQ(names(slave), (QStringList{"cali_gh.txt", "cali_ij.txt", "cali_kl.txt"}));
    EXPECT_EQ(master.value("md5").toString(), Md5(last[0]));
    EXPECT_EQ(slave.value("md5").toString(), Md5(last[1]));
}

TEST_F(PerceiveTest, WhichFilesGoByProductAndPresence)
{
    // On the two-endpoint route absent files are passed over and the request fails only if none is
    // there. The master list looks at cali_ab.txt alone: other files present are neither sent nor
    // accepted in its place.
    const struct
    {
        const char *name;
        const char *device;
        QList<const char *> present;
        QJsonObject reply;
        int masterChecks;
        int slaveChecks;
    } cases[] = {
        {"2A, only cali_gh: one file to the slave", "Twin Eye", {"cali_gh.txt"}, QJsonObject{{"ERROR", "success"}}, 0, 1},
        {"2A, none present", "Twin Eye", {}, Failure("file do not exits."), 0, 0},
        {"master list: cali_ab only", "Mono Eye", {"cali_ab.txt", "cali_cd.txt", "cali_gh.txt"},
         QJsonObject{{"ERROR", "success"}}, 1, 0},
        {"master list, missing", "Mono Eye", {"cali_cd.txt"}, Failure("file do not exits."), 0, 0},
        {"no list", "Plain", {"cali_ab.txt"}, Failure("Plain do not support transfer calibration file."), 0, 0},
        {"name compared exactly", "twin eye", {"cali_ab.txt"}, Failure("twin eye do not support transfer calibration file."), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty folder and newly set up receivers; otherwise files and
        // check counts of the previous case would add to its own.
        for (const char *name : kNames)
            QFile::remove(Path(name));
        for (const char *name : c.present)
            Write(name, 700);
        for (const MODULE_ID &m : {kMaster, kSlave})
            sim.Command({{"cmd", "ftreceiver"}, {"module", modtest::Ep(m)}});
        replies.clear();
        Make(c.device);
        Start();
        ASSERT_TRUE(Drive(1));
        EXPECT_EQ(replies, (QList<QJsonObject>{c.reply}));
        EXPECT_FALSE(mgr->IsBusy());
        EXPECT_EQ(Receiver(kMaster).value("checks").toArray().size(), c.masterChecks);
        EXPECT_EQ(Receiver(kSlave).value("checks").toArray().size(), c.slaveChecks);
    }
}

TEST_F(PerceiveTest, FailedFileEndsTheRequestAndTheRestStay)
{
    for (int i = 0; i < 6; ++i)
        Write(kNames[i], 1200);
    Make("Twin Eye");
    Start();
    // The second file goes missing while the first is on its way.
    QFile::remove(Path("cali_cd.txt"));
    // A second request meanwhile is refused at once, without a message, and changes nothing.
    QList<QJsonObject> second;
    mgr->TransCaliFile(QJsonObject(), [&](const QJsonObject &r) { second << r; });
    EXPECT_EQ(second, (QList<QJsonObject>{QJsonObject{{"ERROR", "failure"}}}));
    ASSERT_TRUE(Drive(1));
    // A file absent at the start is merely left out, but one that disappears after the list was
    // made ends the request. The first file was already through, hence one check at the master,
    // and the files after the gap are not sent although they exist.
    EXPECT_EQ(replies, (QList<QJsonObject>{Failure("file do not exits.")}));
    EXPECT_EQ(Receiver(kMaster).value("checks").toArray().size(), 1);
    EXPECT_EQ(Receiver(kSlave).value("checks").toArray().size(), 0);

    // A refused digest check names the file.
    sim.Command({{"cmd", "ftreceiver"}, {"module", modtest::Ep(kMaster)}, {"check_refusals", 100}});
    replies.clear();
    // cali_cd.txt is still gone, so this run leaves it out instead of failing on it; cali_ab.txt
    // comes first and its refused check ends the run.
    Start();
    ASSERT_TRUE(Drive(1));
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0], Failure(QStringLiteral("transfer %1 to cali_ab.txt failed: file check error").arg(Path("cali_ab.txt"))));
}

TEST_F(PerceiveTest, DirectFileGoesInBlocksToTheOwnReceiver)
{
    // The stream is a four-byte length followed by the file, cut into blocks of at most 900 bytes.
    // An empty file still gives one block of 4; 896 bytes fill one block exactly; 897 make 901, so
    // 900 and 1; 2500 make 2504, so 900, 900 and 704.
    const struct
    {
        const char *name;
        int size;
        QList<int> blockLengths; // data bytes of each block, stream offsets follow
    } cases[] = {{"empty", 0, {4}}, {"one full block", 896, {900}}, {"one byte over", 897, {900, 1}},
                 {"several", 2500, {900, 900, 704}}};
    // One manager serves all four cases, so a finished transfer has to leave it ready for the
    // next.
    Make("Block Eye", kDirect);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = Write("cali_cd.txt", c.size);
        // Resets what the simulator has gathered, so that the file and block list read below
        // belong to this case alone.
        Facts("perceive", kDirect, QJsonObject{{"file", ""}, {"received", QJsonArray()}});
        replies.clear();
        Start();
        ASSERT_TRUE(Drive(1));
        EXPECT_EQ(replies, (QList<QJsonObject>{QJsonObject{{"ERROR", "success"}}}));
        QByteArray stream(4, '\0');
        // The length goes low byte first: 2500 is 0x09C4 and becomes c4 09 00 00. It counts the
        // file only, not these four bytes.
        for (int i = 0; i < 4; ++i)
            stream[i] = static_cast<char>(c.size >> (8 * i));
        stream += bytes;
        EXPECT_EQ(Perceive(kDirect).value("file").toString(), QString::fromLatin1(stream.toHex()));
        const QJsonArray received = Perceive(kDirect).value("received").toArray();
        ASSERT_EQ(received.size(), c.blockLengths.size());
        int offset = 0;
        for (int i = 0; i < received.size(); ++i) {
            const QByteArray payload = QByteArray::fromHex(received[i].toObject().value("payload").toString().toLatin1());
            // A block is a 12-byte header of three little-endian numbers, then the data. The size
            // is asserted because the header reads below index straight into the payload.
            ASSERT_EQ(payload.size(), 12 + c.blockLengths[i]);
            // The bytes are made unsigned before shifting: the low byte of 900 is 0x84, which as a
            // signed char would be negative and spoil the sum.
            const auto u32 = [&](int at) {
                return int(uint8_t(payload[at]) | uint8_t(payload[at + 1]) << 8 | uint8_t(payload[at + 2]) << 16 |
                           uint8_t(payload[at + 3]) << 24);
            };
            EXPECT_EQ(u32(0), 0);
            // Offsets count within the stream, length prefix included, so the 2500-byte file gives
            // 0, 900 and 1800.
            EXPECT_EQ(u32(4), offset);
            EXPECT_EQ(u32(8), c.blockLengths[i]);
            offset += c.blockLengths[i];
        }
    }
    EXPECT_EQ(Receiver(kMaster).value("checks").toArray().size(), 0);
}

TEST_F(PerceiveTest, DirectBlockRefusalsAndSilence)
{
    Write("cali_cd.txt", 2000);
    Make("Block Eye", kDirect);
    // A return code of 0 is not enough: the good answer carries further bytes, and one cut short
    // fails with code 0 in its message. A null reply keeps the device silent, so that case ends
    // only by the clock Drive moves.
    const struct
    {
        const char *name;
        QJsonObject rule;
        QString message;
    } cases[] = {
        {"return code 5", QJsonObject{{"reply", QJsonObject{{"payload", "05"}}}}, "write data filed with err code from device: 5"},
        {"code 0 without the record", QJsonObject{{"reply", QJsonObject{{"payload", "00555657"}}}}, "write data filed with err code from device: 0"},
        {"silence", QJsonObject{{"reply", QJsonValue::Null}}, "write data timeout"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command(QJsonObject{{"cmd", "clear"}});
        sim.Rule(QJsonObject{{"cmd_set", 0x24}, {"cmd_id", 0x55}, {"ack", false}}, c.rule);
        replies.clear();
        Start();
        ASSERT_TRUE(Drive(1));
        EXPECT_EQ(replies, (QList<QJsonObject>{Failure(c.message)}));
        EXPECT_FALSE(mgr->IsBusy());
    }
    // A missing file gives the open error.
    sim.Command(QJsonObject{{"cmd", "clear"}});
    QFile::remove(Path("cali_cd.txt"));
    replies.clear();
    Start();
    // There is no Drive here: the open error has to arrive inside Start itself. Its wording is
    // left open, only that there is some.
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "failure");
    EXPECT_FALSE(replies[0].value("ERROR_MESSAGE").toString().isEmpty());
}

// The device holds its first answer back, so the transfer is surely under way when the manager
// goes (a fast device could otherwise finish it first); the held answer then comes, and resends,
// their answers and the time-outs follow: none of it reaches anyone.
TEST_F(PerceiveTest, GoneManagerAnswersNothing)
{
    // With the length prefix 5000 bytes make six blocks, so on the direct route the late answer
    // would have more blocks to set off if anything still listened.
    Write("cali_cd.txt", 5000);
    Write("cali_ab.txt", 5000);
    const struct
    {
        const char *device;
        MODULE_ID to;
        const char *answer; // the device's good answer to the held request
    } cases[] = {{"Block Eye", kDirect, "0055565758595a5b"}, {"Mono Eye", kMaster, "00"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        replies.clear();
        sim.Command(QJsonObject{{"cmd", "clear"}});
        // Only the first frame to this endpoint goes unanswered; resends after it get the
        // simulator's usual answer.
        sim.Rule(QJsonObject{{"receiver", modtest::Ep(c.to)}}, QJsonObject{{"reply", QJsonValue::Null}, {"times", 1}});
        // Both managers are given kDirect, yet the second case looks for its frame at kMaster: a
        // product on the master list is not sent to the receiver passed in.
        Make(c.device, kDirect);
        Start();
        Barrier();
        QJsonObject held;
        for (const QJsonObject &frame : sim.Received())
            if (frame.value("receiver").toArray() == modtest::Ep(c.to) && !frame.value("ack").toBool())
                held = frame;
        ASSERT_FALSE(held.isEmpty());
        EXPECT_TRUE(replies.isEmpty());
        mgr.reset();
        // The answer is the held request turned round: the end points are swapped and the
        // remaining fields, such as the sequence number, are kept, so it would match the pending
        // request.
        QJsonObject answer = held;
        answer["sender"] = held.value("receiver");
        answer["receiver"] = held.value("sender");
        answer["sender_ext"] = held.value("receiver_ext");
        answer["receiver_ext"] = held.value("sender_ext");
        answer["ack"] = true;
        answer["ack_type"] = 0;
        answer["payload"] = c.answer;
        PushThenMark(answer);
        // Moves the clock by 400 times 50, or 20000, to let resends and time-outs come due.
        for (int i = 0; i < 400; ++i) {
            QCoreApplication::processEvents();
            Tick(50);
        }
        Barrier();
        QCoreApplication::processEvents();
        EXPECT_TRUE(replies.isEmpty()) << QJsonDocument(replies.value(0)).toJson().toStdString();
    }
}

TEST_F(PerceiveTest, DistanceTestResultComesAsASignal)
{
    // The device's own answer is left out: the test sends the pushes itself.
    Facts("perceive", kMaster, QJsonObject{{"distance_result", ""}});
    Make("Block Eye", kMaster);
    QList<bool> results;
    QObject::connect(mgr.get(), &ZAVPerceiveMgr::sigDistanceTestResult, [&](bool r) { results << r; });
    sim.ClearReceived();
    mgr->DoDistanceTest();
    Barrier();
    QList<QJsonObject> tests;
    for (const QJsonObject &f : sim.Received())
        if (f.value("cmd_set").toInt() == 0x24 && f.value("cmd_id").toInt() == 0x25)
            tests << f;
    // The request goes out as command 0x25 while the result comes back as a push with 0x24, so the
    // two cannot be mistaken for each other here.
    ASSERT_EQ(tests.size(), 1);
    EXPECT_EQ(tests[0].value("receiver").toArray(), modtest::Ep(kMaster));
    EXPECT_EQ(QByteArray::fromHex(tests[0].value("payload").toString().toLatin1()),
              QByteArray(1, '\x21') + QByteArray(116, '\0'));
    // The device's result push, then pushes that are no result.
    PushThenMark(PushFrame(0x24, 0x24, "21000000aa", modtest::Ep(kMaster)));
    // The push above counts, trailing byte included, because it starts with 0x21 like the request.
    // This one starts with another byte, and the next has the right byte but is too short; neither
    // may raise the signal.
    PushThenMark(PushFrame(0x24, 0x24, "22000000", modtest::Ep(kMaster)));
    PushThenMark(PushFrame(0x24, 0x24, "21", modtest::Ep(kMaster)));
    QCoreApplication::processEvents();
    EXPECT_EQ(results, QList<bool>{true});
}

} // namespace
