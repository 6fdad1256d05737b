#pragma once
// The module command sets against the device simulator: a pseudo-terminal opened through the
// real serial transport and request/reply engine, the simulator answering with the flight
// controller, Wi-Fi and remote-controller handlers (devsim_fc.py, devsim_wifi.py, devsim_rc.py),
// and the process clock held by hand so that resends and time-outs happen when the test moves it.
//
// Each set's commands are one table of rows; every row runs the same four cases: the handler's
// good reply, an error code, a reply one byte short of its record, and silence.
#include "CommandTestUtil.h"

#include "MODULE_ID.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace modtest {

using cmdtest::Tally;

// Record bytes of the devsim handlers that answer by size: byte i is (command id + i) & 0xFF.
QByteArray Pattern(int cmdId, int size);
QJsonArray Ep(const MODULE_ID &id);

// One command of a set: what it must write and how its reply is cut.
template <typename Set>
struct Row
{
    const char *name;
    int cmdId;
    QByteArray request;    // payload in hexadecimal
    int ackType;           // 2, or 1 for the few that ask so
    int codeSize;          // N: return-code bytes leading the reply
    int recordSize;        // S: record bytes after the code; -1 for byte vectors of any length
    int tries;
    int timeoutMs;
    // The handler's good reply as the success callback must see it, in hexadecimal.
    QByteArray good;
    // Calls the command with callbacks that count into the tally.
    std::function<void(Set &, const std::shared_ptr<Tally> &)> call;
};

// One reply of a table of replies and how the set's reader must cut it.
struct CutCase
{
    const char *name;
    std::function<void(const std::shared_ptr<Tally> &)> issue;
    int cmdId;
    QByteArray reply;
    int successes;
    int code;
    QByteArray record;    // hex; empty: no record
};

class ModuleSetTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a marker behind everything written so far and waits until the simulator has it.
    void Barrier();
    // Frames of the command that the simulator received since the last ClearReceived.
    int Written(int cmdSet, int cmdId);
    // Frames of any command of the set that the simulator received.
    int WrittenToSet(int cmdSet);
    bool WaitWritten(int cmdSet, int cmdId, int count);
    // The last frame of the command that the simulator received.
    QJsonObject LastFrame(int cmdSet, int cmdId);
    // Runs the engine's check once after moving the clock.
    void Tick(int64_t advanceMs);
    // Control command of a handler module ("fc", "wifi", "rc") for one module's facts.
    QJsonObject Facts(const QString &cmd, const MODULE_ID &module, QJsonObject facts = QJsonObject());

    // The four cases of one row on the given set (sender and receiver are the set's).
    template <typename Set>
    void RunRow(Set &set, const Row<Set> &row, int cmdSet, const MODULE_ID &sender, const MODULE_ID &receiver)
    {
        SCOPED_TRACE(row.name);
        const auto issue = [&set, &row](const std::shared_ptr<Tally> &t) { row.call(set, t); };
        ExpectGood(issue, row.cmdId, cmdSet, sender, receiver, row.request, row.ackType, row.good);
        ExpectError(issue, row.cmdId, cmdSet, row.codeSize, row.recordSize);
        ExpectShort(issue, row.cmdId, cmdSet, row.codeSize, row.recordSize);
        ExpectSilence(issue, row.cmdId, cmdSet, row.tries, row.timeoutMs);
    }

    using Issue = std::function<void(const std::shared_ptr<Tally> &)>;
    void ExpectGood(const Issue &issue, int cmdId, int cmdSet, const MODULE_ID &sender, const MODULE_ID &receiver,
                    const QByteArray &request, int ackType, const QByteArray &good);
    void ExpectError(const Issue &issue, int cmdId, int cmdSet, int codeSize, int recordSize);
    void ExpectShort(const Issue &issue, int cmdId, int cmdSet, int codeSize, int recordSize);
    // Every write at its time (tries + 1 writes, each after timeoutMs), then one time-out.
    void ExpectSilence(const Issue &issue, int cmdId, int cmdSet, int tries, int timeoutMs);
    // Issues the request against a one-time rule that answers with the payload; waits for the end.
    std::shared_ptr<Tally> Answered(const Issue &issue, int cmdId, int cmdSet, const QByteArray &payloadHex);
    // Answers the case's request with its reply: one end, with the case's successes, code and record.
    void ExpectCut(const CutCase &c, int cmdSet);

    ZAVDevSim sim;
    std::shared_ptr<ZAVManualClock> clock;
    std::shared_ptr<ZAVCmdIo> io;
    int markerSeq = 0;
};

} // namespace modtest
