// A one-key run of the second-generation upgrader from end to end: the one-click agent fetches the
// set's lists and packs from the recording server over HTTPS, the upgrader lists every member and
// sends one tar package by V1 blocks to the simulator's upgrading module, and GNU tar reads what
// the module took.
#include "OneClickServers.h"
#include "UpgradeTestKeys.h"
#include "Upgrader2Rig.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVFirmPackListRefresher4.h"
#include "ZAVFirmServiceAgent3.h"

#include <gtest/gtest.h>

namespace {

using namespace upg2;
using namespace oneclicktest;
using webtest::Servers;

TEST(FirmUpgrader2OneKey, ChosenVersionsOfTheSetGoToTheDeviceAsOneTarPack)
{
    ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
    webtest::TrustTestCa trust;
    upgradetest::Keys();
    AppModel().setValue("user_token", "Tok-Click");
    AppModel().setValue("email", "click@example.org");
    AppModel().setValue("country_type", "de");
    ZAVDeviceDll::g_DllOptions.options = QJsonObject();
    SetServer server;
    server.Add("pid-rc", {{"01.02.0000", "0", "rc", "2026-03-02", "a3-rc.bin", Pattern(1000, 1)}});
    server.Add("pid-uav", {{"02.01.0000", "0", "uav", "2026-03-03", "a3-uav.bin", Pattern(3000, 2)}});
    server.Publish();

    Rig rig("tjk_rc");
    ASSERT_TRUE(rig.started);
    rig.owner.firm_cache_folder = rig.data.path() + "/ZAVData/firm_cache/";
    rig.owner.attribute.product_text = QStringLiteral("TJK Remote");
    auto refresher = std::make_shared<ZAVFirmPackListRefresher4>(&rig.owner);
    auto agent = std::make_shared<ZAVFirmServiceAgent3>(&rig.owner);
    agent->SetServiceUrl(Servers::Get().recorder.Url(""));
    rig.owner.one_click_refresher = refresher;
    rig.owner.one_click_agent = agent;
    refresher->SetSetKindValue(ZAVFirmwarePackListRefresher::kWithAircraft);
    bool listed = false;
    agent->GetConfigInfo({"pid-rc", "pid-uav"}, [&](bool ok, const QJsonObject &) { listed = ok; });
    ASSERT_TRUE(rig.Drive([&] { return listed; }, 60000));

    rig.Facts({{"upgrade_mode", "0104"}, {"block_size", 512}});
    rig.Make();
    rig.upgrader->UpgradeOneKeyFiles({"01.02.0000", "02.01.0000"}, nullptr);
    ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 120000)) << rig.Trace();
    const QJsonObject finish = rig.Finishes().first();
    EXPECT_EQ(finish.value("RESULT").toString(), "success") << rig.Trace();
    EXPECT_EQ(finish.value("PACKAGE_VERSION").toString(), QString()); // a one-key run has no one version
    EXPECT_EQ(refresher->SetKindValue(), ZAVFirmwarePackListRefresher::kWithAircraft);

    // The module checked size and digest of the tar file before it answered the verify.
    const QByteArray taken = QByteArray::fromHex(
        rig.sim.Command({{"cmd", "upgrade_image"}, {"module", QJsonArray({1, 0})}}).value("hex").toString().toLatin1());
    QFile out(rig.data.filePath("received.tar"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(taken);
    out.close();
    QStringList members = TarMembers(out.fileName());
    ASSERT_EQ(members.size(), 4) << members.join(' ').toStdString();
    // The controller ("Rc") sorts before the aircraft ("Uav"); each configuration leads its files.
    EXPECT_TRUE(members[0].startsWith("tjk_rc.cfg.sig:")) << members[0].toStdString();
    EXPECT_EQ(members[1], "a3-rc.bin:1000");
    EXPECT_TRUE(members[2].startsWith("tjk.cfg.sig:")) << members[2].toStdString();
    EXPECT_EQ(members[3], "a3-uav.bin:3000");
    EXPECT_EQ(rig.owner.attribute.is_upgrading, 0);
}

} // namespace
