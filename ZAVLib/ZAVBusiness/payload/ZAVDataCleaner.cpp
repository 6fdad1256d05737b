#include "ZAVDataCleaner.h"

#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"

#include <QString>

#include <algorithm>
#include <cstring>

namespace {
constexpr const char *kTag = "DataCleaner";
}

ZAVDataCleaner::ZAVDataCleaner(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &link)
    : m_sender(sender)
{
    m_set = std::make_unique<ZAVGeneralCommandSet>(sender, receiver, link, m_life.Watch().Hook());
}

ZAVDataCleaner::~ZAVDataCleaner()
{
    m_life.Revoke();
}

void ZAVDataCleaner::CleanData(const QByteArray &payload, ResultFn done)
{
    m_payload = payload;
    m_run.assign(m_hosts.begin(), m_hosts.end());
    m_notApplied = 0;
    m_done = std::move(done);
    m_runLife = std::make_unique<ZAVLifeToken>();
    Step(0);
}

void ZAVDataCleaner::Finish(bool ok, const MODULE_ID &module, uint8_t code, int16_t sub)
{
    ResultFn done = std::move(m_done);
    m_done = nullptr;
    if (m_runLife)
        m_runLife->Revoke();
    if (done)
        done(ok, module, code, sub);
}

void ZAVDataCleaner::Abort()
{
    if (!m_done)
        return;
    const MODULE_ID host = m_step < m_run.size() ? m_run[m_step] : MODULE_ID(0, 0);
    ZAV_LOG_AS(kTag, Debug) << "data clean stopped while waiting for " << host.type << " 0" << host.index;
    Finish(false, host, 0, 0);
}

void ZAVDataCleaner::Step(size_t i)
{
    m_step = i;
    const size_t n = m_run.size();
    if (i >= n) {
        if (static_cast<size_t>(m_notApplied) == n)
            Finish(false, MODULE_ID(0, 0), kNotApplied, -1);
        else
            Finish(true, MODULE_ID(0, 0), 0, -1);
        return;
    }
    const MODULE_ID host = m_run[i];
    m_set->SetSender(m_sender);
    m_set->SetReceiver(host);
    ZAV_LOG_AS(kTag, Debug) << "start send data_compliance_clean from " << m_sender.type << " 0" << m_sender.index
                            << " to " << host.type << " 0" << host.index;
    tagDATA_COMPLIANCE_CLEAN request{};
    std::memcpy(&request, m_payload.constData(), std::min<size_t>(sizeof(request), m_payload.size()));

    const ZAVLifeWatch watch = m_runLife->Watch();
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = watch.Guard([this, i, host](const std::vector<char> &d) {
        if (d.empty())
            return Finish(false, host, 0, -2);
        const uint8_t result = static_cast<uint8_t>(d[0]);
        ZAV_LOG_AS(kTag, Debug) << "the result of data clean is: " << int(result) << ", host_id: " << host.type
                                << " 0" << host.index;
        if (result == kCleaned)
            return Step(i + 1);
        if (result == kNotApplied) {
            ++m_notApplied;
            return Step(i + 1);
        }
        const MODULE_ID module =
            d.size() >= 3 ? MODULE_ID(static_cast<uint8_t>(d[1]), static_cast<uint8_t>(d[2])) : host;
        Finish(false, module, result, -1);
    });
    callbacks.failure = watch.Guard([this, host](int code, const std::vector<char> *) {
        ZAV_LOG_AS(kTag, Debug) << " a error(0x" << QString("%1").arg(code & 0xFF, 2, 16, QChar('0')).toStdString()
                                << ") return when send data_compliance_clean to " << host.type << " 0" << host.index;
        Finish(false, host, 0, static_cast<int16_t>(code));
    });
    callbacks.timeout = watch.Guard([this, host]() {
        ZAV_LOG_AS(kTag, Debug) << " timeout when send data_compliance_clean to " << host.type << " 0" << host.index;
        Finish(false, host, 0, 0);
    });
    m_set->DataComplianceClean(request, callbacks, kTries, kTimeoutMs);
}
