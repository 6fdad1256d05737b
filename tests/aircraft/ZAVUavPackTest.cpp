// The aircraft's packs from the front end: the aircraft reports its own signed pack, the service's
// agent asks the firmware server (the recording server over HTTPS, trusted through the test CA)
// for the product's list and each pack's signed configuration, and only packs whose configuration
// passed its signature check are offered; a whole-device upgrade to one of them downloads its
// firmware, checks size and digest, and sends the tar pack to the aircraft.
#include "UavJourneyFixture.h"

#include "RefresherSim.h"
#include "UpgradeTestKeys.h"
#include "Upgrader2Rig.h"
#include "WebTestServers.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace uavtest;
using namespace uavjourney;

namespace {

const QJsonArray kListSigned{"product_id", "token"};
const QJsonArray kCfgSigned{"product_id", "product_version", "token"};

class UavPackJourney : public UavJourneys
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
        webtest::Servers::Get().recorder.ClearRecords();
        // The maker's keys and the server are settings of the service, as a deployment sets them.
        const upgradetest::KeyFiles &keys = upgradetest::Keys();
        const QList<QPair<QString, QString>> signing{{"set1_PRAK", keys.set1Prak}, {"set1_RRAK", keys.set1Rrak},
                                                     {"set2_PRAK", keys.set2Prak}, {"set2_rrak", keys.set2Rrak}};
        for (const auto &key : signing)
            m_service.SetKey(upgradetest::SettingName(key.first), QString::fromLatin1(upgradetest::PublicKeyBase64(key.second)));
        m_service.SetKey("firmware_server_base_url", webtest::Servers::Get().recorder.Url(""));
        m_service.SetKey("web_ca_certificates_file", webtest::Servers::Get().pki.caFile);
    }
};

QJsonObject ListEntry(const QString &version)
{
    return QJsonObject{{"product_version", version}, {"released_time", "2026-01-02"}, {"flow", "normal"},
                       {"sub_product_types", QJsonArray()}};
}

TEST_F(UavPackJourney, PackListComesFromTheHttpsServerAndOnlySignedPacksAreOffered)
{
    StartService(QStringLiteral("Asia/Kathmandu"));
    // The aircraft's own pack: 01.01.0300, its configuration signed with the maker's key.
    Aircraft aircraft(m_service.Link());
    ASSERT_TRUE(aircraft.Start({{"name", kAircraft}}));
    aircraft.Facts("general", 31, 0,
                   {{"package_info", QString::fromLatin1(refreshtest::SignedCfg({{"version", "01.01.0300"}, {"antirollback", "2"}}).toHex())},
                    {"piece", 1000},
                    {"remaining_count", true}});
    ASSERT_FALSE(Arrival(++m_arrivals).isEmpty()) << m_service.Diagnose();

    // Three packs on the server: a newer one, the aircraft's own, and one a stranger signed.
    const QStringList versions{"01.02.0000", "01.01.0300", "01.03.0000"};
    QJsonArray entries;
    QJsonObject configs;
    for (int i = 0; i < versions.size(); ++i) {
        entries.append(ListEntry(versions[i]));
        const QByteArray cfg = refreshtest::SignedCfg({{"version", versions[i]}, {"antirollback", "3"}}, QJsonArray(), 0, i == 2);
        configs.insert(versions[i], QJsonObject{{"body_hex", QString::fromLatin1(cfg.toHex())},
                                                {"content_type", "application/octet-stream"},
                                                {"signed", kCfgSigned}});
    }
    webtest::Servers::Get().recorder.SetScript(QJsonObject{
        {"/getfile/getallfile",
         QJsonObject{{"body", QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))}, {"signed", kListSigned}}},
        {"/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", configs}}}}},
    });

    const int view = OpenUpgrade();
    const QJsonObject answer = Ask(view, {{"CMD", "refresh_upgrade_package_info"}, {"SEQ", "list-1"}});
    ASSERT_FALSE(answer.isEmpty()) << Text(Hub().Frames(view)) << m_service.Diagnose();
    QStringList listed;
    for (const QJsonValue &v : answer.value("PACKAGE_LIST").toArray())
        listed << v.toObject().value("VERSION").toString();
    EXPECT_EQ(answer.value("ERROR").toString(), "success") << Text(answer) << m_service.Diagnose();
    EXPECT_FALSE(listed.contains("01.03.0000")) << Text(answer);
    EXPECT_EQ(listed, (QStringList{"01.02.0000", "01.01.0300"})) << Text(answer);
    EXPECT_EQ(answer.value("LOCAL VERSION").toString(), "01.01.0300");
    ASSERT_FALSE(Ask(view, {{"CMD", "get_device_status"}, {"SEQ", 2}}).isEmpty());
    EXPECT_EQ(Hub().Replies(view, "list-1").size(), 1);

    // The list was asked of the server the settings name, over HTTPS, for the aircraft's product.
    bool asked = false;
    for (const QJsonValue &r : webtest::Servers::Get().recorder.Records())
        asked |= r.toObject().value("path").toString() == "/getfile/getallfile";
    EXPECT_TRUE(asked);
    // The secrets the service holds never reach its log.
    for (const QByteArray &line : m_service.LogLines()) {
        EXPECT_FALSE(line.contains(ZAVKeyStore::Key("cloud_api_sign_secret"))) << line.toStdString();
        EXPECT_FALSE(line.contains(ZAVKeyStore::Key("uav_ftp_password"))) << line.toStdString();
    }
}

// A whole-device upgrade of the second generation from the front end: the pack's firmware comes
// from the server, only files whose size and digest match the signed configuration are packed,
// the tar goes to the aircraft by V1 blocks, and the aircraft's status pushes decide the one result.
TEST_F(UavPackJourney, WholeDeviceUpgradeSendsTheCheckedTarPackOnce)
{
    StartService(QStringLiteral("Europe/Berlin"));
    Aircraft aircraft(m_service.Link());
    ASSERT_TRUE(aircraft.Start({{"name", kAircraft}, {"battery", 80}, {"upgradable", QJsonArray{At(8, 1)}}}));
    aircraft.Facts("general", 31, 0,
                   {{"package_info", QString::fromLatin1(refreshtest::SignedCfg({{"version", "01.01.0300"}, {"antirollback", "2"}}).toHex())},
                    {"piece", 1000},
                    {"remaining_count", true}});
    aircraft.Facts("upgrade", 8, 1,
                   {{"block_size", 1000},
                    {"verify_push", true},
                    {"pushes", QJsonArray{QJsonObject{{"delay_ms", 5}, {"hex", upg2::PushHex({3, 40, 1, 1, 0, 0, 0, 0, 0, 1, 0})}},
                                          QJsonObject{{"delay_ms", 30}, {"hex", upg2::PushHex({4, 24, 0})}}}}});
    ASSERT_FALSE(Arrival(++m_arrivals).isEmpty()) << m_service.Diagnose();

    // The pack 01.02.0000: an "ac" module the aircraft takes, and one of another group.
    const QByteArray fc = Image(3000, 1);
    const QByteArray rc = Image(1500, 2);
    const auto attrs = [](const char *id, const QByteArray &data, const char *group) {
        return QJsonObject{{"id", id}, {"version", "01.02.0000"}, {"size", QString::number(data.size())},
                           {"md5", QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex())},
                           {"group", group}};
    };
    const QJsonArray modules{QJsonObject{{"attrs", attrs("0306", fc, "ac")}, {"text", "fc_app.bin"}},
                             QJsonObject{{"attrs", attrs("0904", rc, "rc")}, {"text", "rc_app.bin"}}};
    const QByteArray cfg = refreshtest::SignedCfg({{"version", "01.02.0000"}, {"antirollback", "3"}}, modules);
    const auto file = [](const QByteArray &bytes) {
        return QJsonObject{{"body_hex", QString::fromLatin1(bytes.toHex())}, {"content_type", "application/octet-stream"}};
    };
    QJsonObject cfgAnswer = file(cfg);
    cfgAnswer.insert("signed", kCfgSigned);
    webtest::Servers::Get().recorder.SetScript(QJsonObject{
        {"/getfile/getallfile",
         QJsonObject{{"body", QString::fromUtf8(QJsonDocument(QJsonArray{ListEntry("01.02.0000")}).toJson(QJsonDocument::Compact))},
                     {"signed", kListSigned}}},
        {"/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", QJsonObject{{"01.02.0000", cfgAnswer}}}}}}},
        {"/getfile/firmware",
         QJsonObject{{"by_query", QJsonObject{{"key", "filename"}, {"answers", QJsonObject{{"fc_app.bin", file(fc)}, {"rc_app.bin", file(rc)}}}}}}},
    });

    const int view = OpenUpgrade();
    const QJsonObject list = Ask(view, {{"CMD", "refresh_upgrade_package_info"}, {"SEQ", 1}});
    ASSERT_EQ(list.value("ERROR").toString(), "success") << Text(list) << m_service.Diagnose();
    Hub().Send(view, {{"CMD", "upgrade_package"}, {"SEQ", 2}, {"PACKAGE_VERSION", "01.02.0000"}});
    const QJsonObject finish = Hub().WaitEvent(view, "upgrade_package_finish");
    ASSERT_FALSE(finish.isEmpty()) << Text(Hub().Frames(view)) << Trace(aircraft) << m_service.Diagnose(80);
    EXPECT_EQ(finish.value("RESULT").toString(), "success") << Text(finish) << m_service.Diagnose(80);
    EXPECT_EQ(finish.value("PACKAGE_VERSION").toString(), "01.02.0000");
    ASSERT_FALSE(Ask(view, {{"CMD", "get_device_status"}, {"SEQ", 3}}).isEmpty());
    EXPECT_EQ(Hub().Events(view, "upgrade_package_finish").size(), 1);
    EXPECT_LE(Hub().Replies(view, 2).size(), 1);

    // Progress of each kind only rose.
    for (const char *kind : {"download_package_progress", "transmit_package_progress"}) {
        int last = -1;
        for (const QJsonObject &e : Hub().Events(view, kind)) {
            EXPECT_GE(e.value("PROGRESS").toInt(), last) << kind;
            last = e.value("PROGRESS").toInt();
        }
    }
    // The aircraft holds a tar of the signed configuration and the "ac" file, read by GNU tar.
    QTemporaryDir dir;
    QFile tar(dir.path() + "/received.tar");
    ASSERT_TRUE(tar.open(QIODevice::WriteOnly));
    tar.write(QByteArray::fromHex(aircraft.Command({{"cmd", "upgrade_image"}, {"module", At(8, 1)}}).value("hex").toString().toLatin1()));
    tar.close();
    QByteArray listing;
    ASSERT_EQ(zavtest::RunProgram("tar", {"-tvf", tar.fileName()}, &listing), 0);
    EXPECT_TRUE(listing.contains(QByteArray(kAircraft) + ".cfg.sig")) << listing.toStdString();
    EXPECT_TRUE(listing.contains("fc_app.bin")) << listing.toStdString();
    EXPECT_FALSE(listing.contains("rc_app.bin")) << listing.toStdString();
    QByteArray extracted;
    ASSERT_EQ(zavtest::RunProgram("tar", {"-xOf", tar.fileName(), "fc_app.bin"}, &extracted), 0);
    EXPECT_EQ(extracted, fc);
}

} // namespace
