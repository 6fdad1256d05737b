#pragma once
#include "Callbacks.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVSteps.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ZAVJkqLogWire {
struct Push;
}

// One file of a device fetched over file pushes: the file request (general command 0x1F) from an
// offset, answered by a stream of pushes that each carry the offset of their data, their data
// length and the bytes of the file still to come after them. The device pushes on its own; the
// host repeats the request from the first byte it lacks when the stream stalls, when a push shows
// that bytes before it were lost, or (for devices that want it) after a number of pushes.
//
// Each push is placed by the offset it carries and checked against what is held: one that starts
// beyond the bytes held (the bytes before it were lost, or it came early) asks again from the
// first missing byte, one that the host holds already (a repeat, or a stream restarted by a
// repeated request) is dropped, and exactly its stated length is taken. Every push must state
// the same file size (offset + length + remaining) as the first; a push that states another, one
// that carries fewer bytes than it states, or a non-zero result byte ends the fetch as a failure,
// as does a stream that stays silent for the given number of periods. Pushes heard before the
// device has taken the file's first request belong to an earlier stream and are dropped.
//
// The bytes are not held: they go to the fetch's sink in file order as they are placed, so a
// fetch holds one push whatever size the device states. The sink hears the stated size first,
// before any byte, and may refuse it.
//
// A fetch is a job of one step on the step engine: the file from its first request to its last
// byte, whose deadline is the period. Each period that passes without data asks again (from the
// first byte lacking), and the last of the silent periods in a row ends the fetch. It ends
// once, in its done callback; Stop and the fetch's destruction end it unheard. Every answer, retry
// delay and deadline of a fetch holds its job's watch, so whatever a fetch that has ended still
// brings (late answers, pushes, timers) does nothing. Main thread only.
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
    // Where the bytes of the file go.
    class Sink
    {
    public:
        virtual ~Sink() = default;
        // Once, when the first push states the file's size; false (why set) refuses the file.
        virtual bool Open(uint64_t size, QString &why) = 0;
        // The file's next bytes, in order; false when they cannot be kept.
        virtual bool Write(const char *data, qint64 length) = 0;
    };
    // ok: the sink has every byte of the file, exactly the size stated.
    using Done = std::function<void(bool ok, const QString &why)>;
    // Sends one file request (a ZAVJkqLogWire::FileRequest record) to the module the file is
    // asked of, and ends later in one of the callbacks: the general command set's GetFileInfoReq.
    using Requester = std::function<void(const std::vector<char> &request, const Callbacks<uint8_t> &callbacks)>;

    // The owner routes the pushes of the module (the general command set's PushJkqFile) to OnPush.
    ZAVJkqFileFetch(QObject *context, Requester request, Options options);
    ~ZAVJkqFileFetch();
    ZAVJkqFileFetch(const ZAVJkqFileFetch &) = delete;
    ZAVJkqFileFetch &operator=(const ZAVJkqFileFetch &) = delete;

    // Starts fetching the named file from offset 0 into the sink (a fetch still running is
    // dropped silently). The fetch keeps the sink until it ends.
    void Start(const QByteArray &name, std::shared_ptr<Sink> sink, Done done);
    void Stop();
    void OnPush(const std::vector<char> &payload);

    bool IsRunning() const { return m_job && m_job->IsRunning(); }
    // Bytes of the current (or last) file placed so far, and the offset of the next request.
    uint32_t Offset() const;
    const Options &GetOptions() const { return m_options; }
    // Requests sent for the current (or last) file so far (the first one included).
    int Requests() const;

private:
    struct Run;
    void Request(const std::shared_ptr<Run> &run);
    void OnFailureAnswer(const std::shared_ptr<Run> &run, int code);
    void OnPeriod(const std::shared_ptr<Run> &run);
    // What a valid push of the current file does; false when it ended the fetch.
    bool Place(const std::shared_ptr<Run> &run, const ZAVJkqLogWire::Push &push);
    void OnEnd(const std::shared_ptr<Run> &run, const ZAVJob::Result &result);

    QObject *m_context;
    Requester m_request;
    Options m_options;
    // The file being fetched, or the last one; its state belongs to it, not to the fetch.
    std::shared_ptr<Run> m_run;
    std::unique_ptr<ZAVJob> m_job;
};
