// The module upgrader against the device simulator's upgrading module (devsim_upgrade.py) on a
// pseudo-terminal, through the real serial transport, request/reply engine and general command
// set. Module images are written by an independent packer (module_image.py); no-fly-zone packages
// are enciphered by the openssl command line and served by nginx over HTTPS. The events of a run
// are read back through a real WebSocket client. Every wait runs on the manual clock.
#include "../web/WebCalls.h"
#include "../web/WebTestServers.h"
#include "FifoPeer.h"
#include "IProductConfig.h"
#include "SerialIo.h"
#include "RunEnds.h"
#include "SimLinkSettler.h"
#include "UpgradeFrontEnd.h"
#include "WebAnswers.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVGeofenceServerApi.h"
#include "ZAVKeyOverrides.h"
#include "ZAVKeyStore.h"
#include "ZAVModuleUpgrader.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace webtest;

namespace {

const char *kGuard = "TGUARD01";
const char *kProduct = "test-air-quebec";

QByteArray Payload(int size, int seed = 0)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    return data;
}

QByteArray U32(uint32_t v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>(v >> (8 * i));
    return b;
}

QByteArray Md5(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A module image with its package header, written by the independent packer.
QByteArray PackedImage(const QString &folder, const QByteArray &payload, const QStringList &options = {})
{
    const QString in = folder + "/payload.bin";
    const QString out = folder + "/image.bin";
    if (!WriteFile(in, payload))
        return {};
    QByteArray err;
    if (zavtest::RunPython("upgrade/module_image.py", QStringList{out, in} + options, nullptr, &err) != 0) {
        ADD_FAILURE() << err.constData();
        return {};
    }
    return ReadFile(out);
}

// The product configuration of the tests: the module-upgrade pause and the no-fly-zone settings.
class TestProductConfig : public IProductConfig
{
public:
    TestProductConfig(bool rebootWait, int rebootWaitMs, bool nfzFromConfig, MODULE_ID nfzModule, bool nfzReboot)
    {
        ModuleUpgrade.UseRebootWait = rebootWait;
        ModuleUpgrade.RebootWaitMs = rebootWaitMs;
        NfzFromConfig = nfzFromConfig;
        Nfz.NfzPackModule = nfzModule;
        Nfz.NfzPackOption = nfzReboot;
    }
};

using Settings = zavtest::KeyOverrides;

// One simulated device, its link and an upgrade owner (one whose events also go to a real front
// end, when asked).
template <class Owner = TestUpgradeOwner>
class RigOf
{
public:
    RigOf()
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
        owner.attribute.module = MODULE_ID(3, 6);
        owner.attribute.device_name = kProduct;
    }
    ~RigOf()
    {
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    // The module's facts, with the test's defaults for a fresh module.
    QJsonObject Facts(const MODULE_ID &module, QJsonObject facts)
    {
        for (const auto &d : {std::make_pair("block_size", QJsonValue(256)), std::make_pair("guard", QJsonValue(kGuard)),
                              std::make_pair("upgrade_mode", QJsonValue("0104"))}) {
            if (!facts.contains(d.first))
                facts.insert(d.first, d.second);
        }
        facts.insert("cmd", "upgrade");
        facts.insert("module", QJsonArray({static_cast<int>(module.type), static_cast<int>(module.index)}));
        return sim.Command(facts).value("module").toObject();
    }

    QByteArray TakenHex(const MODULE_ID &module)
    {
        return sim
            .Command({{"cmd", "upgrade_image"},
                      {"module", QJsonArray({static_cast<int>(module.type), static_cast<int>(module.index)})}})
            .value("hex")
            .toString()
            .toLatin1();
    }

    // A status push (0x42) from the module to the host: status, value, module byte, error byte.
    void Push(const MODULE_ID &from, int status, int value, int moduleByte = 0, int error = 0, int size = 10)
    {
        QByteArray payload(size, '\0');
        if (size > 0)
            payload[0] = static_cast<char>(status);
        if (size > 1)
            payload[1] = static_cast<char>(value);
        if (size > 3)
            payload[3] = static_cast<char>(moduleByte);
        if (size > 9)
            payload[9] = static_cast<char>(error);
        sim.Command({{"cmd", "send"},
                     {"frame", QJsonObject{{"version", 1},
                                           {"sender", QJsonArray({static_cast<int>(from.type), static_cast<int>(from.index)})},
                                           {"receiver", QJsonArray({10, 0})},
                                           {"seq", ++m_pushSeq},
                                           {"cmd_set", 0},
                                           {"cmd_id", 0x42},
                                           {"payload", QString::fromLatin1(payload.toHex())}}}});
    }

    // Lets the device answer in real time, moving the clock only once the link has settled.
    bool Drive(const std::function<bool()> &done, int maxClockMs, int stepMs = 500)
    {
        return m_settler.Drive(sim, *io, *clock, done, maxClockMs, stepMs, upgradetest::AwaitAnswers);
    }

    // Moves the clock on by ms in steps, letting the line and the event loop run between them.
    void Advance(int ms, int stepMs = 1000) { m_settler.Advance(sim, *io, *clock, ms, stepMs); }

    // Until every frame written has reached the device and every answer it gave has been handled.
    void Settle() { m_settler.Settle(sim, *io); }

    // The requests of the general command set the module received, by command id.
    QList<QJsonObject> Frames(int cmdId) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : sim.Received()) {
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool())
                out << f;
        }
        return out;
    }

    std::vector<QJsonObject> Events(const QString &name) const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &e : owner.events) {
            if (e.value("EVENT").toString() == name)
                out.push_back(e);
        }
        return out;
    }

    bool started = false;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    Owner owner;

private:
    int m_pushSeq = 100;
    SimLinkSettler m_settler;
};

using Rig = RigOf<>;

struct Replies
{
    std::vector<QJsonObject> replies;
    ZAVFirmwareUpgrader::ReplyCallback Callback()
    {
        return [this](const QJsonObject &reply) { replies.push_back(reply); };
    }
};

// The "upgrade_step" codes of the events, for messages.
template <class Owner>
std::string Steps(const RigOf<Owner> &rig)
{
    std::string out = "steps:";
    for (const QJsonObject &e : rig.Events("upgrade_step")) {
        out += " " + e.value("UPGRADE_STEP").toString().toStdString();
        if (e.contains("PROGRESS"))
            out += "(" + std::to_string(e.value("PROGRESS").toInt()) + ")";
    }
    return out + "\n";
}

QJsonObject Request(const QString &module, int index, const QString &path, int firmType = 0)
{
    return QJsonObject{{"module", module}, {"index", index}, {"firm_path", path}, {"firm_type", firmType}};
}

TEST(ModuleImageHeader, OnlyAValidHeaderIsStrippedAndGivesItsFields)
{
    QTemporaryDir dir;
    const QByteArray payload = Payload(300);
    const QByteArray otherDigest = QByteArray(16, '\x5A');
    struct Case
    {
        const char *name;
        QByteArray image;
        bool header;
        QByteArray data;
        QByteArray md5;
        uint8_t encrypt;
        uint32_t firmType;
    };
    const QByteArray valid = PackedImage(dir.path(), payload, {"--encrypt", "2", "--firm-type", "1"});
    const QByteArray headerDigest =
        PackedImage(dir.path(), payload, {"--md5", QString::fromLatin1(otherDigest.toHex())});
    const QByteArray badCrc = PackedImage(dir.path(), payload, {"--bad-crc", "--encrypt", "2"});
    const QByteArray badMarker = PackedImage(dir.path(), payload, {"--marker", "01000002", "--encrypt", "2"});
    const QByteArray tiny = valid.left(56);
    const Case cases[] = {
        {"valid header", valid, true, payload, Md5(payload), 2, 1},
        {"the header's digest is taken, not computed", headerDigest, true, payload, otherDigest, 0, 0},
        {"bad header CRC", badCrc, false, badCrc, Md5(badCrc), 7, 3},
        {"other marker", badMarker, false, badMarker, Md5(badMarker), 7, 3},
        {"shorter than a header and trailer", tiny, false, tiny, Md5(tiny), 7, 3},
        {"empty image", QByteArray(), false, QByteArray(), Md5(QByteArray()), 7, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tagMODULE_UPGRADE_INFO record;
        record.data = c.image;
        record.encrypt_type = 7; // what the caller set stays unless a header overrides it
        record.firm_type = 3;
        StripModuleImageHeader(record);
        EXPECT_EQ(record.has_header, c.header);
        EXPECT_EQ(record.data, c.data);
        EXPECT_EQ(record.md5, c.md5);
        EXPECT_EQ(record.encrypt_type, c.header ? c.encrypt : 7);
        EXPECT_EQ(record.firm_type, c.header ? c.firmType : 3u);
    }
}

TEST(ModuleUpgrader, RequestWritesThePayloadAndEveryStepReachesTheFrontEnd)
{
    RigOf<FrontEndOwner> rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    ASSERT_TRUE(rig.owner.front_end.Start());
    const MODULE_ID fc(3, 6);
    rig.Facts(fc, {{"new_app", 0x01020305}, {"loader", 0x01000002}});
    QTemporaryDir dir;
    const QByteArray payload = Payload(1000); // four packets, the last one 232 bytes
    const QByteArray image = PackedImage(dir.path(), payload, {"--encrypt", "2"});
    ASSERT_TRUE(WriteFile(dir.path() + "/fc.bin", image));

    ZAVModuleUpgrader upgrader(&rig.owner);
    int eventsAtUpgradeOk = -1;
    QObject::connect(&rig.owner.owner_signals, &ZAVUpgradeOwnerSignals::UpgradeOk,
                     [&] { eventsAtUpgradeOk = rig.owner.events.size(); });
    Replies replies;
    // "3" is no catalogued name: the module is the name read as a device type, with the index.
    upgrader.UpgradeModule(Request("3", 6, dir.path() + "/fc.bin"), replies.Callback());
    EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 1);
    EXPECT_TRUE(replies.replies.empty()) << "answered when the run ends";

    ASSERT_TRUE(rig.Drive([&] { return !replies.replies.empty(); }, 60000)) << rig.sim.StdErr().constData();
    EXPECT_EQ(replies.replies.front(), QJsonObject({{"ERROR", "success"}})) << Steps(rig);
    EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);

    // What the module holds is the payload, and what went over the line is the dialogue.
    EXPECT_EQ(rig.TakenHex(fc), payload.toHex());
    ASSERT_EQ(rig.Frames(0x07).size(), 1);
    EXPECT_EQ(rig.Frames(0x07).front().value("payload").toString(), "020000000000000000");
    EXPECT_EQ(rig.Frames(0x07).front().value("receiver").toArray(), QJsonArray({3, 6}));
    ASSERT_EQ(rig.Frames(0x08).size(), 1);
    EXPECT_EQ(rig.Frames(0x08).front().value("payload").toString().toLatin1(),
              "02" + U32(1000).toHex() + "00" + "0000000000" + "0100");
    const QList<QJsonObject> packets = rig.Frames(0x09);
    ASSERT_EQ(packets.size(), 4);
    for (int i = 0; i < 4; ++i) {
        QByteArray chunk = payload.mid(i * 256, 256);
        chunk.append(QByteArray(256 - chunk.size(), '\0'));
        EXPECT_EQ(packets[i].value("payload").toString().toLatin1(), "02" + U32(i).toHex() + "0001" + chunk.toHex())
            << i;
    }
    ASSERT_EQ(rig.Frames(0x0A).size(), 1);
    EXPECT_EQ(rig.Frames(0x0A).front().value("payload").toString().toLatin1(), "02" + Md5(payload).toHex());
    ASSERT_EQ(rig.Frames(0x0B).size(), 1);
    EXPECT_EQ(rig.Frames(0x0B).front().value("payload").toString().toLatin1(),
              "0201" + U32(1000).toHex() + QByteArray(kGuard).toHex());
    EXPECT_GE(rig.Frames(0x01).size(), 1);

    // The events, as the front end received them.
    const std::vector<QJsonObject> seen = rig.owner.front_end.WaitEvents("upgrade_step", 10);
    std::vector<QString> steps;
    for (const QJsonObject &e : seen) {
        EXPECT_EQ(e.value("DEVICE").toString(), "3");
        EXPECT_EQ(e.value("DEVICE_INDEX").toInt(), 6);
        QString step = e.value("UPGRADE_STEP").toString();
        if (e.contains("PROGRESS"))
            step += QString::number(e.value("PROGRESS").toInt());
        steps.push_back(step);
    }
    const std::vector<QString> want = {"enter_loader", "prepare", "data_transmission5", "data_transmission28",
                                       "data_transmission51", "data_transmission74", "verify", "reboot",
                                       "version", "finish"};
    EXPECT_EQ(steps, want) << Steps(rig);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().value("UPGRADE_RESULT").toString(), "success");
    EXPECT_EQ(seen.back().value("NEW_VERSION").toObject(),
              QJsonObject({{"LOADER", "01.00.00.02"}, {"FIRMWARE", "01.02.03.05"}}));
    // The flight controller's success is told to the owner before the final event goes out.
    EXPECT_EQ(eventsAtUpgradeOk, static_cast<int>(rig.owner.events.size()) - 1);

    // A finish push after the run is ignored: no stop-push command goes out.
    rig.Push(fc, ZAVModuleUpgrader::kStatusFinish, 1);
    rig.Advance(5000);
    EXPECT_TRUE(rig.Frames(0x41).isEmpty());
    EXPECT_EQ(replies.replies.size(), 1u);
    // The run let go of its image.
    EXPECT_TRUE(upgrader.Module().data.isEmpty());

    // A second run of the same upgrader reads its file again and reports its progress afresh.
    rig.owner.events.clear();
    Replies again;
    upgrader.UpgradeModule(Request("3", 6, dir.path() + "/fc.bin"), again.Callback());
    ASSERT_TRUE(rig.Drive([&] { return !again.replies.empty(); }, 60000)) << rig.sim.StdErr().constData();
    EXPECT_EQ(again.replies.front(), QJsonObject({{"ERROR", "success"}})) << Steps(rig);
    const std::vector<QJsonObject> second = rig.Events("upgrade_step");
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[2].value("UPGRADE_STEP").toString(), "data_transmission");
    EXPECT_EQ(second[2].value("PROGRESS").toInt(), 5);
    EXPECT_EQ(rig.TakenHex(fc), payload.toHex());
    EXPECT_EQ(replies.replies.size(), 1u);
}

// One fault of the module, and how the run must end.
struct Fault
{
    const char *name;
    QJsonObject facts;
    bool success;
    int type = 0, sub = 0, step = -1; // step -1: the record names no step
    int clockMs = 60000;
    int stepMs = 500;
    // Frames of a command id that must have gone out, at least and at most.
    int countCmd = -1, atLeast = 0, atMost = 0;
    int imageSize = 1000;
    int firmType = 0;
    bool badDigest = false;
    // A rule of the simulator that answers before the module's own handler, when given.
    QJsonObject rule = {};
    // The module answered every request of the run: only retry timers can be left behind, and
    // they must send nothing once the run has ended.
    bool quietAfter = false;
};

std::vector<Fault> Faults()
{
    const int kLong = 400000;
    std::vector<Fault> faults = {
        // Refusals are asked again once a second within the step's limit (30 s), then the stage
        // wait ends the run.
        {"0x07 refused for ever", {{"fail_07", 0xE3}}, false, 4, 12, -1, kLong, 1000, 0x07, 25, 35},
        {"0x07 refused twice", {}, true, 0, 0, -1, 60000, 500, 0x07, 3, 3, 1000, 0, false,
         QJsonObject{{"match", QJsonObject{{"cmd_id", 7}}}, {"times", 2}, {"reply", QJsonObject{{"payload", "e3"}}}}},
        {"loader never runs", {{"loader_after", 100000000}}, false, 4, 12, -1, kLong, 1000, 0x0C, 25, 35},
        {"0x0C refused for ever", {{"fail_0c", 0xE4}}, false, 4, 12, -1, kLong, 1000, 0x08, 0, 0},
        {"0x08 refused for ever", {{"fail_08", 0xF3}}, false, 4, 12, -1, kLong, 1000, 0x08, 50, 70},
        {"flash erase in progress three times", {{"erase_busy", 3}}, true, 0, 0, -1, 60000, 500, 0x08, 4, 4},
        {"packet size 0", {{"block_size", 0}}, false, 1, 0, 4, 60000, 500, 0x09, 0, 0},
        {"packet 2 refused once with 0xF0", {{"refuse_f0", QJsonObject{{"2", 1}}}}, true, 0, 0, -1, 60000, 500, 0x09,
         5, 5},
        {"0xF0 naming no packet sends the same packet again", {{"refuse_f0", QJsonObject{{"1", 2}}}, {"f0_bare", true}},
         true, 0, 0, -1, 60000, 500, 0x09, 6, 6},
        {"every packet acknowledged as packet 0", {{"ack_always", 0}}, false, 4, 12, -1, kLong, 1000, 0x0A, 0, 0},
        {"a packet size larger than the image", {{"block_size", 900}}, true, 0, 0, -1, 60000, 500, 0x09, 1, 1, 600},
        {"an image of whole packets ends without an empty packet", {}, true, 0, 0, -1, 60000, 500, 0x09, 3, 3, 768},
        {"verify busy twice", {{"verify_busy", 2}}, true, 0, 0, -1, 60000, 500, 0x0A, 3, 3},
        {"digest does not match", {}, false, 4, 12, -1, kLong, 1000, 0x0B, 0, 0, 1000, 0, true},
        // A module that keeps refusing the reboot is asked every 500 ms within the reboot wait.
        {"reboot refused for a wrong guard", {{"guard", "OTHERGRD"}}, false, 4, 12, -1, kLong, 1000, 0x0B, 150, 400},
        {"reboot unanswered", {{"silent_0b", -1}}, false, 4, 6, 7, 60000, 500, 0x01, 0, 0},
        {"no return after the reboot", {{"back_ms", -1}}, false, 4, 12, -1, kLong, 1000},
        {"version refused twice after the reboot", {{"version_busy", 2}}, true, 0, 0, -1, 60000, 500},
        {"no application after the reboot", {{"new_app", 0}}, false, 4, 3, 8},
        {"a loader image and no loader after the reboot", {{"loader", 0}}, false, 4, 3, 8, 60000, 500, -1, 0, 0,
         1000, 1},
        {"a loader image with its loader", {{"loader", 0x01000003}, {"new_app", 0}}, true, 0, 0, -1, 60000, 500, -1,
         0, 0, 1000, 1},
        {"an empty image", {}, true, 0, 0, -1, 60000, 500, 0x09, 1, 1, 0},
    };
    for (Fault &f : faults) {
        const std::string name = f.name;
        f.quietAfter = name == "0x07 refused for ever" || name == "loader never runs" ||
                       name == "0x08 refused for ever" || name == "digest does not match" ||
                       name == "reboot refused for a wrong guard";
    }
    return faults;
}

TEST(ModuleUpgrader, EveryFaultEndsTheRunOnceWithItsCodes)
{
    int index = 0;
    for (const Fault &f : Faults()) {
        SCOPED_TRACE(f.name);
        Rig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        const MODULE_ID module(5, static_cast<uint32_t>(index++ % 8));
        rig.Facts(module, f.facts);
        if (!f.rule.isEmpty()) {
            QJsonObject rule = f.rule;
            rule.insert("cmd", "rule");
            rig.sim.Command(rule);
        }
        QTemporaryDir dir;
        const QByteArray payload = Payload(f.imageSize);
        QByteArray image = payload;
        if (f.badDigest) {
            image = PackedImage(dir.path(), payload, {"--md5", QString::fromLatin1(QByteArray(16, '\x11').toHex())});
        }
        ASSERT_TRUE(WriteFile(dir.path() + "/m.bin", image));
        ZAVModuleUpgrader upgrader(&rig.owner);
        int upgradeOk = 0;
        QObject::connect(&rig.owner.owner_signals, &ZAVUpgradeOwnerSignals::UpgradeOk, [&] { ++upgradeOk; });
        Replies replies;
        upgrader.UpgradeModule(Request("5", static_cast<int>(module.index), dir.path() + "/m.bin", f.firmType),
                               replies.Callback());
        const bool ended = rig.Drive([&] { return !replies.replies.empty(); }, f.clockMs, f.stepMs);
        ASSERT_TRUE(ended) << Steps(rig);
        EXPECT_EQ(replies.replies.front().value("ERROR").toString(), f.success ? "success" : "failure")
            << Steps(rig) << rig.sim.StdErr().constData();
        const std::vector<QJsonObject> finish = [&] {
            std::vector<QJsonObject> out;
            for (const QJsonObject &e : rig.Events("upgrade_step")) {
                if (e.value("UPGRADE_STEP").toString() == "finish")
                    out.push_back(e);
            }
            return out;
        }();
        ASSERT_EQ(finish.size(), 1u);
        if (!f.success) {
            const QJsonObject &e = finish.front();
            EXPECT_EQ(e.value("UPGRADE_RESULT").toString(), "failure");
            EXPECT_EQ(e.value("error_type_code").toInt(), f.type);
            EXPECT_EQ(e.value("error_sub_code").toInt(), f.sub);
            if (f.step >= 0) {
                EXPECT_EQ(e.value("error_step_code").toInt(), f.step);
            }
            else
                EXPECT_FALSE(e.contains("error_step_code"));
            // Only a version that is not acceptable is shown with the failure.
            EXPECT_EQ(e.contains("NEW_VERSION"), f.type == 4 && f.sub == 3 && f.step == 8);
        }
        // Transfer progress only rises.
        std::vector<int> shares;
        for (const QJsonObject &e : rig.Events("upgrade_step")) {
            if (e.contains("PROGRESS"))
                shares.push_back(e.value("PROGRESS").toInt());
        }
        EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << Steps(rig);

        // Only the flight controller's success is told to the owner.
        EXPECT_EQ(upgradeOk, 0);
        // Nothing of the run is left: later answers and timers end nothing.
        const int received = rig.sim.ReceivedCount();
        rig.Advance(400000, 50000);
        EXPECT_EQ(replies.replies.size(), 1u);
        if (f.quietAfter) {
            EXPECT_EQ(rig.sim.ReceivedCount(), received) << "a retry of the ended run went out";
        }
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
        if (f.countCmd >= 0) {
            const int sent = rig.Frames(f.countCmd).size();
            EXPECT_GE(sent, f.atLeast) << "command " << f.countCmd;
            EXPECT_LE(sent, f.atMost) << "command " << f.countCmd;
        }
    }
}

// A module that leaves a step's command unanswered: the n + 1 writes of its tries n and the
// give-up fit in the step's limit, so the run ends with the step's own record, not with the
// stage wait's 4/12. Once the command is out the clock moves by the link's check interval, the
// finest the link resends at; the module says nothing more, so there is nothing to settle.
TEST(ModuleUpgrader, SilentStepsEndWithTheirOwnRecordAfterEveryWrite)
{
    struct Case
    {
        const char *name;
        const char *fact;
        int cmd;
        int tries;
        int step;
    };
    const Case cases[] = {
        {"0x07 unanswered", "silent_07", 0x07, ZAVModuleUpgrader::kEnterTries, 2},
        {"0x08 unanswered", "silent_08", 0x08, ZAVModuleUpgrader::kPrepareTries, 4},
        {"0x09 unanswered", "silent_09", 0x09, ZAVModuleUpgrader::kDataTries, 5},
        {"0x0A unanswered", "silent_0a", 0x0A, ZAVModuleUpgrader::kVerifyTries, 6},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        const MODULE_ID module(5, static_cast<uint32_t>(index++));
        rig.Facts(module, {{c.fact, -1}});
        QTemporaryDir dir;
        ASSERT_TRUE(WriteFile(dir.path() + "/m.bin", Payload(1000)));
        ZAVModuleUpgrader upgrader(&rig.owner);
        Replies replies;
        upgrader.UpgradeModule(Request("5", static_cast<int>(module.index), dir.path() + "/m.bin"),
                               replies.Callback());
        ASSERT_TRUE(rig.Drive([&] { return !rig.Frames(c.cmd).isEmpty(); }, 120000)) << Steps(rig);
        ASSERT_TRUE(replies.replies.empty()) << Steps(rig);
        for (int moved = 0; replies.replies.empty() && moved < 400000; moved += ZAVCmdIo::kCheckIntervalMs) {
            rig.clock->AdvanceMs(ZAVCmdIo::kCheckIntervalMs);
            rig.io->OnCheckTimerOut();
            QCoreApplication::processEvents();
        }
        ASSERT_EQ(replies.replies.size(), 1u) << Steps(rig);
        EXPECT_EQ(replies.replies.front().value("ERROR").toString(), "failure");
        const QJsonObject finish = rig.Events("upgrade_step").back();
        EXPECT_EQ(finish.value("UPGRADE_STEP").toString(), "finish");
        EXPECT_EQ(finish.value("error_type_code").toInt(), 1) << Steps(rig);
        EXPECT_EQ(finish.value("error_sub_code").toInt(), 0);
        EXPECT_EQ(finish.value("error_step_code").toInt(), c.step);

        // Every write of the command reached the module, and nothing of the run is left.
        rig.Advance(400000, 50000);
        EXPECT_EQ(replies.replies.size(), 1u);
        EXPECT_EQ(rig.Frames(c.cmd).size(), c.tries + 1);
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
    }
}

// A run of a 600-byte image on a module that answers the verify with 0xF7, driven until it waits
// for the module's pushes.
void StartUntilPushWait(Rig &rig, const MODULE_ID &module, ZAVModuleUpgrader &upgrader, Replies &replies,
                        const QTemporaryDir &dir)
{
    rig.Facts(module, {{"verify_push", true}});
    ASSERT_TRUE(WriteFile(dir.path() + "/m.bin", Payload(600)));
    upgrader.UpgradeModule(Request(QString::number(module.type), static_cast<int>(module.index), dir.path() + "/m.bin"),
                           replies.Callback());
    ASSERT_TRUE(rig.Drive([&] { return upgrader.CurrentWaitName() == "push_upgrade"; }, 60000)) << Steps(rig);
}

TEST(ModuleUpgrader, StatusPushesCarryTheRunAfterTheModuleTakesOver)
{
    const MODULE_ID module(9, 2);
    struct Case
    {
        const char *name;
        // Pushes after the module answered 0x0A with 0xF7: status, value, module byte, error, size,
        // and the sender (the module itself unless given).
        struct Push
        {
            int status, value, moduleByte, error, size;
            MODULE_ID from;
        };
        std::vector<Push> pushes;
        bool success;
        bool stopPush;         // the stop-push command went out
        int clockToEndMs;      // clock after the pushes until the run has ended
        bool longWait = false; // the first push turned the wait into the long one
    };
    const MODULE_ID other(9, 3);
    const Case cases[] = {
        {"progress then success", {{3, 40, 0, 0, 10, module}, {3, 80, 0, 0, 10, module}, {4, 1, 0, 0, 10, module}}, true,
         true, 60000, true},
        {"success with no push before it", {{4, 1, 0, 0, 10, module}}, true, true, 60000},
        {"failure", {{3, 40, 0, 0, 10, module}, {4, 2, 9 | 2 << 5, 0x0C, 10, module}}, false, true, 1000, true},
        {"another status turns the wait into the long one", {{7, 0, 0, 0, 10, module}}, false, false, 3700000, true},
        {"a push of another module is dropped", {{3, 40, 0, 0, 10, other}, {4, 1, 0, 0, 10, other}}, false, false,
         200000},
        {"a short push is dropped", {{4, 1, 0, 0, 9, module}}, false, false, 200000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        ZAVModuleUpgrader upgrader(&rig.owner);
        Replies replies;
        QTemporaryDir dir;
        ASSERT_NO_FATAL_FAILURE(StartUntilPushWait(rig, module, upgrader, replies, dir));
        for (const auto &p : c.pushes) {
            const int before = rig.sim.ReceivedCount();
            rig.Push(p.from, p.status, p.value, p.moduleByte, p.error, p.size);
            // The push has been handled once the device saw what it caused, or after a moment.
            rig.Drive([&] { return rig.sim.ReceivedCount() > before; }, 0);
            // The push travels ahead of the settling question's answer: once that is in, the push
            // and whatever it made the run write have been handled.
            rig.Settle();
        }
        if (!c.stopPush) {
            EXPECT_EQ(upgrader.CurrentWaitName() == "push_upgrade_finish", c.longWait);
        }
        if (c.longWait && !c.success && !c.stopPush) {
            // The long wait keeps the run past the short one; it ends only at the long limit.
            rig.Advance(200000, 40000);
            EXPECT_TRUE(replies.replies.empty());
        }
        ASSERT_TRUE(rig.Drive([&] { return !replies.replies.empty(); }, c.clockToEndMs, c.clockToEndMs > 200000 ? 100000 : 10000))
            << Steps(rig);
        EXPECT_EQ(replies.replies.front().value("ERROR").toString(), c.success ? "success" : "failure");
        const QList<QJsonObject> stops = rig.Frames(0x41);
        ASSERT_EQ(stops.size() > 0, c.stopPush);
        if (c.stopPush) {
            EXPECT_EQ(stops.front().value("payload").toString(), "04");
        }
        // The version is read only after a successful finish push, and never without a reboot.
        EXPECT_EQ(rig.Frames(0x01).isEmpty(), !c.success);
        EXPECT_TRUE(rig.Frames(0x0B).isEmpty());
        const QJsonObject finish = rig.Events("upgrade_step").back();
        EXPECT_EQ(finish.value("UPGRADE_STEP").toString(), "finish");
        if (!c.success && c.stopPush) {
            // A failed finish push writes no error record of its own.
            EXPECT_FALSE(finish.contains("error_type_code"));
        } else if (!c.success) {
            EXPECT_EQ(finish.value("error_type_code").toInt(), 4);
            EXPECT_EQ(finish.value("error_sub_code").toInt(), 12);
        }
        // A module run sends no transmission progress for the pushes.
        EXPECT_TRUE(rig.Events("transmit_package_progress").empty());
        EXPECT_EQ(replies.replies.size(), 1u);
    }
}

// The owner's ends and an end from outside: whichever ends the run, the request is answered and
// the final event goes out once, and nothing of the run goes on afterwards.
TEST(ModuleUpgrader, EveryEndOfARunComesOnce)
{
    using runends::How;
    const runends::Case cases[] = {
        {"cancelled while the module upgrades", How::Cancel, "failure"},
        {"device gone while the module upgrades", How::DeviceGone, "failure"},
        {"an end from outside while the module upgrades", How::EndFromOutside, "failure"},
        {"an end from outside after the module finished", How::EndAfterTheEnd, "success"},
    };
    const MODULE_ID module(9, 2);
    for (const runends::Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        ZAVModuleUpgrader upgrader(&rig.owner);
        Replies replies;
        QTemporaryDir dir;
        ASSERT_NO_FATAL_FAILURE(StartUntilPushWait(rig, module, upgrader, replies, dir));
        if (!runends::EndFromOwner(upgrader, c.how))
            rig.Push(module, ZAVModuleUpgrader::kStatusFinish, 1);
        ASSERT_TRUE(rig.Drive([&] { return !replies.replies.empty(); }, 60000)) << Steps(rig);
        runends::LateEnd(upgrader);
        const int received = rig.sim.ReceivedCount();
        rig.Advance(400000, 50000);
        ASSERT_EQ(replies.replies.size(), 1u);
        EXPECT_EQ(replies.replies.front().value("ERROR").toString(), c.result);
        int finishes = 0;
        for (const QJsonObject &e : rig.Events("upgrade_step"))
            finishes += e.value("UPGRADE_STEP").toString() == "finish" ? 1 : 0;
        EXPECT_EQ(finishes, 1) << Steps(rig);
        EXPECT_EQ(rig.sim.ReceivedCount(), received) << "the ended run sent more";
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
    }
}

TEST(ModuleUpgrader, ProductSettingsSetTheLimitsOfTheRun)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<const char *, QByteArray>> settings;
        std::shared_ptr<IProductConfig> config;
        MODULE_ID module;
        uint32_t delay, versionTimeout, verifyTimeout;
    };
    const QByteArray me = kProduct;
    const QByteArray others = "test-air-romeo|" + me + "|test-air-sierra";
    const auto override8s = std::make_shared<TestProductConfig>(true, 7000, false, MODULE_ID(18, 1), true);
    const auto noOverride = std::make_shared<TestProductConfig>(false, 7000, false, MODULE_ID(18, 1), true);
    const Case cases[] = {
        {"no list, no configuration", {}, nullptr, MODULE_ID(5, 1), 6000, 40000, 40000},
        {"configuration without its delay switch", {}, noOverride, MODULE_ID(5, 1), 6000, 40000, 40000},
        {"configuration with its delay switch", {}, override8s, MODULE_ID(5, 1), 7000, 40000, 40000},
        {"delay list over the configuration", {{"module_upgrade_version_delay_products", others}}, override8s,
         MODULE_ID(5, 1), 8000, 40000, 40000},
        {"short delay wins over the delay list",
         {{"module_upgrade_version_delay_products", others}, {"module_upgrade_short_delay_product", me}}, nullptr,
         MODULE_ID(5, 1), 5000, 40000, 40000},
        {"long delay", {{"module_upgrade_long_delay_product", me}}, nullptr, MODULE_ID(5, 1), 15000, 40000, 40000},
        {"slow-boot product, its module", {{"module_upgrade_slow_boot_products", others}}, nullptr, MODULE_ID(24, 1),
         6000, 50000, 40000},
        {"slow-boot product, another module", {{"module_upgrade_slow_boot_products", others}}, nullptr,
         MODULE_ID(24, 2), 6000, 40000, 40000},
        {"slow-boot and long-version product",
         {{"module_upgrade_slow_boot_products", others}, {"module_upgrade_long_version_products", me}}, nullptr,
         MODULE_ID(24, 1), 6000, 90000, 40000},
        {"long verify", {{"module_upgrade_long_verify_product", me}}, nullptr, MODULE_ID(5, 1), 6000, 40000, 60000},
        {"a list of other products", {{"module_upgrade_long_verify_product", "test-air-romeo"}}, nullptr,
         MODULE_ID(5, 1), 6000, 40000, 40000},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(WriteFile(dir.path() + "/m.bin", Payload(100)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        for (const auto &s : c.settings)
            settings.Set(s.first, s.second);
        // A link that is not open: the run starts, its first request fails at once and it ends.
        TestUpgradeOwner owner;
        owner.attribute.cmd_io = std::make_shared<ZAVCmdIo>();
        owner.attribute.device_name = kProduct;
        owner.attribute.product_config = c.config;
        ZAVModuleUpgrader upgrader(&owner);
        Replies replies;
        upgrader.UpgradeModule(Request(QString::number(c.module.type), static_cast<int>(c.module.index),
                                       dir.path() + "/m.bin"),
                               replies.Callback());
        ASSERT_TRUE(zavtest::WaitFor([&] { return !replies.replies.empty(); }));
        const tagMODULE_UPGRADE_INFO &m = upgrader.Module();
        EXPECT_EQ(m.module_id, c.module);
        EXPECT_EQ(m.query_version_delay, c.delay);
        EXPECT_EQ(m.query_version_timeout, c.versionTimeout);
        EXPECT_EQ(m.upgrade_verify_timeout, c.verifyTimeout);
        // Every other limit keeps its default.
        EXPECT_EQ(m.enter_upgrade_timeout, 30000u);
        EXPECT_EQ(m.query_status_timeout, 30000u);
        EXPECT_EQ(m.upgrade_prepare_timeout, 60000u);
        EXPECT_EQ(m.transmission_timeout, 30000u);
        EXPECT_TRUE(m.need_reboot);
        EXPECT_EQ(m.reboot_timeout, 6000u);
        EXPECT_EQ(m.wait_push_timeout, 180000u);
        EXPECT_EQ(m.push_total_timeout, 3600000u);
        // The link was closed: the first request's time-out ends the run with its codes.
        EXPECT_EQ(upgrader.ErrorInfo(), QJsonObject({{"error_type_code", 1}, {"error_sub_code", 0}, {"error_step_code", 2}}));
    }
}

TEST(ModuleUpgrader, UnusableFilesAndASecondRequestAreRefusedAtOnce)
{
    Rig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    const MODULE_ID module(5, 4);
    rig.Facts(module, {{"silent_07", -1}});
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    ASSERT_TRUE(WriteFile(dir.path() + "/m.bin", Payload(100)));
    ZAVModuleUpgrader upgrader(&rig.owner);
    struct Case
    {
        const char *name;
        QJsonObject request;
        int sub;
    };
    const Case cases[] = {
        {"no such file", Request("gimbal", 1, dir.path() + "/none.bin"), 1},
        {"no path", QJsonObject{{"module", "gimbal"}, {"index", 1}}, 1},
        {"a folder", Request("gimbal", 1, dir.path() + "/folder"), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.owner.events.clear();
        Replies replies;
        upgrader.UpgradeModule(c.request, replies.Callback());
        ASSERT_EQ(replies.replies.size(), 1u);
        EXPECT_EQ(replies.replies.front(), QJsonObject({{"ERROR", "failure"}}));
        ASSERT_EQ(rig.owner.events.size(), 1);
        EXPECT_EQ(rig.owner.events.front(), QJsonObject({{"EVENT", "upgrade_step"},
                                                         {"UPGRADE_STEP", "finish"},
                                                         {"UPGRADE_RESULT", "failure"},
                                                         {"DEVICE", "gimbal"},
                                                         {"DEVICE_INDEX", 1},
                                                         {"error_type_code", 4},
                                                         {"error_sub_code", c.sub},
                                                         {"error_step_code", 1}}));
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
    }
    rig.Advance(2000);
    EXPECT_EQ(rig.sim.ReceivedCount(), 0) << "nothing was sent to the device";

    // A second request while a run is under way leaves that run alone.
    Replies first, second;
    upgrader.UpgradeModule(Request("5", 4, dir.path() + "/m.bin"), first.Callback());
    ASSERT_TRUE(rig.Drive([&] { return !rig.Frames(0x07).isEmpty(); }, 1000));
    upgrader.UpgradeModule(Request("5", 4, dir.path() + "/m.bin"), second.Callback());
    ASSERT_EQ(second.replies.size(), 1u);
    EXPECT_EQ(second.replies.front(), QJsonObject({{"ERROR", "failure"}}));
    EXPECT_EQ(rig.owner.events.back().value("error_sub_code").toInt(), ZAVModuleUpgrader::kSubBusy);
    EXPECT_TRUE(first.replies.empty());
    ASSERT_TRUE(rig.Drive([&] { return !first.replies.empty(); }, 100000, 1000));
    EXPECT_EQ(first.replies.size(), 1u);
    EXPECT_EQ(second.replies.size(), 1u);
}

// Paths that name no regular file of a size a module can take are refused at once, without
// being read on the main thread: a FIFO (whose open would wait for a writer for ever, holding the
// whole service), a link to one, a device that never ends, a file larger than the bound. Nothing
// reaches the device.
TEST(ModuleUpgrader, OnlyARegularFileOfABoundedSizeIsRead)
{
    Rig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.Facts(MODULE_ID(5, 4), {{"silent_07", -1}});
    Settings settings;
    settings.Set("upgrade_module_file_max_bytes", "4096");
    QTemporaryDir dir;
    ASSERT_TRUE(WriteFile(dir.path() + "/over.bin", Payload(4097)));
    FifoPeer fifo(dir.path() + "/pipe.bin", Payload(100));
    ASSERT_TRUE(fifo.Made());
    ASSERT_TRUE(QFile::link(dir.path() + "/pipe.bin", dir.path() + "/link.bin"));
    ZAVModuleUpgrader upgrader(&rig.owner);
    const std::pair<const char *, QString> cases[] = {
        {"a FIFO", dir.path() + "/pipe.bin"},
        {"a link to a FIFO", dir.path() + "/link.bin"},
        {"a device that never ends", QStringLiteral("/dev/zero")},
        {"larger than the bound", dir.path() + "/over.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        rig.owner.events.clear();
        Replies replies;
        upgrader.UpgradeModule(Request("5", 4, c.second), replies.Callback());
        ASSERT_EQ(replies.replies.size(), 1u);
        EXPECT_EQ(replies.replies.front(), QJsonObject({{"ERROR", "failure"}}));
        ASSERT_EQ(rig.owner.events.size(), 1);
        EXPECT_EQ(rig.owner.events.front().value("error_sub_code").toInt(), 2);
        EXPECT_EQ(rig.owner.events.front().value("UPGRADE_RESULT").toString(), "failure");
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
    }
    rig.Advance(2000);
    EXPECT_EQ(rig.sim.ReceivedCount(), 0) << "nothing was sent to the device";
}

TEST(ModuleUpgrader, AFailureReportsTheCodesOfItsOwnRunOnly)
{
    Rig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    const MODULE_ID module(5, 6);
    rig.Facts(module, {{"silent_0b", -1}});
    QTemporaryDir dir;
    ASSERT_TRUE(WriteFile(dir.path() + "/m.bin", Payload(300)));
    ZAVModuleUpgrader upgrader(&rig.owner);
    struct Run
    {
        QJsonObject facts;
        QJsonObject codes;
    };
    const Run runs[] = {
        // The reboot goes unanswered: its time-out names the step.
        {{}, QJsonObject{{"error_type_code", 4}, {"error_sub_code", 6}, {"error_step_code", 7}}},
        // The next run's enter step is refused for ever and the stage wait ends it: no step.
        {{{"silent_0b", 0}, {"fail_07", 0xE3}}, QJsonObject{{"error_type_code", 4}, {"error_sub_code", 12}}},
    };
    for (const Run &r : runs) {
        rig.Facts(module, r.facts);
        rig.owner.events.clear();
        Replies replies;
        upgrader.UpgradeModule(Request("5", 6, dir.path() + "/m.bin"), replies.Callback());
        ASSERT_TRUE(rig.Drive([&] { return !replies.replies.empty(); }, 100000, 1000)) << Steps(rig);
        QJsonObject codes = rig.Events("upgrade_step").back();
        for (const char *key : {"EVENT", "UPGRADE_STEP", "UPGRADE_RESULT", "DEVICE", "DEVICE_INDEX"})
            codes.remove(QString::fromLatin1(key));
        EXPECT_EQ(codes, r.codes);
    }
}

TEST(ModuleUpgrader, CalibrationFileIsAnsweredOnlyWithThePackageStatusFlag)
{
    for (const uint8_t flag : {uint8_t(1), uint8_t(0)}) {
        SCOPED_TRACE(flag);
        auto clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        TestUpgradeOwner owner;
        owner.attribute.cmd_io = std::make_shared<ZAVCmdIo>();
        owner.attribute.is_firm_pack = flag;
        ZAVModuleUpgrader upgrader(&owner);
        int calls = 0;
        QJsonObject answer;
        upgrader.UpgradeCalibrationFile([&](bool, const QJsonObject &a) {
            ++calls;
            answer = a;
        });
        clock->AdvanceMs(600000);
        QCoreApplication::processEvents();
        EXPECT_EQ(calls, flag ? 1 : 0);
        if (flag) {
            EXPECT_EQ(answer, QJsonObject({{"ERROR", "success"}}));
        }
        EXPECT_TRUE(owner.events.isEmpty());
        ZAVClock::Install(nullptr);
    }
}

// --- no-fly-zone database ---------------------------------------------------------------------

// The package as the geofence server offers it: the module image enciphered with AES-256-CBC
// (zero IV, PKCS#7) by the openssl command line.
QByteArray Encipher(const QString &folder, const QByteArray &plain, const QByteArray &key)
{
    const QString in = folder + "/plain.bin";
    const QString out = folder + "/enc.bin";
    if (!WriteFile(in, plain))
        return {};
    QByteArray err;
    const int rc = zavtest::RunProgram("openssl", {"enc", "-aes-256-cbc", "-nosalt", "-K", QString::fromLatin1(key.toHex()),
                                                   "-iv", QString(32, '0'), "-in", in, "-out", out},
                                       nullptr, &err);
    if (rc != 0) {
        ADD_FAILURE() << err.constData();
        return {};
    }
    return ReadFile(out);
}

class NfzTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(Servers::Get().ok) << "test servers did not start"; }

    // Serves the package under a fresh name; returns its address with a query after the name.
    QString Serve(const QString &name, const QByteArray &package)
    {
        EXPECT_TRUE(WriteFile(Servers::Get().filesFolder + "/" + name, package));
        return Servers::Get().nginx.Url("/files/" + name) + "?sign=abc&t=1";
    }

    // Packages come only over https, checked against the test servers' own authority.
    TrustTestCa m_trust;
};

TEST_F(NfzTest, PackageIsDownloadedDecipheredAndWrittenToTheProductsModule)
{
    const QByteArray key = ZAVKeyStore::Key("nfz_package_key").left(32);
    ASSERT_EQ(key.size(), 32);
    const QByteArray me = kProduct;
    struct Case
    {
        const char *name;
        uint8_t flag;
        std::vector<std::pair<const char *, QByteArray>> settings;
        std::shared_ptr<IProductConfig> config;
        MODULE_ID target;
        bool reboot;
    };
    const auto fromConfig = std::make_shared<TestProductConfig>(false, 8000, true, MODULE_ID(18, 2), false);
    const auto configOff = std::make_shared<TestProductConfig>(false, 8000, false, MODULE_ID(18, 2), false);
    const Case cases[] = {
        {"no list, no configuration", 0, {}, nullptr, MODULE_ID(9, 5), true},
        {"configuration without its switch", 1, {}, configOff, MODULE_ID(9, 5), true},
        {"configuration", 0, {}, fromConfig, MODULE_ID(18, 2), false},
        {"first list", 1, {{"nfz_module_products", "x|" + me}}, fromConfig, MODULE_ID(18, 1), false},
        {"first and second list", 0, {{"nfz_module_products", me}, {"nfz_module_second_products", me}}, nullptr,
         MODULE_ID(18, 4), false},
        {"forced list over the configuration", 1, {{"nfz_module_forced_products", me}}, fromConfig, MODULE_ID(18, 4),
         false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        for (const auto &s : c.settings)
            settings.Set(s.first, s.second);
        Rig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        rig.owner.attribute.is_firm_pack = c.flag;
        rig.owner.attribute.product_config = c.config;
        rig.Facts(c.target, {{"new_app", 0x02000001}});
        QTemporaryDir dir;
        const QByteArray payload = Payload(700, n);
        const QByteArray image = PackedImage(dir.path(), payload, {"--encrypt", "1"});
        const QString url = Serve(QStringLiteral("nfz%1.bin").arg(n++), Encipher(dir.path(), image, key));
        ZAVGeofenceServerApi geofence;
        rig.owner.geofence = &geofence;
        rig.owner.nfz_record = QJsonObject{{"url", url}, {"version", "07.01"}};
        ZAVModuleUpgrader upgrader(&rig.owner);
        Replies replies;
        upgrader.UpgradeNfzPack("07.01", replies.Callback());
        // With the package-status flag the request is answered before anything is downloaded.
        ASSERT_EQ(replies.replies.size(), c.flag ? 1u : 0u);
        if (c.flag) {
            EXPECT_EQ(replies.replies.front(), QJsonObject({{"ERROR", "success"}}));
        }

        const QString finishEvent = c.flag ? "push_upgrade_firm_pack_status" : "upgrade_package_finish";
        auto finished = [&]() {
            for (const QJsonObject &e : rig.owner.events) {
                if (e.value("EVENT") == finishEvent &&
                    (c.flag ? e.value("VALUE").toObject().value("step").toInt() == 10 : true))
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(rig.Drive(finished, 120000)) << rig.sim.StdErr().constData();
        EXPECT_EQ(replies.replies.size(), c.flag ? 1u : 0u);
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
        EXPECT_EQ(upgrader.UpgradeKind(), 1);

        // The deciphered payload went to the chosen module, and the reboot only when it is wanted.
        EXPECT_EQ(rig.TakenHex(c.target), payload.toHex());
        ASSERT_FALSE(rig.Frames(0x07).isEmpty());
        EXPECT_EQ(rig.Frames(0x07).front().value("receiver").toArray(),
                  QJsonArray({static_cast<int>(c.target.type), static_cast<int>(c.target.index)}));
        EXPECT_EQ(rig.Frames(0x0A).front().value("payload").toString().toLatin1(), "01" + Md5(payload).toHex());
        EXPECT_EQ(rig.Frames(0x0B).isEmpty(), !c.reboot);
        EXPECT_FALSE(rig.Frames(0x01).isEmpty());
        // The module's name is the package's file name without the query.
        EXPECT_EQ(upgrader.Module().name, QStringLiteral("nfz%1.bin").arg(n - 1));

        // Progress and the result in the form the flag chooses.
        std::vector<int> transfer, download;
        QJsonObject result;
        for (const QJsonObject &e : rig.owner.events) {
            const QJsonObject v = e.value("VALUE").toObject();
            if (c.flag) {
                ASSERT_EQ(e.value("EVENT").toString(), "push_upgrade_firm_pack_status");
                EXPECT_EQ(v.value("version").toString(), "07.01");
                if (v.value("step").toInt() == 0)
                    download.push_back(v.value("progress").toInt());
                if (v.value("step").toInt() == 1)
                    transfer.push_back(v.value("progress").toInt());
                if (v.value("step").toInt() == 10)
                    result = v;
            } else if (e.value("EVENT") == "transmit_package_progress") {
                EXPECT_EQ(e.value("PACKAGE_VERSION").toString(), "07.01");
                transfer.push_back(e.value("PROGRESS").toInt());
            } else if (e.value("EVENT") == "upgrade_package_finish") {
                result = e;
            } else {
                EXPECT_EQ(e.value("EVENT").toString(), "download_package_progress");
                download.push_back(e.value("PROGRESS").toInt());
            }
        }
        // A download progress value is reported once.
        EXPECT_TRUE(std::adjacent_find(download.begin(), download.end()) == download.end());
        const std::vector<int> want = c.reboot ? std::vector<int>{1, 2, 5, 37, 70, 96, 98, 99}
                                               : std::vector<int>{1, 2, 5, 37, 70, 96, 99};
        EXPECT_EQ(transfer, want);
        if (c.flag) {
            EXPECT_EQ(result.value("result").toString(), "success");
        }
        else
            EXPECT_EQ(result, QJsonObject({{"EVENT", "upgrade_package_finish"}, {"RESULT", "success"},
                                           {"PACKAGE_VERSION", "07.01"}}));
        rig.owner.geofence = nullptr;
    }
}

TEST_F(NfzTest, APackageThatCannotBeUsedReachesNoModule)
{
    const QByteArray key = ZAVKeyStore::Key("nfz_package_key").left(32);
    QTemporaryDir dir;
    const QByteArray payload = Payload(500, 3);
    const QByteArray image = PackedImage(dir.path(), payload);
    const QByteArray wrongDigest = PackedImage(dir.path(), payload, {"--md5", QString(32, 'a')});
    struct Case
    {
        const char *name;
        QString url;
        uint8_t flag;
        int type, sub;
    };
    const Case cases[] = {
        {"missing package", Servers::Get().nginx.Url("/files/nfz-none.bin"), 1, 3, -1},
        {"missing package, separate events", Servers::Get().nginx.Url("/files/nfz-none.bin"), 0, 3, -1},
        {"another key", Serve("nfz-key.bin", Encipher(dir.path(), image, QByteArray(32, 'k'))), 1, 4,
         ZAVModuleUpgrader::kSubBadPackage},
        {"not enciphered at all", Serve("nfz-plain.bin", image), 1, 4, ZAVModuleUpgrader::kSubBadPackage},
        {"header digest does not match", Serve("nfz-digest.bin", Encipher(dir.path(), wrongDigest, key)), 1, 4,
         ZAVModuleUpgrader::kSubBadPackage},
        {"header digest does not match, separate events", Serve("nfz-digest2.bin", Encipher(dir.path(), wrongDigest, key)),
         0, 4, ZAVModuleUpgrader::kSubBadPackage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
        rig.owner.attribute.is_firm_pack = c.flag;
        ZAVGeofenceServerApi geofence;
        rig.owner.geofence = &geofence;
        rig.owner.nfz_record = QJsonObject{{"url", c.url}, {"version", "07.02"}};
        ZAVModuleUpgrader upgrader(&rig.owner);
        Replies replies;
        upgrader.UpgradeNfzPack("07.02", replies.Callback());
        ASSERT_TRUE(zavtest::WaitFor([&] { return !rig.owner.events.isEmpty() &&
                                                  rig.owner.events.back().value("EVENT") !=
                                                      "download_package_progress" &&
                                                  (c.flag == 0 || rig.owner.events.back()
                                                                          .value("VALUE")
                                                                          .toObject()
                                                                          .value("step")
                                                                          .toInt() == 10); },
                                         30000));
        const QJsonObject last = rig.owner.events.back();
        if (c.flag) {
            const QJsonObject v = last.value("VALUE").toObject();
            EXPECT_EQ(v.value("result").toString(), "failure");
            EXPECT_EQ(v.value("version").toString(), "07.02");
            EXPECT_EQ(v.value("error_type_code").toInt(), c.type);
            if (c.sub >= 0) {
                EXPECT_EQ(v.value("error_sub_code").toInt(), c.sub);
            }
            EXPECT_EQ(v.value("error_step_code").toInt(), 1);
            EXPECT_EQ(replies.replies.size(), 1u) << "answered success before the download";
        } else {
            EXPECT_EQ(last, QJsonObject({{"EVENT", "upgrade_package_finish"}, {"RESULT", "failure"},
                                         {"PACKAGE_VERSION", "07.02"}}));
            EXPECT_TRUE(replies.replies.empty());
        }
        rig.Advance(60000, 5000);
        EXPECT_EQ(rig.sim.ReceivedCount(), 0) << "nothing was sent to the device";
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
        rig.owner.geofence = nullptr;
    }
}

TEST_F(NfzTest, StatusPushesOfTheDatabaseRunAreRelayedAsTransmissionProgress)
{
    const QByteArray key = ZAVKeyStore::Key("nfz_package_key").left(32);
    const MODULE_ID target(9, 5);
    Rig rig;
    ASSERT_TRUE(rig.started) << rig.sim.StdErr().constData();
    rig.Facts(target, {{"verify_push", true}});
    QTemporaryDir dir;
    const QString url = Serve("nfz-push.bin", Encipher(dir.path(), PackedImage(dir.path(), Payload(300, 9)), key));
    ZAVGeofenceServerApi geofence;
    rig.owner.geofence = &geofence;
    rig.owner.nfz_record = QJsonObject{{"url", url}, {"version", "07.03"}};
    ZAVModuleUpgrader upgrader(&rig.owner);
    upgrader.UpgradeNfzPack("07.03", {});
    ASSERT_TRUE(rig.Drive([&] { return upgrader.CurrentWaitName() == "push_upgrade"; }, 60000));
    rig.owner.events.clear();
    size_t pushed = 0;
    for (int value : {30, 30, 70}) {
        rig.Push(target, ZAVModuleUpgrader::kStatusUpgrading, value);
        ++pushed;
        ASSERT_TRUE(zavtest::WaitFor([&] { return rig.Events("transmit_package_progress").size() >= pushed; }));
    }
    rig.Push(target, ZAVModuleUpgrader::kStatusFinish, 1);
    ASSERT_TRUE(rig.Drive([&] { return !rig.Events("upgrade_package_finish").empty(); }, 60000));
    std::vector<int> progress;
    for (const QJsonObject &e : rig.Events("transmit_package_progress")) {
        EXPECT_EQ(e.value("PACKAGE_VERSION").toString(), e.value("PROGRESS").toInt() == 99 ? "07.03" : "");
        progress.push_back(e.value("PROGRESS").toInt());
    }
    // Each push is relayed, also a repeated value; then the version step of the run.
    EXPECT_EQ(progress, std::vector<int>({30, 30, 70, 99}));
    EXPECT_EQ(rig.Events("upgrade_package_finish").front().value("RESULT").toString(), "success");
    rig.owner.geofence = nullptr;
}

} // namespace
