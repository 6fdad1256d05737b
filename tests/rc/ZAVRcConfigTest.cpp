// Control mode and stick calibration against the simulated controller's command set 0x06 on a
// pseudo-terminal, with the hand-held clock moving the 500 ms poll: the answer forms, the stages a
// run sends by the statuses it reads, a run ending once, several start requests each answered once,
// the confirmation, the channel events, and requests still open when the object goes.
#include "RcDeviceFixture.h"

#include "ZAVRcConfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace rctest;

namespace {

using Answers = std::shared_ptr<std::vector<QJsonObject>>;

Answers Collect()
{
    return std::make_shared<std::vector<QJsonObject>>();
}

ZAVRcConfig::Reply Into(const Answers &answers)
{
    return [answers](const QJsonObject &r) { answers->push_back(r); };
}

QJsonObject Failure(int code, const QString &message)
{
    return QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE", 1}, {"ERROR_CODE", code}, {"ERROR_MSG", message}};
}

class RcConfigTest : public RcDeviceTest
{
protected:
    void SetUp() override
    {
        RcDeviceTest::SetUp();
        config = std::make_unique<ZAVRcConfig>(MODULE_ID(10, 0), MODULE_ID(6, 0), io);
        QObject::connect(config.get(), &ZAVRcConfig::PushData, [this](QJsonObject e) { events.push_back(e); });
    }
    void TearDown() override
    {
        config.reset();
        RcDeviceTest::TearDown();
    }
    // The stage bytes of the 0x03 requests the controller received, in order.
    QList<int> Stages() const
    {
        QList<int> out;
        for (const QJsonObject &f : Requests(0x06, 0x03, At(6, 0))) {
            const QByteArray payload = QByteArray::fromHex(f.value("payload").toString().toLatin1());
            out << (payload.isEmpty() ? -1 : int(uint8_t(payload[0])));
        }
        return out;
    }
    // One poll period, and what it sent landed.
    void Poll(int periods = 1)
    {
        for (int i = 0; i < periods; ++i) {
            Tick(ZAVRcConfig::kPollMs);
            Settle();
        }
    }
    QJsonObject Rc(QJsonObject facts) { return ModuleFacts("rc", At(6, 0), facts); }

    std::unique_ptr<ZAVRcConfig> config;
    std::vector<QJsonObject> events;
};

} // namespace

// Each request is answered once: the mode read, the mode written (its low byte, 0 without a
// number), the status read; a device error code or silence gives the failure or time-out form with
// the operation's tag.
TEST_F(RcConfigTest, ControlModeAndStatusAnswerOnceInTheirForms)
{
    Rc({{"control_mode", 4}, {"calibration", 2}});
    struct Case
    {
        const char *name;
        std::function<void(ZAVRcConfig::Reply)> call;
        QJsonObject answer;
    };
    const std::vector<Case> cases{
        {"get mode", [this](auto r) { config->GetControlMode(r); }, {{"ERROR", "success"}, {"VALUE", QJsonObject{{"mode", 4}}}}},
        {"set mode", [this](auto r) { config->SetControlMode({{"mode", 258}}, r); }, {{"ERROR", "success"}}},
        {"get status", [this](auto r) { config->GetCalibrateStatus(r); },
         {{"ERROR", "success"}, {"VALUE", QJsonObject{{"status", 2}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answers answers = Collect();
        c.call(Into(answers));
        ASSERT_TRUE(WaitUntil([&] { return !answers->empty(); }));
        RunOut();
        ASSERT_EQ(answers->size(), 1u);
        EXPECT_EQ(answers->at(0), c.answer);
    }
    // The write took the mode's low byte; a status that is not 0 steers a later run to stage 2.
    EXPECT_EQ(Rc({}).value("control_mode").toInt(), 2);
    EXPECT_EQ(config->StageOneCount(), 3);
    const Answers unset = Collect();
    config->SetControlMode({{"mode", "3"}}, Into(unset));
    ASSERT_TRUE(WaitUntil([&] { return !unset->empty(); }));
    EXPECT_EQ(Rc({}).value("control_mode").toInt(), 0);

    // The device's error code stays in the log; silence ends in the time-out form.
    Rc({{"fail_1a", 7}, {"fail_03", 9}});
    Silence({{"cmd_set", 6}, {"cmd_id", 0x19}});
    const std::vector<Case> failing{
        {"get mode fails", [this](auto r) { config->GetControlMode(r); }, Failure(1, "[get rc mode] failure")},
        {"status fails", [this](auto r) { config->GetCalibrateStatus(r); }, Failure(1, "[get calibrate status] failure")},
        {"set mode silent", [this](auto r) { config->SetControlMode({{"mode", 1}}, r); }, Failure(2, "[set rc mode] timeout")},
    };
    for (const Case &c : failing) {
        SCOPED_TRACE(c.name);
        const Answers answers = Collect();
        c.call(Into(answers));
        ASSERT_TRUE(WaitUntil([&] { return !answers->empty(); }));
        RunOut();
        ASSERT_EQ(answers->size(), 1u);
        EXPECT_EQ(answers->at(0), c.answer);
    }
}

// A whole run against a controller that is done after two stage-2 polls: the status query, three
// stage-1 polls, two stage-2 polls, and the tick after the status 3 ends the run with one success;
// the poll then stops.
TEST_F(RcConfigTest, ACalibrationRunStepsThroughItsStagesAndEndsOnce)
{
    Rc({{"finish_after", 2}});
    const Answers answers = Collect();
    config->StartCalibrate(Into(answers));
    Settle();
    EXPECT_TRUE(config->IsPolling());
    EXPECT_EQ(Stages(), (QList<int>{0}));
    Poll(5);
    EXPECT_EQ(Stages(), (QList<int>{0, 1, 1, 1, 2, 2}));
    EXPECT_TRUE(answers->empty());
    Poll();
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ(answers->at(0), (QJsonObject{{"ERROR", "success"}}));
    EXPECT_FALSE(config->IsPolling());
    Poll(4);
    RunOut();
    EXPECT_EQ(Stages().size(), 6);
    EXPECT_EQ(answers->size(), 1u);
}

// The stages a run sends follow the statuses it reads (scripted replies, one per request): a status
// other than 0 at the start goes straight to stage 2; a status above 3 keeps the stage (0 on a fresh
// object: it only asks); a status that stays 0 lets the stage-1 count grow past three, so the first
// status 1 after it goes to stage 2.
TEST_F(RcConfigTest, TheStageFollowsTheStatusByTheRules)
{
    struct Case
    {
        const char *name;
        QJsonArray script;
        int polls;
        QList<int> stages;
    };
    const Case cases[] = {
        {"busy at the start", {1, 1, 1}, 2, {0, 2, 2}},
        {"status above 3", {5, 5, 5}, 2, {0, 0, 0}},
        {"zero for long", {0, 0, 0, 0, 0, 1, 1}, 6, {0, 1, 1, 1, 1, 1, 2}},
        {"done at once", {3, 3}, 1, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config = std::make_unique<ZAVRcConfig>(MODULE_ID(10, 0), MODULE_ID(6, 0), io);
        sim.ClearReceived();
        Rc({{"calibration_script", c.script}, {"script_at", 0}});
        const Answers answers = Collect();
        config->StartCalibrate(Into(answers));
        Settle();
        Poll(c.polls);
        EXPECT_EQ(Stages(), c.stages);
        config.reset();
        // An open start request is answered once as the object goes; a finished one is not again.
        EXPECT_EQ(answers->size(), 1u);
    }
}

// Two pages start a calibration while it polls: both wait for the one run and hear its end once;
// a start whose own status query fails hears that failure alone and nothing more; the running poll
// goes on for the others. A confirmation without a run answers on its own.
TEST_F(RcConfigTest, EveryStartRequestIsAnsweredAtMostOnce)
{
    Rc({{"finish_after", 3}});
    const Answers first = Collect(), second = Collect(), third = Collect();
    config->StartCalibrate(Into(first));
    Settle();
    Poll(2);
    config->StartCalibrate(Into(second));
    Settle();
    // The third's status query fails.
    sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 6}, {"cmd_id", 3}}}, {"times", 1},
                 {"reply", QJsonObject{{"payload", "06"}}}});
    config->StartCalibrate(Into(third));
    Settle();
    ASSERT_EQ(third->size(), 1u);
    EXPECT_EQ(third->at(0), Failure(1, "[initStatus] failure"));
    EXPECT_TRUE(config->IsPolling());
    ASSERT_TRUE(WaitUntil([&] { return !first->empty() && !second->empty(); }, 20000));
    RunOut();
    EXPECT_EQ(*first, (std::vector<QJsonObject>{{{"ERROR", "success"}}}));
    EXPECT_EQ(*second, (std::vector<QJsonObject>{{{"ERROR", "success"}}}));
    EXPECT_EQ(third->size(), 1u);
}

// The confirmation: stage 3 must read 3, the query after it 0; otherwise the status error.
TEST_F(RcConfigTest, CalibrateOkConfirmsOrAnswersTheStatusError)
{
    struct Case
    {
        const char *name;
        QJsonObject facts;
        QJsonObject answer;
        int requests;
    };
    const Case cases[] = {
        {"confirmed", {{"stop_reply", 3}}, {{"ERROR", "success"}}, 2},
        {"not stopped", {{"stop_reply", 2}}, Failure(3, "status error!!!"), 1},
        {"not reset", {{"calibration_script", QJsonArray{3, 1}}, {"script_at", 0}}, Failure(3, "status error!!!"), 2},
        {"fails", {{"fail_03", 4}, {"calibration_script", QJsonArray()}},
         Failure(1, "[sendStopCalibrate] get calibrate status failure"), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.ClearReceived();
        Rc(c.facts);
        const Answers answers = Collect();
        config->CalibrateOk(Into(answers));
        ASSERT_TRUE(WaitUntil([&] { return !answers->empty(); }));
        RunOut();
        ASSERT_EQ(answers->size(), 1u);
        EXPECT_EQ(answers->at(0), c.answer);
        const QList<int> stages = Stages();
        EXPECT_EQ(stages.value(0), 3);
        EXPECT_EQ(stages.size(), c.requests);
        EXPECT_FALSE(config->IsPolling());
    }
}

// Every channel push longer than 12 bytes is one event with its five channel values; a shorter one
// is none.
TEST_F(RcConfigTest, ChannelPushesBecomeEvents)
{
    sim.Command({{"cmd", "rc_push"}, {"channels", QJsonArray{364, 1024, 1684, 1000, 7}}});
    sim.Command({{"cmd", "rc_push"}, {"channels", QJsonArray{1, 2, 3, 4, 5}}, {"length", 12}});
    sim.Command({{"cmd", "rc_push"}, {"channels", QJsonArray{1, 2, 3, 4, 65535}}, {"length", 13}});
    Settle();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (QJsonObject{{"EVENT", "push_calibrate_value"},
                                      {"VALUE", QJsonObject{{"A", 364}, {"E", 1024}, {"T", 1684}, {"R", 1000}, {"GYRO", 7}}}}));
    EXPECT_EQ(events[1].value("VALUE").toObject().value("GYRO").toInt(), 65535);
}

// Requests still open when the object goes are answered once with the time-out form; the answers
// the controller gives later change nothing.
TEST_F(RcConfigTest, OpenRequestsAreAnsweredOnceWhenTheObjectGoes)
{
    Rc({{"finish_after", QJsonValue::Null}});
    Silence({{"cmd_set", 6}, {"cmd_id", 0x1A}});
    const Answers start = Collect(), mode = Collect();
    config->StartCalibrate(Into(start));
    config->GetControlMode(Into(mode));
    Settle();
    Poll(2);
    EXPECT_EQ(config->OpenRequests(), 2u);
    config.reset();
    ASSERT_EQ(start->size(), 1u);
    ASSERT_EQ(mode->size(), 1u);
    EXPECT_EQ(start->at(0), Failure(2, "[device removed] timeout"));
    RunOut();
    EXPECT_EQ(start->size(), 1u);
    EXPECT_EQ(mode->size(), 1u);
}
