#pragma once
#include "Callbacks.h"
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

    bool IsRunning() const { return m_running; }
    // Bytes of the current file placed so far, and the offset of the next request.
    uint32_t Offset() const { return m_offset; }
    const Options &GetOptions() const { return m_options; }
    // Requests sent for the current file so far (the first one included).
    int Requests() const { return m_requests; }

private:
    void Request();
    void OnFailureAnswer(int code);
    void OnPeriod();
    // What a valid push of the current file does; false when it ended the fetch.
    bool Place(const ZAVJkqLogWire::Push &push);
    void Finish(bool ok, const QString &why);

    Requester m_request;
    Options m_options;
    Done m_done;
    std::shared_ptr<Sink> m_sink;
    QByteArray m_name;
    uint32_t m_offset = 0;
    int64_t m_size = -1; // unknown until the first push
    int m_failures = 0;
    int m_pushes = 0;
    int m_silent = 0;
    int m_requests = 0;
    bool m_taken = false;    // the device has answered a request of this file
    bool m_moved = false;    // data arrived in the current period
    bool m_gapAsked = false; // a lost push has been asked again since the last data
    bool m_running = false;
    ZAVTimer m_period;
    ZAVTimer m_retry;
    ZAVLifeToken m_run; // renewed by every start and end: answers of an earlier fetch do nothing
};
