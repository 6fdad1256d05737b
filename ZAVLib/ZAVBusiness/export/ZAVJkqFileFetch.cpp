#include "ZAVJkqFileFetch.h"

#include "ZAVGeneralCommandSet.h"
#include "ZAVJkqLogWire.h"
#include "ZAVLogger.h"

ZAVJkqFileFetch::ZAVJkqFileFetch(QObject *context, std::shared_ptr<ZAVGeneralCommandSet> set, Options options)
    : m_set(std::move(set)), m_options(options), m_period(context), m_retry(context)
{
}

ZAVJkqFileFetch::~ZAVJkqFileFetch()
{
    m_run.Revoke();
}

void ZAVJkqFileFetch::Start(const QByteArray &name, Done done)
{
    Stop();
    m_done = std::move(done);
    m_name = name;
    m_data.clear();
    m_offset = 0;
    m_total = -1;
    m_failures = 0;
    m_pushes = 0;
    m_silent = 0;
    m_requests = 0;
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
}

void ZAVJkqFileFetch::Request()
{
    if (!m_running || !m_set)
        return;
    ++m_requests;
    ZAV_LOG(Debug) << " File Name: " << QString::fromUtf8(m_name) << " Offset: " << m_offset;
    const ZAVLifeWatch run = m_run.Watch();
    Callbacks<uint8_t> callbacks;
    // The answer only says that the request was taken; the file comes as pushes.
    callbacks.success = run.Guard([this](const uint8_t &) { m_failures = 0; });
    callbacks.failure = run.Guard([this](int code, const uint8_t *) { OnFailureAnswer(code); });
    callbacks.timeout = run.Guard([this]() {
        ZAV_LOG(Error) << "GetFileInfoReq timeout!!!";
        Finish(false, QStringLiteral("the file request was not answered"));
    });
    m_set->GetFileInfoReq(ZAVJkqLogWire::FileRequest(m_name, m_offset), callbacks);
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
    if (m_total < 0)
        m_total = int64_t(m_offset) + int64_t(push.length) + int64_t(push.remaining);
    const int64_t position = m_total - int64_t(push.remaining) - int64_t(push.length);
    const int64_t end = position + int64_t(push.length);
    if (position < 0) {
        // More than the file holds: a push of another stream.
        ZAV_LOG(Debug) << "push beyond the size of " << QString::fromUtf8(m_name) << " dropped";
    } else if (position > int64_t(m_offset)) {
        // Bytes before this push were lost: ask the rest again, once until data comes.
        ZAV_LOG(Debug) << "push at " << position << " of " << QString::fromUtf8(m_name) << " behind offset "
                       << m_offset << ": asked again";
        if (!m_gapAsked) {
            m_gapAsked = true;
            Request();
        }
    } else if (end > int64_t(m_offset)) {
        const int skip = int(int64_t(m_offset) - position);
        m_data.append(push.data.constData() + skip, int(push.length) - skip);
        m_offset = uint32_t(end);
        m_moved = true;
        m_gapAsked = false;
    }
    if (m_total >= 0 && int64_t(m_offset) == m_total) {
        Finish(true, QString());
        return;
    }
    if (m_options.pushesPerRequest > 0 && m_pushes >= m_options.pushesPerRequest) {
        m_pushes = 0;
        Request();
    }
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
    const QByteArray data = ok ? m_data : QByteArray();
    m_data.clear();
    Stop();
    if (done)
        done(ok, data, why);
}
