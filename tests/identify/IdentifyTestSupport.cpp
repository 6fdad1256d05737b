#include "IdentifyTestSupport.h"

#include "LogRecords.h"
#include "SerialIo.h"
#include "UpgradeTestKeys.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"
#include "ZAVLifeToken.h"
#include "ZAVV1CmdPacker.h"

#include <QJsonDocument>

#include <algorithm>

namespace idtest {

const char *const kAircraft = "tiu";
const char *const kGlasses = "tyf";
const char *const kController = "tjk";

namespace {

// Marker frames of Barrier and questions of AnswerBarrier: a command set no device speaks, and
// command ids no rule of the tests names. The simulator answers the question, never the marker.
constexpr int kMarkerSet = 0xEE;
constexpr int kMarkerId = 0xED;
constexpr int kAnswerBarrierId = 0xEE;
// The first move of the clock after the device was last heard: shorter than every time-out of the
// short timing, so that a question sent just before the move is answered before it is due. While
// nothing comes the moves double, up to the longest, so long time-outs come in a few moves.
constexpr int kStepMs = 100;
constexpr int kLongestStepMs = 1600;

// Requests the simulator has answered (or will answer, when the answer is delayed).
int AnsweredBy(ZAVDevSim &sim)
{
    const QJsonObject stats = sim.Command(QJsonObject{{"cmd", "stats"}});
    return stats.value("received").toInt() - stats.value("unanswered").toInt();
}

// Before any test runs, so that the registry is built with these names.
class ProductNames : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ZAVKeyStore::SetOverride(QStringLiteral("product_name_iu163"), kAircraft);
        ZAVKeyStore::SetOverride(QStringLiteral("product_name_yf100"), kGlasses);
        ZAVKeyStore::SetOverride(QStringLiteral("product_name_jk142"), kController);
    }
};
const ::testing::Environment *const g_names = ::testing::AddGlobalTestEnvironment(new ProductNames);

} // namespace

tagIDENTIFY_TIMING ShortTiming()
{
    tagIDENTIFY_TIMING t;
    t.upgradeDelayMs = 300;
    t.shotNameTimeoutMs = 300;
    t.shotNameTries = 3;
    t.fcBoardTimeoutMs = 300;
    t.fcBoardTries = 3;
    t.diskModeTimeoutMs = 300;
    t.diskModeTries = 2;
    t.packageVersionTimeoutMs = 300;
    t.packageVersionTries = 3;
    t.packCfgTimeoutMs = 400;
    t.packCfgTries = 2;
    t.statusTimeoutMs = 300;
    t.statusTries = 2;
    t.rcSetupTimeoutMs = 300;
    t.rcSetupTries = 2;
    t.rcSetupRetryMs = 50;
    return t;
}

QByteArray SignedPackCfg(const QString &version, int minSize, bool rogue)
{
    const upgradetest::KeyFiles &keys = upgradetest::Keys();
    const auto configWith = [&version](int count) {
        QJsonArray modules;
        for (int n = 0; n < count; ++n)
            modules.append(QJsonObject{{"attrs", QJsonObject{{"id", "0306"}, {"version", "01.02.03.04"},
                                                             {"size", "1024"}, {"md5", QString(32, QLatin1Char('a'))}}},
                                       {"text", QStringLiteral("module_%1.bin").arg(n)}});
        const QJsonObject spec{{"release", QJsonObject{{"version", version}, {"from", "2026/01/15"}}},
                               {"modules", modules}};
        return upgradetest::MakeConfig(QJsonDocument(spec).toJson(QJsonDocument::Compact));
    };
    // The fewest modules that reach minSize. Each configuration costs a run of the writer, so the
    // count is guessed from the size of eight modules and then checked from both sides.
    QByteArray config = configWith(0);
    if (config.size() < minSize) {
        const int base = config.size();
        const int perModule = std::max(1, int(configWith(8).size() - base) / 8);
        int count = std::min(200, (minSize - base + perModule - 1) / perModule);
        config = configWith(count);
        while (config.size() < minSize && count < 200)
            config = configWith(++count);
        while (count > 0) {
            const QByteArray fewer = configWith(count - 1);
            if (fewer.size() < minSize)
                break;
            config = fewer;
            --count;
        }
    }
    upgradetest::ImageSpec image;
    image.key = rogue ? keys.rogue : keys.set1Prak;
    image.chunks = {config};
    return upgradetest::MakeImage(image);
}

bool LoggedSoFar(const QByteArray &text)
{
    // A marker line of our own shows when the writer has stored everything logged before it.
    static int n = 0;
    const QByteArray marker = "identify test marker " + QByteArray::number(++n);
    ZAVLogger(ZAVLogger::SECTION("IdentifyTest"), QStringLiteral("main"), "IdentifyTest::LoggedSoFar", __LINE__, 2).Dump()
        << marker.constData();
    if (!HasLogLine(marker))
        return false;
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
        if (line.contains(text))
            return true;
    return false;
}

void SimDevice::SetUp()
{
    ZAVLogger::CreateDebugger();
    // Before the engine exists: its writer measures on the clock from the start.
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    // A simulated terminal needs no settling time after it is opened.
    Communication::SerialIo::SetOpenDelayMs(0);
    ASSERT_TRUE(sim.Start({"--handlers", "general", "--handlers", "fc", "--handlers", "rc", "--handlers", "identify"}))
        << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
    attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
    attribute->sender = MODULE_ID(10, 0);
    attribute->Reset();
    attribute->file_name = sim.PtyPath();
    attribute->finder_kind = QStringLiteral("second");
    attribute->cmd_io = io;
}

void SimDevice::TearDown()
{
    if (io)
        io->Close();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

namespace {

QJsonObject Facts(ZAVDevSim &sim, const char *cmd, const QJsonArray &module, QJsonObject facts)
{
    facts.insert(QStringLiteral("cmd"), QString::fromLatin1(cmd));
    facts.insert(QStringLiteral("module"), module);
    return sim.Command(facts).value(QStringLiteral("module")).toObject();
}

} // namespace

QJsonObject SimDevice::General(const QJsonArray &module, QJsonObject facts)
{
    return Facts(sim, "general", module, std::move(facts));
}

QJsonObject SimDevice::Fc(const QJsonArray &module, QJsonObject facts)
{
    return Facts(sim, "fc", module, std::move(facts));
}

QJsonObject SimDevice::Rc(const QJsonArray &module, QJsonObject facts)
{
    return Facts(sim, "rc", module, std::move(facts));
}

QJsonObject SimDevice::Dm368(const QJsonArray &module, QJsonObject facts)
{
    return Facts(sim, "dm368", module, std::move(facts));
}

void SimDevice::Answer(const QJsonObject &match, const QString &payloadHex, int times)
{
    QJsonObject rule{{"cmd", "rule"}, {"match", match}, {"reply", QJsonObject{{"payload", payloadHex}}}};
    if (times >= 0)
        rule.insert("times", times);
    sim.Command(rule);
}

void SimDevice::Silence(const QJsonObject &match, int times)
{
    QJsonObject rule{{"cmd", "rule"}, {"match", match}, {"reply", QJsonValue::Null}};
    if (times >= 0)
        rule.insert("times", times);
    sim.Command(rule);
}

void SimDevice::Vanish(const QJsonObject &match)
{
    sim.Command(QJsonObject{{"cmd", "rule"}, {"match", match}, {"fault", "vanish"}});
}

std::shared_ptr<Outcome> SimDevice::Start(ZAVIdentifier &identifier)
{
    auto outcome = std::make_shared<Outcome>();
    identifier.SetTiming(timing);
    identifier.Identify(attribute, [outcome](bool ok) {
        ++outcome->reports;
        outcome->success = ok;
    });
    return outcome;
}

bool SimDevice::WaitUntil(const std::function<bool()> &done, int maxClockMs)
{
    int step = kStepMs;
    int heard = -1;
    for (int moved = 0;;) {
        Settle();
        if (done() || moved >= maxClockMs)
            return done();
        const int frames = DeviceFrames().size();
        step = frames == heard ? std::min(2 * step, kLongestStepMs) : kStepMs;
        heard = frames;
        Tick(step);
        moved += step;
    }
}

void SimDevice::Settle()
{
    if (!io || !io->IsOpen())
        return;
    // Each round follows answers that the answers before started; a chain of questions ends.
    for (int round = 0; round < 100; ++round) {
        Barrier();
        // An answer given since the last look may still be on its way; once the engine has
        // handled the answer to a question of our own sent behind it, it has handled that one too,
        // and whatever that answer started has been written: round again.
        const int answered = AnsweredBy(sim);
        if (answered == m_answered)
            return;
        m_answered = AnswerBarrier() ? answered + 1 : answered;
    }
}

bool SimDevice::WaitReport(const std::shared_ptr<Outcome> &outcome, int maxClockMs)
{
    return WaitUntil([&outcome] { return outcome->reports > 0; }, maxClockMs);
}

void SimDevice::RunOut()
{
    // Each check resends or ends every request that is due, one step at a time; a resend that
    // is answered may start more, so the run is repeated while it brings the device new frames.
    for (int round = 0; round < 5; ++round) {
        const int before = DeviceFrames().size();
        for (int step = 0; step < 30; ++step)
            Tick(10000);
        Settle();
        if (DeviceFrames().size() == before)
            return;
    }
}

void SimDevice::Tick(int64_t advanceMs)
{
    clock->AdvanceMs(advanceMs);
    if (io)
        io->OnCheckTimerOut();
}

void SimDevice::Barrier()
{
    static int seq = 0;
    const int mine = ++seq;
    ZAVV1CmdPacker packer;
    packer.sender = MODULE_ID(10, 1);
    packer.receiver = MODULE_ID(30, 0);
    packer.cmdSet = kMarkerSet;
    packer.cmdId = kMarkerId;
    ZAVCommand marker;
    ASSERT_TRUE(packer.Pack(marker, mine));
    io->WriteRawData(marker.wireFrame);
    const int at = sim.WaitForFrame([mine](const QJsonObject &f) {
        return f.value("cmd_set").toInt() == kMarkerSet && f.value("seq").toInt() == mine;
    });
    ASSERT_GE(at, 0);
}

bool SimDevice::AnswerBarrier()
{
    ZAVV1CmdPacker packer;
    packer.sender = MODULE_ID(10, 1);
    packer.receiver = MODULE_ID(30, 0);
    packer.cmdSet = kMarkerSet;
    packer.cmdId = kAnswerBarrierId;
    packer.ackType = 2;
    ZAVCommand question;
    if (!packer.Pack(question, 0))
        return false;
    auto answered = std::make_shared<bool>(false);
    ZAVLifeToken life;
    // Tried once: a device told to answer nothing leaves it pending, and the clock ends it.
    io->WriteCommand(question, [answered](const ZAVCommand &) { *answered = true; }, nullptr, 0, false, 1000,
                     life.Watch().Hook());
    return zavtest::WaitFor([&] { return *answered; }, 2000);
}

QList<QJsonObject> SimDevice::DeviceFrames() const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : sim.Received())
        if (frame.value("cmd_set").toInt() != kMarkerSet)
            out << frame;
    return out;
}

QList<QJsonObject> SimDevice::Requests(int cmdSet, int cmdId) const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : DeviceFrames()) {
        if (frame.value("cmd_set").toInt() == cmdSet && (cmdId < 0 || frame.value("cmd_id").toInt() == cmdId))
            out << frame;
    }
    return out;
}

} // namespace idtest
