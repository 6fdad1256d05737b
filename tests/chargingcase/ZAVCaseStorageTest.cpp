// The charging case's storage requests against the simulated modules: SD-card entry (the device's
// own module, one write, a silent module counted as entered), leaving it (the reboot of (3, 6)
// after 100 ms, ten tries) and the log-storage format ((5, 7), one resend), each answered once
// whatever the device does: an answer, an error code, a short reply, silence, or a link that goes
// away.
#include "CaseDeviceFixture.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace cctest;

namespace {

std::string Text(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

TEST_F(CaseDeviceTest, StorageRequestsAnswerOnceWhateverTheDeviceDoes)
{
    Arrive(Record(Row::Ky107));
    const auto device = Device();
    using Send = std::function<void(ZAVChargingCaseDevice &, const ZAVChargingCaseDevice::Reply &)>;
    const Send enter = [](ZAVChargingCaseDevice &d, const auto &r) { d.enter_sdcard(r); };
    const Send leave = [](ZAVChargingCaseDevice &d, const auto &r) { d.leave_fc_sdcard(r); };
    const Send format = [](ZAVChargingCaseDevice &d, const auto &r) { d.FormatLogfile({{"ignored", 1}}, r); };
    const QJsonObject disk{{"cmd_set", 3}, {"cmd_id", 0x39}, {"receiver", At(5, 6)}};
    const QJsonObject reboot{{"cmd_set", 0}, {"cmd_id", 0x0B}, {"receiver", At(3, 6)}};
    const QJsonObject formatting{{"cmd_set", 3}, {"cmd_id", 0x3A}, {"receiver", At(5, 7)}};
    struct Case
    {
        const char *what;
        Send send;
        QJsonObject match;
        const char *reply; // hex; null: silence
        const char *answer;
        int writes;
    };
    const Case cases[] = {
        {"enter: done", enter, disk, "0000000000", R"({"ERROR":"SUCCESS"})", 1},
        {"enter: code 5", enter, disk, "05", R"({"ERROR":"FAILURE","ERROR_MSG":"error code: 5"})", 1},
        // The module becomes a disk without answering: entered.
        {"enter: silence", enter, disk, nullptr, R"({"ERROR":"SUCCESS"})", 1},
        {"leave: done", leave, reboot, "0000000000", R"({"ERROR":"SUCCESS"})", 1},
        {"leave: code 7", leave, reboot, "07", R"({"ERROR":"FAILURE","MESSAGE":"error code : 7"})", 1},
        {"leave: silence", leave, reboot, nullptr, R"({"ERROR":"FAILURE","MESSAGE":"Time Out Error"})", 11},
        {"format: done", format, formatting, "0000", R"({"ERROR":"success"})", 1},
        {"format: code 2", format, formatting, "02", R"({"ERROR":"failure","ERROR_STEP_CODE":1})", 1},
        {"format: silence", format, formatting, nullptr, R"({"ERROR":"timeout","ERROR_STEP_CODE":2})", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim.Command({{"cmd", "clear"}});
        const auto sent = [&] {
            return Requests(c.match.value("cmd_set").toInt(), c.match.value("cmd_id").toInt(), c.match.value("receiver").toArray());
        };
        const int before = sent().size();
        if (c.reply)
            Answer(c.match, c.reply);
        else
            Silence(c.match);
        Answers got;
        c.send(*device, got.Sink());
        WaitUntil([&] { return got.size() > 0; });
        RunOut();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(Text(got.at(0)), c.answer);
        const QList<QJsonObject> now = sent().mid(before);
        EXPECT_EQ(now.size(), c.writes);
        if (!now.isEmpty()) {
            EXPECT_EQ(now[0].value("sender").toArray(), At(10, 1));
            if (c.match == reboot) {
                EXPECT_EQ(now[0].value("payload").toString(), "0001640000000000000000000000");
            }
        }
    }
    // Silent modules, then the link goes away under all three: each answered once.
    sim.Command({{"cmd", "clear"}});
    for (const QJsonObject &m : {disk, reboot, formatting})
        Silence(m);
    Answers a, b, c;
    device->enter_sdcard(a.Sink());
    device->leave_fc_sdcard(b.Sink());
    device->FormatLogfile({}, c.Sink());
    Settle();
    VanishLink();
    RunOut();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(a.at(0).value("ERROR").toString(), "SUCCESS");
    EXPECT_EQ(b.at(0).value("MESSAGE").toString(), "Time Out Error");
    EXPECT_EQ(c.at(0).value("ERROR").toString(), "timeout");
}
