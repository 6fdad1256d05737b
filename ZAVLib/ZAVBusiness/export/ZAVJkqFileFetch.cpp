#include "ZAVJkqFileFetch.h"

#include "ZAVJkqLogWire.h"
#include "ZAVLogger.h"
#include "ZAVTimer.h"

#include <limits>

// The state of one file's fetch. Its answers, pushes and periods reach it only while its job runs.
struct ZAVJkqFileFetch::Run
{
    QByteArray name;
    std::shared_ptr<Sink> sink;
    Done done;
    ZAVLifeWatch watch; // the job's: dies when the fetch ends
    ZAVSteps::Next next;
    ZAVSteps::Feed feed;
    ZAVTimerService::Id retry = 0;
    uint32_t offset = 0;
    int64_t size = -1; // unknown until the first push
    int failures = 0;
    int pushes = 0;
    int silent = 0;
    int requests = 0;
    bool taken = false;    // the device has answered a request of this file
    bool moved = false;    // data arrived in the current period
    bool gapAsked = false; // a lost push has been asked again since the last data

    // The step's answer, through a copy: it may end the fetch, and the done callback start the
    // next one.
    void Answer(ZAVSteps::Answer answer) const
    {
        const ZAVSteps::Next answerNext = next;
        if (answerNext)
            answerNext(std::move(answer));
    }
    void Fail(const QString &why) const { Answer(ZAVSteps::Answer::Fail(0, why)); }
};

ZAVJkqFileFetch::ZAVJkqFileFetch(QObject *context, Requester request, Options options)
    : m_context(context), m_request(std::move(request)), m_options(options)
{
}

ZAVJkqFileFetch::~ZAVJkqFileFetch()
{
    // A fetch still running ends unheard: its owner is going.
    m_job.reset();
}

uint32_t ZAVJkqFileFetch::Offset() const { return m_run ? m_run->offset : 0; }

int ZAVJkqFileFetch::Requests() const { return m_run ? m_run->requests : 0; }

void ZAVJkqFileFetch::Start(const QByteArray &name, std::shared_ptr<Sink> sink, Done done)
{
    Stop();
    auto run = std::make_shared<Run>();
    run->name = name;
    run->sink = std::move(sink);
    run->done = std::move(done);
    m_run = run;
    // Started from the done callback of the fetch before, this replaces the job that callback
    // comes from; a job touches nothing of its own after its done callback.
    m_job = std::make_unique<ZAVJob>(m_context, [this, run](const ZAVJob::Result &result) { OnEnd(run, result); });
    run->watch = m_job->Watch();

    // The file, from its first request to its last byte. Its deadline is the period: one that
    // passes without data asks again, and the last of the silent periods in a row ends the fetch.
    const std::weak_ptr<Run> weak = run;
    ZAVSteps::Step file;
    file.deadlineMs = m_options.reRequestMs;
    file.beginFed = [this, weak](ZAVSteps::Next next, ZAVSteps::Feed feed) {
        const std::shared_ptr<Run> run = weak.lock();
        if (!run)
            return;
        run->next = std::move(next);
        run->feed = std::move(feed);
        Request(run);
    };
    file.onTimeout = [this, weak] {
        if (const std::shared_ptr<Run> run = weak.lock())
            OnPeriod(run);
    };
    ZAVSteps::RunJob(*m_job, {file}, m_context);
}

void ZAVJkqFileFetch::Stop()
{
    if (m_job)
        m_job->Cancel();
}

void ZAVJkqFileFetch::OnEnd(const std::shared_ptr<Run> &run, const ZAVJob::Result &result)
{
    run->next = nullptr;
    run->feed = nullptr;
    // The sink goes with the fetch's end, before the owner hears of it.
    run->sink.reset();
    const Done done = std::move(run->done);
    run->done = nullptr;
    if (result.end == ZAVJob::End::Cancelled || result.end == ZAVJob::End::OwnerGone || !done)
        return;
    if (result.Succeeded())
        done(true, QString());
    else
        done(false, result.message);
}

void ZAVJkqFileFetch::Request(const std::shared_ptr<Run> &run)
{
    if (!run->watch || !m_request)
        return;
    ++run->requests;
    ZAV_LOG(Debug) << " File Name: " << QString::fromUtf8(run->name) << " Offset: " << run->offset;
    Callbacks<uint8_t> callbacks;
    // The answer only says that the request was taken; the file comes as pushes.
    callbacks.success = run->watch.Guard([run](const uint8_t &) {
        run->failures = 0;
        run->taken = true;
    });
    callbacks.failure = run->watch.Guard([this, run](int code, const uint8_t *) { OnFailureAnswer(run, code); });
    callbacks.timeout = run->watch.Guard([run]() {
        ZAV_LOG(Error) << "GetFileInfoReq timeout!!!";
        run->Fail(QStringLiteral("the file request was not answered"));
    });
    m_request(ZAVJkqLogWire::FileRequest(run->name, run->offset), callbacks);
}

void ZAVJkqFileFetch::OnFailureAnswer(const std::shared_ptr<Run> &run, int code)
{
    ZAV_LOG(Error) << "GetFileInfoReq error, errorcode is : " << code;
    ++run->failures;
    if (run->failures >= m_options.maxFailures) {
        run->Fail(QStringLiteral("the file request failed with code %1").arg(code));
        return;
    }
    // 200 ms after the first failure, 300 ms after the second; a later failure replaces a retry
    // still waiting.
    ZAVTimerService &timers = ZAVTimerService::Instance();
    timers.Cancel(run->retry);
    run->retry = timers.Schedule(int64_t(run->failures + 1) * 100, m_context, run->watch, [this, run] {
        run->retry = 0;
        Request(run);
    });
}

void ZAVJkqFileFetch::OnPush(const std::vector<char> &payload)
{
    const std::shared_ptr<Run> run = m_run;
    if (!run || !run->watch)
        return;
    const ZAVJkqLogWire::Push push = ZAVJkqLogWire::ParsePush(payload);
    if (!push.valid)
        return;
    if (!run->taken) {
        // The device answers a request before it streams: this is the tail of an earlier stream
        // (the file before, say), whose bytes are not this file's.
        ZAV_LOG(Debug) << "push before " << QString::fromUtf8(run->name) << " was taken: dropped";
        return;
    }
    ++run->pushes;
    if (push.result != 0) {
        ZAV_LOG(Debug) << "push errorcode :" << int(push.result);
        run->Fail(QStringLiteral("the device ended the file with code %1").arg(int(push.result)));
        return;
    }
    if (uint32_t(push.data.size()) < push.length) {
        ZAV_LOG(Error) << "push of " << QString::fromUtf8(run->name) << " carries " << push.data.size()
                       << " bytes but states " << push.length;
        run->Fail(QStringLiteral("a push carried fewer bytes than it stated"));
        return;
    }
    if (!Place(run, push))
        return;
    if (int64_t(run->offset) == run->size) {
        run->Answer(ZAVSteps::Answer::Ok());
        return;
    }
    if (m_options.pushesPerRequest > 0 && run->pushes >= m_options.pushesPerRequest) {
        run->pushes = 0;
        Request(run);
    }
}

bool ZAVJkqFileFetch::Place(const std::shared_ptr<Run> &run, const ZAVJkqLogWire::Push &push)
{
    const uint64_t size = push.StatedSize();
    if (run->size < 0) {
        // A request's offset has 32 bits: the end of a larger file could never be asked for.
        if (size > std::numeric_limits<uint32_t>::max()) {
            ZAV_LOG(Error) << QString::fromUtf8(run->name) << " stated as " << size << " bytes";
            run->Fail(QStringLiteral("the device states %1 bytes, more than a request reaches").arg(size));
            return false;
        }
        QString why;
        if (!run->sink || !run->sink->Open(size, why)) {
            ZAV_LOG(Error) << QString::fromUtf8(run->name) << " of " << size << " bytes refused: " << why;
            run->Fail(why);
            return false;
        }
        run->size = int64_t(size);
    } else if (int64_t(size) != run->size) {
        ZAV_LOG(Error) << "push of " << QString::fromUtf8(run->name) << " at " << push.offset << " states " << size
                       << " bytes, the first stated " << run->size;
        run->Fail(QStringLiteral("the pushes state two sizes of the file (%1 and %2)").arg(run->size).arg(size));
        return false;
    }
    const uint64_t start = push.offset;
    const uint64_t end = start + push.length;
    if (start > run->offset) {
        // Bytes before this push are missing: ask from the first of them, once until data comes
        // (the pushes still on their way from the stream before all show the same gap).
        ZAV_LOG(Debug) << "push at " << start << " of " << QString::fromUtf8(run->name) << " beyond offset "
                       << run->offset << ": asked again";
        if (!run->gapAsked) {
            run->gapAsked = true;
            Request(run);
        }
        return true;
    }
    if (end <= run->offset)
        return true; // held already
    const qint64 skip = qint64(run->offset - start);
    if (!run->sink->Write(push.data.constData() + skip, qint64(push.length) - skip)) {
        run->Fail(QStringLiteral("the file's bytes could not be written"));
        return false;
    }
    run->offset = uint32_t(end);
    run->moved = true;
    run->gapAsked = false;
    return true;
}

void ZAVJkqFileFetch::OnPeriod(const std::shared_ptr<Run> &run)
{
    // The next period counts from now, whatever this one brought: a period that comes late (a
    // busy loop) is one period, not several.
    if (run->feed)
        run->feed();
    if (run->moved) {
        run->moved = false;
        run->silent = 0;
        return;
    }
    ++run->silent;
    if (run->silent >= m_options.silentPeriods) {
        ZAV_LOG(Error) << "no data of " << QString::fromUtf8(run->name) << " for " << run->silent
                       << " periods at offset " << run->offset;
        run->Fail(QStringLiteral("the device stopped sending the file"));
        return;
    }
    Request(run);
}
