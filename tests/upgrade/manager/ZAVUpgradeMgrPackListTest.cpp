// The upgrade manager's pack list in its second V1 generation, end to end: the device (simulated,
// over a pseudo-terminal) reports its signed pack, the manager's own agent fetches the product's
// list and each pack's signed configuration from the recording server over HTTPS, and only packs
// whose configuration passed its signature check are listed. The request carries the device facts
// the manager built.
#include "ServerRefresherSim.h"
#include "UpgradeTestKeys.h"
#include "ZAVUpgradeMgr.h"

#include <QJsonDocument>

using namespace refreshtest;
using namespace webtest;

namespace {

class MgrPackList : public ServerRefresherSim
{
protected:
    void SetUp() override
    {
        ServerRefresherSim::SetUp();
        if (HasFatalFailure())
            return;
        owner.attribute.device_name = "tjk_rc";
        owner.attribute.product_type = "Rc";
        owner.attribute.sn = "RC-SN-77";
    }
};

TEST_F(MgrPackList, ListComesFromTheServerAndOnlySignedConfigurationsAreListed)
{
    ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}, {"antirollback", "2"}}));
    Silence({{"cmd_id", 1}, {"receiver", At(8, 1)}});

    // Three packs: one newer, the device's own, and one whose configuration a stranger signed.
    const QStringList versions{"01.02.0000", "01.01.0300", "01.03.0000"};
    QJsonArray entries;
    QJsonObject configs;
    for (int i = 0; i < versions.size(); ++i) {
        entries.append(ListEntry(versions[i]));
        const bool rogue = i == 2;
        configs.insert(versions[i], FileAnswer(SignedCfg({{"version", versions[i]}, {"antirollback", "3"}},
                                                         QJsonArray(), 0, rogue)));
    }
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/getfile/getallfile",
         QJsonObject{{"body", QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))},
                     {"signed", ListSigned()}}},
        {"/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", configs}}}}},
    });

    ZAVUpgradeMgr mgr(owner.attribute);
    mgr.cache_settings.folder = m_dir.path() + "/ZAVData/firm_cache/";
    mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::RemoteController);
    mgr.Enumerator()->AddModule(MODULE_ID(3, 6), "Fc");
    Replies replies;
    mgr.RefreshFirmPackList("pid-rc", replies.Sink());
    ASSERT_TRUE(WaitReply(replies));
    RunOut();
    ASSERT_TRUE(zavtest::Flush(mgr.CurrentAgent().get()));
    EXPECT_EQ(replies.count, 1);

    const QJsonObject answer = replies.last;
    QStringList listed;
    for (const QJsonValue &v : answer.value("PACKAGE_LIST").toArray())
        listed << v.toObject().value("VERSION").toString();
    // The stranger's pack never reaches the list, whatever its version.
    EXPECT_FALSE(listed.contains("01.03.0000")) << QJsonDocument(answer).toJson().constData();
    EXPECT_EQ(answer.value("ERROR").toString(), "success") << QJsonDocument(answer).toJson().constData();
    EXPECT_EQ(listed, (QStringList{"01.02.0000", "01.01.0300"}));
    EXPECT_EQ(answer.value("LOCAL VERSION").toString(), "01.01.0300");

    // The list request carried the facts the manager built: a remote controller's serial.
    QJsonObject listRequest;
    for (const QJsonValue &r : Servers::Get().recorder.Records())
        if (r.toObject().value("path").toString() == "/getfile/getallfile")
            listRequest = r.toObject();
    ASSERT_FALSE(listRequest.isEmpty());
    EXPECT_EQ(listRequest.value("headers").toObject().value("x-rc-firm-ver").toString(), "01.01.0300");
}

// A server that refuses the list answers with a body of its own (an error text, a page); the
// front end hears the failure's codes and nothing of that body.
TEST_F(MgrPackList, RefusedListAnswersTheFrontEndWithTheCodesOnly)
{
    ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}}));
    Silence({{"cmd_id", 1}, {"receiver", At(8, 1)}});
    struct Case { const char *name; QString body; QJsonObject answer; };
    const QString big = QString(300000, QLatin1Char('x'));
    const Case cases[] = {
        {"coded", QStringLiteral(R"({"code": 7, "message": "internal detail", "token": "Tok-E2E"})"),
         QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 2}, {"ERROR_SUB_CODE", 7}, {"ERROR_STEP_CODE", 1}}},
        {"page", QStringLiteral("<html>backend trace ") + big + QStringLiteral("</html>"),
         QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 2}, {"ERROR_SUB_CODE", 0}, {"ERROR_STEP_CODE", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Servers::Get().recorder.SetScript(QJsonObject{{"/getfile/getallfile", QJsonObject{{"body", c.body}}}});
        ZAVUpgradeMgr mgr(owner.attribute);
        mgr.cache_settings.folder = m_dir.path() + "/ZAVData/firm_cache/";
        mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::RemoteController);
        mgr.Enumerator()->AddModule(MODULE_ID(3, 6), "Fc");
        Replies replies;
        mgr.RefreshFirmPackList("pid-rc", replies.Sink());
        ASSERT_TRUE(WaitReply(replies));
        RunOut();
        ASSERT_TRUE(zavtest::Flush(mgr.CurrentAgent().get()));
        EXPECT_EQ(replies.count, 1);
        EXPECT_EQ(replies.last, c.answer) << QJsonDocument(replies.last).toJson().left(400).constData();
    }
}

// Requests that come while a refresh runs are refused as already running and do nothing on the
// device: the device hears the no-fly-zone version questions of the one refresh, however many
// requests were refused meanwhile.
TEST_F(MgrPackList, RefusedRefreshesSendTheDeviceNothing)
{
    ServeConfig(At(31, 0), SignedCfg({{"version", "01.01.0300"}}));
    Silence({{"cmd_id", 1}, {"receiver", At(8, 1)}});
    // The database module never answers: each check asks it until its tries run out.
    Silence({{"receiver", At(17, 5)}});
    Servers::Get().recorder.SetScript(QJsonObject{{"/getfile/getallfile", QJsonObject{{"body", "[]"}}}});
    const int kRefused = 25;
    int single = -1;
    for (const int refused : {0, kRefused}) {
        SCOPED_TRACE(refused);
        sim.ClearReceived();
        ZAVUpgradeMgr mgr(owner.attribute);
        mgr.cache_settings.folder = m_dir.path() + "/ZAVData/firm_cache/";
        mgr.SetUpgradeType(UpgradeGeneration::SecondGeneration, UpgradeVariant::RemoteController);
        mgr.Enumerator()->AddModule(MODULE_ID(3, 6), "Fc");
        Replies first, others;
        mgr.RefreshFirmPackList("pid-rc", first.Sink());
        for (int i = 0; i < refused; ++i)
            mgr.RefreshFirmPackList("pid-rc", others.Sink());
        EXPECT_EQ(others.count, refused);
        if (refused > 0) {
            EXPECT_EQ(others.last.value("ERROR").toString(), "failure");
            EXPECT_EQ(others.last.value("ERROR_SUB_CODE").toInt(), 1);
        }
        ASSERT_TRUE(WaitReply(first));
        RunOut();
        ASSERT_TRUE(zavtest::Flush(mgr.CurrentAgent().get()));
        EXPECT_EQ(first.count, 1);
        const int asked = Requests(0, -1, At(17, 5)).size();
        EXPECT_GT(asked, 0);
        if (single < 0)
            single = asked;
        EXPECT_EQ(asked, single);
    }
}

} // namespace
