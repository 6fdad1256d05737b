#pragma once
// What the refresher tests share: a simulated device on a pseudo-terminal behind the real serial
// transport, request engine, command sets and device-information enumerator; the process clock
// held by hand (resends and time-outs happen when the test moves it); a test owner with an agent
// double that serves prepared pack records; and signed pack configurations of the test keys.
#include "IZAVDeviceInfoOwner.h"
#include "TestUpgradeOwner.h"
#include "WatchedAgent.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVSimFixture.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace refreshtest {

// The pack-based agent with the server replaced: GetConfigInfo answers later, once, from the
// records the test prepared, and every setting the refresher hands over is recorded. Its answers
// on their way are counted, as a real server's are.
class PackAgent : public ZAVFirmServiceAgent2, public upgradetest::AnswerCount
{
public:
    using ZAVFirmServiceAgent2::ZAVFirmServiceAgent2;

    void SetServiceUrl(const QString &url) override { urls << url; }
    void SetOfficialServer(const bool &flag) override { channels << flag; }
    void GetConfigInfo(const QString &product, Reply callback) override;

    std::vector<tagFIRM_PACK_CFG_INFO2> packs;
    bool ok = true;
    QJsonObject error;

    QStringList urls;
    QList<bool> channels;
    QStringList products;
    // The device facts the agent held when the list was asked.
    QList<UpgradeFetchListDeviceInfo> facts;
};

// Counts the replies of one refresh and keeps the last.
struct Replies
{
    int count = 0;
    QJsonObject last;
    std::function<void(const QJsonObject &)> Sink()
    {
        return [this](const QJsonObject &o) {
            ++count;
            last = o;
        };
    }
};

class RefresherSim : public ZAVSimFixture, public IZAVDeviceInfoOwner
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Waits for every answer of an agent that is on its way (the double's, a real server's),
    // and settles the link after it, so the clock moves only once they are in.
    void Pump(const std::function<bool()> &until) override;
    // True while an answer the refresher waits for is on its way: by default a call of the
    // owner's agents that is not answered yet, or any web request not answered yet.
    virtual bool AnswerOnItsWay() const;

public:
    MODULE_ID HostEndpoint() const override { return MODULE_ID(10, 1); }
    std::shared_ptr<ZAVCmdIo> CmdIo() const override { return io; }

    // Facts of a simulated module (devsim_general.py, devsim_modkit.py).
    QJsonObject General(const QJsonArray &module, QJsonObject facts);
    QJsonObject Modkit(const QJsonArray &module, QJsonObject facts);
    // The module's signed pack configuration, served in chunks with remaining-byte counts.
    void ServeConfig(const QJsonArray &module, const QByteArray &container);

    // Runs one refresh to its reply and past every time-out left; the reply must come once.
    template <typename Refresher>
    QJsonObject RefreshOnce(Refresher &refresher, const QString &product)
    {
        Replies replies;
        refresher.RefreshFirmPackList(product, replies.Sink());
        EXPECT_TRUE(WaitUntil([&] { return replies.count > 0; })) << "no reply";
        RunOut();
        EXPECT_EQ(replies.count, 1);
        EXPECT_FALSE(refresher.IsRefreshing());
        return replies.last;
    }

    TestUpgradeOwner owner;
    std::unique_ptr<ZAVDeviceInfoEnumerator> enumerator;
    std::shared_ptr<PackAgent> agent;
};

inline QJsonArray At(int type, int index)
{
    return QJsonArray{type, index};
}

// A signed pack configuration of the test keys: release attributes (version, antirollback, ...)
// and modules ({"attrs": {...}, "text": file name}), padded with filler modules to at least
// minSize bytes. rogue: signed by a key the settings do not know.
QByteArray SignedCfg(const QJsonObject &release, const QJsonArray &modules = QJsonArray(), int minSize = 0,
                     bool rogue = false);
// A pack record as the agent keeps one from the server's list.
tagFIRM_PACK_CFG_INFO2 ListedPack(const QString &version);
// The statuses of a pack-list answer in the older key style.
QStringList Statuses(const QJsonObject &answer);
// 0x4F request payload: kind 1, offset, length 1000 (hex).
QString ChunkRequest(uint32_t offset);

} // namespace refreshtest
