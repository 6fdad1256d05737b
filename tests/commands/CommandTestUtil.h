#pragma once
// A command set's far side for tests: the device simulator on a pseudo-terminal, opened through
// the real serial transport and request/reply engine, with the process clock held by hand so
// resends and time-outs happen when the test moves it.
#include "Callbacks.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "SimLinkSettler.h"
#include "ZAVDevSim.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace cmdtest {

// How one request ended: counts of each callback and what the last one was given.
struct Tally
{
    int successes = 0;
    int failures = 0;
    int timeouts = 0;
    int code = -1;
    bool hasRecord = false;
    QByteArray record;

    int Total() const { return successes + failures + timeouts; }
    std::string Describe() const;
};

template <typename T>
QByteArray BytesOf(const T &record)
{
    if constexpr (std::is_same<T, std::vector<char>>::value) {
        return QByteArray(record.data(), static_cast<int>(record.size()));
    } else if constexpr (std::is_integral<T>::value) {
        QByteArray out;
        for (size_t i = 0; i < sizeof(T); ++i)
            out.append(static_cast<char>(static_cast<uint64_t>(record) >> (8 * i)));
        return out;
    } else {
        return QByteArray(reinterpret_cast<const char *>(&record), sizeof(T));
    }
}

// A record whose byte i is first + i (mod 256), so that every field is told apart on the wire.
template <typename R>
R Filled(int first)
{
    R record{};
    auto *bytes = reinterpret_cast<uint8_t *>(&record);
    for (size_t i = 0; i < sizeof(R); ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return record;
}

// A record's bytes in hexadecimal, as the simulator reports payloads.
template <typename R>
QByteArray HexOf(const R &record)
{
    return BytesOf(record).toHex();
}

// The bytes of a hexadecimal text, as the command sets take byte vectors.
inline std::vector<char> Bytes(const char *hex)
{
    const QByteArray b = QByteArray::fromHex(hex);
    return std::vector<char>(b.begin(), b.end());
}

// Callbacks that count into a tally the test keeps (shared, so a late call still lands).
template <typename T>
Callbacks<T> Counting(const std::shared_ptr<Tally> &tally)
{
    Callbacks<T> c;
    c.success = [tally](const T &record) {
        ++tally->successes;
        tally->code = 0;
        tally->hasRecord = true;
        tally->record = BytesOf(record);
    };
    c.failure = [tally](int code, const T *record) {
        ++tally->failures;
        tally->code = code;
        tally->hasRecord = record != nullptr;
        tally->record = record ? BytesOf(*record) : QByteArray();
    };
    c.timeout = [tally] { ++tally->timeouts; };
    return c;
}

class SimLink : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the clock in steps, letting the engine tick after each and the link settle before
    // the next, until pred holds or maxMs has been added. Returns pred().
    bool AdvanceUntil(const std::function<bool()> &pred, int maxMs, int stepMs = 100);
    // Runs the clock well past every resend and time-out of a request (tries of timeoutMs).
    void RunOut(int tries, int timeoutMs);
    // Lets the request end as far as it can without the clock (the device's answer handled),
    // then runs the clock out so that a second callback, if any, would show.
    void Settle(const std::shared_ptr<Tally> &tally, int tries = 5, int timeoutMs = 800);
    // Until every frame written has reached the device and every answer it gave is handled (see
    // SimLinkSettler).
    void SettleLink();
    // Drops every rule of the simulator; it still answers the settling question.
    void ClearRules();
    // Frames the simulator received from index on; waits for at least count of them.
    QList<QJsonObject> Requests(int count, int from = 0);
    // Sets facts of a simulated module (see devsim_general.py).
    QJsonObject Facts(const QJsonArray &module, QJsonObject facts);
    // The sequence number the next request will carry, without consuming it for the request.
    static uint16_t PeekNextSequence();

    ZAVDevSim sim;
    std::shared_ptr<ZAVManualClock> clock;
    std::shared_ptr<ZAVCmdIo> io;
    SimLinkSettler settler;
};

// The fields of a received frame as the simulator parsed them.
void ExpectFrame(const QJsonObject &frame, int version, const QJsonArray &sender, const QJsonArray &receiver,
                 int cmdSet, int cmdId, const QByteArray &payloadHex, bool ack, int ackType);

} // namespace cmdtest
