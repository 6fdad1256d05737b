#pragma once
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ZAVGeneralCommandSet;

// One file of a device fetched whole into memory over file pushes: the file request (general
// command 0x1F) from an offset, answered by a stream of pushes that each state the bytes still to
// come and their own data length. The device pushes on its own; the host repeats the request from
// the offset it has reached when the stream stalls, when a push shows that bytes were lost, or (for
// devices that want it) after a number of pushes.
//
// Where a push's bytes belong follows from what it states: the file's size is the first push's
// data length plus its remaining length, and every later push sits at size - remaining - length.
// So a push the host has already (a stream restarted by a repeated request overlapping an earlier
// one) is dropped, a push beyond the offset (bytes lost before it) asks the rest again, and
// exactly the stated length of each push is taken. A push that carries fewer bytes than it
// states, or a non-zero result byte, ends the fetch as a failure, as does a stream that stays
// silent for the given number of periods.
//
// A fetch ends once, in its done callback; Stop ends it silently. Late answers and pushes of a
// fetch that has ended are ignored. Main thread only.
class ZAV_EXPORT ZAVJkqFileFetch
{
public:
    struct Options
    {
        int64_t reRequestMs = 1000; // a period without data repeats the request
        int silentPeriods = 3;      // periods in a row without data that end the fetch
        int pushesPerRequest = 0;   // > 0: the request is repeated after that many pushes
        int maxFailures = 3;        // failure answers in a row that end the fetch
    };
    using Done = std::function<void(bool ok, const QByteArray &data, const QString &why)>;

    // The set's receiver is the module the file is asked of; the owner routes the set's
    // PushJkqFile to OnPush.
    ZAVJkqFileFetch(QObject *context, std::shared_ptr<ZAVGeneralCommandSet> set, Options options);
    ~ZAVJkqFileFetch();
    ZAVJkqFileFetch(const ZAVJkqFileFetch &) = delete;
    ZAVJkqFileFetch &operator=(const ZAVJkqFileFetch &) = delete;

    // Starts fetching the named file from offset 0 (a fetch still running is dropped silently).
    void Start(const QByteArray &name, Done done);
    void Stop();
    void OnPush(const std::vector<char> &payload);

    bool IsRunning() const { return m_running; }
    uint32_t Offset() const { return m_offset; }
    const Options &GetOptions() const { return m_options; }
    // Requests sent for the current file so far (the first one included).
    int Requests() const { return m_requests; }

private:
    void Request();
    void OnFailureAnswer(int code);
    void OnPeriod();
    void Finish(bool ok, const QString &why);

    std::shared_ptr<ZAVGeneralCommandSet> m_set;
    Options m_options;
    Done m_done;
    QByteArray m_name;
    QByteArray m_data;
    uint32_t m_offset = 0;
    int64_t m_total = -1; // unknown until the first push
    int m_failures = 0;
    int m_pushes = 0;
    int m_silent = 0;
    int m_requests = 0;
    bool m_moved = false;     // data arrived in the current period
    bool m_gapAsked = false;  // a lost push has been asked again since the last data
    bool m_running = false;
    ZAVTimer m_period;
    ZAVTimer m_retry;
    ZAVLifeToken m_run; // renewed by every start and end: answers of an earlier fetch do nothing
};
