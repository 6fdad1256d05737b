// A whole-device upgrade of the aircraft from the front end, second generation: the pack's firmware
// from the firmware server over HTTPS, checked, packed and sent to the aircraft.
#include "UavPackFixture.h"

#include "Upgrader2Rig.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace uavtest;
using namespace uavjourney;

namespace {

// A whole-device upgrade of the second generation from the front end: the pack's firmware comes
// from the server, only files whose size and digest match the signed configuration are packed,
// the tar goes to the aircraft by V1 blocks, and the aircraft's status pushes decide the one result.
TEST_F(UavPackJourney, WholeDeviceUpgradeSendsTheCheckedTarPackOnce)
{
    StartService(QStringLiteral("Europe/Berlin"));
    Aircraft aircraft(m_service.Link());
    ASSERT_TRUE(aircraft.Start({{"name", kAircraft}, {"battery", 80}, {"upgradable", QJsonArray{QJsonValue(At(8, 1))}}}));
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
