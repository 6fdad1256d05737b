#pragma once
// Lets a link to the device simulator settle without waiting in real time: once Settle returns,
// every frame written to the device has reached it and every answer it gave (and whatever those
// answers started, in turn) has been handled by the engine. A late answer or a second end of a
// run would have shown by then. The frames it writes for this are forgotten from the simulator's
// record, so counts of what reached the device stay those of the code under test.
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVLifeToken.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <functional>
#include <memory>

class SimLinkSettler
{
public:
    // A command set no device speaks: the marker is left unanswered, the question is answered
    // from any endpoint, behind every answer the device gave before it.
    static constexpr int kSet = 0xEE;
    static constexpr int kMarkerId = 0xED;
    static constexpr int kQuestionId = 0xEE;

    // Teaches a freshly started simulator to answer the question.
    static bool Arm(ZAVDevSim &sim)
    {
        const QJsonObject rule{{"cmd", "rule"},
                               {"match", QJsonObject{{"cmd_set", kSet}, {"cmd_id", kQuestionId}}},
                               {"reply", QJsonObject{{"payload", "00"}}}};
        return !sim.Command(rule).isEmpty();
    }

    // Lets the device answer in real time and moves the clock only once the link has settled, so
    // a loaded machine does not see a time-out that the device did not cause; reopens the link
    // when the device comes back after a reboot (as discovery would). True once done holds.
    bool Drive(ZAVDevSim &sim, ZAVCmdIo &io, ZAVManualClock &clock, const std::function<bool()> &done,
               int maxClockMs, int stepMs)
    {
        for (int moved = 0;; moved += stepMs) {
            if (zavtest::WaitFor(done, 40))
                return true;
            if (sim.BackCount() > backs_) {
                backs_ = sim.BackCount();
                io.Close();
                io.Open(sim.PtyPath(), 115200);
            }
            if (moved >= maxClockMs)
                return done();
            Settle(sim, io);
            if (done())
                return true;
            clock.AdvanceMs(stepMs);
            io.OnCheckTimerOut();
        }
    }

    // Moves the clock on by ms in steps, settling the link after each.
    void Advance(ZAVDevSim &sim, ZAVCmdIo &io, ZAVManualClock &clock, int ms, int stepMs)
    {
        for (int moved = 0; moved < ms; moved += stepMs) {
            clock.AdvanceMs(stepMs);
            io.OnCheckTimerOut();
            Settle(sim, io);
        }
    }

    // Settles unless the device rebooted onto a terminal the link has not followed yet.
    void Settle(ZAVDevSim &sim, ZAVCmdIo &io) { Settle(sim, io, backs_ == sim.BackCount()); }

    // linkCurrent: the engine is open on the simulator's present terminal (not one it left when
    // it rebooted); nothing can pass otherwise, so there is nothing to wait for.
    void Settle(ZAVDevSim &sim, ZAVCmdIo &io, bool linkCurrent)
    {
        if (linkCurrent && io.IsOpen() && !sim.HungUp()) {
            // Each round follows the answers that answers before started; a chain of questions ends.
            for (int round = 0; round < 100; ++round) {
                if (!Barrier(sim, io))
                    break;
                const int answered = AnsweredBy(sim);
                if (answered == answered_)
                    break;
                answered_ = Question(sim, io) ? answered + 1 : answered;
            }
            sim.ForgetReceived([](const QJsonObject &f) { return f.value("cmd_set").toInt() == kSet; });
        }
        QCoreApplication::processEvents();
    }

private:
    int backs_ = 0; // reboots of the simulator the link has followed

    // Writes a marker behind everything written so far and waits until the device has it (or
    // has gone away): every frame written before has then reached it.
    static bool Barrier(ZAVDevSim &sim, ZAVCmdIo &io)
    {
        static int seq = 0;
        const int mine = ++seq;
        ZAVV1CmdPacker packer;
        packer.sender = MODULE_ID(10, 1);
        packer.receiver = MODULE_ID(30, 0);
        packer.cmdSet = kSet;
        packer.cmdId = kMarkerId;
        ZAVCommand marker;
        if (!packer.Pack(marker, mine))
            return false;
        const int backs = sim.BackCount();
        io.WriteRawData(marker.wireFrame);
        bool seen = false;
        zavtest::WaitFor([&] {
            const QList<QJsonObject> rx = sim.Received();
            for (int i = rx.size() - 1; i >= 0 && !seen; --i)
                seen = rx[i].value("cmd_set").toInt() == kSet && rx[i].value("seq").toInt() == mine;
            return seen || sim.HungUp() || sim.BackCount() != backs;
        });
        return seen;
    }

    // Requests the simulator has answered (or will answer, when the answer is delayed).
    static int AnsweredBy(ZAVDevSim &sim)
    {
        const QJsonObject stats = sim.Command(QJsonObject{{"cmd", "stats"}});
        return stats.value("received").toInt() - stats.value("unanswered").toInt();
    }

    // Asks the question through the engine and waits for its answer: answers come back in order,
    // so once it is in, every answer the device gave before has been handled.
    static bool Question(ZAVDevSim &sim, ZAVCmdIo &io)
    {
        ZAVV1CmdPacker packer;
        packer.sender = MODULE_ID(10, 1);
        packer.receiver = MODULE_ID(30, 0);
        packer.cmdSet = kSet;
        packer.cmdId = kQuestionId;
        packer.ackType = 2;
        ZAVCommand question;
        if (!packer.Pack(question, 0))
            return false;
        auto answered = std::make_shared<bool>(false);
        ZAVLifeToken life;
        // Tried once: a device that went away leaves it pending, and the clock ends it.
        io.WriteCommand(question, [answered](const ZAVCommand &) { *answered = true; }, nullptr, 0, false, 1000,
                        life.Watch().Hook());
        return zavtest::WaitFor([&] { return *answered || sim.HungUp(); }, 2000) && *answered;
    }

    int answered_ = 0;
};
