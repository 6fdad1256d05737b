// The charging hub's work parameters against the simulated hub: the frames each request builds from
// the page's values (bounded: the type's low byte, the value truncated, a value outside 32 bits
// refused before anything is sent), the answers from the hub's own bytes (a short reply is a
// failure, never a read past it), error codes, and silence or a vanishing link, each answered once.
#include "CaseDeviceFixture.h"

#include "ZAVChargeHubSettingView.h"
#include "ZAVChargeHubSettting.h"
#include "LogRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace cctest;

namespace {

const QJsonArray kCharger = At(5, 7);

class HubTest : public CaseDeviceTest
{
protected:
    void SetUp() override
    {
        CaseDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        Arrive(Record(Row::HubA));
        hub = Device()->hub_setting;
        ASSERT_TRUE(hub);
    }
    Answers Run(const std::function<void(const ZAVChargeHubSettting::Reply &)> &send)
    {
        Answers answers;
        send(answers.Sink());
        WaitUntil([&] { return answers.size() > 0; });
        RunOut();
        return answers;
    }
    std::shared_ptr<ZAVChargeHubSettting> hub;
};

} // namespace

// The page's "type" and "value" as the hub receives them.
TEST(HubValues, TheTypeAndValueAreBounded)
{
    struct TypeCase
    {
        QJsonValue type;
        int sent;
    };
    for (const TypeCase &c : {TypeCase{3, 3}, TypeCase{300, 44}, TypeCase{256, 0}, TypeCase{255, 255}, TypeCase{-1, 255},
                              TypeCase{"3", 0}, TypeCase{2.5, 0}, TypeCase{QJsonValue(), 0}, TypeCase{true, 0},
                              TypeCase{1e300, 0}}) {
        SCOPED_TRACE(c.type.toVariant().toString().toStdString());
        EXPECT_EQ(int(ZAVChargeHubSettingView::TypeOf(c.type)), c.sent);
    }
    struct ValueCase
    {
        QJsonValue value;
        std::optional<uint32_t> sent;
    };
    for (const ValueCase &c : {ValueCase{1000, 1000u}, ValueCase{12.9, 12u}, ValueCase{0.99, 0u}, ValueCase{-0.5, 0u},
                               ValueCase{4294967295.0, 4294967295u}, ValueCase{4294967295.7, 4294967295u},
                               ValueCase{"12", 0u}, ValueCase{QJsonValue(), 0u}, ValueCase{-1, std::nullopt},
                               ValueCase{4294967296.0, std::nullopt}, ValueCase{1e300, std::nullopt}}) {
        SCOPED_TRACE(c.value.toVariant().toString().toStdString());
        EXPECT_EQ(ZAVChargeHubSettingView::ValueOf(c.value), c.sent);
    }
}

// A read and a write as the hub's charger module receives them, and the answers from its replies.
TEST_F(HubTest, ReadsAndWritesReachTheChargerModule)
{
    ModuleFacts("hub", kCharger, {{"params", QJsonObject{{"3", 1200}, {"9", -1}}}});
    Answers got = Run([&](const auto &r) { hub->GetWorkParam(3, r); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(0), (QJsonObject{{"ERROR", "success"}, {"errorCode", 0}, {"value", 1200}}));
    QList<QJsonObject> sent = Requests(0x1D, 0x82, kCharger);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("payload").toString(), "0301000000");
    EXPECT_EQ(sent[0].value("sender").toArray(), At(10, 1));

    // All 32 bits set: the signed value, and the line the unsigned one.
    got = Run([&](const auto &r) { hub->GetWorkParam(9, r); });
    EXPECT_EQ(got.at(0).value("value").toInt(), -1);
    EXPECT_TRUE(zavtest::HasLogLine("GetWorkParam 9 success value:4294967295"));

    got = Run([&](const auto &r) { hub->SetWorkParam(2, 1000, r); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(0), (QJsonObject{{"ERROR", "success"}, {"errorCode", 0}}));
    sent = Requests(0x1D, 0x81, kCharger);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("payload").toString(), "02e803000000000000");
    EXPECT_EQ(ModuleFacts("hub", kCharger, {}).value("params").toObject().value("2").toInt(), 1000);
    got = Run([&](const auto &r) { hub->GetWorkParam(2, r); });
    EXPECT_EQ(got.at(0).value("value").toInt(), 1000);
}

// The hub's failures and silence: "ERROR" stays "success", the outcome is in "errorCode"; a get
// reply too short for its record is a failure of code 0 (value 1); silence ends after one send and
// five resends with -1; a link that goes away under a request ends the same way; each once.
TEST_F(HubTest, FailuresShortRepliesAndSilenceAnswerOnce)
{
    struct Case
    {
        const char *what;
        bool get;
        QJsonValue reply; // hex payload; null: silence
        QJsonObject answer;
    };
    const std::vector<Case> cases{
        {"get, code 5", true, "05", {{"ERROR", "success"}, {"errorCode", 5}, {"value", 1}}},
        {"get, code 255 with a record", true, "ff0100000000000000", {{"ERROR", "success"}, {"errorCode", 255}, {"value", 1}}},
        {"get, short record", true, "00e8030000000000", {{"ERROR", "success"}, {"errorCode", 0}, {"value", 1}}},
        {"get, return code alone", true, "00", {{"ERROR", "success"}, {"errorCode", 0}, {"value", 1}}},
        {"get, silence", true, QJsonValue::Null, {{"ERROR", "success"}, {"errorCode", -1}, {"value", -1}}},
        {"set, code 5", false, "05", {{"ERROR", "success"}, {"errorCode", 5}}},
        {"set, return code alone", false, "00", {{"ERROR", "success"}, {"errorCode", 0}}},
        {"set, silence", false, QJsonValue::Null, {{"ERROR", "success"}, {"errorCode", -1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim.Command({{"cmd", "clear"}});
        const int cmdId = c.get ? 0x82 : 0x81;
        const int before = Requests(0x1D, cmdId).size();
        if (c.reply.isNull())
            Silence({{"cmd_set", 0x1D}, {"cmd_id", cmdId}});
        else
            Answer({{"cmd_set", 0x1D}, {"cmd_id", cmdId}}, c.reply.toString());
        const Answers got = Run([&](const auto &r) {
            if (c.get)
                hub->GetWorkParam(1, r);
            else
                hub->SetWorkParam(1, 5, r);
        });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.at(0), c.answer);
        EXPECT_EQ(Requests(0x1D, cmdId).size() - before, c.reply.isNull() ? 6 : 1);
    }
    sim.Command({{"cmd", "clear"}});
    Silence({{"cmd_set", 0x1D}});
    Answers got;
    hub->GetWorkParam(4, got.Sink());
    Settle();
    VanishLink();
    RunOut();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(0).value("errorCode").toInt(), -1);
}
