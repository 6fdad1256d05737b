#pragma once
// A test fixture with a simulated device on a pseudo-terminal behind the real serial transport
// and request engine, and the process clock held by hand: resends and time-outs happen when the
// test moves it. The fixture that derives from it starts the simulator with its handlers and
// opens io; this part drives the dialogue and looks at what reached the device.
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVSimBarrier.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class ZAVSimFixture : public ::testing::Test
{
public:
    // Requests matching match are answered with payload (hex), or never.
    void Answer(const QJsonObject &match, const QString &payloadHex, int times = -1);
    void Silence(const QJsonObject &match, int times = -1);

    // Lets the device answer and moves the clock on whenever it has nothing more to say, until
    // done holds or the clock has moved maxClockMs. Returns done().
    bool WaitUntil(const std::function<bool()> &done, int maxClockMs = 300000);
    // Moves the clock well past every wait, resend and time-out still pending, and lets what
    // that brings land: whatever would still happen has happened after this.
    void RunOut();
    // Moves the clock and runs the request engine's check once.
    void Tick(int64_t advanceMs);
    // Until every frame written so far has reached the device and every answer it gave has been
    // handled: the clock may move without overtaking an answer on its way. Nothing on a closed link.
    void Settle();
    // Writes a marker behind everything written so far and waits until the simulator has it:
    // after this every frame written before is in Received().
    void Barrier();
    // Asks the device a question of our own through the engine and waits for the answer: answers
    // come back in order, so once it is in, every answer the device gave before has been handled.
    // False when the device leaves it unanswered.
    bool AnswerBarrier();
    // Every frame received so far but the markers and questions of the barriers.
    QList<QJsonObject> DeviceFrames() const;
    // Those of a command set and id (all ids when cmdId < 0), and of them those to one receiver
    // (all when receiver is empty).
    QList<QJsonObject> Requests(int cmdSet, int cmdId = -1, const QJsonArray &receiver = QJsonArray()) const;

protected:
    // Facts of a simulated module through one of the simulator's handlers (cmd: "general", ...).
    QJsonObject ModuleFacts(const char *cmd, const QJsonArray &module, QJsonObject facts);
    // Runs after each settling of WaitUntil and RunOut, for work that lands through the event
    // loop rather than the device (until: when to stop early).
    virtual void Pump(const std::function<bool()> &until) { (void)until; }

public:
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    zavsim::Deeds m_deeds; // what the device had done when Settle last saw it handled
};
