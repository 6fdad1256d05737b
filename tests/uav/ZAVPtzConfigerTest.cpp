// The gimbal debug page's configurer against a simulated gimbal (devsim_gimbal.py) at (4, 4).
#include "FeatureFixture.h"
#include "ZAVPtzConfiger.h"

#include <QJsonArray>

namespace {

// Checks which frames the configurer sends to the gimbal and how an answer, an error code or
// silence becomes the caller's reply. A case makes its call with Recorder(), takes the reply
// through Wait, looks at the recorded requests and calls NextCase before the next one, since both
// checks expect to see one case only.
const QJsonArray kGimbal{4, 4};
const QJsonObject kSuccess{{"ERROR", "success"}};

class PtzConfigerTest : public FeatureFixture
{
protected:
    void SetUp() override
    {
        StartSim({"gimbal"});
        configer = std::make_unique<ZAVPtzConfiger>(MODULE_ID(10, 1), MODULE_ID(4, 4), io);
    }
    void TearDown() override
    {
        configer.reset();
        FeatureFixture::TearDown();
    }
    QJsonObject Wait()
    {
        EXPECT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
        // Runs on after the first reply, so that a second answer to the same call would show up in
        // the count.
        RunOut();
        EXPECT_EQ(replies.size(), 1);
        return replies.value(0);
    }
    std::unique_ptr<ZAVPtzConfiger> configer;
};

TEST_F(PtzConfigerTest, FineTuningRecordAndCalibration)
{
    struct Case
    {
        QJsonObject request;
        QString payload;
    };
    // The payload is the control type's low byte, so -1 becomes ff, then a byte derived from the
    // axis: 1 and 5 both give 03, while a missing axis and the fractional 2.5 both give 01.
    const Case cases[] = {
        {{{"ctrl_type", 2}, {"axis_type", 1}}, "0203"},
        {{{"ctrl_type", 2}, {"axis_type", 5}}, "0203"},
        {{}, "0001"},
        {{{"ctrl_type", -1}, {"axis_type", 2.5}}, "ff01"},
    };
    for (const Case &c : cases) {
        configer->DoFineTurning(c.request, Recorder());
        EXPECT_EQ(Wait(), kSuccess);
        EXPECT_EQ(Requests(0x04, 0x07, kGimbal).value(0).value("payload").toString(), c.payload);
        NextCase();
    }
    configer->DoCail(Recorder());
    EXPECT_EQ(Wait(), kSuccess);
    EXPECT_EQ(Requests(0x04, 0x08, kGimbal).value(0).value("payload").toString(), "01");
}

TEST_F(PtzConfigerTest, FailuresSilenceAndErase)
{
    Answer({{"cmd_set", 0x04}, {"cmd_id", 0x08}}, "03");
    configer->DoCail(Recorder());
    // The device's code 3 appears as the sub code. Silence, tested next, differs from it only by
    // sub code 0.
    EXPECT_EQ(Wait(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 3}, {"ERROR_STEP_CODE", 1}}));
    NextCase();
    Silence({{"cmd_set", 0x04}, {"cmd_id", 0x07}});
    configer->DoFineTurning(QJsonObject(), Recorder());
    EXPECT_EQ(Wait(), (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0}, {"ERROR_STEP_CODE", 1}}));
    NextCase();
    // The erase is answered before anything could come back, and nothing ever does.
    configer->EraseCailData(Recorder());
    EXPECT_EQ(replies, QList<QJsonObject>{kSuccess});
    // The reply says nothing about sending, so the request is looked for only once the simulator
    // has caught up.
    Barrier();
    EXPECT_EQ(Requests(0x04, 0x35, kGimbal).size(), 1);
    RunOut();
    EXPECT_EQ(replies.size(), 1);
    NextCase();
    // A pending calibration of a configurer that is gone answers nothing.
    Silence({{"cmd_set", 0x04}, {"cmd_id", 0x08}});
    configer->DoCail(Recorder());
    // Destroyed while its request is still open; RunOut then lets the time-out pass, which must
    // not reach the recorder.
    configer.reset();
    RunOut();
    EXPECT_TRUE(replies.isEmpty());
}

} // namespace
