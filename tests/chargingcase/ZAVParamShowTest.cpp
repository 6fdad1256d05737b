// The read-outs of a charging case or power station against the simulated battery and station
// modules: each operation's request (command, endpoints, zero bytes of its size), the answers as a
// table of raw records to what the page is told (each field at its limits, unread bytes set to show
// they stay unread), short replies and error codes that fail without a read past what came, and
// silence or a vanishing link that end in the time-out answer, each answered once.
#include "CaseDeviceFixture.h"

#include "ZAVParamShowMgr.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>

using namespace cctest;

namespace {

using Operation = void (ZAVParamShowMgr::*)(ZAVParamShowMgr::Reply);

// A record of size bytes, every byte 0xA5 unless written: bytes the host does not read.
class Raw
{
public:
    explicit Raw(int size) : m_bytes(size, char(0xA5)) {}
    Raw &U8(int at, uint8_t v)
    {
        m_bytes[at] = char(v);
        return *this;
    }
    Raw &U16(int at, uint16_t v)
    {
        qToLittleEndian(v, m_bytes.data() + at);
        return *this;
    }
    Raw &U32(int at, uint32_t v)
    {
        qToLittleEndian(v, m_bytes.data() + at);
        return *this;
    }
    // The reply payload: return code 0, then the record cut to keep bytes (all when negative).
    QString Reply(int keep = -1) const { return "00" + QString::fromLatin1(m_bytes.left(keep < 0 ? m_bytes.size() : keep).toHex()); }

private:
    QByteArray m_bytes;
};

Raw Dynamic(int32_t voltage, int32_t current, int16_t temperature, uint8_t soc)
{
    return Raw(33).U32(1, uint32_t(voltage)).U32(5, uint32_t(current)).U16(17, uint16_t(temperature)).U8(20, soc);
}

QJsonObject DynamicValue(double voltage, double current, double temperature, int soc)
{
    return {{"ERROR", "SUCCESS"},
            {"VALUE", QJsonObject{{"batvoltage", voltage}, {"current_current", current}, {"temperature", temperature}, {"soc", soc}}}};
}

Raw Machine(std::array<uint8_t, 3> date, std::array<uint8_t, 4> board)
{
    Raw raw(62);
    for (int i = 0; i < 3; ++i)
        raw.U8(i, date[size_t(i)]);
    for (int i = 0; i < 4; ++i)
        raw.U8(50 + i, board[size_t(i)]);
    return raw;
}

QJsonObject MachineValue(const char *version, const char *date)
{
    return {{"ERROR", "SUCCESS"}, {"VALUE", QJsonObject{{"main_board_version", version}, {"production_date", date}}}};
}

struct Ac
{
    uint8_t status;
    uint32_t vol, cur, rpwr;
    uint16_t freq;
};
struct Dc
{
    uint8_t status;
    uint16_t vol, cur;
};

Raw Power(Ac in, Ac out, Dc a1, Dc a2, Dc c1, Dc c2, uint8_t dc)
{
    Raw raw(59);
    int at = 0;
    for (const Ac &p : {in, out}) {
        raw.U8(at, p.status).U32(at + 1, p.vol).U32(at + 5, p.cur).U32(at + 9, p.rpwr).U16(at + 13, p.freq);
        at += 15;
    }
    for (const Dc &p : {a1, a2, c1, c2}) {
        raw.U8(at, p.status).U16(at + 1, p.vol).U16(at + 3, p.cur);
        at += 5;
    }
    raw.U8(50, dc);
    return raw;
}

QJsonObject AcValue(int status, double vol, double cur, double rpwr, double freq)
{
    return {{"status", status}, {"vol", vol}, {"cur", cur}, {"rpwr", rpwr}, {"freq", freq}};
}
QJsonObject DcValue(int status, double vol, double cur, double rpwr)
{
    return {{"status", status}, {"vol", vol}, {"cur", cur}, {"rpwr", rpwr}};
}

QJsonObject Failure(int code)
{
    return {{"ERROR", "FAILURE"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", code}};
}

struct Command
{
    const char *name;
    Operation operation;
    int cmdId;
    QJsonArray receiver;
    int requestSize;
};

const Command kStatic{"GetBatteryStaticInfo", &ZAVParamShowMgr::GetBatteryStaticInfo, 0x01, At(11, 0), 9};
const Command kDynamic{"GetBatteryDynamicInfo", &ZAVParamShowMgr::GetBatteryDynamicInfo, 0x02, At(11, 0), 4};
const Command kMachine{"GetMachineInformation", &ZAVParamShowMgr::GetMachineInformation, 0x81, At(11, 5), 9};
const Command kPower{"GetDynamicPowerInfo", &ZAVParamShowMgr::GetDynamicPowerInfo, 0x82, At(11, 5), 4};

class ReadOutTest : public CaseDeviceTest
{
protected:
    void SetUp() override
    {
        CaseDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        Arrive(Record(Row::Ky100));
        mgr = Device()->param_show_mgr;
        ASSERT_TRUE(mgr);
    }
    // One request answered with payload (hex; null: not answered), and what it got.
    Answers Ask(const Command &c, const QJsonValue &payload)
    {
        sim.Command({{"cmd", "clear"}});
        if (payload.isNull())
            Silence({{"cmd_set", 0x0D}, {"cmd_id", c.cmdId}});
        else
            Answer({{"cmd_set", 0x0D}, {"cmd_id", c.cmdId}}, payload.toString());
        Answers answers;
        ((*mgr).*c.operation)(answers.Sink());
        WaitUntil([&] { return answers.size() > 0; });
        RunOut();
        return answers;
    }
    std::shared_ptr<ZAVParamShowMgr> mgr;
};

} // namespace

// Each operation asks its own module once per try with a zeroed request of its size, from (10, 1).
TEST_F(ReadOutTest, EachOperationSendsItsRequest)
{
    for (const Command &c : {kStatic, kDynamic, kMachine, kPower}) {
        SCOPED_TRACE(c.name);
        const int before = Requests(0x0D, c.cmdId).size();
        const Answers answers = Ask(c, "03");
        ASSERT_EQ(answers.size(), 1u);
        const QList<QJsonObject> sent = Requests(0x0D, c.cmdId).mid(before);
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].value("receiver").toArray(), c.receiver);
        EXPECT_EQ(sent[0].value("sender").toArray(), At(10, 1));
        EXPECT_EQ(sent[0].value("payload").toString(), QString(c.requestSize * 2, QLatin1Char('0')));
    }
}

// Raw records to answers: every field at its limits, scaled as the page shows it.
TEST_F(ReadOutTest, RecordsAreDecodedFromTheirOwnBytes)
{
    struct Case
    {
        const char *what;
        Command command;
        QString reply;
        QJsonObject answer;
    };
    const Ac zeroAc{0, 0, 0, 0, 0};
    const Dc zeroDc{0, 0, 0};
    const QJsonObject acZero = AcValue(0, 0, 0, 0, 0), dcZero = DcValue(0, 0, 0, 0);
    const std::vector<Case> cases{
        {"static record: success alone", kStatic, Raw(44).Reply(), {{"ERROR", "SUCCESS"}}},
        {"battery: ordinary", kDynamic, Dynamic(15400, -1200, 253, 80).Reply(), DynamicValue(15.4, -1.2, 25.3, 80)},
        {"battery: -1 everywhere", kDynamic, Dynamic(-1, -1, -1, 0).Reply(), DynamicValue(-0.001, -0.001, -0.1, 0)},
        {"battery: lowest", kDynamic, Dynamic(INT32_MIN, INT32_MIN, INT16_MIN, 0).Reply(),
         DynamicValue(-2147483.648, -2147483.648, -3276.8, 0)},
        {"battery: highest", kDynamic, Dynamic(INT32_MAX, INT32_MAX, INT16_MAX, 255).Reply(),
         DynamicValue(2147483.647, 2147483.647, 3276.7, 255)},
        {"machine: two digits a byte", kMachine, Machine({15, 6, 23}, {4, 3, 2, 1}).Reply(), MachineValue("01.02.0304", "23-06-15")},
        {"machine: zeros", kMachine, Machine({0, 0, 0}, {0, 0, 1, 2}).Reply(), MachineValue("02.01.0000", "00-00-00")},
        {"machine: three digits", kMachine, Machine({123, 255, 9}, {255, 100, 5, 123}).Reply(),
         MachineValue("123.05.100255", "09-255-123")},
        {"power: ordinary ports", kPower,
         Power({1, 230000, 1500, 345000, 50000}, {2, 220000, 1000, 220000, 60000}, {1, 5000, 2000}, {0, 12000, 1500},
               {1, 20000, 3250}, {0, 9000, 2220}, 1)
             .Reply(),
         {{"ERROR", "SUCCESS"},
          {"VALUE", QJsonObject{{"AcIn", AcValue(1, 230, 1.5, 345, 50)},
                                {"Acout", AcValue(2, 220, 1, 220, 60)},
                                {"A1out", DcValue(1, 5, 2, 10)},
                                {"A2out", DcValue(0, 12, 1.5, 18)},
                                {"C1out", DcValue(1, 20, 3.25, 65)},
                                {"C2out", DcValue(0, 9, 2.22, 19.98)},
                                {"Dcout", QJsonObject{{"status", 1}}}}}}},
        {"power: highest, never negative", kPower,
         Power({255, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT16_MAX}, zeroAc, {255, UINT16_MAX, UINT16_MAX}, zeroDc, zeroDc,
               zeroDc, 255)
             .Reply(),
         {{"ERROR", "SUCCESS"},
          {"VALUE", QJsonObject{{"AcIn", AcValue(255, 4294967.295, 4294967.295, 4294967.295, 65.535)},
                                {"Acout", acZero},
                                {"A1out", DcValue(255, 65.535, 65.535, 4294.836225)},
                                {"A2out", dcZero},
                                {"C1out", dcZero},
                                {"C2out", dcZero},
                                {"Dcout", QJsonObject{{"status", 255}}}}}}},
        // More bytes than the record: the record's own are read.
        {"battery: longer reply", kDynamic, Dynamic(1000, 0, 0, 1).Reply() + "ffffffff", DynamicValue(1, 0, 0, 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Answers answers = Ask(c.command, c.reply);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.at(0), c.answer);
    }
}

// A reply too short for its record fails with code 0, whatever bytes it holds; a return code fails
// with that code (even when a whole record follows); the device's silence and a link that goes
// away end in the time-out answer once the tries (one send and five resends) are used up.
TEST_F(ReadOutTest, ShortRepliesErrorsAndSilenceFail)
{
    struct Case
    {
        const char *what;
        Command command;
        QJsonValue reply;
        int code;
    };
    const std::vector<Case> cases{
        {"static, a byte short", kStatic, Raw(44).Reply(43), 0},
        {"battery, a byte short", kDynamic, Dynamic(1, 1, 1, 1).Reply(32), 0},
        {"battery, return code alone", kDynamic, "00", 0},
        {"machine, a byte short", kMachine, Machine({1, 2, 3}, {1, 2, 3, 4}).Reply(61), 0},
        {"power, a byte short", kPower, Raw(59).Reply(58), 0},
        {"power, nothing at all", kPower, "", 0},
        {"battery, code 3", kDynamic, "03", 3},
        {"machine, code 255 with a record", kMachine, "ff" + Machine({1, 2, 3}, {1, 2, 3, 4}).Reply().mid(2), 255},
        {"static, silence", kStatic, QJsonValue::Null, 0},
        {"power, silence", kPower, QJsonValue::Null, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = Requests(0x0D, c.command.cmdId).size();
        const Answers answers = Ask(c.command, c.reply);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers.at(0), Failure(c.code));
        EXPECT_EQ(Requests(0x0D, c.command.cmdId).size() - before, c.reply.isNull() ? 6 : 1);
    }
    // The link goes away under a request: the time-out answer, once.
    Silence({{"cmd_set", 0x0D}});
    Answers answers;
    mgr->GetBatteryDynamicInfo(answers.Sink());
    Settle();
    VanishLink();
    RunOut();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.at(0), Failure(0));
}

// Two requests at once get their own answers, in the order the device gives them.
TEST_F(ReadOutTest, RequestsInFlightAnswerApart)
{
    Answer({{"cmd_set", 0x0D}, {"cmd_id", 0x82}}, "04");
    Answers first, second, battery;
    mgr->GetDynamicPowerInfo(first.Sink());
    mgr->GetDynamicPowerInfo(second.Sink());
    mgr->GetBatteryDynamicInfo(battery.Sink());
    WaitUntil([&] { return first.size() && second.size() && battery.size(); });
    RunOut();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(battery.size(), 1u);
    EXPECT_EQ(first.at(0), Failure(4));
    EXPECT_EQ(second.at(0), Failure(4));
    EXPECT_EQ(battery.at(0).value("ERROR").toString(), "SUCCESS");
}
