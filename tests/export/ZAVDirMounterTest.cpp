// The directory mounters against the device simulator over a pseudo-terminal: the command each
// operation sends, its answer for a good reply, a refusal and silence, the settle time after the
// controller's flight-data mode, and that nothing is called back once a mounter is gone.
#include "ModuleSetFixture.h"
#include "MounterTestUtil.h"
#include "ZAVDirMounter.h"
#include "ZAVDirMounter1.h"
#include "ZAVDirMounter3.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>

#include <optional>

namespace {

using namespace mountertest;

// The answers a mounter gives, in order.
struct Answers
{
    std::vector<bool> values;
    std::function<void(bool)> Callback()
    {
        return [this](bool v) { values.push_back(v); };
    }
};

enum class Reply { Good, Refused, Silent };

class DirMounterTest : public modtest::ModuleSetTest
{
protected:
    // Makes the simulator answer the next request of the command as asked (silence: never).
    void Script(int cmdSet, int cmdId, Reply reply, const QByteArray &recordHex)
    {
        sim.Command(QJsonObject{{"cmd", "clear"}});
        sim.ClearReceived();
        if (reply == Reply::Silent) {
            sim.Rule(Match(cmdSet, cmdId), QJsonObject{{"reply", QJsonValue::Null}});
        } else {
            const QByteArray payload = (reply == Reply::Good ? "00" : "05") + recordHex;
            sim.Rule(Match(cmdSet, cmdId),
                     QJsonObject{{"times", 1}, {"reply", QJsonObject{{"payload", QString::fromLatin1(payload)}}}});
        }
        clock->AdvanceMs(1);    // lets the flow-controlled writer pass the request
    }

    bool WaitAnswer(const Answers &a, size_t count = 1)
    {
        const bool ok = zavtest::WaitFor([&] { return a.values.size() >= count; }, 10000);
        QCoreApplication::processEvents();
        return ok;
    }

    // Moves the clock through every resend of a silent request until it is given up.
    void RunOutTries(int cmdSet, int cmdId, int tries, int timeoutMs)
    {
        for (int write = 2; write <= tries + 1; ++write) {
            Tick(timeoutMs + 1);
            ASSERT_TRUE(WaitWritten(cmdSet, cmdId, write)) << "write " << write;
        }
        Tick(timeoutMs + 1);
        Barrier();
        QCoreApplication::processEvents();
    }
};

TEST(DirMounterEmpty, AnswersTrueBeforeReturning)
{
    ZAVDirMounterEmpty mounter;
    std::vector<bool> seen;
    mounter.Mount([&](bool v) { seen.push_back(v); });
    ASSERT_EQ(seen, std::vector<bool>{true});
    mounter.DeMount([&](bool v) { seen.push_back(v); });
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
}

// Every operation of both mounters: the frame it writes, and its answer to a good reply, a
// refusal and silence (after all its tries). Refusals and silence are failures: an export must
// not go on as if the device had exposed its files.
TEST_F(DirMounterTest, EachOperationSendsItsCommandAndReportsTheOutcome)
{
    struct Case
    {
        const char *name;
        int mounterKind;
        bool mount;
        int cmdSet, cmdId;
        QByteArray request;
        MODULE_ID receiver;
        QByteArray record;
        int tries, timeoutMs;
    };
    const std::vector<Case> cases = {
        {"controller mode", 1, true, 0x03, 0x39, "", kController, "00000000", 0, 1500},
        {"controller reboot", 1, false, 0x00, 0x0B, "000164000000" + QByteArray(16, '0'), kController, "00000000",
         10, 200},
        {"file server on", 3, true, 0x00, 0x5B, "01", kDevice, "00", 5, 800},
        {"file server off", 3, false, 0x00, 0x5B, "00", kDevice, "00", 5, 800},
    };
    for (const Case &c : cases) {
        for (Reply reply : {Reply::Good, Reply::Refused, Reply::Silent}) {
            SCOPED_TRACE(std::string(c.name) + " reply " + std::to_string(int(reply)));
            std::unique_ptr<ZAVDirMounter> mounter;
            if (c.mounterKind == 1)
                mounter = std::make_unique<ZAVDirMounter1>(kHost, c.receiver, io);
            else
                mounter = std::make_unique<ZAVDirMounter3>(kHost, c.receiver, io);
            Script(c.cmdSet, c.cmdId, reply, c.record);
            Answers answers;
            if (c.mount)
                mounter->Mount(answers.Callback());
            else
                mounter->DeMount(answers.Callback());
            EXPECT_TRUE(answers.values.empty()) << "answered before the device did";
            ASSERT_TRUE(WaitWritten(c.cmdSet, c.cmdId, 1));
            cmdtest::ExpectFrame(LastFrame(c.cmdSet, c.cmdId), 1, modtest::Ep(kHost), modtest::Ep(c.receiver),
                                 c.cmdSet, c.cmdId, c.request, false, 2);
            if (reply == Reply::Silent) {
                Tick(c.timeoutMs);
                Barrier();
                EXPECT_EQ(Written(c.cmdSet, c.cmdId), 1) << "resent before its time-out";
                RunOutTries(c.cmdSet, c.cmdId, c.tries, c.timeoutMs);
                EXPECT_EQ(Written(c.cmdSet, c.cmdId), c.tries + 1);
            } else {
                ASSERT_TRUE(zavtest::WaitFor([&] { return Written(c.cmdSet, c.cmdId) >= 1; }));
            }
            if (reply == Reply::Good && c.mounterKind == 1 && c.mount) {
                // The controller's files appear a moment after the acknowledgement.
                auto *settling = static_cast<ZAVDirMounter1 *>(mounter.get());
                ASSERT_TRUE(zavtest::WaitFor([&] { return settling->IsSettling(); }, 10000));
                Tick(ZAVDirMounter1::kSettleMs - 1);
                QCoreApplication::processEvents();
                EXPECT_TRUE(answers.values.empty()) << "answered before the settle time";
                Tick(1);
            }
            ASSERT_TRUE(WaitAnswer(answers));
            EXPECT_EQ(answers.values, std::vector<bool>{reply == Reply::Good});
            // Exactly one answer: later time does not bring another.
            Tick(20 * (c.timeoutMs + 1));
            QCoreApplication::processEvents();
            EXPECT_EQ(answers.values.size(), 1u);
        }
    }
}

// A mounter destroyed while its request is pending, or during the settle time after the
// controller's acknowledgement, never calls back.
TEST_F(DirMounterTest, NothingIsCalledBackAfterTheMounterIsGone)
{
    {
        SCOPED_TRACE("during the settle time");
        auto mounter = std::make_unique<ZAVDirMounter1>(kHost, kController, io);
        Script(0x03, 0x39, Reply::Good, "00000000");
        Answers answers;
        mounter->Mount(answers.Callback());
        ASSERT_TRUE(zavtest::WaitFor([&] { return mounter->IsSettling(); }));
        mounter.reset();
        Tick(ZAVDirMounter1::kSettleMs * 4);
        QCoreApplication::processEvents();
        EXPECT_TRUE(answers.values.empty());
    }
    for (int kind : {1, 3}) {
        SCOPED_TRACE("request pending, kind " + std::to_string(kind));
        std::unique_ptr<ZAVDirMounter> mounter;
        if (kind == 1)
            mounter = std::make_unique<ZAVDirMounter1>(kHost, kController, io);
        else
            mounter = std::make_unique<ZAVDirMounter3>(kHost, kDevice, io);
        Script(0x00, 0x0B, Reply::Silent, "");
        sim.Rule(Match(0x00, 0x5B), QJsonObject{{"reply", QJsonValue::Null}});
        Answers answers;
        mounter->DeMount(answers.Callback());
        ASSERT_TRUE(zavtest::WaitFor([&] { return Written(0x00, kind == 1 ? 0x0B : 0x5B) >= 1; }));
        mounter.reset();
        for (int i = 0; i < 15; ++i)
            Tick(1000);
        Barrier();
        QCoreApplication::processEvents();
        EXPECT_TRUE(answers.values.empty());
    }
}

} // namespace
