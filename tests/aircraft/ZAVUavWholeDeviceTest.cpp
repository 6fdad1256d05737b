// A whole-device upgrade of the aircraft from the front end, second generation: the pack's firmware
// from the firmware server over HTTPS, checked, packed and sent to the aircraft, by V1 blocks or
// put to the aircraft's FTP server (pyftpdlib on loopback).
#include "UavPackFixture.h"

#include "FtpTestServer.h"

#include "Upgrader2Rig.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <functional>

using namespace uavtest;
using namespace uavjourney;

namespace {

// The firmware server's answers for the pack 01.02.0000: an "ac" module the aircraft takes (fc),
// and one of another group (rc).
void ScriptPack(const QByteArray &fc, const QByteArray &rc)
{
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
}

// The aircraft's answers to the whole-device run: status pushes that end it as a success.
QJsonObject RunFacts()
{
    return {{"block_size", 1000},
            {"verify_push", true},
            {"pushes", QJsonArray{QJsonObject{{"delay_ms", 5}, {"hex", upg2::PushHex({3, 40, 1, 1, 0, 0, 0, 0, 0, 1, 0})}},
                                  QJsonObject{{"delay_ms", 30}, {"hex", upg2::PushHex({4, 24, 0})}}}}};
}

// The aircraft plugged with a pack of its own and the run's facts of its module 8/1 (plus extra).
void PlugForPack(Aircraft &aircraft, QJsonObject extra)
{
    ASSERT_TRUE(aircraft.Start({{"name", kAircraft}, {"battery", 80}, {"upgradable", QJsonArray{QJsonValue(At(8, 1))}}}));
    aircraft.Facts("general", 31, 0,
                   {{"package_info", QString::fromLatin1(refreshtest::SignedCfg({{"version", "01.01.0300"}, {"antirollback", "2"}}).toHex())},
                    {"chunk", 1000},
                    {"remaining_count", true}});
    QJsonObject facts = RunFacts();
    for (auto it = extra.begin(); it != extra.end(); ++it)
        facts.insert(it.key(), it.value());
    aircraft.Facts("upgrade", 8, 1, facts);
}

constexpr char kFtpUser[] = "airftp01";
constexpr char kFtpPassword[] = "Air-Ftp-Pass-15";

class WholeDevice : public UavPackJourney
{
protected:
    // Asks for the pack from the front end and waits for its one result; the view.
    // midRun, when given, runs after the request has left, before the result is awaited.
    int RunPack(Aircraft &aircraft, const std::function<void(int view)> &midRun = nullptr)
    {
        const int view = OpenUpgrade();
        const QJsonObject list = Ask(view, {{"CMD", "refresh_upgrade_package_info"}, {"SEQ", 1}});
        EXPECT_EQ(list.value("ERROR").toString(), "success") << Text(list) << m_service.Diagnose();
        Hub().Send(view, {{"CMD", "upgrade_package"}, {"SEQ", 2}, {"PACKAGE_VERSION", "01.02.0000"}});
        if (midRun)
            midRun(view);
        const QJsonObject finish = Hub().WaitEvent(view, "upgrade_package_finish");
        EXPECT_FALSE(finish.isEmpty()) << Text(Hub().Frames(view)) << Trace(aircraft) << m_service.Diagnose(80);
        EXPECT_EQ(finish.value("RESULT").toString(), "success") << Text(finish) << m_service.Diagnose(80);
        EXPECT_EQ(finish.value("PACKAGE_VERSION").toString(), "01.02.0000");
        EXPECT_FALSE(Ask(view, {{"CMD", "get_device_status"}, {"SEQ", 3}}).isEmpty());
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
        return view;
    }
    // The tar the aircraft holds: the signed configuration and the "ac" file, read by GNU tar.
    void ExpectPack(const QString &tarFile, const QByteArray &fc)
    {
        QByteArray listing;
        ASSERT_EQ(zavtest::RunProgram("tar", {"-tvf", tarFile}, &listing), 0);
        EXPECT_TRUE(listing.contains(QByteArray(kAircraft) + ".cfg.sig")) << listing.toStdString();
        EXPECT_TRUE(listing.contains("fc_app.bin")) << listing.toStdString();
        EXPECT_FALSE(listing.contains("rc_app.bin")) << listing.toStdString();
        QByteArray extracted;
        ASSERT_EQ(zavtest::RunProgram("tar", {"-xOf", tarFile, "fc_app.bin"}, &extracted), 0);
        EXPECT_EQ(extracted, fc);
    }
    // The aircraft's FTP server (pyftpdlib over root, taking that login) as the service's FTP
    // host, with the reachability check before a transfer answered.
    void ServeFtp(FtpTestServer &ftp, const QTemporaryDir &root, const char *user, const char *password,
                  const QTemporaryDir &bin)
    {
        ASSERT_TRUE(ftp.Start("serve", root.path(), user, password));
        m_service.SetKey("upgrade_ftp_host", "127.0.0.1");
        m_service.SetKey("upgrade_ftp_port", QString::number(ftp.Port()));
        AnswerPings(bin);
    }
    // The aircraft plugged with these facts of its module (and a general-transfer receiver there
    // when asked), identified, and its pack served; the "ac" file of the pack.
    QByteArray PlugAndServe(Aircraft &aircraft, const QJsonObject &facts, bool generalReceiver = false)
    {
        PlugForPack(aircraft, facts);
        if (generalReceiver)
            aircraft.Command({{"cmd", "ftreceiver"}, {"module", At(8, 1)}});
        EXPECT_FALSE(Arrival(++m_arrivals).isEmpty()) << m_service.Diagnose();
        const QByteArray fc = Image(3000, 1);
        ScriptPack(fc, Image(1500, 2));
        return fc;
    }
    // The reachability check before an FTP transfer is answered at once by a "ping" the test puts
    // first on the service's program path; the file it leaves tells it ran.
    void AnswerPings(const QTemporaryDir &bin)
    {
        QFile ping(bin.path() + "/ping");
        ASSERT_TRUE(ping.open(QIODevice::WriteOnly));
        // The call is noted before the answer: the service may end the probe once it has read it.
        ping.write("#!/bin/sh\necho ping >> \"$0.calls\"\necho \"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.01 ms\"\n");
        ping.close();
        ASSERT_TRUE(ping.setPermissions(ping.permissions() | QFileDevice::ExeOwner));
        m_path = bin.path() + ":" + qEnvironmentVariable("PATH");
    }
    // A product of the FTP-account list, with an invented account of the right lengths.
    void UseFtpAccount()
    {
        m_service.SetKey("uav_ftp_user_upgrade_products", QString::fromLatin1(kAircraft));
        m_service.SetKey("uav_ftp_user", QString::fromLatin1(kFtpUser));
        m_service.SetKey("uav_ftp_password", QString::fromLatin1(kFtpPassword));
    }
    void ExpectNoSecretInLog()
    {
        for (const QByteArray &line : m_service.LogLines())
            EXPECT_FALSE(line.contains(kFtpPassword)) << line.toStdString();
    }
    // The module took the signed configuration and the "ac" file, each over the general file
    // transfer and each passing its digest check there.
    void ExpectTakenByGeneralTransfer(Aircraft &aircraft, const QByteArray &fc)
    {
        const QJsonObject state = aircraft.Command({{"cmd", "ftreceiver_state"}, {"module", At(8, 1)}});
        QStringList names;
        for (const QJsonValue &r : state.value("requests").toArray())
            names << r.toObject().value("name").toString();
        names.sort();
        EXPECT_EQ(names, QStringList({"fc_app.bin", QString::fromLatin1(kAircraft) + ".cfg.sig"})) << Text(state);
        bool fcChecked = false;
        for (const QJsonValue &c : state.value("checks").toArray()) {
            EXPECT_EQ(c.toObject().value("code").toInt(), 0) << Text(state);
            fcChecked |= c.toObject().value("digest").toString() ==
                         QString::fromLatin1(QCryptographicHash::hash(fc, QCryptographicHash::Md5).toHex());
        }
        EXPECT_TRUE(fcChecked) << Text(state);
    }
    // The data went another way: no V1 block over the serial link.
    void ExpectNoBlockOnTheLink(Aircraft &aircraft)
    {
        for (const QJsonObject &f : Received(aircraft, 8, 1))
            EXPECT_NE(f.value("cmd_id").toInt(), 0x09) << "a block went over the serial link";
    }
    // The method bytes (11 and 12) of every 0x08 the module received, in order.
    QList<QByteArray> PrepareMethods(Aircraft &aircraft)
    {
        QList<QByteArray> out;
        for (const QJsonObject &f : Received(aircraft, 8, 1))
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == 0x08)
                out << QByteArray::fromHex(f.value("payload").toString().toLatin1()).mid(11, 2);
        return out;
    }
};

// A whole-device upgrade of the second generation from the front end: the pack's firmware comes
// from the server, only files whose size and digest match the signed configuration are packed,
// the tar goes to the aircraft by V1 blocks, and the aircraft's status pushes decide the one result.
TEST_F(WholeDevice, WholeDeviceUpgradeSendsTheCheckedTarPackOnce)
{
    StartService(QStringLiteral("Europe/Berlin"));
    Aircraft aircraft(m_service.Link());
    // The aircraft holds back its last status push: the run cannot end before the test sends it.
    const QJsonArray pushes = RunFacts().value("pushes").toArray();
    const QByteArray fc = PlugAndServe(aircraft, {{"pushes", QJsonArray{pushes.first()}}});

    // Mid-run, once the aircraft has answered the verify, the state asked again says the run is on.
    RunPack(aircraft, [&](int view) {
        ASSERT_TRUE(zavtest::WaitFor([&] {
            return aircraft.Facts("upgrade", 8, 1, {}).value("answered_at").toObject().contains("0a");
        }, kWaitMs)) << Trace(aircraft);
        const QJsonObject status = Ask(view, {{"CMD", "get_device_status"}, {"SEQ", 10}});
        EXPECT_EQ(status.value("VALUE").toObject().value("status"), QJsonValue(true)) << Text(status);
        QJsonArray host;
        for (const QJsonObject &f : Received(aircraft, 8, 1))
            if (f.value("cmd_id").toInt() == 0x0A)
                host = f.value("sender").toArray();
        aircraft.Command({{"cmd", "send"},
                          {"frame", QJsonObject{{"version", 1}, {"sender", At(8, 1)}, {"receiver", host}, {"seq", 40100},
                                                {"cmd_set", 0}, {"cmd_id", 0x42}, {"payload", pushes.last().toObject().value("hex")}}}});
    });
    EXPECT_EQ(PrepareMethods(aircraft), QList<QByteArray>({QByteArray("\x01\x04", 2)})) << Trace(aircraft);
    QTemporaryDir dir;
    QFile tar(dir.path() + "/received.tar");
    ASSERT_TRUE(tar.open(QIODevice::WriteOnly));
    tar.write(QByteArray::fromHex(aircraft.Command({{"cmd", "upgrade_image"}, {"module", At(8, 1)}}).value("hex").toString().toLatin1()));
    tar.close();
    ExpectPack(tar.fileName(), fc);
}

// The same pack to an aircraft that takes it by FTP: the tar is put to the aircraft's FTP server
// (pyftpdlib on loopback, the service's FTP host and port settings) under the name the aircraft
// gave, and no block goes over the serial link.
TEST_F(WholeDevice, WholeDeviceUpgradePutsTheTarPackByFtp)
{
    QTemporaryDir root, bin;
    FtpTestServer ftp;
    // The aircraft's own account goes only to the products that name it; this one logs in as
    // anonymous, which its upload server takes.
    ServeFtp(ftp, root, "anonymous-write", "", bin);
    StartService(QStringLiteral("Europe/Berlin"));
    Aircraft aircraft(m_service.Link());
    const QByteArray fc =
        PlugAndServe(aircraft, {{"upgrade_mode", "0204"}, {"ftp_reply", QJsonObject{{"ip", "127.0.0.1"}, {"name", "upgrade_pack.tar"}}}});

    RunPack(aircraft);
    EXPECT_EQ(PrepareMethods(aircraft), QList<QByteArray>({QByteArray("\x02\x04", 2)})) << Trace(aircraft);
    EXPECT_TRUE(QFile::exists(bin.path() + "/ping.calls")) << m_service.Diagnose(80);
    ExpectPack(root.filePath("upgrade_pack.tar"), fc);
    ExpectNoBlockOnTheLink(aircraft);
}

// A product of the FTP-account list: no tar pack, the checked files one by one into the folder the
// aircraft named on its FTP server, logged in with the aircraft's account (a server that takes
// no other login); the 0x08 request asks for FTP and the many-file transfer.
TEST_F(WholeDevice, FtpAccountProductPutsEachCheckedFileWithTheAccount)
{
    QTemporaryDir root, bin;
    ASSERT_TRUE(QDir(root.path()).mkpath("incoming"));
    FtpTestServer ftp;
    ServeFtp(ftp, root, kFtpUser, kFtpPassword, bin);
    UseFtpAccount();
    StartService(QStringLiteral("Europe/Berlin"));
    Aircraft aircraft(m_service.Link());
    const QByteArray fc =
        PlugAndServe(aircraft, {{"upgrade_mode", "0206"}, {"ftp_reply", QJsonObject{{"ip", "127.0.0.1"}, {"name", "incoming"}}}});

    RunPack(aircraft);
    EXPECT_EQ(PrepareMethods(aircraft), QList<QByteArray>({QByteArray("\x02\x02", 2)})) << Trace(aircraft);
    QStringList taken = QDir(root.filePath("incoming")).entryList(QDir::Files);
    taken.sort();
    EXPECT_EQ(taken, QStringList({"fc_app.bin", QString::fromLatin1(kAircraft) + ".cfg.sig"}));
    QFile file(root.filePath("incoming/fc_app.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), fc);
    ExpectNoBlockOnTheLink(aircraft);
    ExpectNoSecretInLog();
}

// The same product on an aircraft that offers no FTP: the checked files go one by one over the
// general file transfer (0x2A) to the module, each checked by its digest there.
TEST_F(WholeDevice, FtpAccountProductWithoutFtpSendsEachFileByTheGeneralTransfer)
{
    UseFtpAccount();
    StartService(QStringLiteral("Europe/Berlin"));
    Aircraft aircraft(m_service.Link());
    const QByteArray fc = PlugAndServe(aircraft, {{"upgrade_mode", "0106"}}, true);

    RunPack(aircraft);
    EXPECT_EQ(PrepareMethods(aircraft), QList<QByteArray>({QByteArray("\x01\x02", 2)})) << Trace(aircraft);
    ExpectTakenByGeneralTransfer(aircraft, fc);
    ExpectNoBlockOnTheLink(aircraft);
}

// The same product whose FTP server refuses the aircraft's account: the run is no failure, the
// upgrade is prepared again without FTP and the files go over the general file transfer.
TEST_F(WholeDevice, FtpAccountProductWhoseFtpRefusesTheLoginGoesOnByTheGeneralTransfer)
{
    QTemporaryDir root, bin;
    ASSERT_TRUE(QDir(root.path()).mkpath("incoming"));
    FtpTestServer ftp;
    ServeFtp(ftp, root, "someone-else", "not-the-account", bin);
    UseFtpAccount();
    StartService(QStringLiteral("Europe/Berlin"));
    Aircraft aircraft(m_service.Link());
    const QByteArray fc = PlugAndServe(
        aircraft, {{"upgrade_mode", "0306"}, {"ftp_reply", QJsonObject{{"ip", "127.0.0.1"}, {"name", "incoming"}}}}, true);

    RunPack(aircraft);
    EXPECT_EQ(PrepareMethods(aircraft), QList<QByteArray>({QByteArray("\x02\x02", 2), QByteArray("\x01\x02", 2)}))
        << Trace(aircraft);
    ExpectTakenByGeneralTransfer(aircraft, fc);
    EXPECT_TRUE(QDir(root.filePath("incoming")).entryList(QDir::Files).isEmpty());
    ExpectNoSecretInLog();
}

} // namespace
