// The one-click exporter with its own mounters on the device's link: entering and leaving file
// mode against the device simulator over a pseudo-terminal (the file server's switch to the
// device, flight-data mode and the reboot to the flight controller), the FTP side against the
// scripted FTP server. The process clock is held by hand, so the controller's settle time, the
// resends and the client's short result delays happen when the test moves it.
#include "FtpTestServer.h"
#include "ModuleSetFixture.h"
#include "MounterTestUtil.h"
#include "SimLinkSettler.h"
#include "ZAVDirMounter1.h"
#include "ZAVFtpDataOneClickExporter.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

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

    // Runs an operation to its answer, moving the clock in small steps, each once the link has
    // settled: the controller's settle time, the resends and time-outs, and the file client's
    // short result delays come so. The file server answers in real time while the clock moves,
    // but never further than the client's guards: none of them can run out under the test's hand.
    QJsonObject Run(const std::function<void(ZAVFtpDataOneClickExporter::Reply)> &start)
    {
        std::vector<QJsonObject> replies;
        start([&](const QJsonObject &r) { replies.push_back(r); });
        for (int moved = 0; moved < kMaxClockMs; moved += kStepMs) {
            Settle();
            if (!replies.empty())
                break;
            Tick(kStepMs);
        }
        // A second answer would be in once the link has settled and every posted call has run.
        Settle();
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? QJsonObject() : replies.front();
    }

    // Every call posted so far has run, and the link has settled behind what they wrote.
    void Settle()
    {
        QObject here;
        zavtest::Flush(&here);
        settler.Settle(sim, *io);
    }

    // The file client's result delay; far shorter than every time-out of the mounters' requests.
    static constexpr int kStepMs = 10;
    static constexpr int kMaxClockMs = 120000;
    static_assert(kMaxClockMs < ZAVFtpFileGetter::kConnectGuardMs && kMaxClockMs < ZAVFtpFileGetter::kDefaultStallTimeoutMs,
                  "a run's clock must stay short of the file client's guards");

    QTemporaryDir root;
    FtpTestServer server;
    SimLinkSettler settler;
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
