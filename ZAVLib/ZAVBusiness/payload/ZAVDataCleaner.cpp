/*
 * Sends one clean record to the hosts one after another, as steps of a job, and folds their
 * answers into a single result. CleanData copies hosts and payload into a shared Run, HostStep
 * turns each host into a step, and a last step decides whether the record was applied anywhere.
 * Whoever ends a run early, a step handler or Abort, writes the failure into the Run first,
 * because the job's end handler reads module, code and sub code from there.
 */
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
    // Made in the body because m_life is declared after m_set and does not exist yet in the
    // initialiser list.
    m_set = std::make_unique<ZAVGeneralCommandSet>(sender, receiver, link, m_life.Watch().Hook());
}

// One run: its hosts, its record and what its end reports.
struct ZAVDataCleaner::Run
{
    std::vector<MODULE_ID> hosts;
    QByteArray payload;
    size_t at = 0; // the host the run waits for
    // Hosts that answered kNotApplied. Their steps pass, so the run goes on to the next host.
    size_t notApplied = 0;
    // The failure the run ends with.
    MODULE_ID module = MODULE_ID(0, 0);
    uint8_t code = 0;
    int16_t sub = 0;

    void Failed(const MODULE_ID &m, uint8_t c, int16_t s)
    {
        module = m;
        code = c;
        sub = s;
    }
};

ZAVDataCleaner::~ZAVDataCleaner()
{
    m_life.Revoke();
    m_job.reset();
}

void ZAVDataCleaner::CleanData(const QByteArray &payload, ResultFn done)
{
    // Must come before m_run and m_job are replaced: Abort writes its failure into the Run that
    // m_run points to.
    Abort();
    auto run = std::make_shared<Run>();
    run->hosts.assign(m_hosts.begin(), m_hosts.end());
    run->payload = payload;
    m_run = run;
    m_job = std::make_unique<ZAVJob>(nullptr, [run, done](const ZAVJob::Result &result) {
        // A cleaner destroyed meanwhile answers nothing.
        if (result.end == ZAVJob::End::OwnerGone || !done)
            return;
        if (result.Succeeded())
            done(true, MODULE_ID(0, 0), 0, -1);
        else
            done(false, run->module, run->code, run->sub);
    });
    std::vector<ZAVSteps::Step> steps;
    for (size_t i = 0; i < run->hosts.size(); ++i)
        steps.push_back(HostStep(run, i));
    // A clean that no host applied is a failure.
    steps.push_back({0, [run](ZAVSteps::Next next) {
                         // With three hosts, two not applied still make a success, three a failure
                         // with code 0xF7. An empty host list fails too, as 0 equals 0.
                         if (run->notApplied != run->hosts.size())
                             return next(ZAVSteps::Answer::Ok());
                         run->Failed(MODULE_ID(0, 0), kNotApplied, -1);
                         next(ZAVSteps::Answer::Fail());
                     }});
    ZAVSteps::RunJob(*m_job, std::move(steps), nullptr);
}

void ZAVDataCleaner::Abort()
{
    if (!IsRunning())
        return;
    const std::shared_ptr<Run> run = m_run;
    // With no hosts there is no element at index 0, so the failure names module 0/0.
    const MODULE_ID host = run->at < run->hosts.size() ? run->hosts[run->at] : MODULE_ID(0, 0);
    ZAV_LOG_AS(kTag, Debug) << "data clean stopped while waiting for " << host.type << " 0" << host.index;
    run->Failed(host, 0, 0);
    m_job->Cancel();
}

ZAVSteps::Step ZAVDataCleaner::HostStep(const std::shared_ptr<Run> &run, size_t i)
{
    return {0, [this, run, i](ZAVSteps::Next next) {
        run->at = i;
        const MODULE_ID host = run->hosts[i];
        // All steps share m_set, so both endpoints are set again before each send.
        m_set->SetSender(m_sender);
        m_set->SetReceiver(host);
        ZAV_LOG_AS(kTag, Debug) << "start send data_compliance_clean from " << m_sender.type << " 0" << m_sender.index
                                << " to " << host.type << " 0" << host.index;
        tagDATA_COMPLIANCE_CLEAN request{};
        std::memcpy(&request, run->payload.constData(), std::min<size_t>(sizeof(request), run->payload.size()));

        const auto fail = [run, next](const MODULE_ID &module, uint8_t code, int16_t sub) {
            run->Failed(module, code, sub);
            next(ZAVSteps::Answer::Fail());
        };
        Callbacks<std::vector<char>> callbacks;
        callbacks.success = [run, host, next, fail](const std::vector<char> &d) {
            if (d.empty())
                return fail(host, 0, -2);
            const uint8_t result = static_cast<uint8_t>(d[0]);
            ZAV_LOG_AS(kTag, Debug) << "the result of data clean is: " << int(result) << ", host_id: " << host.type
                                    << " 0" << host.index;
            if (result == kCleaned)
                return next(ZAVSteps::Answer::Ok());
            if (result == kNotApplied) {
                ++run->notApplied;
                return next(ZAVSteps::Answer::Ok());
            }
            // A refusal of three bytes or more names the module concerned in bytes 1 and 2; a
            // shorter one is put down to the host.
            fail(d.size() >= 3 ? MODULE_ID(static_cast<uint8_t>(d[1]), static_cast<uint8_t>(d[2])) : host, result, -1);
        };
        callbacks.failure = [host, fail](int code, const std::vector<char> *) {
            ZAV_LOG_AS(kTag, Debug) << " a error(0x" << QString("%1").arg(code & 0xFF, 2, 16, QChar('0')).toStdString()
                                    << ") return when send data_compliance_clean to " << host.type << " 0" << host.index;
            // The sub code keeps the low 16 bits, the log line just eight: 0x1E0 is logged as e0
            // and reported as 480.
            fail(host, 0, static_cast<int16_t>(code));
        };
        callbacks.timeout = [host, fail]() {
            ZAV_LOG_AS(kTag, Debug) << " timeout when send data_compliance_clean to " << host.type << " 0" << host.index;
            fail(host, 0, 0);
        };
        m_set->DataComplianceClean(request, callbacks, kTries, kTimeoutMs);
    }};
}
