#pragma once
// What the identification tests share: a simulated device on a pseudo-terminal behind the real
// serial transport and request engine, the process clock held by hand (resends, time-outs and the
// identifiers' waits happen when the test moves it), the record the device manager would hand
// over, short waits, signed pack configurations and the lines of the run's log file.
#include "LogRecords.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVIdentifier.h"
#include "ZAVIdentifyTiming.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace idtest {

// Names under which the product registry holds the configurations the tests identify: an
// aircraft and glasses that are asked through their query modules, and a remote controller.
// Installed before the registry is first used.
extern const char *const kAircraft;   // "tiu"
extern const char *const kGlasses;    // "tyf"
extern const char *const kController; // "tjk"

// The identifiers' waits, short; request tries keep their values.
tagIDENTIFY_TIMING ShortTiming();

// A signed pack configuration (test key of the key settings) whose release carries the version
// text, padded with module entries to at least minSize bytes. rogue: signed by a key the
// settings do not know.
QByteArray SignedPackCfg(const QString &version, int minSize = 0, bool rogue = false);

// Lines of the run's log file holding text (waits for the writer).
using zavtest::HasLogLine;
using zavtest::LogLinesWith;
// Whether a line holding text is in the log file now, after the writer caught up with marker.
bool LoggedSoFar(const QByteArray &text);

struct Outcome
{
    int reports = 0;
    bool success = false;
};

class SimDevice : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

public:

    // Facts of a simulated module (devsim_general.py, devsim_fc.py, devsim_rc.py,
    // devsim_identify.py).
    QJsonObject General(const QJsonArray &module, QJsonObject facts);
    QJsonObject Fc(const QJsonArray &module, QJsonObject facts);
    QJsonObject Rc(const QJsonArray &module, QJsonObject facts);
    QJsonObject Dm368(const QJsonArray &module, QJsonObject facts);
    // Requests matching match are answered with payload (hex), or never (null payload).
    void Answer(const QJsonObject &match, const QString &payloadHex, int times = -1);
    void Silence(const QJsonObject &match, int times = -1);
    void Vanish(const QJsonObject &match);

    // Starts the identification; the outcome counts every report.
    std::shared_ptr<Outcome> Start(ZAVIdentifier &identifier);
    // Lets the device answer and moves the clock on whenever it has nothing more to say, until
    // done holds or the clock has moved maxClockMs. Returns done().
    bool WaitUntil(const std::function<bool()> &done, int maxClockMs = 300000);
    // WaitUntil the identification has reported.
    bool WaitReport(const std::shared_ptr<Outcome> &outcome, int maxClockMs = 300000);
    // Moves the clock well past every wait, resend and time-out still pending, and lets what
    // that brings land: whatever would still happen has happened after this.
    void RunOut();
    // Moves the clock and runs the request engine's check once.
    void Tick(int64_t advanceMs);
    // Until every frame written so far has reached the device and every answer it gave has been
    // handled: the clock may move without overtaking an answer on its way. Nothing on a closed link.
    void Settle();
    // Writes a marker behind everything written so far and waits until the simulator has it:
    // after this every frame the identifier wrote is in Received().
    void Barrier();
    // Frames received so far of a command set and id (all ids when cmdId < 0).
    QList<QJsonObject> Requests(int cmdSet, int cmdId = -1) const;
    // Asks the device a question of our own through the engine and waits for the answer: answers
    // come back in order, so once it is in, every answer the device gave before has been handled.
    // False when the device leaves it unanswered.
    bool AnswerBarrier();
    // Every frame received so far but the markers and questions of the barriers.
    QList<QJsonObject> DeviceFrames() const;

protected:
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
    tagIDENTIFY_TIMING timing = ShortTiming();
    // Answers of the device that Settle has seen handled.
    int m_answered = 0;
};

// Endpoint as the simulator writes it.
inline QJsonArray At(int type, int index)
{
    return QJsonArray{type, index};
}

} // namespace idtest
