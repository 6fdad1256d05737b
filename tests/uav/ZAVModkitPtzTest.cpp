// The payload configurer's gimbal operations against the simulated gimbals (devsim_gimbal.py):
// the gimbal each position reaches, the records on the wire, and the parameter replies decoded
// through the requested types, with items unknown, of another size or cut short.
#include "FeatureFixture.h"
#include "ZAVModkitConfiger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>

namespace {

using Op = void (ZAVModkitConfiger::*)(const QJsonObject &, ZAVModkitConfiger::Reply);
// Replies are compared whole, so an extra key such as VALUE beside ERROR fails a case that expects
// this.
const QJsonObject kSuccess{{"ERROR", "success"}};

// GoogleTest builds a new fixture for each test, so no test sees the configurer or attribute of
// another.
class ModkitPtzTest : public FeatureFixture
{
protected:
    void SetUp() override
    {
        StartSim({"gimbal"});
        attribute = std::make_unique<tagDEVICE_ATTRIBUTE>();
        attribute->cmd_io = io;
        attribute->sender = MODULE_ID(10, 1);
        configer = std::make_unique<ZAVModkitConfiger>(*attribute);
    }
    void TearDown() override
    {
        // The configurer was built on *attribute and goes first, before the base class takes down
        // what it set up.
        configer.reset();
        FeatureFixture::TearDown();
    }
    QJsonObject Run(Op op, const QJsonObject &request) { return RunOp(*configer, op, request); }
    // Declared before configer: members are destroyed in reverse order, so the configurer never
    // outlives the attribute it was built on.
    std::unique_ptr<tagDEVICE_ATTRIBUTE> attribute;
    std::unique_ptr<ZAVModkitConfiger> configer;
};

TEST_F(ModkitPtzTest, CommandsReachTheGimbalOfThePosition)
{
    struct Case
    {
        const char *name;
        Op op;
        QJsonObject request;
        int cmdId;
        // Module type and index. The index is twice the position: 0 gives {4, 0}, 1 gives {4, 2},
        // 2 gives {4, 4}; a request without a position goes to {4, 0}.
        QJsonArray receiver;
        QString payload;
    };
    // Angles and speeds go out as little-endian 16-bit tenths, cut toward zero: yaw 12.34 becomes
    // 123 (7b00), yaw -0.19 becomes -1 (ffff), and pitch 0.05 becomes 0. Fields left out of a
    // request are sent as zero. Single-byte fields keep the low byte, so return_center 257
    // (0x0101) ends as 01. QJsonValue::toInt gives its default for a number that is not whole,
    // which is why position 1.5 lands on {4, 0}.
    const Case cases[] = {
        {"angle", &ZAVModkitConfiger::SetPtzAngle, {{"position", 1}, {"yaw", 12.34}, {"roll", -1}, {"pitch", 0.05}},
         0x0A, {4, 2}, "7b00f6ff00000000a200000000"},
        {"speed", &ZAVModkitConfiger::SetPtzSpeed, {{"position", 2}, {"yaw", -0.19}, {"pitch", 3}}, 0x0C, {4, 4},
         "ffff00001e00d800"},
        {"return to centre", &ZAVModkitConfiger::SetReturnCenter, {{"return_center", 257}}, 0x4C, {4, 0}, "0001"},
        {"calibration", &ZAVModkitConfiger::DoCail, {{"position", 1}, {"cail_type", 3}}, 0x08, {4, 2}, "03"},
        {"fine tuning", &ZAVModkitConfiger::DoFineTurning, {{"axis_value", 200}, {"axis_type", 6}}, 0x07, {4, 0}, "c805"},
        {"defaults", &ZAVModkitConfiger::DoRecoverDefaultParams, {{"position", 1}}, 0x13, {4, 2}, ""},
        {"subscribe", &ZAVModkitConfiger::StartSubscribePtzStatus, {}, 0x12, {4, 0}, "6637c01df8ff1f8003"},
        {"unsubscribe", &ZAVModkitConfiger::StopSubscribePtzStatus, {}, 0x12, {4, 0}, "000000000000000000"},
        {"fractional position reads as 0", &ZAVModkitConfiger::DoCail, {{"position", 1.5}}, 0x08, {4, 0}, "00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.op, c.request), kSuccess);
        const QList<QJsonObject> asked = Requests(0x04, c.cmdId);
        // Command ids 0x08 and 0x12 each serve two rows, so a count of one also shows that no
        // request of an earlier row is still recorded. The assertion must precede asked[0], which
        // needs a non-empty list.
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked[0].value("receiver").toArray(), c.receiver);
        EXPECT_EQ(asked[0].value("payload").toString(), c.payload);
        NextCase();
    }
}

// The reply's items are read through the types of the request; the walk ends with the data.
TEST_F(ModkitPtzTest, ParameterRepliesDecodeThroughTheRequestedTypes)
{
    // Values are given as text and packed by type: type 5 makes -3 the two bytes fdff, type 8
    // makes 1.5 the float 0000c03f. Id 258 (0x0102) is sent as its low byte 02, and the reply's
    // item 2 must still find its type through it.
    const QJsonObject write{{"position", 0},
                            {"data", QJsonArray{QJsonObject{{"id", 1}, {"type", 5}, {"value", "-3"}},
                                                QJsonObject{{"id", 258}, {"type", 8}, {"value", "1.5"}}}}};
    // A read sends just the id bytes, so 0102 here means ids 1 and 2, not an id with a length.
    const QJsonObject read{{"data", QJsonArray{QJsonObject{{"id", 1}, {"type", 5}}, QJsonObject{{"id", 2}, {"type", 8}}}}};
    const QJsonArray both{QJsonObject{{"id", 1}, {"value", -3.0}}, QJsonObject{{"id", 2}, {"value", 1.5}}};
    struct Case
    {
        const char *name;
        Op op;
        QJsonObject request;
        int cmdId;
        QString sent;
        QString reply;    // after the return code
        QJsonObject value;
    };
    // Each item is an id byte, a length byte and that many value bytes: 01 02 fdff, then 02 04
    // 0000c03f.
    const QString items = "0102fdff" "02040000c03f";
    // In the stepping row, id 9 was not requested and 02 01 ff has one byte where a float needs
    // four; both are passed by their length. In the cut-short row, 02 04 promises four bytes but
    // two follow, so just item 1 remains. An empty reply gives a VALUE without "data", while a
    // lone id byte gives an empty "data" array.
    const Case cases[] = {
        {"user write", &ZAVModkitConfiger::SetPtzUserParam, write, 0x0F, items, items, {{"data", both}}},
        {"control write", &ZAVModkitConfiger::SetPtzCtrlParam, write, 0x31, items, items, {{"data", both}}},
        {"adjustment", &ZAVModkitConfiger::DoGimbalAdjust, write, 0x40, items, items, {{"data", both}}},
        {"control calibration", &ZAVModkitConfiger::DoControlParaCali, write, 0x6A, items, items, {{"data", both}}},
        {"user read", &ZAVModkitConfiger::GetPtzUserParam, read, 0x10, "0102", items, {{"data", both}}},
        {"control read", &ZAVModkitConfiger::GetPtzCtrlParam, read, 0x32, "0102", items, {{"data", both}}},
        {"empty reply", &ZAVModkitConfiger::GetPtzUserParam, read, 0x10, "0102", "", {}},
        {"unknown id and odd length are stepped over", &ZAVModkitConfiger::GetPtzUserParam, read, 0x10, "0102",
         "0903aabbcc" "0201ff" "0102fdff" "02040000c03f", {{"data", both}}},
        {"cut-short item ends the walk", &ZAVModkitConfiger::GetPtzUserParam, read, 0x10, "0102",
         "0102fdff" "0204c03f", {{"data", QJsonArray{QJsonObject{{"id", 1}, {"value", -3.0}}}}}},
        {"lone id byte", &ZAVModkitConfiger::GetPtzUserParam, read, 0x10, "0102", "01", {{"data", QJsonArray{}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The leading 00 is the return code for success; the items start after it.
        Answer({{"cmd_set", 0x04}, {"cmd_id", c.cmdId}}, "00" + c.reply);
        EXPECT_EQ(Run(c.op, c.request), (QJsonObject{{"ERROR", "success"}, {"VALUE", c.value}}));
        // QList::value(0) yields an empty object when nothing was sent, so a missing request shows
        // up as a payload mismatch instead of an invalid access.
        EXPECT_EQ(Requests(0x04, c.cmdId).value(0).value("payload").toString(), c.sent);
        NextCase();
    }
}

TEST_F(ModkitPtzTest, ErrorsAndSilenceAnswerOnce)
{
    // The return code 07 sent by the gimbal comes back as ERROR_SUB_CODE; silence leaves that code
    // 0, which tells the two failures apart.
    const QJsonObject failed{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 7}, {"ERROR_STEP_CODE", 1}};
    const QJsonObject silent{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0}, {"ERROR_STEP_CODE", 1}};
    const std::pair<Op, int> ops[] = {{&ZAVModkitConfiger::SetPtzAngle, 0x0A},
                                      {&ZAVModkitConfiger::DoFineTurning, 0x07},
                                      {&ZAVModkitConfiger::GetPtzCtrlParam, 0x32}};
    for (const auto &op : ops) {
        SCOPED_TRACE(op.second);
        Answer({{"cmd_set", 0x04}, {"cmd_id", op.second}}, "07");
        // The request is empty, yet the expected code 7 can come only from the gimbal's answer, so
        // missing fields must not stop the command from being sent.
        EXPECT_EQ(Run(op.first, QJsonObject()), failed);
        NextCase();
        Silence({{"cmd_set", 0x04}, {"cmd_id", op.second}});
        EXPECT_EQ(Run(op.first, QJsonObject()), silent);
        NextCase();
    }
}

} // namespace

namespace {

TEST_F(ModkitPtzTest, GimbalPushesBecomeEventsOfTheirPosition)
{
    // The connection has no context object and lasts until configer is destroyed; TearDown does
    // that while the captured fixture still exists.
    QObject::connect(configer.get(), &ZAVModkitConfiger::PushData, [this](QJsonObject e) { events << e; });
    const auto value = [](const QJsonArray &data, int position) {
        return QJsonObject{{"data", data}, {"type", 2}, {"position", position}};
    };
    struct Case
    {
        const char *name;
        int cmdSet, cmdId;
        QJsonArray sender;
        QByteArray payload;
        QJsonObject event;   // empty: none
    };
    // Bytes 26 and 27 hold 38 ff, the little-endian signed 16-bit value -200, which the event
    // reports unscaled.
    QByteArray osd(53, '\0');
    osd[26] = char(0x38);
    osd[27] = char(0xFF);
    // Status items are signed (ff is -1), those of calibration and adjustment unsigned (ff is 255,
    // 01ff is 65281). In the long-item row the joined text reads 05 05 0102030405, then 09 06
    // 03aa: id 9 claims six bytes and has two. Sender {4, 6} matches no known position and reports
    // 0. Attitude angles are tenths, 85ff being -123 or -12.3; the expected values divide by 10.0f
    // because a float widened to double differs from the double literal.
    const Case cases[] = {
        {"status: signed values", 0x04, 0x66, {4, 2}, "0101ff" "0202feff" "0304ffffff7f",
         {{"EVENT", "PushPtzStatus"},
          {"VALUE", value({QJsonObject{{"id", 1}, {"value", -1}}, QJsonObject{{"id", 2}, {"value", -2}},
                           QJsonObject{{"id", 3}, {"value", 2147483647}}}, 1)}}},
        {"status: long item as bytes, short one ends the walk", 0x04, 0x66, {4, 4}, "0505010203040509" "0603aa",
         {{"EVENT", "PushPtzStatus"}, {"VALUE", value({QJsonObject{{"id", 5}, {"value", QJsonArray{1, 2, 3, 4, 5}}}}, 2)}}},
        {"calibration: unsigned, six bytes as an array", 0x04, 0x6E, {4, 0}, "0101ff" "0206010203040506",
         {{"EVENT", "PushControlParaCaliStatus"},
          {"VALUE", value({QJsonObject{{"id", 1}, {"value", 255}}, QJsonObject{{"id", 2}, {"value", QJsonArray{1, 2, 3, 4, 5, 6}}}}, 0)}}},
        {"adjustment from an unknown gimbal", 0x04, 0x6F, {4, 6}, "070201ff",
         {{"EVENT", "PushGimbalAdjustStatus"}, {"VALUE", value({QJsonObject{{"id", 7}, {"value", 0xFF01}}}, 0)}}},
        {"one byte is no event", 0x04, 0x66, {4, 2}, "01", {}},
        {"user parameters are not followed", 0x04, 0x10, {4, 2}, "000101ff", {}},
        {"calibration progress", 0x04, 0x30, {4, 2}, "2801",
         {{"EVENT", "PushCailStatus"}, {"VALUE", QJsonObject{{"progress", 40}, {"status", 1}, {"type", 2}, {"position", 1}}}}},
        {"attitude", 0x04, 0x05, {4, 4}, "85ff0a00f6ff00ff00000000000000000000ec01",
         {{"EVENT", "PushPtzAngle"},
          {"VALUE", QJsonObject{{"pitch", double(-123 / 10.0f)}, {"roll", 1.0}, {"yaw", -1.0},
                                {"roll_trim_val", double(-1 / 10.0f)}, {"pitch_trim_val", double(-20 / 10.0f)},
                                {"yaw_trim_val", double(1 / 10.0f)}, {"type", 2}, {"position", 2}}}}},
        {"flight controller roll", 0x03, 0x43, {3, 0}, osd.toHex(), {{"EVENT", "push_osd_roll"}, {"VALUE", QJsonObject{{"osd_roll", -200}}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Push(c.cmdSet, c.cmdId, c.payload, c.sender);
        // Stays empty for a row without an event, so the same comparison also proves that nothing
        // was emitted, or that nothing came twice.
        QList<QJsonObject> expected;
        if (!c.event.isEmpty())
            expected << c.event;
        EXPECT_EQ(events, expected);
        events.clear();
    }
}

TEST_F(ModkitPtzTest, ProductionTestAnswersAtOnceAndSendsWithoutAcknowledgement)
{
    // Value 300 is 0x012c, so item 4 goes out as 04 02 2c01.
    configer->DoPtzProductionTest({{"position", 1}, {"data", QJsonArray{QJsonObject{{"id", 4}, {"type", 1}, {"value", 300}}}}},
                                  Recorder());
    // Checked before the barrier: the reply must already be there when the call returns.
    EXPECT_EQ(replies, QList<QJsonObject>{kSuccess});
    // The reply says nothing about delivery, so the simulator's record is read only after this.
    Barrier();
    const QList<QJsonObject> sent = Requests(0x04, 0x68);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].value("receiver").toArray(), (QJsonArray{4, 2}));
    EXPECT_EQ(sent[0].value("payload").toString(), "04022c01");
    RunOut();
    // Counted again at the end, so a late second reply would fail the test.
    EXPECT_EQ(replies.size(), 1);
}

} // namespace
