#include "ZAVDeviceWork.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <map>
#include <vector>

namespace {
using Kind = ZAVDeviceWork::Kind;
using Stage = ZAVDeviceWork::Stage;

// The busy fields, as bits of what a work shows.
enum Field : uint8_t { kUpgrading = 1, kDownloading = 2, kTransferring = 4, kModule = 8, kPayload = 16 };

// What a kind of work shows, what it is refused beside, and whether it outlives a removal.
struct Rule
{
    Kind kind;
    uint8_t shows;        // the fields of its Running stage
    bool firmware;        // one firmware work at a time; refused while the device shows any
    bool oneAtATime;      // refused while another work of its kind is admitted
    bool outlivesRemoval; // the device restarts during it
};

const Rule kRules[] = {
    {Kind::Upgrade, kUpgrading, true, true, true},
    {Kind::Download, kDownloading, true, true, true},
    {Kind::Transfer, kTransferring, true, true, true},
    {Kind::ModuleUpgrade, kModule, true, true, true},
    // It alone answers the device's status pushes while it runs.
    {Kind::PayloadRun, kUpgrading | kPayload, true, true, true},
    // A second would share the running one's pack and files.
    {Kind::LogExport, 0, false, true, false},
    // One clean per device, over all its modules.
    {Kind::DataClean, 0, false, true, false},
    {Kind::Export, 0, false, false, false},
    {Kind::TableRead, 0, false, false, false},
    {Kind::Upload, 0, false, false, false},
};

const Rule &RuleOf(Kind kind)
{
    for (const Rule &rule : kRules)
        if (rule.kind == kind)
            return rule;
    return kRules[0];
}

struct Admitted
{
    Kind kind = Kind::Export;
    Kind run = Kind::Export; // the run on it: its own kind, or the kind that joined it
    Stage stage = Stage::Running;
    ZAVDeviceWork::StopFn stop;
};

uint8_t Shows(const Admitted &work)
{
    const Rule &rule = RuleOf(work.kind);
    if (!rule.firmware)
        return 0;
    const uint8_t own = rule.shows | RuleOf(work.run).shows;
    switch (work.stage) {
    case Stage::Waiting:
        return 0;
    case Stage::Running:
        return own;
    case Stage::Downloading:
        return own | kDownloading;
    case Stage::Transferring:
        return own | kTransferring;
    }
    return 0;
}

using Table = std::map<ZAVDeviceWork::Ticket, Admitted>;

// Per record, by its address: the record is reset (and its table dropped) before it serves
// another device, and the stop handlers hold their owners' watches, so a table left behind by a
// freed record stops nothing alive.
std::map<const tagDEVICE_ATTRIBUTE *, Table> &Tables()
{
    static std::map<const tagDEVICE_ATTRIBUTE *, Table> tables;
    return tables;
}

const Table *TableOf(const tagDEVICE_ATTRIBUTE *device)
{
    const auto table = Tables().find(device);
    return table == Tables().end() ? nullptr : &table->second;
}

// Per record, by its address, like the tables.
std::map<const tagDEVICE_ATTRIBUTE *, std::function<void()>> &Waiters()
{
    static std::map<const tagDEVICE_ATTRIBUTE *, std::function<void()>> waiters;
    return waiters;
}

ZAVDeviceWork::Ticket g_nextTicket = 1;

bool HoldsFirmware(const tagDEVICE_ATTRIBUTE *device)
{
    if (const Table *table = TableOf(device))
        for (const auto &admitted : *table)
            if (RuleOf(admitted.second.kind).firmware)
                return true;
    return false;
}

// Takes the ticket out of its device's table: its work, or false when the ticket is not
// admitted (ended, cancelled, refused, or of another device).
bool Take(const tagDEVICE_ATTRIBUTE *device, ZAVDeviceWork::Ticket ticket, Admitted &taken)
{
    auto table = Tables().find(device);
    if (table == Tables().end())
        return false;
    auto it = table->second.find(ticket);
    if (it == table->second.end())
        return false;
    taken = std::move(it->second);
    table->second.erase(it);
    if (table->second.empty())
        Tables().erase(table);
    return true;
}
} // namespace

bool ZAVDeviceWork::IsBusy() const
{
    return m_device &&
           (HoldsFirmware(m_device) || m_device->is_upgrading || m_device->is_downloading || m_device->is_transferring);
}

bool ZAVDeviceWork::IsUpgrading() const
{
    return m_device && m_device->is_upgrading;
}

bool ZAVDeviceWork::IsModuleUpgrading() const
{
    return m_device && m_device->isModuleUpgrade;
}

bool ZAVDeviceWork::UpgradeUnderWay() const
{
    return IsUpgrading() || IsModuleUpgrading();
}

bool ZAVDeviceWork::ModuleOwnsPushes() const
{
    return IsModuleUpgrading() && !IsUpgrading();
}

bool ZAVDeviceWork::PayloadOwnsPushes() const
{
    return m_device && m_device->payload_push;
}

bool ZAVDeviceWork::Holds(Kind kind) const
{
    if (const Table *table = TableOf(m_device))
        for (const auto &admitted : *table)
            if (admitted.second.kind == kind)
                return true;
    return false;
}

ZAVDeviceWork::Ticket ZAVDeviceWork::FirmwareWork() const
{
    if (const Table *table = TableOf(m_device))
        for (const auto &admitted : *table)
            if (RuleOf(admitted.second.kind).firmware)
                return admitted.first;
    return 0;
}

ZAVDeviceWork::Ticket ZAVDeviceWork::Admit(Kind kind, StopFn stop)
{
    if (!m_device)
        return 0;
    const Rule &rule = RuleOf(kind);
    if (rule.firmware && (IsBusy() || m_device->isModuleUpgrade || m_device->payload_push))
        return 0;
    if (rule.oneAtATime && Holds(kind))
        return 0;
    const Ticket ticket = g_nextTicket++;
    Tables()[m_device][ticket] = Admitted{kind, kind, Stage::Running, std::move(stop)};
    if (rule.firmware)
        DeriveFields();
    return ticket;
}

ZAVDeviceWork::Ticket ZAVDeviceWork::Join(Kind run)
{
    const Ticket ticket = FirmwareWork();
    if (!ticket || !RuleOf(run).firmware)
        return 0;
    Admitted &work = Tables()[m_device][ticket];
    work.run = run;
    work.stage = Stage::Running;
    DeriveFields();
    return ticket;
}

void ZAVDeviceWork::SetStage(Ticket ticket, Stage stage)
{
    auto table = Tables().find(m_device);
    if (table == Tables().end())
        return;
    const auto it = table->second.find(ticket);
    if (it == table->second.end() || !RuleOf(it->second.kind).firmware || it->second.stage == stage)
        return;
    it->second.stage = stage;
    DeriveFields();
}

void ZAVDeviceWork::End(Ticket ticket)
{
    Admitted taken;
    if (Take(m_device, ticket, taken) && RuleOf(taken.kind).firmware) {
        DeriveFields();
        FirmwareEnded();
    }
}

void ZAVDeviceWork::Cancel(Ticket ticket)
{
    Admitted taken;
    if (!Take(m_device, ticket, taken))
        return;
    const bool firmware = RuleOf(taken.kind).firmware;
    if (firmware)
        DeriveFields();
    // Out of the table first: the handler may admit or end other work of this device.
    if (taken.stop)
        taken.stop(ZAVJob::End::Cancelled);
    if (firmware)
        FirmwareEnded();
}

bool ZAVDeviceWork::IsAdmitted(Ticket ticket) const
{
    const Table *table = TableOf(m_device);
    return table && table->count(ticket) != 0;
}

void ZAVDeviceWork::DeviceGone()
{
    auto table = Tables().find(m_device);
    if (table == Tables().end())
        return;
    std::vector<StopFn> stops;
    for (auto it = table->second.begin(); it != table->second.end();) {
        if (RuleOf(it->second.kind).outlivesRemoval) {
            ++it;
            continue;
        }
        stops.push_back(std::move(it->second.stop));
        it = table->second.erase(it);
    }
    if (table->second.empty())
        Tables().erase(table);
    for (const StopFn &stop : stops)
        if (stop)
            stop(ZAVJob::End::DeviceGone);
}

void ZAVDeviceWork::ClearBusy()
{
    if (!m_device)
        return;
    auto table = Tables().find(m_device);
    if (table != Tables().end())
        for (auto &admitted : table->second)
            admitted.second.stage = Stage::Waiting;
    DeriveFields();
}

void ZAVDeviceWork::Forget()
{
    Tables().erase(m_device);
    Waiters().erase(m_device);
    ClearBusy();
}

void ZAVDeviceWork::WhenFirmwareEnds(std::function<void()> ended)
{
    if (!m_device)
        return;
    if (!ended) {
        Waiters().erase(m_device);
        return;
    }
    Waiters()[m_device] = std::move(ended);
}

void ZAVDeviceWork::FirmwareEnded()
{
    if (HoldsFirmware(m_device))
        return;
    const auto waiter = Waiters().find(m_device);
    if (waiter == Waiters().end())
        return;
    // Out of the table first: the waiter may release the record.
    const std::function<void()> ended = std::move(waiter->second);
    Waiters().erase(waiter);
    if (ended)
        ended();
}

void ZAVDeviceWork::DeriveFields()
{
    if (!m_device)
        return;
    uint8_t shown = 0;
    if (const Table *table = TableOf(m_device))
        for (const auto &admitted : *table)
            shown |= Shows(admitted.second);
    m_device->is_upgrading = (shown & kUpgrading) ? 1 : 0;
    m_device->is_downloading = (shown & kDownloading) ? 1 : 0;
    m_device->is_transferring = (shown & kTransferring) ? 1 : 0;
    m_device->isModuleUpgrade = (shown & kModule) ? 1 : 0;
    m_device->payload_push = (shown & kPayload) ? 1 : 0;
}
