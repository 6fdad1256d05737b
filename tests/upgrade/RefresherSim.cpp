#include "RefresherSim.h"

#include "SerialIo.h"
#include "UpgradeTestKeys.h"
#include "ZAVLifeToken.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"
#include "ZAVVersionText.h"

#include <QJsonDocument>
#include <QMetaObject>

#include <algorithm>

namespace refreshtest {

namespace {

// Marker frames of Barrier and questions of AnswerBarrier: a command set no device speaks. The
// simulator (devsim_identify.py) answers the question, never the marker.
constexpr int kMarkerSet = 0xEE;
constexpr int kMarkerId = 0xED;
constexpr int kAnswerBarrierId = 0xEE;
// The first move of the clock after the device was last heard, shorter than every time-out of
// the refreshers; while nothing comes the moves double, so long time-outs come in a few moves.
constexpr int kStepMs = 100;
constexpr int kLongestStepMs = 1600;

int AnsweredBy(ZAVDevSim &sim)
{
    const QJsonObject stats = sim.Command(QJsonObject{{"cmd", "stats"}});
    return stats.value("received").toInt() - stats.value("unanswered").toInt();
}

QJsonObject Facts(ZAVDevSim &sim, const char *cmd, const QJsonArray &module, QJsonObject facts)
{
    facts.insert(QStringLiteral("cmd"), QString::fromLatin1(cmd));
    facts.insert(QStringLiteral("module"), module);
    return sim.Command(facts).value(QStringLiteral("module")).toObject();
}

} // namespace

void PackAgent::GetConfigInfo(const QString &product, Reply callback)
{
    products << product;
    facts << (FetchListDeviceInfo() ? *FetchListDeviceInfo() : UpgradeFetchListDeviceInfo());
    // Answered later, as a network reply would be.
    QMetaObject::invokeMethod(
        this,
        [this, callback]() {
            if (ok)
                cfg_info_list_ = packs;
            callback(ok, ok ? QJsonObject() : error);
        },
        Qt::QueuedConnection);
}

void RefresherSim::SetUp()
{
    ZAVLogger::CreateDebugger();
    upgradetest::Keys();
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    Communication::SerialIo::SetOpenDelayMs(0);
    ASSERT_TRUE(sim.Start({"--handlers", "general", "--handlers", "modkit", "--handlers", "identify"}))
        << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));

    tagDEVICE_ATTRIBUTE &a = owner.attribute;
    a.sender = HostEndpoint();
    a.Reset();
    a.module = MODULE_ID(3, 6);
    a.cmd_io = io;
    a.aux_flag = 1;
    enumerator = std::make_unique<ZAVDeviceInfoEnumerator>(this);
    owner.enumerator = enumerator.get();
    agent = std::make_shared<PackAgent>(&owner);
    owner.agent = agent;
}

void RefresherSim::TearDown()
{
    owner.agent.reset();
    owner.refresher.reset();
    owner.enumerator = nullptr;
    enumerator.reset();
    if (io)
        io->Close();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

QJsonObject RefresherSim::General(const QJsonArray &module, QJsonObject facts)
{
    return Facts(sim, "general", module, std::move(facts));
}

QJsonObject RefresherSim::Modkit(const QJsonArray &module, QJsonObject facts)
{
    return Facts(sim, "modkit", module, std::move(facts));
}

void RefresherSim::ServeConfig(const QJsonArray &module, const QByteArray &container)
{
    General(module, {{"package_info", QString::fromLatin1(container.toHex())},
                     {"piece", 1000},
                     {"remaining_count", true}});
}

void RefresherSim::Answer(const QJsonObject &match, const QString &payloadHex, int times)
{
    QJsonObject rule{{"cmd", "rule"}, {"match", match}, {"reply", QJsonObject{{"payload", payloadHex}}}};
    if (times >= 0)
        rule.insert("times", times);
    sim.Command(rule);
}

void RefresherSim::Silence(const QJsonObject &match, int times)
{
    QJsonObject rule{{"cmd", "rule"}, {"match", match}, {"reply", QJsonValue::Null}};
    if (times >= 0)
        rule.insert("times", times);
    sim.Command(rule);
}

bool RefresherSim::WaitUntil(const std::function<bool()> &done, int maxClockMs)
{
    int step = kStepMs;
    int heard = -1;
    for (int moved = 0;;) {
        Settle();
        // Answers of the agent double come through the event loop.
        zavtest::WaitFor(done, 20);
        if (done() || moved >= maxClockMs)
            return done();
        const int frames = DeviceFrames().size();
        step = frames == heard ? std::min(2 * step, kLongestStepMs) : kStepMs;
        heard = frames;
        Tick(step);
        moved += step;
    }
}

void RefresherSim::RunOut()
{
    for (int round = 0; round < 5; ++round) {
        const int before = DeviceFrames().size();
        for (int step = 0; step < 30; ++step)
            Tick(10000);
        Settle();
        zavtest::WaitFor([] { return false; }, 20);
        if (DeviceFrames().size() == before)
            return;
    }
}

void RefresherSim::Tick(int64_t advanceMs)
{
    clock->AdvanceMs(advanceMs);
    if (io)
        io->OnCheckTimerOut();
}

void RefresherSim::Settle()
{
    if (!io || !io->IsOpen())
        return;
    for (int round = 0; round < 100; ++round) {
        Barrier();
        const int answered = AnsweredBy(sim);
        if (answered == m_answered)
            return;
        m_answered = AnswerBarrier() ? answered + 1 : answered;
    }
}

void RefresherSim::Barrier()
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

bool RefresherSim::AnswerBarrier()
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
    io->WriteCommand(question, [answered](const ZAVCommand &) { *answered = true; }, nullptr, 0, false, 1000,
                     life.Watch().Hook());
    return zavtest::WaitFor([&] { return *answered; }, 2000);
}

QList<QJsonObject> RefresherSim::DeviceFrames() const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : sim.Received())
        if (frame.value("cmd_set").toInt() != kMarkerSet)
            out << frame;
    return out;
}

QList<QJsonObject> RefresherSim::Requests(int cmdSet, int cmdId, const QJsonArray &receiver) const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : DeviceFrames()) {
        if (frame.value("cmd_set").toInt() != cmdSet || (cmdId >= 0 && frame.value("cmd_id").toInt() != cmdId))
            continue;
        if (!receiver.isEmpty() && frame.value("receiver").toArray() != receiver)
            continue;
        out << frame;
    }
    return out;
}

QByteArray SignedCfg(const QJsonObject &release, const QJsonArray &modules, int minSize, bool rogue)
{
    const upgradetest::KeyFiles &keys = upgradetest::Keys();
    const auto configWith = [&](int fillers) {
        QJsonArray all = modules;
        for (int n = 0; n < fillers; ++n)
            all.append(QJsonObject{{"attrs", QJsonObject{{"id", "2001"}, {"version", "01.00.00.00"},
                                                         {"size", "16"}, {"md5", QString(32, QLatin1Char('a'))}}},
                                   {"text", QStringLiteral("filler_%1.bin").arg(n)}});
        QJsonObject r = release;
        if (!r.contains("from"))
            r.insert("from", "2026/01/15");
        const QJsonObject description{{"release", r}, {"modules", all}};
        return upgradetest::MakeConfig(QJsonDocument(description).toJson(QJsonDocument::Compact));
    };
    QByteArray config = configWith(0);
    if (config.size() < minSize) {
        const int perModule = std::max(1, int(configWith(4).size() - config.size()) / 4);
        int fillers = (minSize - config.size() + perModule - 1) / perModule;
        config = configWith(fillers);
        while (config.size() < minSize)
            config = configWith(++fillers);
    }
    upgradetest::ImageSpec image;
    image.key = rogue ? keys.rogue : keys.set1Prak;
    image.chunks = {config};
    return upgradetest::MakeImage(image);
}

tagFIRM_PACK_CFG_INFO2 ListedPack(const QString &version)
{
    tagFIRM_PACK_CFG_INFO2 p;
    p.version = VersionFromText(version, tagVERSION::kBuild16);
    p.release_date = QStringLiteral("2026-02-01");
    p.flow = QStringLiteral("normal");
    p.total_size = 4096;
    return p;
}

QStringList Statuses(const QJsonObject &answer)
{
    QStringList out;
    for (const QJsonValue &v : answer.value("PACKAGE_LIST").toArray())
        out << v.toObject().value("VERSION_STATUS").toString();
    return out;
}

QString ChunkRequest(uint32_t offset)
{
    QByteArray b(1, '\x01');
    for (uint32_t v : {offset, 1000u})
        for (int i = 0; i < 4; ++i)
            b.append(char((v >> (8 * i)) & 0xFF));
    return QString::fromLatin1(b.toHex());
}

} // namespace refreshtest
