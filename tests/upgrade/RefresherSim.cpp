#include "RefresherSim.h"

#include "SerialIo.h"
#include "UpgradeTestKeys.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVLifeToken.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"
#include "ZAVWebFileGetter.h"
#include "ZAVVersionText.h"

#include <QJsonDocument>
#include <QMetaObject>

#include <algorithm>
#include <map>

namespace refreshtest {

namespace {

// How long an answer of a server may take in real time before the clock is moved on regardless.
constexpr int kAnswerWaitMs = 60000;

} // namespace

void PackAgent::GetConfigInfo(const QString &product, Reply callback)
{
    products << product;
    facts << (FetchListDeviceInfo() ? *FetchListDeviceInfo() : UpgradeFetchListDeviceInfo());
    // Answered later, as a network reply would be.
    QMetaObject::invokeMethod(
        this,
        [this, callback = Counted(std::move(callback))]() {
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
    owner.agent = nullptr;
    owner.refresher = nullptr;
    owner.enumerator = nullptr;
    enumerator.reset();
    if (io)
        io->Close();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

void RefresherSim::Pump(const std::function<bool()> &until)
{
    // Every call posted so far is delivered first: what a delivered answer starts is either on
    // the link (the settling follows it) or a new call of an agent (waited for in the next round).
    for (;;) {
        QObject here;
        zavtest::Flush(&here);
        Settle();
        if (!AnswerOnItsWay() || until())
            return;
        // A server that never answers leaves it to the clock: the request's own guard ends it.
        if (!zavtest::WaitFor([&] { return !AnswerOnItsWay() || until(); }, kAnswerWaitMs))
            return;
    }
}

bool RefresherSim::AnswerOnItsWay() const
{
    // A web request of the code under test itself (an upload, a download) counts as well, but not
    // one that a test server holds back on purpose.
    return upgradetest::AnswerPending(owner.agent.Any()) || upgradetest::AnswerPending(owner.accessory_agent) ||
           ZAVWebFileGetter::OpenRequests() > zavtest::WebAnswersHeld();
}

QJsonObject RefresherSim::General(const QJsonArray &module, QJsonObject facts)
{
    return ModuleFacts("general", module, std::move(facts));
}

QJsonObject RefresherSim::Modkit(const QJsonArray &module, QJsonObject facts)
{
    return ModuleFacts("modkit", module, std::move(facts));
}

void RefresherSim::ServeConfig(const QJsonArray &module, const QByteArray &container)
{
    General(module, {{"package_info", QString::fromLatin1(container.toHex())},
                     {"chunk", 1000},
                     {"remaining_count", true}});
}

QByteArray SignedCfg(const QJsonObject &release, const QJsonArray &modules, int minSize, bool rogue)
{
    // Each configuration is built and signed by Python once per program: the fixtures serve the
    // same few again in every test, and the signature of the same bytes by the same key is the
    // same bytes.
    static std::map<QByteArray, QByteArray> made;
    const QByteArray key = QJsonDocument(QJsonObject{{"release", release}, {"modules", modules},
                                                     {"min", minSize}, {"rogue", rogue}})
                               .toJson(QJsonDocument::Compact);
    const auto found = made.find(key);
    if (found != made.end())
        return found->second;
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
    const QByteArray signedCfg = upgradetest::MakeImage(image);
    if (!signedCfg.isEmpty())
        made.emplace(key, signedCfg);
    return signedCfg;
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
