// The controller set-up question over a pseudo-terminal against the device simulator: the frame
// it sends, and how each shape of reply ends.
#include "CommandTestUtil.h"
#include "LogRecords.h"
#include "ZAVDM368CommandSet.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

using cmdtest::Counting;
using cmdtest::ExpectFrame;
using cmdtest::Tally;

namespace {

class DM368Set : public cmdtest::SimLink
{
protected:
    void SetUp() override
    {
        // The run's log file is open before anything logs, so the lines can be read back.
        ZAVLogger::CreateDebugger();
        SimLink::SetUp();
    }
    std::shared_ptr<Tally> Ask(ZAVDM368CommandSet &set, int tries = 3, int timeoutMs = 1000)
    {
        // Shared with the callback, so the tally lives on even when the set that asked is
        // destroyed first.
        auto tally = std::make_shared<Tally>();
        set.GetSetupStatus(0x77, Counting<DM368_SETUP_STATUS>(tally), tries, timeoutMs);
        return tally;
    }
    std::function<bool()> Alive() const
    {
        // Captures nothing and always says yes, so it can still be called after the set is gone,
        // as one test below needs.
        return [] { return true; };
    }
};

TEST_F(DM368Set, SendsOneByteQuestionToItsReceiver)
{
    ZAVDM368CommandSet set(MODULE_ID(10, 0), MODULE_ID(13, 0), io, Alive());
    // The first byte of the payload is the return code and the other three are the record: 00,
    // then 000001.
    sim.Rule(QJsonObject{{"cmd_set", 8}}, QJsonObject{{"reply", QJsonObject{{"payload", "00000001"}}}});
    const auto tally = Ask(set);
    Settle(tally, 3, 1000);
    const QList<QJsonObject> rx = Requests(1);
    ASSERT_EQ(rx.size(), 1);
    ExpectFrame(rx[0], 1, QJsonArray{10, 0}, QJsonArray{13, 0}, 0x08, 0x02, "77", false, 2);
    EXPECT_EQ(tally->successes, 1) << tally->Describe();
    EXPECT_EQ(tally->record.toHex(), "000001");
}

TEST_F(DM368Set, EveryReplyShapeEndsInOneCallback)
{
    struct Row
    {
        const char *payload;
        int successes, failures, code;
        bool hasRecord;
        QByteArray record;
    };
    // The rule behind the rows: a record counts only when all three bytes follow the code. Code 0
    // alone is the exception and gives zeros, while code 0 with one or two record bytes is a
    // failure that still reports code 0. An error with a full record, as in 05aabbcc, is a failure
    // that hands the record over.
    const Row rows[] = {
        {"00", 1, 0, 0, true, "000000"},          // code alone: a record of zeros
        {"05", 0, 1, 5, false, ""},               // error code alone: no record beyond it
        {"0001", 0, 1, 0, false, ""},             // record cut short
        {"000102", 0, 1, 0, false, ""},
        {"0501", 0, 1, 5, false, ""},
        {"050102", 0, 1, 5, false, ""},
        {"00010203", 1, 0, 0, true, "010203"},
        {"0001020304ff", 1, 0, 0, true, "010203"}, // further bytes ignored
        {"05aabbcc", 0, 1, 5, true, "aabbcc"},
    };
    ZAVDM368CommandSet set(MODULE_ID(10, 0), MODULE_ID(13, 0), io, Alive());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.payload);
        // Otherwise the rule of the row before could still answer this row's question.
        ClearRules();
        sim.Rule(QJsonObject{{"cmd_set", 8}}, QJsonObject{{"reply", QJsonObject{{"payload", row.payload}}}});
        const auto tally = Ask(set);
        Settle(tally, 3, 1000);
        // Exactly one callback in all, so a failed row cannot also have reported a time-out or a
        // success.
        EXPECT_EQ(tally->Total(), 1) << tally->Describe();
        EXPECT_EQ(tally->successes, row.successes) << tally->Describe();
        EXPECT_EQ(tally->failures, row.failures) << tally->Describe();
        EXPECT_EQ(tally->code, row.code);
        EXPECT_EQ(tally->hasRecord, row.hasRecord);
        EXPECT_EQ(tally->record.toHex(), row.record);
    }
}

TEST_F(DM368Set, EmptyReplyIsLoggedAndFails)
{
    ZAVDM368CommandSet set(MODULE_ID(10, 0), MODULE_ID(13, 0), io, Alive());
    sim.Rule(QJsonObject{{"cmd_set", 8}}, QJsonObject{{"reply", QJsonObject{{"payload", ""}}}});
    const auto tally = Ask(set);
    Settle(tally, 3, 1000);
    // An empty reply is still a reply: it ends as a failure, not as a time-out. With no byte to
    // take a code from, the code stays 0.
    EXPECT_EQ(tally->failures, 1) << tally->Describe();
    EXPECT_EQ(tally->code, 0);
    EXPECT_FALSE(tally->hasRecord);

    // The sizes in the line are those of this case: nothing received, a record of three bytes and
    // a return code of one.
    const QByteArray line = "callback returncode size exception!iRetAllSize:0,iParamSize:3,returnCodeSize:1";
    // The log is written in the background, so the line may not be there yet when the callback has
    // run.
    EXPECT_TRUE(zavtest::WaitFor([&] {
        for (const QByteArray &record : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
            if (record.contains(line) && record.contains("OnAckT2"))
                return true;
        return false;
    }));
}

TEST_F(DM368Set, SilenceEndsInTheTimeOutAfterEveryTry)
{
    ZAVDM368CommandSet set(MODULE_ID(10, 0), MODULE_ID(13, 0), io, Alive());
    const auto tally = Ask(set, 3, 1000);
    // Four sends with 1000 ms of waiting each make 4000 ms on the clock; 6000 leaves room for the
    // last one to run out.
    AdvanceUntil([&] { return tally->Total() > 0; }, 6000);
    // Runs on after the time-out, so that a second callback would show in the total.
    Settle(tally, 3, 1000);
    EXPECT_EQ(tally->timeouts, 1) << tally->Describe();
    EXPECT_EQ(tally->Total(), 1);
    // Tries 3: the question went out four times.
    EXPECT_EQ(Requests(4).size(), 4);
}

TEST_F(DM368Set, ReplyStillArrivesAfterTheSetIsGone)
{
    auto set = std::make_unique<ZAVDM368CommandSet>(MODULE_ID(10, 0), MODULE_ID(13, 0), io, Alive());
    sim.Rule(QJsonObject{{"cmd_set", 8}}, QJsonObject{{"reply", QJsonObject{{"payload", "00000001"}}}, {"delay_ms", 50}});
    const auto tally = Ask(*set);
    // The reply is held back for 50 ms, so the set is destroyed while its question is still open.
    // The answer must reach the callback without touching the set.
    set.reset();
    Settle(tally, 3, 1000);
    EXPECT_EQ(tally->successes, 1) << tally->Describe();
}

TEST_F(DM368Set, PushesOfTheSetAreDropped)
{
    // A push of set 0x08 to the host, then an answer to a question: only the answer counts.
    ZAVDM368CommandSet set(MODULE_ID(10, 0), MODULE_ID(13, 0), io, Alive());
    // The push carries the record 000001 and the answer below 000000, so the record that arrives
    // tells which of the two was taken. Without that difference a push mistaken for the answer
    // would go unnoticed.
    sim.Send(QJsonObject{{"version", 1}, {"sender", QJsonArray{13, 0}}, {"receiver", QJsonArray{10, 0}}, {"seq", 4321},
                         {"cmd_set", 8}, {"cmd_id", 2}, {"ack", false}, {"ack_type", 0}, {"payload", "00000001"}});
    sim.Rule(QJsonObject{{"cmd_set", 8}}, QJsonObject{{"reply", QJsonObject{{"payload", "00000000"}}}});
    const auto tally = Ask(set);
    Settle(tally, 3, 1000);
    EXPECT_EQ(tally->Total(), 1) << tally->Describe();
    EXPECT_EQ(tally->record.toHex(), "000000");
}

} // namespace
