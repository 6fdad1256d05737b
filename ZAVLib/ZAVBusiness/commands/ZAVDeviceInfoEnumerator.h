#pragma once
#include "IZAVDeviceInfoOwner.h"
#include "MODULE_ID.h"
#include "ModuleDescriptor.h"
#include "ZAVExport.h"
#include "ZAVGeneralRecords.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "tagMODULE_INFO.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ZAVGeneralCommandSet;

// The modules that make up one device and, on request, a pass that asks each of them for its
// loader and application versions over the general command set: all modules at once, except
// those that follow their predecessor, which start when it finishes. A module that answers its
// version query with an error is asked whether it runs its loader; a module that is not
// version-only, or that has the strings flag, is then asked for its attribute text. Each finished module writes a progress line,
// and the pass ends in one call of its completion function.
//
// A pass is a job: it ends exactly once, also one over an empty list (later, never inside
// QueryAll). A second QueryAll during a pass starts the modules again and the answers of the first
// pass are no longer taken; both completions then run, in call order, when the new pass ends. A
// change of the list during a pass ends that pass (its completions run later, with the new list).
// The pass belongs to its caller's work (a refresher's or the upgrade manager's), which the
// device's work record admits.
//
// Runs on its owner's thread; the command set's callbacks run there too (the engine's thread).
// Callbacks that come after the enumerator is gone do nothing.
class ZAV_EXPORT ZAVDeviceInfoEnumerator
{
public:
    using Completion = std::function<void()>;

    // The loader test that follows a failed version query.
    static constexpr int kLoaderTestTries = 5;
    static constexpr int kLoaderTestTimeoutMs = 1500;
    // The attribute request of a module with the strings flag (a version-only module).
    static constexpr int kStringsTries = 3;
    static constexpr int kStringsTimeoutMs = 200;

    // Makes the command set from the owner's host endpoint and engine; the owner is not owned.
    explicit ZAVDeviceInfoEnumerator(IZAVDeviceInfoOwner *owner);
    ~ZAVDeviceInfoEnumerator();
    ZAVDeviceInfoEnumerator(const ZAVDeviceInfoEnumerator &) = delete;
    ZAVDeviceInfoEnumerator &operator=(const ZAVDeviceInfoEnumerator &) = delete;

    // Appends a record with the defaults (display name: the device type's when the name is
    // empty; order: its position). The reference is valid until the list next changes.
    tagMODULE_INFO &AddModule(const MODULE_ID &module, const QString &displayName);
    // Rebuilds the list from a product's module descriptors.
    void LoadModuleList(const QList<ModuleDescriptor> &descriptors);
    void ClearModules();
    const std::vector<tagMODULE_INFO> &Modules() const { return m_modules; }

    // Starts a pass; completion may be empty.
    void QueryAll(Completion completion);
    // A pass is running (QueryAll was called and its completion has not run yet).
    bool IsQuerying() const { return m_job && m_job->IsRunning(); }

    // The connected flag of the first record with that endpoint; false when there is none.
    bool IsModuleConnected(const MODULE_ID &module) const;
    // The endpoint of the first record with that display name and device index; otherwise an
    // endpoint whose device type is the name read as a decimal number (0 when it is none).
    MODULE_ID FindModuleId(const QString &name, int index) const;
    void DumpModules() const;

    // Tries and time-out of the loader test (kept as above unless a test shortens them).
    void SetLoaderTestTiming(int tries, int timeoutMs);

private:
    // One step of one module in one pass, which the watch stands for: steps of an older pass (or
    // of an enumerator that is gone) are dropped.
    void QueryDeviceVersion(size_t position, const ZAVLifeWatch &pass);
    void QueryLoaderState(size_t position, const ZAVLifeWatch &pass, const tagDEVICE_VERSION_INFO &failedReply);
    void QueryDeviceStrings(size_t position, const ZAVLifeWatch &pass, int tries, int timeoutMs);
    void QueryFinish(size_t position, const ZAVLifeWatch &pass);

    // Guards a callback: it belongs to the running pass (so the enumerator still lives) and its
    // module is still in the list.
    template <typename F>
    auto Guard(size_t position, const ZAVLifeWatch &pass, F step);
    bool IsCurrent(size_t position, const ZAVLifeWatch &pass) const;
    void TakeVersions(tagMODULE_INFO &record, const tagDEVICE_VERSION_INFO &reply);
    // Ends the current pass later, on this thread: with success (an empty list) or as ended by a
    // list change; a later pass that takes over first drops it.
    void PostEnd(bool emptyList);
    // The waiting completions, from the end of the pass that answers them.
    void Complete();
    // A list change during a pass: the pass is over.
    void EndPassForListChange();

    IZAVDeviceInfoOwner *m_owner = nullptr;
    std::vector<tagMODULE_INFO> m_modules;
    std::shared_ptr<ZAVGeneralCommandSet> m_commandSet;
    uint32_t m_finished = 0;

    std::vector<Completion> m_waiting;
    int m_loaderTestTries = kLoaderTestTries;
    int m_loaderTestTimeoutMs = kLoaderTestTimeoutMs;
    // The timers' thread: the enumerator's own.
    QObject m_context;
    // The enumerator's life: the command set's answers are gated on it.
    ZAVLifeToken m_life;
    // Renewed by every pass (and by a list change), so that answers of an earlier pass are not
    // taken; it dies with the enumerator.
    ZAVLifeToken m_pass;
    // The running pass, or the last one (ended) until the next: the one whose end is being
    // answered may start the next pass from a completion.
    std::unique_ptr<ZAVJob> m_job;
    std::unique_ptr<ZAVJob> m_ended;
};
