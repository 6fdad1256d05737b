// The second-generation upgrader's transfer paths and its end phase against real peers: the
// no-fly-zone pack downloaded from nginx or the recording server over HTTPS, the scripted FTP
// server (pyftpdlib) standing for the device's file server, the simulator's general-file-transfer
// receiver, and the status, copy and reboot pushes of the simulator's upgrading module. The main
// events are read back by a real WebSocket client through the service's own view.
#include "FtpTestServer.h"
#include "LogRecords.h"
#include "Upgrader2Rig.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVFirmPackListRefresher4.h"
#include "ZAVFirmServiceAgent3.h"
#include "ZAVGeofenceServerApi.h"
#include "ZAVKeyStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace upg2;
using webtest::Servers;

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<int> Progress(const QVector<QJsonObject> &events, const QString &name, int step = -1)
{
    QList<int> out;
    for (const QJsonObject &e : events) {
        if (e.value("EVENT").toString() != name)
            continue;
        if (step < 0)
            out << e.value("PROGRESS").toInt();
        else if (e.value("VALUE").toObject().value("step").toInt() == step)
            out << e.value("VALUE").toObject().value("progress").toInt();
    }
    return out;
}

// The FTP port of the device's file server goes back to its test value when a test ends.
struct FtpPort
{
    explicit FtpPort(int port) { ZAVKeyStore::SetOverride("upgrade_ftp_port", QByteArray::number(port)); }
    ~FtpPort() { ZAVKeyStore::SetOverride("upgrade_ftp_port", "21"); }
};

// A reach probe that counts its calls and answers from a script (true past its end); a held call
// answers only when the test releases it.
struct Probe
{
    QList<bool> answers;
    int holdCall = -1;
    int calls = 0;
    std::function<void(bool)> held;
    void Install(Rig &rig)
    {
        rig.upgrader->SetReachProbe([this](const QString &host, std::function<void(bool)> done) {
            EXPECT_EQ(host, QStringLiteral("127.0.0.1"));
            const int n = calls++;
            const bool answer = n < answers.size() ? answers.at(n) : true;
            if (n == holdCall) {
                held = [done, answer](bool) { done(answer); };
                return;
            }
            done(answer);
        });
    }
};

TEST(FirmUpgrader2Paths, NoFlyZonePackComesOverHttpsAndFollowsTheCopyPushes)
{
    ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
    webtest::TrustTestCa trust;
    const QByteArray large = ReadAll(webtest::ServedFile("nfz_pack_large.bin", 300 * 1024));
    const QByteArray small = Bytes(600, 7);
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/nfz/small.bin", QJsonObject{{"body_hex", QString::fromLatin1(small.toHex())}, {"mode", "drip"},
                                       {"drip_ms", 2}, {"content_type", "application/octet-stream"}}}});
    QTemporaryDir root;
    FtpTestServer ftp;
    ASSERT_TRUE(ftp.Start("serve", root.path(), "devuser", "devsecret"));
    FtpPort port(ftp.Port());

    struct Case
    {
        const char *name;
        QString url;
        QByteArray pack;
        QString mode; // the device's transfer methods: FTP or V1 blocks, with copy
        QJsonArray pushes;
        bool frontEnd;
        const char *result;
        bool packageStatus = true;
    };
    const QJsonArray copied = {
        QJsonObject{{"delay_ms", 5}, {"hex", PushHex({5, 30, 0})}},
        QJsonObject{{"delay_ms", 15}, {"hex", PushHex({5, 30, 0})}}, // the same percentage: dropped
        QJsonObject{{"delay_ms", 25}, {"hex", PushHex({5, 100, 0})}},
    };
    const QJsonArray refused = {
        QJsonObject{{"delay_ms", 5}, {"hex", PushHex({5, 100, 2, 0x21, 0, 0, 0, 0, 0, 60, 0})}},
    };
    const Case cases[] = {
        {"large pack by FTP", Servers::Get().nginx.Url("/files/nfz_pack_large.bin"), large, "0208", copied, true, "success"},
        {"dripped pack by V1 blocks", Servers::Get().recorder.Url("/nfz/small.bin?sig=1"), small, "0108", copied, false,
         "success"},
        {"copy refused", Servers::Get().recorder.Url("/nfz/small.bin"), small, "0108", refused, false, "failure"},
        {"copy refused, no package status", Servers::Get().recorder.Url("/nfz/small.bin"), small, "0108", refused, false,
         "failure", false},
        {"pack missing", Servers::Get().nginx.Url("/files/none.bin"), QByteArray(), "0108", QJsonArray(), false, "failure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        if (c.frontEnd) {
            ASSERT_TRUE(rig.owner.front_end.Start());
        }
        ZAVGeofenceServerApi api;
        rig.owner.geofence = &api;
        rig.owner.attribute.is_firm_pack = c.packageStatus ? 1 : 0;
        rig.owner.nfz_record = QJsonObject{{"url", c.url}};
        rig.Facts({{"upgrade_mode", c.mode}, {"block_size", 512}, {"verify_push", true}, {"pushes", c.pushes},
                   {"ftp_reply", QJsonObject{{"ip", "10.1.2.3"}, {"name", "nfz_copy.tar"}}}});
        rig.Make();
        rig.upgrader->SetFtpUserInfo("devuser", "devsecret");
        QList<QJsonObject> replies;
        rig.upgrader->UpgradeNfzPack("nfz-7", [&](const QJsonObject &r) { replies << r; });
        EXPECT_EQ(replies.size(), c.packageStatus ? 1 : 0); // without package status only events answer
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 60000, 100)) << rig.Trace();
        rig.Quiesce(); // past the last push (25 ms after the verify): a late one would show here
        ASSERT_EQ(rig.Finishes().size(), 1) << rig.Trace();
        QJsonObject value = rig.Finishes().first().value("VALUE").toObject();
        if (!c.packageStatus) {
            // The finish of a device without package status: the same facts under its own keys.
            value = rig.Finishes().first();
            value["result"] = value.take("RESULT");
            value["version"] = value.take("PACKAGE_VERSION");
        }
        EXPECT_EQ(value.value("result").toString(), c.result) << rig.Trace();
        EXPECT_EQ(value.value("version").toString(), "nfz-7");
        EXPECT_EQ(rig.owner.attribute.is_upgrading, 0);

        if (c.pack.isEmpty()) {
            // The download failed: the error record says so and the device heard nothing.
            EXPECT_EQ(value.value("error_type_code").toInt(), 3);
            EXPECT_EQ(value.value("error_step_code").toInt(), 2);
            EXPECT_TRUE(rig.Frames(0x07).isEmpty());
            continue;
        }
        // The pack was announced with its size and the copy bit, and reached the device whole.
        const QByteArray req = QByteArray::fromHex(rig.Frames(0x08).first().value("payload").toString().toLatin1());
        EXPECT_EQ(uint8_t(req[11]), c.mode == "0208" ? 0x02 : 0x01);
        EXPECT_EQ(uint8_t(req[12]), 0x08);
        EXPECT_EQ(uint32_t(uint8_t(req[1]) | uint8_t(req[2]) << 8 | uint8_t(req[3]) << 16), uint32_t(c.pack.size()));
        const QByteArray verify = QByteArray::fromHex(rig.Frames(0x0A).first().value("payload").toString().toLatin1());
        EXPECT_EQ(verify.mid(1, 16), QCryptographicHash::hash(c.pack, QCryptographicHash::Md5));
        if (c.mode == "0208") {
            EXPECT_EQ(ReadAll(root.filePath("nfz_copy.tar")), c.pack);
            EXPECT_TRUE(rig.Frames(0x09).isEmpty());
        } else {
            const QByteArray taken = QByteArray::fromHex(
                rig.sim.Command({{"cmd", "upgrade_image"}, {"module", QJsonArray({1, 0})}}).value("hex").toString().toLatin1());
            EXPECT_EQ(taken, c.pack);
        }
        EXPECT_FALSE(QFile::exists(ZAVFirmUpgrader2::DataFolder() + "/nfz_upgrade.tar"));
        EXPECT_FALSE(rig.Frames(0x41).isEmpty()); // the copy's end stops the pushes

        // Download progress (step 0), transfer (1), copy (2), each rising; a repeated copy
        // percentage is not pushed again.
        const QList<int> download = Progress(rig.owner.events, "push_upgrade_firm_pack_status", 0);
        EXPECT_TRUE(std::is_sorted(download.begin(), download.end()));
        if (c.url.contains("/nfz/small.bin?")) {
            EXPECT_FALSE(download.isEmpty()) << rig.Trace();
        }
        if (!c.packageStatus) {
            // Without package status the download, the copy and the failing module have events
            // of their own, and the finish carries no error record.
            EXPECT_FALSE(Progress(rig.owner.events, "download_package_progress").isEmpty()) << rig.Trace();
            EXPECT_EQ(Progress(rig.owner.events, "upgrade_package_progress"), QList<int>({100}));
            QList<QJsonObject> notices;
            for (const QJsonObject &e : rig.owner.events)
                if (e.value("EVENT") == "upgrade_package_error_notification")
                    notices << e;
            ASSERT_EQ(notices.size(), 1);
            EXPECT_EQ(notices.first().value("TARGET").toInt(), 0x21);
            EXPECT_EQ(notices.first().value("USER_ERROR_CODE").toString(), "0x02213c");
            EXPECT_FALSE(value.contains("error_type_code"));
        } else if (QString(c.result) == "success") {
            EXPECT_EQ(Progress(rig.owner.events, "push_upgrade_firm_pack_status", 2), QList<int>({30, 100}));
            EXPECT_EQ(rig.owner.nfz_checks, 1);
        } else {
            EXPECT_EQ(value.value("error_type_code").toInt(), 4);
            EXPECT_EQ(value.value("error_sub_code").toInt(), 5);
            EXPECT_EQ(value.value("error_step_code").toInt(), 7);
            EXPECT_EQ(value.value("target").toString(), "0101");
            EXPECT_EQ(value.value("firm_error_code").toString(), "0x02213c");
            EXPECT_EQ(rig.owner.nfz_checks, 0);
        }
        if (c.frontEnd) {
            // The front end reads the same statuses, the finish last.
            const std::vector<QJsonObject> seen =
                rig.owner.front_end.WaitEvents("push_upgrade_firm_pack_status", size_t(rig.owner.events.size()));
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().value("VALUE").toObject().value("step").toInt(), 10);
            EXPECT_EQ(seen.back().value("VALUE").toObject().value("result").toString(), "success");
            QList<int> steps;
            for (const QJsonObject &e : seen)
                if (steps.isEmpty() || steps.last() != e.value("VALUE").toObject().value("step").toInt())
                    steps << e.value("VALUE").toObject().value("step").toInt();
            EXPECT_EQ(steps.mid(steps.size() - 3), QList<int>({1, 2, 10}));
        }
    }
}

TEST(FirmUpgrader2Paths, NoFlyZoneRunAfterAFailedOneReportsOnlyItsOwnOutcome)
{
    ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
    webtest::TrustTestCa trust;
    const QByteArray pack = Bytes(300, 4);
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/nfz/second.bin", QJsonObject{{"body_hex", QString::fromLatin1(pack.toHex())},
                                        {"content_type", "application/octet-stream"}}}});
    Rig rig("test-air-ac");
    ASSERT_TRUE(rig.started);
    ZAVGeofenceServerApi api;
    rig.owner.geofence = &api;
    rig.owner.attribute.is_firm_pack = 1;
    rig.Facts({{"upgrade_mode", "0108"}, {"block_size", 512}, {"verify_push", true},
               {"pushes", QJsonArray({QJsonObject{{"delay_ms", 5}, {"hex", PushHex({5, 100, 0})}}})}});
    rig.Make();
    rig.owner.nfz_record = QJsonObject{{"url", Servers::Get().nginx.Url("/files/none.bin")}};
    rig.upgrader->UpgradeNfzPack("nfz-1", nullptr);
    ASSERT_TRUE(rig.Drive([&] { return rig.Finishes().size() == 1; }, 60000, 100)) << rig.Trace();
    rig.owner.nfz_record = QJsonObject{{"url", Servers::Get().recorder.Url("/nfz/second.bin")}};
    rig.upgrader->UpgradeNfzPack("nfz-2", nullptr);
    ASSERT_TRUE(rig.Drive([&] { return rig.Finishes().size() == 2; }, 60000, 100)) << rig.Trace();
    const QJsonObject first = rig.Finishes().at(0).value("VALUE").toObject();
    const QJsonObject second = rig.Finishes().at(1).value("VALUE").toObject();
    EXPECT_EQ(first.value("result").toString(), "failure");
    EXPECT_EQ(first.value("version").toString(), "nfz-1");
    EXPECT_EQ(first.value("error_step_code").toInt(), 2);
    EXPECT_EQ(second.value("result").toString(), "success");
    EXPECT_EQ(second.value("version").toString(), "nfz-2");
    EXPECT_EQ(second.keys(), QStringList({"result", "step", "version"})); // no error record of the first run
}

TEST(FirmUpgrader2Paths, SingleFileFtpRetriesOnceWithAFreshConnection)
{
    QTemporaryDir root;
    FtpTestServer ftp;
    ASSERT_TRUE(ftp.Start("serve", root.path(), "devuser", "devsecret"));
    FtpPort port(ftp.Port());
    struct Case
    {
        const char *name;
        QString remote;
        QList<bool> probe; // the host check, the retry's check, the check after the last failure
        const char *result;
        int type, sub, step;
        int probes;
        const char *password = "devsecret";
    };
    const Case cases[] = {
        {"second put taken", "flaky_one.tar", {}, "success", -1, -1, -1, 2},
        {"both puts refused", "fail_two.tar", {}, "failure", 5, -2, 5, 3},
        {"host gone before the retry", "fail_three.tar", {true, false}, "failure", 5, 4, 5, 2},
        {"log-in refused", "pack.tar", {}, "failure", 5, 4, 5, 1, "wrong-secret"},
    };
    ZAVLogger::CreateDebugger();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int connectsBefore = ftp.CountLines("CONNECT");
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        rig.Facts({{"upgrade_mode", "0204"}, {"verify_accept", true},
                   {"ftp_reply", QJsonObject{{"ip", "10.66.77.88"}, {"name", c.remote}}}});
        rig.Make();
        Probe probe;
        probe.answers = c.probe;
        probe.holdCall = c.probes == 3 ? 2 : -1;
        probe.Install(rig);
        rig.upgrader->SetFtpUserInfo("devuser", c.password);
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        if (probe.holdCall >= 0) {
            // The run ends only once the check after the last failure has answered.
            ASSERT_TRUE(rig.Drive([&] { return bool(probe.held); }, 60000, 100)) << rig.Trace();
            EXPECT_TRUE(rig.Finishes().isEmpty());
            probe.held(true);
        }
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 60000, 100)) << rig.Trace();
        const QJsonObject finish = rig.Finishes().first();
        EXPECT_EQ(finish.value("RESULT").toString(), c.result) << rig.Trace();
        EXPECT_EQ(probe.calls, c.probes);
        const int refusedPuts = ftp.CountLines("FAIL STOR " + c.remote);
        const int connects = ftp.CountLines("CONNECT") - connectsBefore;
        if (c.type < 0) {
            EXPECT_EQ(refusedPuts, 1);
            EXPECT_EQ(connects, 2); // a fresh connection for the retry
            EXPECT_EQ(TarMembers(root.filePath(c.remote)),
                      QStringList({"test-air-ac.cfg.sig:31", "fc_app.bin:3000", "gimbal.bin:700"}));
            EXPECT_EQ(rig.Frames(0x0A).size(), 1);
            EXPECT_FALSE(QFile::exists(ZAVFirmUpgrader2::DataFolder() + "/upgrade.tar")); // gone once put
        } else {
            EXPECT_EQ(finish.value("error_type_code").toInt(), c.type);
            if (c.sub >= 0) {
                EXPECT_EQ(finish.value("error_sub_code").toInt(), c.sub);
            }
            EXPECT_EQ(finish.value("error_step_code").toInt(), c.step);
            // An unreachable host is not connected to again; a refused log-in puts nothing.
            if (c.probes == 1) {
                EXPECT_EQ(refusedPuts, 0);
                EXPECT_FALSE(QFile::exists(root.filePath(c.remote)));
            } else {
                EXPECT_EQ(refusedPuts, c.probe.isEmpty() ? 2 : 1);
                EXPECT_EQ(connects, c.probe.isEmpty() ? 2 : 1);
            }
            EXPECT_TRUE(rig.Frames(0x0A).isEmpty());
        }
        EXPECT_EQ(rig.Finishes().size(), 1);
    }
    // The log tells of the failures but never holds a password.
    EXPECT_TRUE(zavtest::HasLogLine("FTP transmit error"));
    EXPECT_TRUE(zavtest::LogLinesWith("devsecret", 0).isEmpty());
    EXPECT_TRUE(zavtest::LogLinesWith("wrong-secret", 0).isEmpty());
}

TEST(FirmUpgrader2Paths, StalledFtpPutEndsOnTheClockOrWithTheUpgrader)
{
    QTemporaryDir root;
    FtpTestServer ftp;
    ASSERT_TRUE(ftp.Start("serve", root.path(), "devuser", "devsecret"));
    FtpPort port(ftp.Port());
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "upgrader destroyed during the put" : "server never takes the data");
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        rig.Facts({{"upgrade_mode", "0204"}, {"verify_accept", true},
                   {"ftp_reply", QJsonObject{{"ip", "10.66.77.88"}, {"name", "stall_pack.tar"}}}});
        rig.Make();
        rig.upgrader->SetFtpUserInfo("devuser", "devsecret");
        const int stallsBefore = ftp.CountLines("STALL STOR");
        const auto stalls = [&] { return ftp.CountLines("STALL STOR") - stallsBefore; };
        // A connection's way to its upload (connect, log-in, the put's command) runs in real
        // time, the server's side too: the clock stays until the server holds the put, or it
        // would run the put's guard out before the put had begun. Every connection here ends
        // in a stalled put.
        const auto untilTheServerHoldsThePut = [&] {
            const auto begun = [&] { return rig.upgrader ? rig.upgrader->FtpConnectionsBegun() : 0; };
            if (begun() <= stalls())
                return false;
            EXPECT_TRUE(zavtest::WaitFor([&] { return begun() <= stalls(); }, 60000))
                << ftp.Lines("").join('|').toStdString();
            return true;
        };
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        if (destroy) {
            ASSERT_TRUE(rig.Drive([&] { return stalls() > 0; }, 30000, 100, untilTheServerHoldsThePut))
                << rig.Trace() << ftp.Lines("").join('|').toStdString();
            rig.upgrader.reset();
            rig.clock->AdvanceMs(400000);
            QCoreApplication::processEvents();
            EXPECT_TRUE(rig.Finishes().isEmpty());
            continue;
        }
        // Each attempt ends by the client's 180 s guard on the clock (its abort takes real time
        // too); the retry stalls as well.
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 600000, 1000, untilTheServerHoldsThePut))
            << rig.Trace();
        EXPECT_EQ(stalls(), 2) << rig.Trace() << ftp.Lines("").join('|').toStdString();
        EXPECT_EQ(rig.upgrader->FtpConnectionsBegun(), 2);
        const QJsonObject finish = rig.Finishes().first();
        EXPECT_EQ(finish.value("RESULT").toString(), "failure");
        EXPECT_EQ(finish.value("error_step_code").toInt(), 5);
        EXPECT_TRUE(rig.Frames(0x0A).isEmpty());
    }
}

TEST(FirmUpgrader2Paths, FileListByFtpPutsEveryFileOverItsOwnConnection)
{
    QTemporaryDir root;
    FtpTestServer ftp;
    ASSERT_TRUE(ftp.Start("serve", root.path(), "devuser", "devsecret"));
    FtpPort port(ftp.Port());
    QTemporaryDir cache;
    const QByteArray gimbal = Bytes(900, 5);
    const QString gimbalPath = cache.filePath("gimbal.bin");
    {
        QFile f(gimbalPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(gimbal);
    }
    QDir(root.path()).mkpath("fw");
    struct Case
    {
        const char *name;
        QString folder;
        const char *secondPath; // the second module as a cached file (null: in memory)
        const char *secondName;
        const char *result;
        int type, sub, step;
    };
    const Case cases[] = {
        {"into a folder", "fw", nullptr, "fc_app.bin", "success", -1, -1, -1},
        {"no folder, cached file", "", "gimbal", "fc_app.bin", "success", -1, -1, -1},
        {"cached file missing", "fw", "missing", "fc_app.bin", "failure", 4, 1, 4},
        {"put refused", "fw", nullptr, "fail_app.bin", "failure", 5, -2, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        tagFIRM_PACK_CFG_INFO2 &pack = rig.agent->cfg_info_list_[0];
        pack.firm_files[0].file_name = c.secondName;
        if (c.secondPath) {
            pack.firm_files[0].is_path = true;
            pack.firm_files[0].data = QFile::encodeName(QString(c.secondPath) == "gimbal" ? gimbalPath
                                                                                         : cache.filePath("none.bin"));
        }
        rig.Facts({{"upgrade_mode", "0202"}, {"verify_accept", true},
                   {"ftp_reply", QJsonObject{{"ip", "10.66.77.88"}, {"name", c.folder}}}});
        rig.Make();
        rig.upgrader->SetFtpUserInfo("devuser", "devsecret");
        const int connectsBefore = ftp.CountLines("CONNECT");
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 60000, 100)) << rig.Trace();
        const QJsonObject finish = rig.Finishes().first();
        EXPECT_EQ(finish.value("RESULT").toString(), c.result) << rig.Trace();
        const QDir where(c.folder.isEmpty() ? root.path() : root.filePath(c.folder));
        EXPECT_EQ(ReadAll(where.filePath("test-air-ac.cfg.sig")), QByteArray("<cfg>signed configuration</cfg>"));
        EXPECT_TRUE(rig.Frames(0x09).isEmpty());
        if (c.type < 0) {
            EXPECT_EQ(ReadAll(where.filePath("fc_app.bin")), c.secondPath ? gimbal : Bytes(3000, 1));
            EXPECT_EQ(ReadAll(where.filePath("gimbal.bin")), Bytes(700, 3));
            EXPECT_EQ(ftp.CountLines("CONNECT") - connectsBefore, 3);
            EXPECT_EQ(rig.Frames(0x0A).size(), 1);
            // One overall percentage over the whole list, rising, at most 100.
            const QList<int> progress = Progress(rig.owner.events, "transmit_package_progress");
            ASSERT_FALSE(progress.isEmpty());
            EXPECT_TRUE(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<int>()) == progress.end());
            EXPECT_LE(progress.last(), 100);
            QFile::remove(where.filePath("fc_app.bin"));
            QFile::remove(where.filePath("gimbal.bin"));
        } else {
            EXPECT_EQ(finish.value("error_type_code").toInt(), c.type);
            if (c.sub >= 0) {
                EXPECT_EQ(finish.value("error_sub_code").toInt(), c.sub);
            }
            EXPECT_EQ(finish.value("error_step_code").toInt(), c.step);
            EXPECT_FALSE(QFile::exists(where.filePath("gimbal.bin"))); // nothing after the failed file
            EXPECT_TRUE(rig.Frames(0x0A).isEmpty());
        }
        QFile::remove(where.filePath("test-air-ac.cfg.sig"));
    }
}

TEST(FirmUpgrader2Paths, FtpListThatCannotConnectFallsBackToTheFileTransfer)
{
    FtpTestServer ftp;
    QTemporaryDir root;
    ASSERT_TRUE(ftp.Start("drop", root.path(), "devuser", "devsecret"));
    FtpPort port(ftp.Port());
    for (const bool fallback : {true, false}) {
        SCOPED_TRACE(fallback ? "fallback allowed" : "no fallback");
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        rig.owner.multi_file_fallback = fallback ? 1 : 0;
        rig.sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray({1, 0})}});
        rig.Facts({{"upgrade_mode", "0202"}, {"verify_accept", true},
                   {"ftp_reply", QJsonObject{{"ip", "10.66.77.88"}, {"name", "fw"}}}});
        rig.Make();
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 600000, 500)) << rig.Trace();
        const QJsonObject finish = rig.Finishes().first();
        const QList<QJsonObject> prepares = rig.Frames(0x08);
        const auto method = [&](int i) {
            const QByteArray p = QByteArray::fromHex(prepares.at(i).value("payload").toString().toLatin1());
            return QString::fromLatin1(p.mid(11, 2).toHex());
        };
        ASSERT_GE(prepares.size(), 1);
        if (fallback) {
            EXPECT_EQ(finish.value("RESULT").toString(), "success") << rig.Trace();
            // FTP with the list flag first, then the same list over the file transfer.
            ASSERT_EQ(prepares.size(), 2);
            EXPECT_EQ(method(0), "0202");
            EXPECT_EQ(method(1), "0102");
            const QJsonObject state = rig.sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray({1, 0})}});
            QStringList names;
            for (const QJsonValue &r : state.value("state").toObject().value("requests").toArray())
                names << r.toObject().value("name").toString();
            if (names.isEmpty())
                for (const QJsonValue &r : state.value("requests").toArray())
                    names << r.toObject().value("name").toString();
            EXPECT_EQ(names, QStringList({"test-air-ac.cfg.sig", "fc_app.bin", "gimbal.bin"}));
        } else {
            EXPECT_EQ(finish.value("RESULT").toString(), "failure");
            EXPECT_EQ(prepares.size(), 1);
            EXPECT_EQ(method(0), "0200");
            EXPECT_FALSE(finish.contains("error_type_code")); // the record stays as it was
        }
        EXPECT_GE(ftp.CountLines("CONNECT"), 1);
        EXPECT_EQ(rig.Finishes().size(), 1);
    }
}

TEST(FirmUpgrader2Paths, FileTransferVariantAndCheckFailures)
{
    struct Case
    {
        const char *name;
        const char *product;
        const char *version;
        int checkCode;
        bool lostList;
        const char *result;
        int requestCode = 0;
    };
    const Case cases[] = {
        {"lost-list product, newer firmware", "test-ll", "02.05.0000", 0, true, "success"},
        {"lost-list product, older firmware", "test-ll", "02.04.1000", 0, false, "success"},
        {"other product", "test-air-ac", "02.05.0000", 0, false, "success"},
        {"product reporting transfer as upgrade progress", "test-trig", "02.05.0000", 0, false, "success"},
        {"check refused twice", "test-air-ac", "01.00.0000", 0xE2, false, "failure"},
        {"receiving refused", "test-air-ac", "01.00.0000", 0, false, "failure", 0xE5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.product);
        ASSERT_TRUE(rig.started);
        rig.owner.attribute.version.text = c.version;
        rig.owner.general_transfer_only = 1;
        rig.sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray({1, 0})}, {"check_code", c.checkCode},
                         {"request_code", c.requestCode}});
        rig.Facts({{"upgrade_mode", "0106"}, {"verify_accept", true}});
        rig.Make();
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 120000, 100)) << rig.Trace();
        const QJsonObject finish = rig.Finishes().first();
        EXPECT_EQ(finish.value("RESULT").toString(), c.result) << rig.Trace();
        QJsonObject state = rig.sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray({1, 0})}});
        if (state.contains("state"))
            state = state.value("state").toObject();
        QStringList names;
        for (const QJsonValue &r : state.value("requests").toArray())
            names << r.toObject().value("name").toString();
        if (c.requestCode != 0) {
            // The transfer's own error goes into the record, at the list transfer's step.
            EXPECT_EQ(names, QStringList({"test-air-ac.cfg.sig"}));
            EXPECT_TRUE(finish.contains("error_type_code"));
            EXPECT_EQ(finish.value("error_step_code").toInt(), 6);
            EXPECT_TRUE(rig.Frames(0x0A).isEmpty());
        } else if (c.checkCode == 0) {
            EXPECT_EQ(names, QStringList({"test-air-ac.cfg.sig", "fc_app.bin", "gimbal.bin"}).replaceInStrings(
                                 "test-air-ac", c.product));
            EXPECT_EQ(state.value("lost_frames").toInt() > 0, c.lostList) << QJsonDocument(state).toJson().toStdString();
            EXPECT_EQ(state.value("block_frames").toInt() > 0, !c.lostList);
            // The transfer's overall percentage, under the event this product's front end reads.
            const bool trigger = QString(c.product) == "test-trig";
            const QList<int> transfer = Progress(rig.owner.events, "transmit_package_progress");
            const QList<int> upgrade = Progress(rig.owner.events, "upgrade_package_progress");
            EXPECT_EQ(transfer.isEmpty(), trigger);
            EXPECT_EQ(upgrade.isEmpty(), !trigger);
            const QList<int> &shown = trigger ? upgrade : transfer;
            EXPECT_TRUE(std::adjacent_find(shown.begin(), shown.end(), std::greater_equal<int>()) == shown.end());
        } else {
            // The first file is sent again once after its check failed; the second failure ends.
            EXPECT_EQ(names, QStringList({"test-air-ac.cfg.sig", "test-air-ac.cfg.sig"}));
            EXPECT_FALSE(finish.contains("error_type_code"));
            EXPECT_TRUE(rig.Frames(0x0A).isEmpty());
        }
    }
}

TEST(FirmUpgrader2Paths, SimulatedProgressAndTheWatchOfEachProductList)
{
    struct Case
    {
        const char *name;
        const char *product;
        int watchMs; // 0: no watch
        bool frontEnd;
        int status; // of the upgrading pushes: 7 marks an upgrade the device started itself
        bool simulate = true;
    };
    const Case cases[] = {
        {"ten-minute watch", "test-air-ac", 600000, true, 3},
        {"twenty-minute watch", "test-long", 1200000, false, 7},
        {"no watch", "test-nowatch", 0, false, 8},
        {"no simulation", "test-air-ac", 600000, false, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonArray pushes = {
            QJsonObject{{"delay_ms", 5}, {"hex", PushHex({c.status, 40, 1, 0x21, 0, 0, 0, 0, 0, 1, 0})}},
            QJsonObject{{"delay_ms", 30}, {"cmd_id", 0x47}, {"hex", PushHex({0, 0, 0})}},
        };
        Rig rig(c.product);
        ASSERT_TRUE(rig.started);
        if (c.frontEnd) {
            ASSERT_TRUE(rig.owner.front_end.Start());
        }
        rig.Facts({{"upgrade_mode", "0104"}, {"block_size", 512}, {"verify_push", true}, {"pushes", pushes}});
        rig.Make();
        rig.upgrader->SetSimulation(c.simulate);
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        ASSERT_TRUE(rig.Drive([&] { return !rig.Frames(0x0A).isEmpty(); }, 30000)) << rig.Trace();
        // Both pushes come in real time while the clock stands.
        const auto rebooted = [&] {
            for (const QJsonObject &e : rig.owner.events)
                if (e.value("EVENT") == "upgrade_package_reboot")
                    return true;
            return false;
        };
        ASSERT_TRUE(zavtest::WaitFor(rebooted, 10000)) << rig.Trace();
        EXPECT_EQ(rig.upgrader->SimulationRunning(), c.simulate);
        EXPECT_EQ(rig.upgrader->UpgradeCheckRunning(), c.watchMs != 0);

        // The simulation ticks every 10 s from the device's 40 up to 95 and then stops.
        int moved = 0;
        const auto advance = [&](int ms) {
            for (int step = 0; step < ms; step += 10000) {
                rig.clock->AdvanceMs(std::min(10000, ms - step));
                QCoreApplication::processEvents();
            }
            moved += ms;
        };
        advance(10000);
        EXPECT_EQ(Progress(rig.owner.events, "upgrade_package_progress"), c.simulate ? QList<int>({40, 41}) : QList<int>({40}));
        advance(560000);
        QList<int> expected;
        for (int p = 40; p <= (c.simulate ? 95 : 40); ++p)
            expected << p;
        EXPECT_EQ(Progress(rig.owner.events, "upgrade_package_progress"), expected);
        EXPECT_FALSE(rig.upgrader->SimulationRunning());
        EXPECT_TRUE(rig.Finishes().isEmpty());

        // A later upgrading push is shown but does not restart the watch.
        advance(10000);
        rig.PushFromDevice(0x42, QByteArray::fromHex(PushHex({c.status, 96, 0}).toLatin1()));
        expected << 96;
        ASSERT_TRUE(zavtest::WaitFor([&] { return Progress(rig.owner.events, "upgrade_package_progress") == expected; }))
            << rig.Trace();
        const int limit = c.watchMs ? c.watchMs : 1800000;
        advance(limit - moved - 1000);
        EXPECT_TRUE(rig.Finishes().isEmpty());
        advance(2000);
        if (c.watchMs) {
            ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 20000, 500)) << rig.Trace();
            const QJsonObject finish = rig.Finishes().first();
            EXPECT_EQ(finish.value("RESULT").toString(), "failure");
            EXPECT_EQ(finish.value("error_type_code").toInt(), 4);
            EXPECT_EQ(finish.value("error_sub_code").toInt(), 12);
        } else {
            // Without a watch only the device ends the run.
            EXPECT_TRUE(rig.Finishes().isEmpty());
            rig.PushFromDevice(0x42, QByteArray::fromHex(PushHex({4, 1, 0}).toLatin1()));
            ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 20000, 500)) << rig.Trace();
            EXPECT_EQ(rig.Finishes().first().value("RESULT").toString(), "success");
        }
        advance(1300000);
        EXPECT_EQ(rig.Finishes().size(), 1);
        EXPECT_EQ(Progress(rig.owner.events, "upgrade_package_progress"), expected); // nothing after the end
        for (const QJsonObject &e : rig.owner.events)
            if (e.value("EVENT") == "upgrade_package_progress") {
                EXPECT_EQ(e.value("UPGRADE_TRIGGER_TYPE").toInt(), c.status == 7 ? 1 : 0);
            }

        if (c.frontEnd) {
            const std::vector<QJsonObject> reboot = rig.owner.front_end.WaitEvents("upgrade_package_reboot");
            ASSERT_EQ(reboot.size(), 1u);
            EXPECT_EQ(reboot.front().keys(), QStringList({"EVENT"}));
            const std::vector<QJsonObject> progress =
                rig.owner.front_end.WaitEvents("upgrade_package_progress", size_t(expected.size()));
            ASSERT_EQ(progress.size(), size_t(expected.size()));
            EXPECT_EQ(progress.back().value("PROGRESS").toInt(), 96);
            EXPECT_EQ(progress.back().value("PACKAGE_VERSION").toString(), kVersion);
            EXPECT_EQ(progress.back().value("UPGRADE_TRIGGER_TYPE").toInt(), 0);
        }
    }
}

TEST(FirmUpgrader2Paths, OneKeyListTakesEveryMemberInKeyOrder)
{
    Rig rig("test-air-rc");
    ASSERT_TRUE(rig.started);
    rig.owner.attribute.product_text = QStringLiteral("VELMAR  Pro X");
    auto agent = std::make_shared<ZAVFirmServiceAgent3>(&rig.owner);
    rig.owner.one_click_agent = agent;
    rig.Make();
    QTemporaryDir cache;
    const QString camPath = cache.filePath("uav_cam.bin");
    {
        QFile f(camPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Bytes(900, 6));
    }
    tagFIRM_PACK_CFG_INFO2 uav;
    uav.cfg_data = QByteArray("<uav cfg>");
    uav.firm_files.push_back({Bytes(1200, 1), MODULE_ID(3, 0), "ac", "uav_fc.bin", false});
    uav.firm_files.push_back({QFile::encodeName(camPath), MODULE_ID(8, 0), "ac", "uav_cam.bin", true});
    tagFIRM_PACK_CFG_INFO2 rc;
    rc.cfg_data = QByteArray("<rc configuration>");
    rc.firm_files.push_back({Bytes(800, 2), kModule, "rc", "rc_app.bin", false});
    agent->downloaded_cfg_["Uav"] = uav;
    agent->downloaded_cfg_["Rc"] = rc;

    rig.upgrader->GenerateOneKeyFirmList();
    QStringList names;
    for (const auto &entry : rig.upgrader->UpgradeFiles())
        names << entry.name + (entry.is_path ? "@" : "");
    // "Rc" sorts before "Uav"; the aircraft's configuration has no kind in its name; no group
    // filter; the prefix is the product text's first word in lower case.
    EXPECT_EQ(names, QStringList({"velmar_rc.cfg.sig", "rc_app.bin", "velmar.cfg.sig", "uav_fc.bin", "uav_cam.bin@"}));
    EXPECT_EQ(rig.upgrader->TotalBytes(), uint64_t(18 + 800 + 9 + 1200 + 900));
    EXPECT_EQ(rig.upgrader->TempFiles(), QStringList({camPath}));
    EXPECT_TRUE(agent->downloaded_cfg_["Uav"].firm_files.empty());
    // GNU tar reads the package the device would get.
    ASSERT_TRUE(rig.upgrader->GenerateTarPack());
    EXPECT_EQ(TarMembers(ZAVFirmUpgrader2::DataFolder() + "/upgrade.tar"),
              QStringList({"velmar_rc.cfg.sig:18", "rc_app.bin:800", "velmar.cfg.sig:9", "uav_fc.bin:1200",
                           "uav_cam.bin:900"}));
}

TEST(FirmUpgrader2Paths, OneKeyRunsEndOnceOnRefusals)
{
    struct Case
    {
        const char *name;
        QStringList versions; // empty: UpgradeOneKey
        bool battery;
        int kind; // the set kind chosen, -1: untouched
        int type, sub, step;
    };
    const Case cases[] = {
        {"one version", {"01.00.0001"}, true, -1, -1, -1, -1},
        {"four versions", {"1", "2", "3", "4"}, true, -1, -1, -1, -1},
        {"two versions the agent does not list", {"01.00.0001", "01.00.0002"}, true, 1, 4, 1, 2},
        {"three versions the agent does not list", {"1", "2", "3"}, true, 3, 4, 1, 2},
        {"battery low", {"01.00.0001", "01.00.0002"}, false, 1, 4, 11, 1},
        {"newest packs without a device list", {}, true, -1, 4, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("test-air-rc");
        ASSERT_TRUE(rig.started);
        auto refresher = std::make_shared<ZAVFirmPackListRefresher4>(&rig.owner);
        rig.owner.one_click_refresher = refresher;
        rig.owner.one_click_agent = std::make_shared<ZAVFirmServiceAgent3>(&rig.owner);
        rig.owner.battery_ok = c.battery;
        rig.Make();
        QList<QJsonObject> replies;
        const auto reply = [&](const QJsonObject &r) { replies << r; };
        if (c.versions.isEmpty())
            rig.upgrader->UpgradeOneKey(QJsonValue(), QJsonValue(), reply);
        else
            rig.upgrader->UpgradeOneKeyFiles(c.versions, reply);
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(replies.first().value("ERROR").toString(), "success");
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 60000, 200)) << rig.Trace();
        const QJsonObject finish = rig.Finishes().first();
        EXPECT_EQ(finish.value("RESULT").toString(), "failure");
        if (c.kind >= 0) {
            EXPECT_EQ(refresher->SetKindValue(), c.kind);
        }
        if (c.type < 0) {
            EXPECT_FALSE(finish.contains("error_type_code")); // a refused count keeps the record
        } else {
            EXPECT_EQ(finish.value("error_type_code").toInt(), c.type);
            EXPECT_EQ(finish.value("error_sub_code").toInt(), c.sub);
            EXPECT_EQ(finish.value("error_step_code").toInt(), c.step);
        }
        EXPECT_EQ(rig.owner.battery_checks, c.kind < 0 && !c.versions.isEmpty() ? 0 : 1);
        EXPECT_TRUE(rig.Frames(0x07).isEmpty()); // the device heard nothing of the run
        // The one-key path leaves the device's phase flags alone.
        EXPECT_EQ(rig.owner.attribute.is_downloading, 0);
        EXPECT_EQ(rig.Finishes().size(), 1);
    }
}

} // namespace
