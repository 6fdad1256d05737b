#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

class ZAVCmdIo;
class ZAVGeneralCommandSet;

// Runs one data clean on one device: the clean record goes to each host module in turn
// ("data_compliance_clean", general command 0xE3), never two at once; the first failure ends
// the run and the remaining hosts get nothing. A run is a job over one step per host: it ends
// with exactly one call of its result callback, its own end or Abort when the device goes; a
// cleaner destroyed meanwhile calls nothing.
class ZAV_EXPORT ZAVDataCleaner
{
public:
    // ok, the module the result concerns, the clean result, the sub code.
    using ResultFn = std::function<void(bool ok, MODULE_ID module, uint8_t code, int16_t sub)>;

    static constexpr int kRecordSize = 113;
    static constexpr int kTries = 10;
    static constexpr int kTimeoutMs = 2000;
    static constexpr uint8_t kCleaned = 0xF0;
    static constexpr uint8_t kNotApplied = 0xF7;

    ZAVDataCleaner(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &link);
    ~ZAVDataCleaner();

    void SetSenderModule(const MODULE_ID &sender) { m_sender = sender; }
    void AddHostModule(const MODULE_ID &host) { m_hosts.insert(host); }
    void ClearHostModules() { m_hosts.clear(); }
    MODULE_ID Sender() const { return m_sender; }
    const std::set<MODULE_ID> &HostModules() const { return m_hosts; }

    // Starts a run over a copy of the host modules with the first 113 bytes of payload (zeros
    // after a shorter one). A run still under way is aborted first.
    void CleanData(const QByteArray &payload, ResultFn done);
    // Ends the running run now, as a time-out of the host it waits for would; answers that come
    // later for it do nothing. Nothing happens when no run is under way.
    void Abort();
    bool IsRunning() const { return m_job && m_job->IsRunning(); }

private:
    struct Run;
    ZAVSteps::Step HostStep(const std::shared_ptr<Run> &run, size_t i);

    MODULE_ID m_sender;
    std::unique_ptr<ZAVGeneralCommandSet> m_set;
    std::set<MODULE_ID> m_hosts;
    ZAVLifeToken m_life;
    std::shared_ptr<Run> m_run;
    // Last: a run still under way when the cleaner goes ends before anything it uses.
    std::unique_ptr<ZAVJob> m_job;
};
