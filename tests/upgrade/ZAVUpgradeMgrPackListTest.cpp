// The upgrade manager's pack list in its second V1 generation, end to end: the device (simulated,
// over a pseudo-terminal) reports its signed pack, the manager's own agent fetches the product's
// list and each pack's signed configuration from the recording server over HTTPS, and only packs
// whose configuration passed its signature check are listed. The request carries the device facts
// the manager built.
#include "../web/WebCalls.h"
#include "../web/WebTestServers.h"
#include "RefresherSim.h"
#include "UpgradeTestKeys.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVKeyStore.h"
#include "ZAVUpgradeMgr.h"

#include <QJsonDocument>
#include <QTemporaryDir>

using namespace refreshtest;
using namespace webtest;

namespace {

const QJsonArray kListSigned{"product_id", "token"};
const QJsonArray kCfgSigned{"product_id", "product_version", "token"};

QJsonObject ListEntry(const QString &version)
{
    return QJsonObject{{"product_version", version}, {"released_time", "2026-01-02"}, {"flow", "normal"},
                       {"sub_product_types", QJsonArray()}};
}

QJsonObject FileAnswer(const QByteArray &bytes)
{
    return QJsonObject{{"body_hex", QString::fromLatin1(bytes.toHex())},
                       {"content_type", "application/octet-stream"},
                       {"signed", kCfgSigned}};
}

class MgrPackList : public RefresherSim
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        RefresherSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_dir.isValid());
        Servers::Get().recorder.ClearRecords();
        AppModel().setValue("user_token", "Tok-MGR");
        AppModel().setValue("email", "mgr@example.org");
        AppModel().setValue("country_type", "de");
        ZAVDeviceDll::g_DllOptions.options = QJsonObject();
        ZAVKeyStore::SetOverride("firmware_server_base_url", Servers::Get().recorder.Url("").toUtf8());
        owner.attribute.device_name = "tjk_rc";
        owner.attribute.product_type = "Rc";
        owner.attribute.sn = "RC-SN-77";
    }

    bool WaitReply(const Replies &replies)
    {
        for (int i = 0; i < 600 && replies.count == 0; ++i) {
            Settle();
            if (zavtest::WaitFor([&] { return replies.count > 0; }, 100))
                break;
            Tick(100);
        }
        return replies.count > 0;
    }

    QTemporaryDir m_dir;
    TrustTestCa m_trust;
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
                     {"signed", kListSigned}}},
        {"/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", configs}}}}},
    });

    ZAVUpgradeMgr mgr(owner.attribute);
    mgr.cache_settings.folder = m_dir.path() + "/ZAVData/firm_cache/";
    mgr.SetUpgradeType(1, 2);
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

} // namespace
