// The gimbal debug page behind the service's WebSocket server, reached by a front end in another
// process on the plug-in's route, with the aircraft's real gimbal configurer talking to the
// simulated gimbal at (4, 4): the fine tuning's two top-level keys, a calibration that reads
// nothing of the request, an erase answered at once, refusals, silence and an aircraft that goes.
#include "FeatureViewFixture.h"

#include "ZAVConfigPtzView.h"

using namespace uavtest;

namespace {

const QJsonArray kGimbal{4, 4};
const QJsonObject kSuccess{{"ERROR", "success"}};

class PtzViewTest : public FeatureViewTest
{
protected:
    FrontEnd &Page()
    {
        record = Connect(false);
        FrontEnd &front = Open("/controller/loomet_debug_data/k1");
        NextCase();
        return front;
    }
    std::shared_ptr<tagDEVICE_ATTRIBUTE> record;
};

} // namespace

// What each command sends the aircraft's own gimbal; the fine tuning takes its keys from the top
// level only, as numbers (anything else reads as 0).
TEST_F(PtzViewTest, CommandsReachTheAircraftsGimbal)
{
    FrontEnd &front = Page();
    EXPECT_EQ(Names(front.Ask({{"CMD", "SetPtzAngle"}, {"SEQ", "names"}})),
              (QStringList{"DoCail", "DoFineTurning", "EraseCailData"}));
    const struct
    {
        const char *name;
        QJsonObject request;
        int cmdId;
        QString payload;
    } cases[] = {
        {"top-level keys", {{"CMD", "DoFineTurning"}, {"CTRL_TYPE", 2}, {"AXIS_TYPE", 1}}, 0x07, "0203"},
        {"keys inside VALUE are not read",
         {{"CMD", "DoFineTurning"}, {"VALUE", QJsonObject{{"CTRL_TYPE", 2}, {"AXIS_TYPE", 1}, {"ctrl_type", 2}}}}, 0x07,
         "0001"},
        {"a text control type reads as 0", {{"CMD", "DoFineTurning"}, {"CTRL_TYPE", "2"}, {"AXIS_TYPE", 1}}, 0x07, "0003"},
        {"calibration ignores VALUE", {{"CMD", "DoCail"}, {"VALUE", QJsonObject{{"cail_type", 3}, {"position", 1}}}},
         0x08, "01"},
    };
    int seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject request = c.request;
        request.insert("SEQ", ++seq);
        EXPECT_EQ(Run(front, request), kSuccess);
        const QList<QJsonObject> asked = Requests(0x04, c.cmdId);
        ASSERT_FALSE(asked.isEmpty());
        EXPECT_EQ(asked[0].value("receiver").toArray(), kGimbal);
        EXPECT_EQ(asked[0].value("payload").toString(), c.payload);
        NextCase();
    }
    // The erase is answered before the gimbal could say anything, and it never does.
    EXPECT_EQ(Run(front, {{"CMD", "EraseCailData"}, {"SEQ", "erase"}}), kSuccess);
    EXPECT_EQ(Requests(0x04, 0x35, kGimbal).size(), 1);
}

// The object the fine tuning hands on: each key with its JSON type, absent when the request lacks
// it.
TEST(PtzViewObjects, FineTuningCopiesTheTopLevelKeys)
{
    const struct
    {
        QJsonObject request;
        QJsonObject passed;
    } cases[] = {
        {{{"CTRL_TYPE", 2}, {"AXIS_TYPE", 1}, {"SEQ", 1}}, {{"ctrl_type", 2}, {"axis_type", 1}}},
        {{{"CTRL_TYPE", "2"}, {"AXIS_TYPE", 1.5}}, {{"ctrl_type", "2"}, {"axis_type", 1.5}}},
        {{{"AXIS_TYPE", QJsonValue::Null}}, {{"axis_type", QJsonValue::Null}}},
        {{{"VALUE", QJsonObject{{"CTRL_TYPE", 2}}}}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZAVConfigPtzView::FineTuning(c.request), c.passed);
}

// A refusal and silence end the request once with the configurer's codes; a calibration waiting
// when the aircraft goes ends once with a failure.
TEST_F(PtzViewTest, RefusalSilenceAndAnAircraftThatGoes)
{
    FrontEnd &front = Page();
    const QJsonObject calibration{{"cmd_set", 0x04}, {"cmd_id", 0x08}};
    Answer(calibration, "03", 1);
    EXPECT_EQ(Run(front, {{"CMD", "DoCail"}, {"SEQ", 1}}), Failure(1, 3, 1));
    NextCase();
    Silence(QJsonObject{{"cmd_set", 0x04}, {"cmd_id", 0x07}});
    EXPECT_EQ(Run(front, {{"CMD", "DoFineTurning"}, {"SEQ", 2}}), Failure(1, 0, 1));
    EXPECT_GT(Requests(0x04, 0x07).size(), 1);
    NextCase();

    Silence(calibration);
    front.Request({{"CMD", "DoCail"}, {"SEQ", 3}});
    ASSERT_TRUE(Until([&]() { return !Requests(0x04, 0x08).isEmpty(); }));
    Remove(record);
    Quiet();
    ASSERT_EQ(front.Replies(3).size(), 1u);
    QJsonObject reply = front.Replies(3).front();
    reply.remove("SEQ");
    EXPECT_EQ(reply, Gone());
}
