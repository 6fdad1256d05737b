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

void RefresherSim::Pump(const std::function<bool()> &until)
{
    zavtest::WaitFor(until, 20);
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
                     {"piece", 1000},
                     {"remaining_count", true}});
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
