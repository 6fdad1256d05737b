// The aircraft's component page end to end: a front end in another process asks through the
// component view on its route, the aircraft device object's component check asks the simulator's
// modules for their hardware ids (0x01), and the chosen kind's matching modules are upgraded from
// the firmware server (the recording server over HTTPS, packs signed by the test keys) over the
// V1 dialogue.
#include "UavViewFixture.h"

#include "RefresherSim.h"
#include "UpgradeTestKeys.h"
#include "WebTestServers.h"
#include "ZAVComponentUpgrader.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVWebSocketHandler.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <gtest/gtest.h>

using namespace uavtest;

namespace {

constexpr char kHardwareId[] = "CMP-HW-1";
constexpr char kProduct[] = "cmp-test-product";
const QJsonArray kListSigned{"product_id", "token"};
const QJsonArray kCfgSigned{"product_id", "product_version", "token"};

class ComponentPageTest : public UavViewTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
        simArguments << "--handlers" << "upgrade";
        UavViewTest::SetUp();
        if (HasFatalFailure())
            return;
        upgradetest::Keys();
        SetList("component_kind1_hardware_id", QString::fromLatin1(kHardwareId));
        SetList("component_kind1_product", QString::fromLatin1(kProduct));
        SetList("web_ca_certificates_file", webtest::Servers::Get().pki.caFile);
    }

    // The aircraft and a component page on its route.
    FrontEnd &OpenPage()
    {
        Connect(false);
        EXPECT_TRUE(Device()->component_upgrader);
        return Open("/upgrade/component/k1");
    }
    // A module of the simulator that takes V1 upgrades and reports this hardware id.
    void Module(int type, int index, const char *hardwareId)
    {
        sim.Command({{"cmd", "upgrade"}, {"module", QJsonArray{type, index}}, {"hardware_id", hardwareId},
                     {"block_size", 512}, {"app", 0x01020304}, {"behind_link", true}});
    }
    QByteArray Taken(int type, int index)
    {
        return QByteArray::fromHex(
            sim.Command({{"cmd", "upgrade_image"}, {"module", QJsonArray{type, index}}}).value("hex").toString().toLatin1());
    }
    // The request's one answer, once everything it started has run.
    QJsonObject Ask(FrontEnd &front, const QJsonObject &request)
    {
        front.Request(request);
        const QJsonValue seq = request.value("SEQ");
        EXPECT_TRUE(Until([&] { return !front.Replies(seq).empty(); }, 120000));
        const std::vector<QJsonObject> replies = front.Replies(seq);
        return replies.empty() ? QJsonObject() : replies.front();
    }
};

// The firmware server's answers for the component's pack: a signed list, the signed configuration
// naming the file for module (4, 3), and that file, a container signed by the test key.
void ServePack(const QString &version, const QByteArray &signedImage)
{
    const QJsonObject attrs{{"id", "0403"},
                            {"version", "01.02.03.05"},
                            {"size", QString::number(signedImage.size())},
                            {"md5", QString::fromLatin1(QCryptographicHash::hash(signedImage, QCryptographicHash::Md5).toHex())}};
    const QByteArray cfg = refreshtest::SignedCfg({{"version", version}, {"antirollback", "3"}},
                                                  QJsonArray{QJsonObject{{"attrs", attrs}, {"text", "cmp_app.bin"}}});
    const auto file = [](const QByteArray &bytes) {
        return QJsonObject{{"body_hex", QString::fromLatin1(bytes.toHex())}, {"content_type", "application/octet-stream"}};
    };
    QJsonObject cfgAnswer = file(cfg);
    // A slow server: the firmware comes seconds late in real time, which the clock must wait for
    // (its guard would run out while the test moved the clock with the answer on its way).
    QJsonObject firmware = file(signedImage);
    firmware.insert("late_ms", 3000);
    cfgAnswer.insert("signed", kCfgSigned);
    const QJsonObject entry{{"product_version", version}, {"released_time", "2026-01-02"}, {"flow", "normal"},
                            {"sub_product_types", QJsonArray()}};
    webtest::Servers::Get().recorder.SetScript(QJsonObject{
        {"/getfile/getallfile",
         QJsonObject{{"body", QString::fromUtf8(QJsonDocument(QJsonArray{entry}).toJson(QJsonDocument::Compact))}, {"signed", kListSigned}}},
        {"/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", QJsonObject{{version, cfgAnswer}}}}}}},
        {"/getfile/firmware", QJsonObject{{"by_query", QJsonObject{{"key", "filename"}, {"answers", QJsonObject{{"cmp_app.bin", firmware}}}}}}},
    });
}

} // namespace

// Presence, the choice of the kind, its pack list and its upgrade, each answered once with its
// "SEQ": only the module that reports the kind's hardware id joins the own manager's list, and
// only it is written; the run's progress rises and ends in one result event on the page.
TEST_F(ComponentPageTest, ChosenKindsMatchingModulesAreUpgradedWithEvents)
{
    Module(4, 1, "CMP-OTHER");
    Module(4, 3, kHardwareId);
    FrontEnd &front = OpenPage();

    const QJsonObject present = Ask(front, {{"CMD", "get_connect_status"}, {"SEQ", 1}, {"VALUE", QJsonObject{{"type", 1}}}});
    EXPECT_EQ(present, (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"status", true}}}, {"SEQ", 1}}));
    const QJsonObject absent = Ask(front, {{"CMD", "get_connect_status"}, {"SEQ", 2}, {"VALUE", QJsonObject{{"type", 7}}}});
    EXPECT_EQ(absent.value("VALUE").toObject().value("status"), false) << QJsonDocument(absent).toJson().constData();

    const QJsonObject chosen = Ask(front, {{"CMD", "set_upgrade_component"}, {"SEQ", 3}, {"VALUE", QJsonObject{{"type", 1}}}});
    EXPECT_EQ(chosen, (QJsonObject{{"ERROR", "success"}, {"SEQ", 3}}));
    const auto &modules = Device()->component_upgrader->UpgradeMgr()->Enumerator()->Modules();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules.front().module, MODULE_ID(4, 3));

    QByteArray payload(3000, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 31 + i / 251 + 5) & 0xFF);
    upgradetest::ImageSpec container;
    container.key = upgradetest::Keys().set1Prak;
    container.chunks = {payload};
    const QByteArray image = upgradetest::MakeImage(container);
    ASSERT_FALSE(image.isEmpty());
    ServePack("01.02.0000", image);
    // Nothing built so far gives the page's own manager a firmware server: set as a view would.
    Device()->component_upgrader->UpgradeMgr()->SetServiceUrl(webtest::Servers::Get().recorder.Url(""));
    const QJsonObject list = Ask(front, {{"CMD", "refresh_upgrade_package_info"}, {"SEQ", 4}});
    ASSERT_EQ(list.value("ERROR").toString(), "success") << QJsonDocument(list).toJson().constData();

    front.Request({{"CMD", "upgrade_package"}, {"SEQ", 5}, {"PACKAGE_VERSION", "01.02.0000"}});
    ASSERT_TRUE(Until([&] { return front.Events("upgrade_package_finish") > 0; }, 600000));
    Until([] { return false; }, 20000);
    EXPECT_EQ(front.Events("upgrade_package_finish"), 1);
    QJsonObject finish;
    int last = -1;
    for (const QJsonObject &t : front.Texts()) {
        const QJsonObject e = t.value("json").toObject();
        if (e.value("EVENT") == "upgrade_package_finish")
            finish = e;
        if (e.value("EVENT") == "upgrade_package_progress") {
            EXPECT_GE(e.value("PROGRESS").toInt(), last);
            last = e.value("PROGRESS").toInt();
        }
    }
    EXPECT_EQ(finish.value("RESULT").toString(), "success") << QJsonDocument(finish).toJson().constData();
    EXPECT_GE(last, 0);
    EXPECT_LE(front.Replies(5).size(), 1u);
    EXPECT_EQ(Taken(4, 3), payload);
    EXPECT_TRUE(Taken(4, 1).isEmpty());
    for (const int seq : {1, 2, 3, 4})
        EXPECT_EQ(front.Replies(seq).size(), 1u) << seq;
}
