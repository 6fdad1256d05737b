// The V1 module dialogue of the first-generation upgraders against the device simulator's
// upgrading module (devsim_upgrade.py) on a pseudo-terminal, through the real serial transport
// and request/reply engine. The module really takes the image: it stores the blocks, checks
// size and digest, reboots (its terminal vanishes and comes back on a new one, which the test
// reopens as the service would) and reports its new version. Every wait runs on the manual clock.
#include "SerialIo.h"
#include "SimLinkSettler.h"
#include "TestUpgradeOwner.h"
#include "WebAnswers.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVFirmUpgrader1.h"
#include "ZAVFirmUpgrader3.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

// Starts one module's run the way the module upgrade does, and records every progress code.
template <class Upgrader>
class SequenceUpgrader : public Upgrader
{
public:
    using Upgrader::Upgrader;

    // The first completion of 0x07: none, or the focus-motor chain of sibling modules.
    void Start(const tagUPGRADE_FIRM_ITEM &item, bool focusMotorChain = false)
    {
        this->SetReceiver(item.module);
        const auto record = [this](int code) { codes.push_back(code); };
        if (focusMotorChain)
            this->RunModule(item, record, this->FocusMotorEnterChain());
        else
            this->RunModule(item, record, [](bool) {});
    }

    int Ends() const
    {
        return static_cast<int>(std::count_if(codes.begin(), codes.end(), [](int c) { return c >= 10000; }));
    }
    bool Ended() const { return Ends() > 0; }
    bool Succeeded() const { return !codes.empty() && codes.back() == ZAVFirmUpgrader1::kResultSuccess; }

    std::vector<int> codes;
};

// One simulated device with one module, its link and an upgrade owner.
class Rig
{
public:
    explicit Rig(const MODULE_ID &module) : module_(module)
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        started = sim.Start({"--handlers", "upgrade"});
        if (!started)
            return;
        io = std::make_shared<ZAVCmdIo>();
        started = io->Open(sim.PtyPath(), 115200);
        owner.attribute.cmd_io = io;
        owner.attribute.module = module;
        owner.attribute.device_name = "test-air-papa";
        owner.attribute.is_upgrading = 1;
    }
    ~Rig()
    {
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    QJsonObject Facts(QJsonObject facts) { return FactsOf(module_, facts); }
    QJsonObject FactsOf(const MODULE_ID &module, QJsonObject facts)
    {
        facts.insert("cmd", "upgrade");
        facts.insert("module", QJsonArray({static_cast<int>(module.type), static_cast<int>(module.index)}));
        return sim.Command(facts).value("module").toObject();
    }

    // The bytes the module has taken since its last prepare, in hexadecimal.
    QByteArray TakenHex()
    {
        return sim
            .Command({{"cmd", "upgrade_image"},
                      {"module", QJsonArray({static_cast<int>(module_.type), static_cast<int>(module_.index)})}})
            .value("hex")
            .toString()
            .toLatin1();
    }

    // Lets the device answer in real time, moving the clock only once the link has settled.
    bool Drive(const std::function<bool()> &done, int maxClockMs, int stepMs)
    {
        return settler_.Drive(sim, *io, *clock, done, maxClockMs, stepMs, upgradetest::AwaitAnswers);
    }

    // Moves the clock far past every wait, retry and try of the dialogue, in steps longer than any
    // single retry or try, so each of them still comes due.
    void RunOut() { settler_.Advance(sim, *io, *clock, 400000, 20000); }

    // The frames of the general command set that the module received, by command id.
    QList<QJsonObject> Frames(int cmdId) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : sim.Received()) {
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool())
                out << f;
        }
        return out;
    }

    bool started = false;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    TestUpgradeOwner owner;

private:
    MODULE_ID module_;
    SimLinkSettler settler_;
};

QByteArray Image(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return data;
}

tagUPGRADE_FIRM_ITEM Item(const MODULE_ID &module, const QByteArray &data)
{
    tagUPGRADE_FIRM_ITEM item;
    item.module = module;
    item.data = data;
    item.mode_byte = 1;
    item.md5 = QCryptographicHash::hash(data, QCryptographicHash::Md5);
    return item;
}

std::string Describe(const std::vector<int> &codes)
{
    std::string out = "progress codes:";
    for (int c : codes)
        out += " " + std::to_string(c);
    return out + "\n";
}

QByteArray Hex(const QByteArray &bytes)
{
    return bytes.toHex();
}

QByteArray U32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>(v >> (8 * i));
    return b;
}

TEST(FirmUpgrader1Sequence, ModuleTakesTheImageRebootsAndReportsItsNewVersion)
{
    const MODULE_ID module(5, 1);
    Rig rig(module);
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.Facts({{"block_size", 256}, {"guard", "TGUARD01"}, {"new_app", 0x01020305}});
    const QByteArray data = Image(1000); // four blocks, the last one 232 bytes
    SequenceUpgrader<ZAVFirmUpgrader1> upgrader(&rig.owner);
    upgrader.Start(Item(module, data));

    ASSERT_TRUE(rig.Drive([&] { return upgrader.Ended(); }, 60000, 250)) << rig.sim.StdErr().constData();
    EXPECT_TRUE(upgrader.Succeeded());
    const std::vector<int> want = {1, 2, 0, 256 * 95 / 1000, 512 * 95 / 1000, 768 * 95 / 1000, 96, 98, 99, 10000};
    EXPECT_EQ(upgrader.codes, want);
    EXPECT_EQ(upgrader.NewFirmwareVersion().text, "01.02.03.05");
    EXPECT_EQ(rig.sim.BackCount(), 1);

    // What the module holds is the image, and what went over the line is the dialogue's requests.
    const QJsonObject facts = rig.Facts({});
    EXPECT_EQ(rig.TakenHex(), Hex(data));
    EXPECT_EQ(facts.value("app").toInt(), 0x01020305);
    ASSERT_EQ(rig.Frames(0x07).size(), 1);
    EXPECT_EQ(rig.Frames(0x07).front().value("payload").toString(), "010000000000000000");
    EXPECT_EQ(rig.Frames(0x07).front().value("receiver").toArray(), QJsonArray({5, 1}));
    ASSERT_EQ(rig.Frames(0x08).size(), 1);
    EXPECT_EQ(rig.Frames(0x08).front().value("payload").toString().toLatin1(),
              "01" + Hex(U32(1000)) + "00" + "0000000000" + "01" + "00");
    const QList<QJsonObject> blocks = rig.Frames(0x09);
    ASSERT_EQ(blocks.size(), 4);
    for (int i = 0; i < 4; ++i) {
        QByteArray chunk = data.mid(i * 256, 256);
        chunk.append(QByteArray(256 - chunk.size(), '\0')); // the last block is padded
        EXPECT_EQ(blocks[i].value("payload").toString().toLatin1(), "01" + Hex(U32(i)) + "0001" + Hex(chunk)) << i;
    }
    ASSERT_EQ(rig.Frames(0x0A).size(), 1);
    EXPECT_EQ(rig.Frames(0x0A).front().value("payload").toString().toLatin1(),
              "01" + Hex(QCryptographicHash::hash(data, QCryptographicHash::Md5)));
    ASSERT_EQ(rig.Frames(0x0B).size(), 1);
    EXPECT_EQ(rig.Frames(0x0B).front().value("payload").toString().toLatin1(),
              "0101" + Hex(U32(1000)) + Hex("TGUARD01"));
    EXPECT_GE(rig.Frames(0x01).size(), 1);

    rig.RunOut();
    EXPECT_EQ(upgrader.Ends(), 1);
}

TEST(FirmUpgrader1Sequence, AnImageOfWholeBlocksEndsWithoutAnEmptyBlock)
{
    const MODULE_ID module(5, 2);
    Rig rig(module);
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.Facts({{"block_size", 128}, {"guard", "TGUARD01"}});
    const QByteArray data = Image(384);
    SequenceUpgrader<ZAVFirmUpgrader1> upgrader(&rig.owner);
    upgrader.Start(Item(module, data));
    ASSERT_TRUE(rig.Drive([&] { return upgrader.Ended(); }, 60000, 250));
    EXPECT_TRUE(upgrader.Succeeded());
    EXPECT_EQ(rig.Frames(0x09).size(), 3);
}

// Stop and wait: a block goes only once the module has answered the one before, however long it
// takes to answer; none is written ahead of that answer, nor again while it is due.
TEST(FirmUpgrader1Sequence, EachBlockWaitsForTheAnswerToTheOneBefore)
{
    const MODULE_ID module(5, 3);
    Rig rig(module);
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.Facts({{"block_size", 128}, {"guard", "TGUARD01"}, {"block_answer_ms", 30}});
    const QByteArray data = Image(1000); // eight blocks
    SequenceUpgrader<ZAVFirmUpgrader1> upgrader(&rig.owner);
    upgrader.Start(Item(module, data));
    ASSERT_TRUE(rig.Drive([&] { return upgrader.Ended(); }, 60000, 250)) << rig.sim.StdErr().constData();
    EXPECT_TRUE(upgrader.Succeeded()) << Describe(upgrader.codes);
    EXPECT_EQ(rig.Facts({}).value("blocks_overlapped").toInt(), 0);
    EXPECT_EQ(rig.Frames(0x09).size(), 8);
    EXPECT_EQ(rig.TakenHex(), Hex(data));
}

// One fault of the module, and how the run must end.
struct Fault
{
    const char *name;
    QJsonObject facts;
    bool success;
    int type = 0, sub = 0, step = -1; // step -1: the record names no step
    MODULE_ID module = MODULE_ID(5, 1);
    int clockMs = 60000;
    int stepMs = 250;
    bool badDigest = false;
    // Frames of a command id that must have gone out, at least and at most (the engine writes
    // a request once and then once per further try: tries + 1 frames).
    int countCmd = -1, atLeast = 0, atMost = 0;
    // The payload the first of those frames starts with (hexadecimal), when given.
    QByteArray framePrefix;
    int imageSize = 1000;
    // A product rule the device falls under (setting name, its value), when given.
    const char *setting = nullptr;
};

std::vector<Fault> Faults()
{
    const int kLong = 400000;
    // The steps of a run that ends in its 180 s wait: the module keeps being asked meanwhile.
    const int kLongStep = 10000;
    return {
        {"0x07 refused", {{"fail_07", 0xE3}}, false, 1, -29, 2},
        {"0x07 unanswered", {{"silent_07", -1}}, false, 1, 0, 2, MODULE_ID(5, 1), 60000, 1000, false, 0x07, 11, 11},
        {"0x0C refused", {{"fail_0c", 0xE4}}, false, 1, 0xE4, 3},
        {"loader never runs", {{"loader_after", 100000000}}, false, 4, 12, -1, MODULE_ID(5, 1), kLong, kLongStep},
        {"0x08 refused", {{"fail_08", 0xF3}}, false, 1, 0xF3, 4},
        {"0x08 unanswered", {{"silent_08", -1}}, false, 1, 0, 4, MODULE_ID(5, 1), 60000, 1000, false, 0x08, 11, 11},
        {"flash erase in progress three times", {{"erase_busy", 3}}, true, 0, 0, -1, MODULE_ID(5, 1), 60000, 250,
         false, 0x08, 4, 4},
        {"block size 0", {{"block_size", 0}}, false, 1, 0, 4, MODULE_ID(5, 1), 60000, 250, false, 0x09, 0, 0},
        {"0x09 refused", {{"fail_09", 0xF4}}, false, 1, 0xF4, 5},
        {"0x09 unanswered", {{"silent_09", -1}}, false, 1, 0, 5, MODULE_ID(5, 1), 60000, 250, false, 0x09, 11, 11},
        {"block 2 refused once with 0xF0", {{"refuse_f0", QJsonObject{{"2", 1}}}}, true, 0, 0, -1, MODULE_ID(5, 1),
         60000, 250, false, 0x09, 5, 5},
        {"0xF0 naming no block", {{"refuse_f0", QJsonObject{{"1", 1}}}, {"f0_bare", true}}, false, 1, 0xF0, 5},
        {"every block acknowledged as block 0", {{"ack_always", 0}}, false, 1, 0xF0, 5, MODULE_ID(5, 1), 60000, 250,
         false, 0x09, 2, 13},
        {"acknowledgement of a block never sent", {{"ack_always", 99}}, false, 1, 0xF2, 6, MODULE_ID(5, 1), 60000,
         250, false, 0x09, 1, 1},
        {"verify busy twice", {{"verify_busy", 2}}, true, 0, 0, -1, MODULE_ID(5, 1), 60000, 250, false, 0x0A, 3, 3},
        {"verify hands over to a push that never comes", {{"verify_push", true}}, false, 4, 12, -1, MODULE_ID(5, 1),
         kLong, kLongStep, false, 0x0B, 0, 0},
        {"digest does not match", {}, false, 1, 0xF2, 6, MODULE_ID(5, 1), 60000, 250, true, 0x0B, 0, 0},
        {"0x0A unanswered", {{"silent_0a", -1}}, false, 1, 0, 6, MODULE_ID(5, 1), 120000, 1000, false, 0x0A, 21, 21},
        {"reboot refused for a wrong guard", {{"guard", "OTHERGRD"}}, false, 1, 0xE3, 7},
        {"reboot unanswered", {{"silent_0b", -1}}, false, 4, 6, 7, MODULE_ID(5, 1), 60000, 250, false, 0x01, 0, 0},
        {"reboot unanswered by a gimbal goes on to the version", {{"silent_0b", -1}}, true, 0, 0, -1,
         MODULE_ID(4, 0), 60000, 250, false, 0x01, 1, 100},
        {"no return after the reboot", {{"back_ms", -1}}, false, 4, 12, -1, MODULE_ID(5, 1), kLong, kLongStep},
        {"version busy twice after the reboot", {{"version_busy", 2}}, true, 0, 0, -1, MODULE_ID(5, 1), 60000, 250,
         false, 0x01, 3, 3},
        {"version refused", {{"fail_01", 0xE0}}, false, 1, 0xE0, 8},
        {"no application after the reboot", {{"new_app", 0}}, false, 4, 3, 8},
        // Repeats asked for by the module stay within the wait of the first request.
        {"flash erase in progress for ever", {{"erase_busy", 100000000}}, false, 4, 12, -1, MODULE_ID(5, 1), kLong,
         kLongStep, false, 0x09, 0, 0},
        {"verify busy for ever", {{"verify_busy", 100000000}}, false, 4, 12, -1, MODULE_ID(5, 1), kLong, kLongStep,
         false, 0x0B, 0, 0},
        {"an empty image", {}, true, 0, 0, -1, MODULE_ID(5, 1), 60000, 250, false, 0x09, 1, 1,
         "01" "00000000" "0001" + QByteArray(512, '0'), 0},
        {"product that ends on the reboot answer", {}, true, 0, 0, -1, MODULE_ID(5, 1), 60000, 250, false, 0x01, 0,
         0, QByteArray(), 1000, "upgrade_no_version_query_product"},
        // The slow-line product must take blocks 5 to 10 (of 16) within 5 s: block 7 unanswered for two
        // tries of 1500 ms stays within, for four tries it does not.
        {"slow-line product within its limit", {{"block_size", 64}, {"drop_block", QJsonObject{{"7", 2}}}}, true, 0, 0, -1,
         MODULE_ID(5, 1), 60000, 250, false, -1, 0, 0, QByteArray(), 1000, "upgrade_slow_transfer_product"},
        {"slow-line product too slow", {{"block_size", 64}, {"drop_block", QJsonObject{{"7", 4}}}}, false, 4, 13, -1, MODULE_ID(5, 1),
         60000, 250, false, 0x0A, 0, 0, QByteArray(), 1000, "upgrade_slow_transfer_product"},
        {"slow-line product's block unanswered", {{"silent_09", -1}}, false, 4, 13, 5, MODULE_ID(5, 1), 60000, 250,
         false, 0x09, 11, 11, QByteArray(), 1000, "upgrade_slow_transfer_product"},
        {"hot reboot of the battery", {}, true, 0, 0, -1, MODULE_ID(11, 0), 60000, 250, false, 0x0B, 1, 1,
         "0100" "e8030000", 1000, "upgrade_hot_reboot_products"},
    };
}

TEST(FirmUpgrader1Sequence, EveryFaultEndsTheRunOnceWithItsCodes)
{
    for (const Fault &f : Faults()) {
        SCOPED_TRACE(f.name);
        Rig rig(f.module);
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        QJsonObject facts = f.facts;
        if (!facts.contains("block_size"))
            facts.insert("block_size", 256);
        if (!facts.contains("guard"))
            facts.insert("guard", "TGUARD01");
        rig.Facts(facts);
        if (f.setting)
            ZAVKeyStore::SetOverride(f.setting, "test-air-oscar|test-air-papa");
        SequenceUpgrader<ZAVFirmUpgrader1> upgrader(&rig.owner);
        tagUPGRADE_FIRM_ITEM item = Item(f.module, Image(f.imageSize));
        if (f.badDigest)
            item.md5[0] = static_cast<char>(item.md5[0] ^ 0x5A);
        upgrader.Start(item);

        const bool ended = rig.Drive([&] { return upgrader.Ended(); }, f.clockMs, f.stepMs);
        if (f.setting)
            ZAVKeyStore::SetOverride(f.setting, QByteArray());
        ASSERT_TRUE(ended);
        EXPECT_EQ(upgrader.Succeeded(), f.success) << Describe(upgrader.codes) << rig.sim.StdErr().constData();
        if (!f.success) {
            const QJsonObject error = upgrader.ErrorInfo();
            EXPECT_EQ(error.value("error_type_code").toInt(), f.type);
            EXPECT_EQ(error.value("error_sub_code").toInt(), f.sub);
            if (f.step >= 0)
                EXPECT_EQ(error.value("error_step_code").toInt(), f.step);
            else
                EXPECT_FALSE(error.contains("error_step_code"));
        }
        // Progress only rises until the result.
        std::vector<int> steps(upgrader.codes.begin(), upgrader.codes.end() - 1);
        std::vector<int> shares;
        for (int c : steps) {
            if (c > 2)
                shares.push_back(c);
        }
        EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));

        rig.RunOut();
        EXPECT_EQ(upgrader.Ends(), 1);
        if (f.countCmd >= 0) {
            const int sent = rig.Frames(f.countCmd).size();
            EXPECT_GE(sent, f.atLeast) << "command " << f.countCmd;
            EXPECT_LE(sent, f.atMost) << "command " << f.countCmd;
            if (!f.framePrefix.isEmpty() && sent > 0) {
                EXPECT_TRUE(rig.Frames(f.countCmd).front().value("payload").toString().toLatin1().startsWith(
                    f.framePrefix));
            }
        }
    }
}

TEST(FirmUpgrader1Sequence, ABlockSentAgainDoesNotReportItsShareAgain)
{
    // The module acknowledges every block as block 0, so block 1 goes out again and again until
    // the run gives up: its share is reported once.
    const MODULE_ID module(5, 1);
    Rig rig(module);
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.Facts({{"block_size", 256}, {"guard", "TGUARD01"}, {"ack_always", 0}});
    SequenceUpgrader<ZAVFirmUpgrader1> upgrader(&rig.owner);
    upgrader.Start(Item(module, Image(1000)));
    ASSERT_TRUE(rig.Drive([&] { return upgrader.Ended(); }, 60000, 250));
    EXPECT_FALSE(upgrader.Succeeded());
    EXPECT_GT(rig.Frames(0x09).size(), 2) << "block 1 went out more than once";
    const std::vector<int> want = {1, 2, 0, 256 * 95 / 1000, ZAVFirmUpgrader1::kResultFailure};
    EXPECT_EQ(upgrader.codes, want) << Describe(upgrader.codes);
}

TEST(FirmUpgrader1Sequence, CancelAndDeviceGoneEndTheRunOnce)
{
    struct Case
    {
        const char *name;
        bool cancel;
        int type; // error record of the end; -1: the one the run had
    };
    const Case cases[] = {{"cancel", true, 5}, {"device gone", false, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MODULE_ID module(5, 1);
        Rig rig(module);
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        // The module never loads its loader: the run waits in its status stage.
        rig.Facts({{"block_size", 256}, {"guard", "TGUARD01"}, {"loader_after", 100000000}});
        SequenceUpgrader<ZAVFirmUpgrader1> upgrader(&rig.owner);
        upgrader.Start(Item(module, Image(1000)));
        ASSERT_TRUE(rig.Drive([&] { return !rig.Frames(0x0C).isEmpty(); }, 60000, 250));
        EXPECT_TRUE(upgrader.IsRunning());
        EXPECT_TRUE(c.cancel ? upgrader.CancelRun() : upgrader.DeviceGone());
        EXPECT_FALSE(upgrader.IsRunning());
        EXPECT_EQ(upgrader.codes, std::vector<int>({1, ZAVFirmUpgrader1::kResultFailure}));
        if (c.type >= 0) {
            EXPECT_EQ(upgrader.ErrorInfo().value("error_type_code").toInt(), c.type);
        }
        EXPECT_FALSE(upgrader.CancelRun());
        EXPECT_FALSE(upgrader.DeviceGone());
        rig.RunOut();
        EXPECT_EQ(upgrader.Ends(), 1);
        EXPECT_TRUE(rig.Frames(0x08).isEmpty()) << "nothing of the run goes on after its end";
    }
}

TEST(FirmUpgrader1Sequence, FocusMotorModuleIsEnteredThroughItsSiblingAndReadBackThere)
{
    const MODULE_ID motor(31, 5);
    const MODULE_ID sibling(31, 6);
    Rig rig(motor);
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    ZAVKeyStore::SetOverride("upgrade_focus_motor_products", "test-air-oscar|test-air-papa");
    // The motor takes no 0x07 until its sibling has taken one (its first request goes unanswered).
    rig.Facts({{"block_size", 256}, {"guard", "TGUARD01"}, {"silent_07", 11}});
    rig.FactsOf(sibling, {{"app", 0x02000001}});
    SequenceUpgrader<ZAVFirmUpgrader1> upgrader(&rig.owner);
    upgrader.Start(Item(motor, Image(600)), true);
    const bool ended = rig.Drive([&] { return upgrader.Ended(); }, 120000, 1000);
    ZAVKeyStore::SetOverride("upgrade_focus_motor_products", QByteArray());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(upgrader.Succeeded()) << Describe(upgrader.codes);

    QList<QJsonArray> enters;
    for (const QJsonObject &f : rig.Frames(0x07))
        enters << f.value("receiver").toArray();
    ASSERT_EQ(enters.size(), 13);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(enters[i], QJsonArray({31, 5})) << i;
    EXPECT_EQ(enters[11], QJsonArray({31, 6}));
    EXPECT_EQ(enters[12], QJsonArray({31, 5}));
    ASSERT_FALSE(rig.Frames(0x0C).isEmpty());
    EXPECT_EQ(rig.Frames(0x0C).front().value("receiver").toArray(), QJsonArray({31, 5}));
    EXPECT_EQ(rig.TakenHex(), Hex(Image(600)));
    // After the reboot the version is read from the sibling.
    ASSERT_FALSE(rig.Frames(0x01).isEmpty());
    EXPECT_EQ(rig.Frames(0x01).back().value("receiver").toArray(), QJsonArray({31, 6}));
    EXPECT_EQ(upgrader.NewFirmwareVersion().text, "02.00.00.01");
}

TEST(FirmUpgrader3Sequence, BlocksFollowTheAcknowledgedCountToTheVerify)
{
    const MODULE_ID module(5, 3);
    Rig rig(module);
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.Facts({{"block_size", 256}, {"guard", "TGUARD01"}});
    const QByteArray data = Image(700); // three blocks
    SequenceUpgrader<ZAVFirmUpgrader3> upgrader(&rig.owner);
    upgrader.Start(Item(module, data));
    ASSERT_TRUE(rig.Drive([&] { return upgrader.Ended(); }, 60000, 250));
    EXPECT_TRUE(upgrader.Succeeded());
    EXPECT_EQ(upgrader.PreSeq(), 2);
    const std::vector<int> want = {1, 2, 5, static_cast<int>(256.0 * 90 / 700 + 5),
                                   static_cast<int>(512.0 * 90 / 700 + 5), 96, 98, 99, 10000};
    EXPECT_EQ(upgrader.codes, want);
    EXPECT_EQ(rig.TakenHex(), Hex(data));
}

TEST(FirmUpgrader3Sequence, RefusalsGoOnFromTheRememberedBlock)
{
    struct Case
    {
        const char *name;
        QJsonObject refuse;
        bool success;
        std::vector<int> firstBlocks; // sequence numbers of the first blocks sent
    };
    const Case cases[] = {
        // No block acknowledged yet: block 0 again.
        {"0xF0 on block 0", {{"0", 1}}, true, {0, 0, 1, 2, 3}},
        // After the acknowledgement of block 1 the refusal of block 2 leads to block 3, which the
        // module refuses until the run gives up.
        {"0xF0 after the acknowledgement of block 1", {{"2", 1}}, false, {0, 1, 2, 3, 3}},
    };
    int index = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MODULE_ID module(5, index++);
        Rig rig(module);
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        rig.Facts({{"block_size", 256}, {"guard", "TGUARD01"}, {"refuse_f0", c.refuse}});
        SequenceUpgrader<ZAVFirmUpgrader3> upgrader(&rig.owner);
        upgrader.Start(Item(module, Image(1000)));
        ASSERT_TRUE(rig.Drive([&] { return upgrader.Ended(); }, 60000, 250));
        EXPECT_EQ(upgrader.Succeeded(), c.success);
        if (!c.success) {
            EXPECT_EQ(upgrader.ErrorInfo().value("error_type_code").toInt(), 1);
            EXPECT_EQ(upgrader.ErrorInfo().value("error_sub_code").toInt(), 0xF0);
            EXPECT_EQ(upgrader.ErrorInfo().value("error_step_code").toInt(), 5);
        }
        const QList<QJsonObject> blocks = rig.Frames(0x09);
        ASSERT_GE(blocks.size(), static_cast<int>(c.firstBlocks.size()));
        for (size_t i = 0; i < c.firstBlocks.size(); ++i) {
            const QByteArray p = QByteArray::fromHex(blocks[static_cast<int>(i)].value("payload").toString().toLatin1());
            const uint32_t seq = static_cast<uint8_t>(p[1]) | static_cast<uint8_t>(p[2]) << 8;
            EXPECT_EQ(static_cast<int>(seq), c.firstBlocks[i]) << i;
        }
        EXPECT_LE(blocks.size(), 16) << "a block is not sent again without bound";
        rig.RunOut();
        EXPECT_EQ(upgrader.Ends(), 1);
    }
}

} // namespace
