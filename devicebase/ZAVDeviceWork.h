#pragma once
#include "ZAVExport.h"
#include "ZAVJob.h"

#include <cstdint>
#include <functional>

struct tagDEVICE_ATTRIBUTE;

// The one place of a device that admits, cancels and ends its long work (upgrade, firmware
// download and transfer, export, table read), and the only writer of the record's busy fields
// `is_upgrading`, `is_downloading` and `is_transferring`, which the front end's answers and the
// plug-in's removal read.
//
// Work admitted with a stop handler hears once when it is cancelled or the device goes away; its
// ticket then ends. A device runs one log export at a time: a second is refused while one is
// admitted, so that it is answered before it touches anything of the running one. The firmware kinds (upgrade, download, transfer) outlive a removal: the device
// restarts in the middle of an upgrade, and the plug-in keeps the device object meanwhile.
//
// Used on the main thread only. A handle is cheap: the admitted work lives in one table per
// record, dropped when the record is reset or the device goes.
class ZAV_EXPORT ZAVDeviceWork
{
public:
    // Export: other work on the device's files (a data clean, an upload of its logs), admitted
    // beside anything; LogExport: a log export, one at a time.
    enum class Kind { Upgrade, Download, Transfer, Export, TableRead, LogExport };
    using Ticket = uint64_t; // 0: refused
    using StopFn = std::function<void(ZAVJob::End why)>; // Cancelled or DeviceGone

    explicit ZAVDeviceWork(tagDEVICE_ATTRIBUTE *device) : m_device(device) {}

    // Busy with firmware: an upgrade runs, or firmware is being downloaded or transferred.
    bool IsBusy() const;

    // Admits work of a kind. A firmware kind is refused (0) while the device is busy with
    // firmware, and otherwise marks its busy field; a log export is refused while another is
    // admitted; the other kinds are always admitted.
    Ticket Admit(Kind kind, StopFn stop = StopFn());
    // The work's own end: its ticket goes; a firmware kind clears its busy field.
    void End(Ticket ticket);
    // Stops the work once (its stop handler hears Cancelled) and ends its ticket.
    void Cancel(Ticket ticket);
    bool IsAdmitted(Ticket ticket) const;

    // The device went away: every admitted work that does not outlive a removal hears
    // DeviceGone once and its ticket ends.
    void DeviceGone();

    // The stages of a firmware run as the upgraders move through them.
    void SetUpgrading(bool on);
    void SetDownloading(bool on);
    void SetTransferring(bool on);
    // The end of a firmware run (or a record reset): every busy field clears.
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
    void SetField(Kind kind, bool on);
    void FirmwareEnded();

    tagDEVICE_ATTRIBUTE *m_device;
};
