// The second-generation whole-device upgrader against the device simulator's upgrading module
// (devsim_upgrade.py) and its general-file-transfer receiver (devsim_ftreceiver.py) on a
// pseudo-terminal, the scripted FTP server (pyftpdlib) on a free loopback port standing for the
// device's file server, and GNU tar reading the package the device received. Every stage wait,
// watch and retry runs on the manual clock.
#include "FtpTestServer.h"
#include "RunEnds.h"
#include "SerialIo.h"
#include "TestUpgradeOwner.h"
#include "Upgrader2Rig.h"
#include "ZAVAes.h"
#include "ZAVChecksum.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmUpgrader2.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace upg2;

TEST(FirmUpgrader2, TarPackGoesByV1BlocksAndIsReadByGnuTar)
{
    Rig rig("test-air-ac");
    ASSERT_TRUE(rig.started);
    rig.Facts({{"upgrade_mode", "0104"}, {"block_size", 512}});
    rig.Make();
    rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
    ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 30000)) << rig.Trace();
    const QJsonObject finish = rig.Finishes().first();
    EXPECT_EQ(finish.value("RESULT").toString(), "success") << QJsonDocument(finish).toJson().toStdString();
    EXPECT_EQ(finish.value("PACKAGE_VERSION").toString(), kVersion);
    EXPECT_EQ(finish.keys().size(), 3); // a success carries no error record

    // The module got the tar file whole: it checked size and digest before answering 0x0A.
    const QList<QJsonObject> prepare = rig.Frames(0x08);
    ASSERT_EQ(prepare.size(), 1);
    const QByteArray req = QByteArray::fromHex(prepare.first().value("payload").toString().toLatin1());
    EXPECT_EQ(uint8_t(req[11]), 0x01);
    EXPECT_EQ(uint8_t(req[12]), 0x04);
    const QByteArray taken = QByteArray::fromHex(rig.sim.Command({{"cmd", "upgrade_image"},
                                                                 {"module", QJsonArray({1, 0})}})
                                                     .value("hex")
                                                     .toString()
                                                     .toLatin1());
    QFile out(rig.data.filePath("received.tar"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(taken);
    out.close();
    // The product takes the "ac" group only, configuration first, in the pack's order.
    EXPECT_EQ(TarMembers(out.fileName()),
              QStringList({"test-air-ac.cfg.sig:31", "fc_app.bin:3000", "gimbal.bin:700"}));
    // The sent tar file is gone; no 0x0B for a product outside the verify table.
    EXPECT_FALSE(QFile::exists(ZAVFirmUpgrader2::DataFolder() + "/upgrade.tar"));
    EXPECT_TRUE(rig.Frames(0x0B).isEmpty());
    EXPECT_EQ(rig.owner.attribute.is_upgrading, 0);
    // Progress only rises and never reaches 100 before the verify.
    int last = -1;
    for (const QJsonObject &e : rig.owner.events) {
        if (e.value("EVENT") != "transmit_package_progress")
            continue;
        EXPECT_GT(e.value("PROGRESS").toInt(), last);
        last = e.value("PROGRESS").toInt();
    }
    EXPECT_GE(last, 0);
    EXPECT_LT(last, 100);
}

// A device that refuses a block with 0xF0 names the last block it holds, and the transfer goes on
// after it; one that names a block at or past the end of the file names nothing left to send: the
// run ends there, once, as that refusal, instead of waiting for an answer to nothing.
TEST(FirmUpgrader2, ResumesGoOnInsideTheFileAndPastItEndTheRun)
{
    struct Case
    {
        const char *name;
        QJsonObject facts;
        bool success;
    };
    const Case cases[] = {
        {"block 2 refused: go on after block 0", {{"f0_at", QJsonObject{{"2", 0}}}}, true},
        {"block 0 refused: nothing taken yet", {{"refuse_f0", QJsonObject{{"0", 1}}}}, true},
        {"block 1 refused: go on after block 100, past the end", {{"f0_at", QJsonObject{{"1", 100}}}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        QJsonObject facts = c.facts;
        facts.insert("upgrade_mode", "0104");
        facts.insert("block_size", 512);
        rig.Facts(facts);
        rig.Make();
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 300000)) << rig.Trace();
        rig.Quiesce();
        rig.clock->AdvanceMs(700000);
        rig.Quiesce();
        ASSERT_EQ(rig.Finishes().size(), 1) << rig.Trace();
        const QJsonObject finish = rig.Finishes().first();
        EXPECT_EQ(rig.owner.attribute.is_upgrading, 0);
        if (c.success) {
            EXPECT_EQ(finish.value("RESULT").toString(), "success") << rig.Trace();
            continue;
        }
        EXPECT_EQ(finish.value("RESULT").toString(), "failure");
        EXPECT_EQ(finish.value("error_type_code").toInt(), 1);
        EXPECT_EQ(finish.value("error_sub_code").toInt(), 0xF0);
        EXPECT_EQ(finish.value("error_step_code").toInt(), 5);
        // Blocks 0 and 1, and nothing after the refusal.
        EXPECT_EQ(rig.Frames(0x09).size(), 2);
        EXPECT_TRUE(rig.Frames(0x0A).isEmpty());
    }
}

TEST(FirmUpgrader2, TarPackGoesToTheConfiguredFtpHostNotTheReportedOne)
{
    QTemporaryDir root;
    FtpTestServer ftp;
    ASSERT_TRUE(ftp.Start("serve", root.path(), "devuser", "devsecret"));
    ZAVKeyStore::SetOverride("upgrade_ftp_port", QByteArray::number(ftp.Port()));
    Rig rig("test-air-ac");
    ASSERT_TRUE(rig.started);
    rig.Facts({{"upgrade_mode", "0204"}, {"verify_accept", true},
               {"ftp_reply", QJsonObject{{"ip", "10.66.77.88"}, {"name", "upgrade_pack.tar"}}}});
    rig.Make();
    rig.upgrader->SetFtpUserInfo("devuser", "devsecret");
    rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
    ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 60000, 100));
    ZAVKeyStore::SetOverride("upgrade_ftp_port", "21");
    EXPECT_EQ(rig.Finishes().first().value("RESULT").toString(), "success");
    const QByteArray req =
        QByteArray::fromHex(rig.Frames(0x08).first().value("payload").toString().toLatin1());
    EXPECT_EQ(uint8_t(req[11]), 0x02);
    EXPECT_EQ(TarMembers(root.filePath("upgrade_pack.tar")),
              QStringList({"test-air-ac.cfg.sig:31", "fc_app.bin:3000", "gimbal.bin:700"}));
    // The digest in 0x0A is the one of the file the server holds.
    QFile put(root.filePath("upgrade_pack.tar"));
    ASSERT_TRUE(put.open(QIODevice::ReadOnly));
    const QByteArray verify =
        QByteArray::fromHex(rig.Frames(0x0A).first().value("payload").toString().toLatin1());
    EXPECT_EQ(verify.mid(1, 16), QCryptographicHash::hash(put.readAll(), QCryptographicHash::Md5));
    EXPECT_TRUE(rig.Frames(0x09).isEmpty());
}

TEST(FirmUpgrader2, GeneralTransferOnlySendsEveryFileByTheFileTransfer)
{
    Rig rig("test-air-ac");
    ASSERT_TRUE(rig.started);
    rig.owner.general_transfer_only = 1;
    rig.sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray({1, 0})}});
    rig.Facts({{"upgrade_mode", "0306"}, {"verify_accept", true}});
    rig.Make();
    rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
    ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 120000, 100)) << rig.sim.StdErr().toStdString();
    EXPECT_EQ(rig.Finishes().first().value("RESULT").toString(), "success");
    const QByteArray req = QByteArray::fromHex(rig.Frames(0x08).first().value("payload").toString().toLatin1());
    EXPECT_EQ(uint8_t(req[11]), 0x01);
    EXPECT_EQ(uint8_t(req[12]), 0x02);
    const uint32_t announced = uint8_t(req[1]) | uint8_t(req[2]) << 8 | uint8_t(req[3]) << 16 | uint32_t(uint8_t(req[4])) << 24;
    EXPECT_EQ(announced, 31u + 3000u + 700u);
    const QByteArray verify = QByteArray::fromHex(rig.Frames(0x0A).first().value("payload").toString().toLatin1());
    EXPECT_EQ(verify.mid(1, 16), QByteArray(16, '\0'));
    const QJsonObject state = rig.sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray({1, 0})}});
    QStringList names;
    for (const QJsonValue &r : state.value("state").toObject().value("requests").toArray())
        names << r.toObject().value("name").toString();
    if (names.isEmpty())
        for (const QJsonValue &r : state.value("requests").toArray())
            names << r.toObject().value("name").toString();
    EXPECT_EQ(names, QStringList({"test-air-ac.cfg.sig", "fc_app.bin", "gimbal.bin"}))
        << QJsonDocument(state).toJson().toStdString();
}

TEST(FirmUpgrader2, StatusPushesDecideTheOutcomeOnce)
{
    struct Case
    {
        const char *name;
        QJsonArray pushes;
        const char *result;
        int finishes;
    };
    const QJsonArray success = {
        QJsonObject{{"delay_ms", 5}, {"hex", PushHex({3, 40, 1, 1, 0, 0, 0, 0, 0, 1, 0})}},
        QJsonObject{{"delay_ms", 30}, {"hex", PushHex({4, 24, 0})}},
        QJsonObject{{"delay_ms", 60}, {"hex", PushHex({4, 2, 0})}}, // a second finish decides nothing
    };
    const QJsonArray failure = {
        QJsonObject{{"delay_ms", 5}, {"hex", PushHex({4, 2, 1, 0x21, 0, 0, 0, 0, 0, 60, 0})}},
    };
    const QJsonArray shortFinish = { // announces three entries, carries none
        QJsonObject{{"delay_ms", 5}, {"hex", PushHex({4, 2, 3})}},
    };
    for (const Case &c : {Case{"finish type 24", success, "success", 1}, Case{"module failure", failure, "failure", 1},
                          Case{"short finish", shortFinish, "failure", 1}}) {
        SCOPED_TRACE(c.name);
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        rig.Facts({{"upgrade_mode", "0104"}, {"block_size", 512}, {"verify_push", true}, {"pushes", c.pushes}});
        rig.Make();
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 30000));
        rig.Quiesce(); // every push (the last 60 ms after the verify) has been handled
        ASSERT_EQ(rig.Finishes().size(), c.finishes);
        EXPECT_EQ(rig.Finishes().first().value("RESULT").toString(), c.result);
        EXPECT_FALSE(rig.Frames(0x41).isEmpty()); // UCT_StopPush answers the finish
        if (QString(c.name) == "module failure") {
            bool notified = false;
            for (const QJsonObject &e : rig.owner.events)
                if (e.value("EVENT") == "upgrade_package_error_notification") {
                    notified = true;
                    EXPECT_EQ(e.value("TARGET").toInt(), 0x21);
                    EXPECT_EQ(e.value("USER_ERROR_CODE").toString(), "0x02213c");
                }
            EXPECT_TRUE(notified);
        }
    }
}

TEST(FirmUpgrader2, SilentDeviceEndsInTheWaitsAndItsLogIsStoredEnciphered)
{
    struct Case
    {
        const char *name;
        QJsonArray pushes;
        int advanceMs;
        int subCode;
        const char *message;
    };
    const QJsonArray oneUpgrading = {QJsonObject{{"delay_ms", 5}, {"hex", PushHex({3, 10, 0})}}};
    for (const Case &c : {Case{"no push after 0xF7", QJsonArray(), 181000, 12, "Wait [wait_push]"},
                          Case{"pushes stop", oneUpgrading, 601000, 12, "Timeout After Reboot"}}) {
        SCOPED_TRACE(c.name);
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        const QByteArray log = Bytes(2500, 9);
        rig.Facts({{"upgrade_mode", "0104"}, {"block_size", 512}, {"verify_push", true}, {"pushes", c.pushes},
                   {"upgrade_log", QString::fromLatin1(log.toHex())}});
        rig.Make();
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        ASSERT_TRUE(rig.Drive([&] { return !rig.Frames(0x0A).isEmpty(); }, 30000)) << rig.Trace();
        rig.Quiesce(); // the push, if any, has been handled
        EXPECT_TRUE(rig.Finishes().isEmpty());
        // Just short of the limit nothing ends; past it the run ends once.
        rig.clock->AdvanceMs(c.advanceMs - 2000);
        rig.Quiesce();
        EXPECT_TRUE(rig.Finishes().isEmpty());
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 20000, 500));
        const QJsonObject finish = rig.Finishes().first();
        EXPECT_EQ(finish.value("RESULT").toString(), "failure");
        EXPECT_EQ(finish.value("error_type_code").toInt(), 4);
        EXPECT_EQ(finish.value("error_sub_code").toInt(), c.subCode);
        rig.clock->AdvanceMs(1200000);
        rig.Quiesce();
        EXPECT_EQ(rig.Finishes().size(), 1);

        // The log came in chunks at offsets 0, 1000 and 2000 and is stored in its format.
        QList<uint32_t> offsets;
        for (const QJsonObject &f : rig.Frames(0x4F)) {
            const QByteArray p = QByteArray::fromHex(f.value("payload").toString().toLatin1());
            offsets << (uint8_t(p[1]) | uint8_t(p[2]) << 8 | uint8_t(p[3]) << 16);
        }
        EXPECT_EQ(offsets, QList<uint32_t>({0, 1000, 2000}));
        const QStringList files = QDir(ZAVFirmUpgrader2::DeviceLogFolder()).entryList(QDir::Files);
        ASSERT_EQ(files.size(), 1);
        EXPECT_TRUE(files.first().endsWith("_upgrade.log")) << files.first().toStdString();
        // The user's device log: folder and file are the owner's only.
        EXPECT_EQ(zavtest::FileMode(ZAVFirmUpgrader2::DeviceLogFolder()), 0700);
        EXPECT_EQ(zavtest::FileMode(ZAVFirmUpgrader2::DeviceLogFolder() + files.first()), 0600);
        QFile stored(ZAVFirmUpgrader2::DeviceLogFolder() + files.first());
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        const QByteArray bytes = stored.readAll();
        ASSERT_GT(bytes.size(), 23);
        EXPECT_EQ(uint8_t(bytes[0]), 0xB0);
        const uint32_t length = uint8_t(bytes[1]) | uint8_t(bytes[2]) << 8 | uint8_t(bytes[3]) << 16;
        EXPECT_EQ(int(length), bytes.size() - 23);
        const uint16_t crc = Crc16Update(reinterpret_cast<const uint8_t *>(bytes.constData()), 5);
        EXPECT_EQ(uint8_t(bytes[5]), crc & 0xFF);
        EXPECT_EQ(uint8_t(bytes[6]), crc >> 8);
        EXPECT_EQ(bytes.mid(7, 16), QCryptographicHash::hash(bytes.mid(23), QCryptographicHash::Md5));
        const QByteArray plain =
            AesContextDecryptWithTextKey(bytes.mid(23), QString::fromUtf8(ZAVKeyStore::Key("upgrade_device_log_key")));
        EXPECT_EQ(plain.left(log.size()), log);
        ASSERT_EQ(rig.upgrader->DeviceLogs().size(), 1);
        EXPECT_EQ(rig.upgrader->DeviceLogs().first().device_kind, 100);
    }
}

TEST(FirmUpgrader2, RefusedStepsEndWithTheirErrorRecord)
{
    struct Case
    {
        const char *name;
        QJsonObject facts;
        int type, sub, step;
    };
    for (const Case &c : {Case{"enter refused", {{"fail_07", 0xE3}}, 1, 0xE3, 2},
                          Case{"prepare refused", {{"upgrade_mode", "0104"}, {"fail_08", 0xE4}}, 1, 0xE4, 4},
                          Case{"block size 0", {{"upgrade_mode", "0104"}, {"block_size", 0}}, 1, 0, 4},
                          Case{"verify timeout", {{"upgrade_mode", "0104"}, {"block_size", 512}, {"silent_0a", -1}}, 1, 0, 6},
                          Case{"no method", {{"upgrade_mode", "0000"}}, -1, -1, -1}}) {
        SCOPED_TRACE(c.name);
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        rig.Facts(c.facts);
        rig.Make();
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 60000));
        const QJsonObject finish = rig.Finishes().first();
        EXPECT_EQ(finish.value("RESULT").toString(), "failure");
        if (c.type >= 0) {
            EXPECT_EQ(finish.value("error_type_code").toInt(), c.type);
            EXPECT_EQ(finish.value("error_sub_code").toInt(), c.sub);
            EXPECT_EQ(finish.value("error_step_code").toInt(), c.step);
        } else {
            EXPECT_FALSE(finish.contains("error_type_code")); // refused capabilities keep the record
            EXPECT_TRUE(rig.Frames(0x0C).isEmpty());
        }
        EXPECT_EQ(rig.Finishes().size(), 1);
    }
}

TEST(FirmUpgrader2, EntryRefusalsAndNothingToUpgrade)
{
    Rig rig("test-air-gl"); // takes group "gl": no module of the pack
    ASSERT_TRUE(rig.started);
    rig.Make();
    rig.owner.attribute.is_firm_pack = 1;
    QList<QJsonObject> replies;
    rig.upgrader->UpgradeFirmPack(kVersion, [&](bool, const QJsonObject &r) { replies << r; });
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies.first().value("ERROR").toString(), "success");
    ASSERT_EQ(rig.Finishes().size(), 1);
    const QJsonObject value = rig.Finishes().first().value("VALUE").toObject();
    EXPECT_EQ(value.value("result").toString(), "success");
    EXPECT_EQ(value.value("step").toInt(), 10);
    EXPECT_TRUE(rig.Frames(0x07).isEmpty());

    rig.owner.attribute.is_firm_pack = 0;
    rig.owner.battery_ok = false;
    rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
    // After a failure the device's log is asked for first (the simulator answers 0x4F here).
    ASSERT_TRUE(rig.Drive([&] { return rig.Finishes().size() == 2; }, 60000)) << rig.Trace();
    const QJsonObject low = rig.Finishes().last();
    EXPECT_EQ(low.value("error_sub_code").toInt(), 11);
    EXPECT_EQ(rig.owner.events.at(rig.owner.events.size() - 2).value("EVENT").toString(), "upgrade_package_interrupt");

    // A consistency request during the 1000 ms after an answer produces no event.
    rig.upgrader->OnPushConsistenryUpgradeReq(1, 0x12345, kModule, MODULE_ID(10, 0));
    EXPECT_EQ(rig.owner.events.last().value("EVENT").toString(), "upgrade_package_consistency");
    const int before = rig.owner.events.size();
    rig.upgrader->DoConsisUpgrade(1, nullptr);
    rig.upgrader->OnPushConsistenryUpgradeReq(1, 7, kModule, MODULE_ID(10, 0));
    EXPECT_EQ(rig.owner.events.size(), before);
    rig.clock->AdvanceMs(1001);
    rig.upgrader->OnPushConsistenryUpgradeReq(2, 8, kModule, MODULE_ID(10, 0));
    EXPECT_EQ(rig.owner.events.size(), before + 1);
    // The acknowledgement carries the kept sequence number and the answer.
    ASSERT_TRUE(rig.sim.WaitForFrame([](const QJsonObject &f) { return f.value("cmd_id").toInt() == 0x0F; }) >= 0);
}

// The owner's ends and a late end from outside: whichever ends the run, it ends once, and nothing
// of it goes on (no stop-push answer to a later finish push, no second finish, the record clear).
TEST(FirmUpgrader2, EveryEndOfARunComesOnce)
{
    using runends::How;
    const runends::Case cases[] = {
        {"cancelled while the device upgrades", How::Cancel, "failure"},
        {"device gone while it upgrades", How::DeviceGone, "failure"},
        {"an end from outside while it upgrades", How::EndFromOutside, "failure"},
        {"an end from outside after the device finished", How::EndAfterTheEnd, "success"},
    };
    for (const runends::Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("test-air-ac");
        ASSERT_TRUE(rig.started);
        rig.Facts({{"upgrade_mode", "0104"}, {"block_size", 512}, {"verify_push", true}});
        rig.Make();
        rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
        ASSERT_TRUE(rig.Drive([&] { return rig.upgrader->CurrentWaitName() == "wait_push"; }, 30000)) << rig.Trace();
        ASSERT_TRUE(rig.upgrader->RunActive());
        if (!runends::EndFromOwner(*rig.upgrader, c.how))
            rig.PushFromDevice(0x42, QByteArray::fromHex(PushHex({4, 1, 0}).toLatin1()));
        ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 30000)) << rig.Trace();
        EXPECT_FALSE(rig.upgrader->RunActive());
        runends::LateEnd(*rig.upgrader);
        const int stopsBefore = rig.Frames(0x41).size();
        rig.PushFromDevice(0x42, QByteArray::fromHex(PushHex({4, 1, 0}).toLatin1()));
        rig.Quiesce();
        rig.clock->AdvanceMs(700000);
        rig.Quiesce();
        ASSERT_EQ(rig.Finishes().size(), 1) << rig.Trace();
        EXPECT_EQ(rig.Finishes().first().value("RESULT").toString(), c.result);
        EXPECT_EQ(rig.Frames(0x41).size(), stopsBefore) << "a finish push after the end is answered";
        EXPECT_EQ(rig.owner.attribute.is_upgrading, 0);
        EXPECT_EQ(rig.owner.attribute.is_transferring, 0);
    }
}

// The device's upgrade progress as the front end sees it never goes back within a run: a push
// that reports less than was shown is not shown.
TEST(FirmUpgrader2, UpgradeProgressNeverGoesBack)
{
    const QJsonArray pushes = {
        QJsonObject{{"delay_ms", 5}, {"hex", PushHex({3, 40, 0})}},
        QJsonObject{{"delay_ms", 10}, {"hex", PushHex({3, 30, 0})}},
        QJsonObject{{"delay_ms", 15}, {"hex", PushHex({3, 50, 0})}},
        QJsonObject{{"delay_ms", 20}, {"hex", PushHex({3, 50, 0})}},
        QJsonObject{{"delay_ms", 25}, {"hex", PushHex({4, 1, 0})}},
    };
    Rig rig("test-air-ac");
    ASSERT_TRUE(rig.started);
    rig.Facts({{"upgrade_mode", "0104"}, {"block_size", 512}, {"verify_push", true}, {"pushes", pushes}});
    rig.Make();
    rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
    ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 30000)) << rig.Trace();
    QList<int> shown;
    for (const QJsonObject &e : rig.owner.events)
        if (e.value("EVENT") == "upgrade_package_progress")
            shown << e.value("PROGRESS").toInt();
    EXPECT_EQ(shown, QList<int>({40, 50})) << rig.Trace();
    EXPECT_EQ(rig.Finishes().first().value("RESULT").toString(), "success");
}

} // namespace
