#include "ZAVDeviceWork.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <map>
#include <vector>

namespace {
struct Admitted
{
    ZAVDeviceWork::Kind kind = ZAVDeviceWork::Kind::Export;
    ZAVDeviceWork::StopFn stop;
};

// Per record, by its address: the record is reset (and its table dropped) before it serves
// another device, and the stop handlers hold their owners' watches, so a table left behind by a
// freed record stops nothing alive.
std::map<const tagDEVICE_ATTRIBUTE *, std::map<ZAVDeviceWork::Ticket, Admitted>> &Tables()
{
    static std::map<const tagDEVICE_ATTRIBUTE *, std::map<ZAVDeviceWork::Ticket, Admitted>> tables;
    return tables;
}

// Per record, by its address, like the tables.
std::map<const tagDEVICE_ATTRIBUTE *, std::function<void()>> &Waiters()
{
    static std::map<const tagDEVICE_ATTRIBUTE *, std::function<void()>> waiters;
    return waiters;
}

ZAVDeviceWork::Ticket g_nextTicket = 1;

bool Holds(const tagDEVICE_ATTRIBUTE *device, ZAVDeviceWork::Kind kind)
{
    const auto table = Tables().find(device);
    if (table == Tables().end())
        return false;
    for (const auto &admitted : table->second)
        if (admitted.second.kind == kind)
            return true;
    return false;
}

bool IsFirmware(ZAVDeviceWork::Kind kind)
{
    return kind == ZAVDeviceWork::Kind::Upgrade || kind == ZAVDeviceWork::Kind::Download
           || kind == ZAVDeviceWork::Kind::Transfer;
}
} // namespace

bool ZAVDeviceWork::IsBusy() const
{
    return m_device && (m_device->is_upgrading || m_device->is_downloading || m_device->is_transferring);
}

ZAVDeviceWork::Ticket ZAVDeviceWork::Admit(Kind kind, StopFn stop)
{
    if (!m_device)
        return 0;
    if (IsFirmware(kind)) {
        if (IsBusy())
            return 0;
        SetField(kind, true);
    }
    if (kind == Kind::LogExport && Holds(m_device, kind))
        return 0;
    const Ticket ticket = g_nextTicket++;
    Tables()[m_device][ticket] = Admitted{kind, std::move(stop)};
    return ticket;
}

// Takes the ticket out of its device's table: its kind and stop handler, or false when the ticket
// is not admitted (ended, cancelled, refused, or of another device).
static bool Take(const tagDEVICE_ATTRIBUTE *device, ZAVDeviceWork::Ticket ticket, Admitted &taken)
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

void ZAVDeviceWork::End(Ticket ticket)
{
    Admitted taken;
    if (Take(m_device, ticket, taken) && IsFirmware(taken.kind)) {
        SetField(taken.kind, false);
        FirmwareEnded();
    }
}

void ZAVDeviceWork::Cancel(Ticket ticket)
{
    Admitted taken;
    if (!Take(m_device, ticket, taken))
        return;
    if (IsFirmware(taken.kind))
        SetField(taken.kind, false);
    // Out of the table first: the handler may admit or end other work of this device.
    if (taken.stop)
        taken.stop(ZAVJob::End::Cancelled);
    if (IsFirmware(taken.kind))
        FirmwareEnded();
}

bool ZAVDeviceWork::IsAdmitted(Ticket ticket) const
{
    auto table = Tables().find(m_device);
    return table != Tables().end() && table->second.count(ticket) != 0;
}

void ZAVDeviceWork::DeviceGone()
{
    auto table = Tables().find(m_device);
    if (table == Tables().end())
        return;
    std::vector<StopFn> stops;
    for (auto it = table->second.begin(); it != table->second.end();) {
        if (IsFirmware(it->second.kind)) {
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

void ZAVDeviceWork::SetUpgrading(bool on) { SetField(Kind::Upgrade, on); }
void ZAVDeviceWork::SetDownloading(bool on) { SetField(Kind::Download, on); }
void ZAVDeviceWork::SetTransferring(bool on) { SetField(Kind::Transfer, on); }

void ZAVDeviceWork::ClearBusy()
{
    SetField(Kind::Upgrade, false);
    SetField(Kind::Download, false);
    SetField(Kind::Transfer, false);
}

void ZAVDeviceWork::Forget()
{
    ClearBusy();
    Tables().erase(m_device);
    Waiters().erase(m_device);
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
    const auto table = Tables().find(m_device);
    if (table != Tables().end()) {
        for (const auto &admitted : table->second)
            if (IsFirmware(admitted.second.kind))
                return;
    }
    const auto waiter = Waiters().find(m_device);
    if (waiter == Waiters().end())
        return;
    // Out of the table first: the waiter may release the record.
    const std::function<void()> ended = std::move(waiter->second);
    Waiters().erase(waiter);
    if (ended)
        ended();
}

void ZAVDeviceWork::SetField(Kind kind, bool on)
{
    if (!m_device)
        return;
    const uint8_t value = on ? 1 : 0;
    switch (kind) {
    case Kind::Upgrade:
        m_device->is_upgrading = value;
        break;
    case Kind::Download:
        m_device->is_downloading = value;
        break;
    case Kind::Transfer:
        m_device->is_transferring = value;
        break;
    default:
        break;
    }
}
