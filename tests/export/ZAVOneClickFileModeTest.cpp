// The one-click exporter with its own mounters on the device's link: entering and leaving file
// mode against the device simulator over a pseudo-terminal (the file server's switch to the
// device, flight-data mode and the reboot to the flight controller), the FTP side against the
// scripted FTP server. The process clock is held by hand, so the controller's settle time, the
// resends and the client's short result delays happen when the test moves it.
#include "FtpTestServer.h"
#include "ModuleSetFixture.h"
#include "MounterTestUtil.h"
#include "ZAVDirMounter1.h"
#include "ZAVFtpDataOneClickExporter.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

using namespace mountertest;

class OneClickFileModeTest : public modtest::ModuleSetTest
{
protected:
    void SetUp() override
    {
        modtest::ModuleSetTest::SetUp();
        ASSERT_TRUE(root.isValid());
        QDir(root.path()).mkpath("v2");
        QDir(root.path()).mkpath("blackbox/vision/1");
        ASSERT_TRUE(server.Start("serve", root.path(), "anonymous", ""));
        attribute->sender = kHost;
        attribute->module = kDevice;
        attribute->cmd_io = io;
    }

    // Answers the next request of each command well, or never (null).
    void Script(const std::vector<std::pair<std::pair<int, int>, QJsonValue>> &rules)
    {
        sim.Command(QJsonObject{{"cmd", "clear"}});
        sim.ClearReceived();
        for (const auto &[command, payload] : rules) {
            const QJsonValue reply = payload.isNull() ? QJsonValue() : QJsonValue(QJsonObject{{"payload", payload}});
            sim.Rule(Match(command.first, command.second), QJsonObject{{"reply", reply}});
        }
    }

    // Moves the clock in small steps until the exporter has answered. Each step first gives the
    // simulator and the FTP server a moment to answer, so a loaded machine does not see the clock
    // run past a time-out while a good answer is still on its way.
    QJsonObject Run(const std::function<void(ZAVFtpDataOneClickExporter::Reply)> &start)
    {
        std::vector<QJsonObject> replies;
        start([&](const QJsonObject &r) { replies.push_back(r); });
        EXPECT_TRUE(zavtest::WaitFor(
            [&] {
                if (zavtest::WaitFor([&] { return !replies.empty(); }, 20))
                    return true;
                Tick(10);
                QCoreApplication::processEvents();
                return !replies.empty();
            },
            120000));
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? QJsonObject() : replies.front();
    }

    QTemporaryDir root;
    FtpTestServer server;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
};

TEST_F(OneClickFileModeTest, EnteringAndLeavingFileModeSpeakToTheDeviceAndTheController)
{
    ZAVFtpDataOneClickExporter exporter(attribute);
    exporter.SetFtpPort(server.Port());

    Script({{{0x00, 0x5B}, "0000"}, {{0x03, 0x39}, "0000000000"}});
    const int64_t start = clock->MonotonicMs();
    const QJsonObject entered = Run([&](auto r) { exporter.EnterSdCardMode(r); });
    EXPECT_EQ(entered, (QJsonObject{{"ERROR", "success"}})) << QJsonDocument(entered).toJson().toStdString();
    EXPECT_GE(clock->MonotonicMs() - start, ZAVDirMounter1::kSettleMs) << "the controller's settle time was skipped";
    cmdtest::ExpectFrame(LastFrame(0x00, 0x5B), 1, modtest::Ep(kHost), modtest::Ep(kDevice), 0x00, 0x5B, "01", false, 2);
    cmdtest::ExpectFrame(LastFrame(0x03, 0x39), 1, modtest::Ep(kHost), modtest::Ep(kController), 0x03, 0x39, "", false, 2);
    EXPECT_EQ(exporter.PackMark(), 0xA2) << "the root's v2 folder was listed over FTP";
    EXPECT_EQ(Run([&](auto r) { exporter.GetFileList(r); }),
              (QJsonObject{{"file_list", QJsonArray{}}, {"ERROR", "success"}}));

    Script({{{0x00, 0x0B}, "0000000000"}, {{0x00, 0x5B}, "0000"}});
    EXPECT_EQ(Run([&](auto r) { exporter.ExitSdCardMode(r); }), (QJsonObject{{"ERROR", "success"}, {"SEQ", ""}}));
    EXPECT_EQ(Written(0x00, 0x0B), 1);
    cmdtest::ExpectFrame(LastFrame(0x00, 0x0B), 1, modtest::Ep(kHost), modtest::Ep(kController), 0x00, 0x0B,
                         "000164000000" + QByteArray(16, '0'), false, 2);
    cmdtest::ExpectFrame(LastFrame(0x00, 0x5B), 1, modtest::Ep(kHost), modtest::Ep(kDevice), 0x00, 0x5B, "00", false, 2);
}

// A controller that never answers flight-data mode: the exporter reports failure 4/2 and never
// connects to the file server; a device that refuses the switch is not asked for the mode at all.
TEST_F(OneClickFileModeTest, SilenceOrRefusalOfTheModeIsAFailure)
{
    const QJsonObject failure{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 2}};
    {
        SCOPED_TRACE("silent controller");
        ZAVFtpDataOneClickExporter exporter(attribute);
        exporter.SetFtpPort(server.Port());
        Script({{{0x00, 0x5B}, "0000"}, {{0x03, 0x39}, QJsonValue()}});
        EXPECT_EQ(Run([&](auto r) { exporter.EnterSdCardMode(r); }), failure);
        EXPECT_EQ(Written(0x03, 0x39), ZAVDirMounter1::kModeTries + 1);
        EXPECT_EQ(server.CountLines("CONNECT"), 0);
    }
    {
        SCOPED_TRACE("refused switch");
        ZAVFtpDataOneClickExporter exporter(attribute);
        exporter.SetFtpPort(server.Port());
        Script({{{0x00, 0x5B}, "0500"}});
        EXPECT_EQ(Run([&](auto r) { exporter.EnterSdCardMode(r); }), failure);
        Barrier();
        EXPECT_EQ(Written(0x03, 0x39), 0);
    }
}

} // namespace
