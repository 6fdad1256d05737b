#include "ZAVJkqFileFetch.h"

#include "ZAVJkqLogWire.h"
#include "ZAVLogger.h"

#include <limits>

ZAVJkqFileFetch::ZAVJkqFileFetch(QObject *context, Requester request, Options options)
    : m_request(std::move(request)), m_options(options), m_period(context), m_retry(context)
{
}

ZAVJkqFileFetch::~ZAVJkqFileFetch()
{
    m_run.Revoke();
}

void ZAVJkqFileFetch::Start(const QByteArray &name, std::shared_ptr<Sink> sink, Done done)
{
    Stop();
    m_done = std::move(done);
    m_sink = std::move(sink);
    m_name = name;
    m_offset = 0;
    m_size = -1;
    m_failures = 0;
    m_pushes = 0;
    m_silent = 0;
    m_requests = 0;
    m_taken = false;
    m_moved = false;
    m_gapAsked = false;
    m_running = true;
    Request();
    m_period.StartRepeating(m_options.reRequestMs, [this] { OnPeriod(); });
}

void ZAVJkqFileFetch::Stop()
{
    m_period.Stop();
    m_retry.Stop();
    m_run.Renew();
    m_running = false;
    m_done = nullptr;
    m_sink.reset();
}

void ZAVJkqFileFetch::Request()
{
    if (!m_running || !m_request)
        return;
    ++m_requests;
    ZAV_LOG(Debug) << " File Name: " << QString::fromUtf8(m_name) << " Offset: " << m_offset;
    const ZAVLifeWatch run = m_run.Watch();
    Callbacks<uint8_t> callbacks;
    // The answer only says that the request was taken; the file comes as pushes.
    callbacks.success = run.Guard([this](const uint8_t &) {
        m_failures = 0;
        m_taken = true;
    });
    callbacks.failure = run.Guard([this](int code, const uint8_t *) { OnFailureAnswer(code); });
    callbacks.timeout = run.Guard([this]() {
        ZAV_LOG(Error) << "GetFileInfoReq timeout!!!";
        Finish(false, QStringLiteral("the file request was not answered"));
    });
    m_request(ZAVJkqLogWire::FileRequest(m_name, m_offset), callbacks);
}

void ZAVJkqFileFetch::OnFailureAnswer(int code)
{
    ZAV_LOG(Error) << "GetFileInfoReq error, errorcode is : " << code;
    ++m_failures;
    if (m_failures >= m_options.maxFailures) {
        Finish(false, QStringLiteral("the file request failed with code %1").arg(code));
        return;
    }
    // 200 ms after the first failure, 300 ms after the second.
    m_retry.Start(int64_t(m_failures + 1) * 100, [this] { Request(); });
}

void ZAVJkqFileFetch::OnPush(const std::vector<char> &payload)
{
    if (!m_running)
        return;
    const ZAVJkqLogWire::Push push = ZAVJkqLogWire::ParsePush(payload);
    if (!push.valid)
        return;
    if (!m_taken) {
        // The device answers a request before it streams: this is the tail of an earlier stream
        // (the file before, say), whose bytes are not this file's.
        ZAV_LOG(Debug) << "push before " << QString::fromUtf8(m_name) << " was taken: dropped";
        return;
    }
    ++m_pushes;
    if (push.result != 0) {
        ZAV_LOG(Debug) << "push errorcode :" << int(push.result);
        Finish(false, QStringLiteral("the device ended the file with code %1").arg(int(push.result)));
        return;
    }
    if (uint32_t(push.data.size()) < push.length) {
        ZAV_LOG(Error) << "push of " << QString::fromUtf8(m_name) << " carries " << push.data.size()
                       << " bytes but states " << push.length;
        Finish(false, QStringLiteral("a push carried fewer bytes than it stated"));
        return;
    }
    if (!Place(push))
        return;
    if (int64_t(m_offset) == m_size) {
        Finish(true, QString());
        return;
    }
    if (m_options.pushesPerRequest > 0 && m_pushes >= m_options.pushesPerRequest) {
        m_pushes = 0;
        Request();
    }
}

bool ZAVJkqFileFetch::Place(const ZAVJkqLogWire::Push &push)
{
    const uint64_t size = push.StatedSize();
    if (m_size < 0) {
        // A request's offset has 32 bits: the end of a larger file could never be asked for.
        if (size > std::numeric_limits<uint32_t>::max()) {
            ZAV_LOG(Error) << QString::fromUtf8(m_name) << " stated as " << size << " bytes";
            Finish(false, QStringLiteral("the device states %1 bytes, more than a request reaches").arg(size));
            return false;
        }
        QString why;
        if (!m_sink || !m_sink->Open(size, why)) {
            ZAV_LOG(Error) << QString::fromUtf8(m_name) << " of " << size << " bytes refused: " << why;
            Finish(false, why);
            return false;
        }
        m_size = int64_t(size);
    } else if (int64_t(size) != m_size) {
        ZAV_LOG(Error) << "push of " << QString::fromUtf8(m_name) << " at " << push.offset << " states " << size
                       << " bytes, the first stated " << m_size;
        Finish(false, QStringLiteral("the pushes state two sizes of the file (%1 and %2)").arg(m_size).arg(size));
        return false;
    }
    const uint64_t start = push.offset;
    const uint64_t end = start + push.length;
    if (start > m_offset) {
        // Bytes before this push are missing: ask from the first of them, once until data comes
        // (the pushes still on their way from the stream before all show the same gap).
        ZAV_LOG(Debug) << "push at " << start << " of " << QString::fromUtf8(m_name) << " beyond offset " << m_offset
                       << ": asked again";
        if (!m_gapAsked) {
            m_gapAsked = true;
            Request();
        }
        return true;
    }
    if (end <= m_offset)
        return true; // held already
    const qint64 skip = qint64(m_offset - start);
    if (!m_sink->Write(push.data.constData() + skip, qint64(push.length) - skip)) {
        Finish(false, QStringLiteral("the file's bytes could not be written"));
        return false;
    }
    m_offset = uint32_t(end);
    m_moved = true;
    m_gapAsked = false;
    return true;
}

void ZAVJkqFileFetch::OnPeriod()
{
    if (m_moved) {
        m_moved = false;
        m_silent = 0;
        return;
    }
    ++m_silent;
    if (m_silent >= m_options.silentPeriods) {
        ZAV_LOG(Error) << "no data of " << QString::fromUtf8(m_name) << " for " << m_silent << " periods at offset "
                       << m_offset;
        Finish(false, QStringLiteral("the device stopped sending the file"));
        return;
    }
    Request();
}

void ZAVJkqFileFetch::Finish(bool ok, const QString &why)
{
    const Done done = std::move(m_done);
    Stop();
    if (done)
        done(ok, why);
}
