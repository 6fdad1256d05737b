#pragma once
#include "ZAVExport.h"
#include "ZAVJob.h"

#include <cstdint>
#include <functional>

struct tagDEVICE_ATTRIBUTE;

// The one place of a device that admits, cancels and ends its long work, and the only writer of
// the record's busy fields: `is_upgrading`, `is_downloading`, `is_transferring`, `isModuleUpgrade`
// and `payload_push`, which the front end's answers, the upgraders' push handlers and the
// plug-in's removal read. The fields follow the admitted firmware work and its stage: they are
// worked out again from what is admitted whenever firmware work is admitted, moves on or ends,
// so none outlives the run that set it.
//
// Each kind of work has one rule (the table in the source): what it shows on the record, what it
// is refused beside, and whether it outlives the device's removal.
// - The firmware kinds (Upgrade, Download, Transfer, ModuleUpgrade, PayloadRun) drive the device's
//   upgrade dialogue and its status pushes: one at a time, refused while the device shows any
//   firmware work (also a device marked busy by its own pushes). They outlive a removal: the
//   device restarts in the middle of an upgrade, and the plug-in keeps the device object meanwhile.
// - LogExport and DataClean: one of each at a time (the second is answered before it touches
//   anything of the running one), beside anything else.
// - Export (a listing or export of the device's files), TableRead and Upload (an upload of its
//   logs): admitted beside anything; the classes that run them answer a second of their own.
// Work admitted with a stop handler hears once when it is cancelled or the device goes away; its
// ticket then ends.
//
// Used on the main thread only. A handle is cheap: the admitted work lives in one table per
// record, dropped when the record is reset or the device goes.
class ZAV_EXPORT ZAVDeviceWork
{
public:
    enum class Kind { Upgrade, Download, Transfer, Export, TableRead, LogExport, ModuleUpgrade, PayloadRun,
                      DataClean, Upload };
    // Where admitted firmware work is. Running shows the kind's own field (is_upgrading for an
    // upgrade, isModuleUpgrade for a module upgrade, is_upgrading and payload_push for a payload
    // run, the download and transfer kinds their own field); Downloading and Transferring add the
    // download or transfer field to it. Waiting shows nothing: the work is admitted, nothing of
    // it has reached the device yet (or it is over, its answer still to come).
    enum class Stage { Waiting, Running, Downloading, Transferring };
    using Ticket = uint64_t; // 0: refused
    using StopFn = std::function<void(ZAVJob::End why)>; // Cancelled or DeviceGone

    explicit ZAVDeviceWork(tagDEVICE_ATTRIBUTE *device) : m_device(device) {}
    // For asking what the record says only (a reader holds the record as const).
    explicit ZAVDeviceWork(const tagDEVICE_ATTRIBUTE &device) : m_device(const_cast<tagDEVICE_ATTRIBUTE *>(&device)) {}

    // --- what the record says ---
    // Busy with firmware: firmware work is admitted, or an upgrade, download or transfer shows.
    bool IsBusy() const;
    // A whole-device upgrade (or a payload run) shows.
    bool IsUpgrading() const;
    // A single-module upgrade shows.
    bool IsModuleUpgrading() const;
    // An upgrade of either kind is under way: a removal keeps the device object for its return.
    bool UpgradeUnderWay() const;
    // A module upgrade owns the device's status pushes (no whole-device upgrade shows beside it).
    bool ModuleOwnsPushes() const;
    // A local payload run owns the device's status pushes.
    bool PayloadOwnsPushes() const;
    // Work of the kind is admitted.
    bool Holds(Kind kind) const;
    // The admitted firmware work (there is at most one), 0 when none.
    Ticket FirmwareWork() const;

    // Admits work of a kind by its rule, in the Running stage; 0 when refused.
    Ticket Admit(Kind kind, StopFn stop = StopFn());
    // A run of the kind on the admitted firmware work (whoever serves a request that its owner
    // admitted runs it): from now on the work shows the run kind's fields beside its own, and it
    // is Running. The work's ticket, 0 when no firmware work is admitted.
    Ticket Join(Kind run);
    // The stage of admitted firmware work; the busy fields follow. Nothing for a ticket that is
    // not admitted (ended, cancelled, refused, or of another device).
    void SetStage(Ticket ticket, Stage stage);
    // The work's own end: its ticket goes, and with it what it showed.
    void End(Ticket ticket);
    // Stops the work once (its stop handler hears Cancelled) and ends its ticket.
    void Cancel(Ticket ticket);
    bool IsAdmitted(Ticket ticket) const;

    // The device went away: every admitted work that does not outlive a removal hears
    // DeviceGone once and its ticket ends.
    void DeviceGone();

    // The device's firmware work is over whatever is left of it (a kept device that did not come
    // back, a record reset): every busy field clears, and admitted firmware work shows nothing.
    void ClearBusy();
    // A record reset: the busy fields clear and the admitted work is forgotten unheard (and so is
    // whoever waits for its firmware work to end).
    void Forget();

    // Whoever holds the device on for its firmware work (the host, for a device that went away
    // in the middle of an upgrade) hears once, when the last admitted firmware work of the record
    // ends or is cancelled. Replaces an earlier wait; an empty function withdraws it. A device
    // marked busy by its own pushes, with no work admitted here, is not heard of.
    void WhenFirmwareEnds(std::function<void()> ended);

private:
    // Works the busy fields out again from the admitted firmware work.
    void DeriveFields();
    void FirmwareEnded();

    tagDEVICE_ATTRIBUTE *m_device;
};
