// The aircraft's pack list from the front end: the aircraft reports its own signed pack, the
// service's agent asks the firmware server for the product's list and each pack's signed
// configuration, and only packs whose configuration passed its signature check are offered.
#include "UavPackFixture.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace uavtest;
using namespace uavjourney;

namespace {

TEST_F(UavPackJourney, PackListComesFromTheHttpsServerAndOnlySignedPacksAreOffered)
{
    StartService(QStringLiteral("Asia/Kathmandu"));
    // The aircraft's own pack: 01.01.0300, its configuration signed with the maker's key.
    Aircraft aircraft(m_service.Link());
    ASSERT_TRUE(aircraft.Start({{"name", kAircraft}}));
    aircraft.Facts("general", 31, 0,
                   {{"package_info", QString::fromLatin1(refreshtest::SignedCfg({{"version", "01.01.0300"}, {"antirollback", "2"}}).toHex())},
                    {"chunk", 1000},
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

} // namespace
