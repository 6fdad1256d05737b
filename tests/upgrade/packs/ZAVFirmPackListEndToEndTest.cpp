// The own-configuration refresher with the real pack-based agent: the device (simulated, over a
// pseudo-terminal) reports its signed pack, the agent fetches the product's list and each pack's
// signed configuration from the recording server over HTTPS, and the answer marks the server's
// packs against the device's pack with its anti-rollback value. The server is told the version
// the device itself reported.
#include "ServerRefresherSim.h"
#include "UpgradeTestKeys.h"
#include "ZAVFirmPackListRefresher2.h"

#include <QJsonDocument>
#include <QUrlQuery>

using namespace refreshtest;
using namespace webtest;

namespace {

class PackListEndToEnd : public ServerRefresherSim
{
protected:
    void SetUp() override
    {
        ServerRefresherSim::SetUp();
        if (HasFatalFailure())
            return;
        owner.firm_cache_folder = m_dir.path() + "/ZAVData/firm_cache/";
        owner.attribute.device_name = "tjk_rc";
        // Its calls are counted: the clock stands while the server answers in real time.
        owner.agent = std::make_shared<upgradetest::Watched<ZAVFirmServiceAgent2>>(&owner);
    }
};

TEST_F(PackListEndToEnd, DevicePackAndServerListMakeTheAnswer)
{
    // The controller runs 01.01.0300 with anti-rollback 2; no aircraft behind it.
    ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}, {"antirollback", "2"}}));
    Silence({{"cmd_id", 1}, {"receiver", At(8, 1)}});
    enumerator->AddModule(MODULE_ID(3, 6), "Fc");
    auto facts = std::make_shared<UpgradeFetchListDeviceInfo>();
    facts->category = UpgradeFetchListDeviceInfo::kRemoteController;

    // The server lists three packs; the oldest carries anti-rollback 1 and is left out.
    const QStringList versions{"01.02.0000", "01.01.0300", "01.00.0000"};
    const QStringList antirollback{"3", "2", "1"};
    QJsonArray entries;
    QJsonObject configs;
    for (int i = 0; i < versions.size(); ++i) {
        entries.append(ListEntry(versions[i]));
        const QByteArray cfg = SignedCfg({{"version", versions[i]}, {"antirollback", antirollback[i]}});
        configs.insert(versions[i], FileAnswer(cfg));
    }
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/getfile/getallfile",
         QJsonObject{{"body", QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))},
                     {"signed", ListSigned()}}},
        {"/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", configs}}}}},
    });

    auto refresher = std::make_shared<ZAVFirmPackListRefresher2>(&owner);
    owner.refresher = refresher;
    refresher->SetFetchListDeviceInfo(facts);
    Replies replies;
    refresher->RefreshFirmPackList("pid-rc", replies.Sink());
    ASSERT_TRUE(WaitReply(replies));
    // Past every time-out left, and every call the agent posted before has been delivered: a
    // second answer would be in by now.
    RunOut();
    ASSERT_TRUE(zavtest::Flush(owner.agent.Any().get()));
    EXPECT_EQ(replies.count, 1);
    EXPECT_FALSE(refresher->IsRefreshing());

    const QJsonObject answer = replies.last;
    EXPECT_EQ(answer.value("ERROR").toString(), "success") << QJsonDocument(answer).toJson().constData();
    EXPECT_EQ(answer.value("LOCAL VERSION").toString(), "01.01.0300");
    QStringList listed;
    for (const QJsonValue &v : answer.value("PACKAGE_LIST").toArray())
        listed << v.toObject().value("VERSION").toString();
    EXPECT_EQ(listed, (QStringList{"01.02.0000", "01.01.0300"}));
    EXPECT_EQ(Statuses(answer), (QStringList{"latest", "current"}));

    // The list request went to the server the refresher named, on the official channel, with
    // the controller's own pack version as its firmware header.
    QJsonObject listRequest;
    for (const QJsonValue &r : Servers::Get().recorder.Records())
        if (r.toObject().value("path").toString() == "/getfile/getallfile")
            listRequest = r.toObject();
    ASSERT_FALSE(listRequest.isEmpty());
    EXPECT_EQ(QUrlQuery(listRequest.value("query").toString()).queryItemValue("eng"), "false");
    EXPECT_EQ(listRequest.value("headers").toObject().value("x-rc-firm-ver").toString(), "01.01.0300");
    EXPECT_FALSE(listRequest.value("headers").toObject().contains("x-drone-firm-ver"));
}

} // namespace
