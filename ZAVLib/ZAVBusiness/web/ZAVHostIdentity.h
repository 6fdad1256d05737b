#pragma once
#include "ZAVExport.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

// What the library tells servers about the host it runs on.

// One network interface as the machine identifier sees it.
struct tagHOST_INTERFACE
{
    QString name;
    QString hardwareAddress; // colon-separated hexadecimal pairs, empty when it has none
    bool loopback = false;
};
using HostInterfaceSource = std::function<QList<tagHOST_INTERFACE>()>;

// The machine's interfaces in the order the system gives them.
ZAV_EXPORT QList<tagHOST_INTERFACE> SystemInterfaces();

// "bdbc8ce5-5d31-4974-b1a8-" followed by the lower-case hardware address, without colons, of
// the first interface that identifies this machine: loopback interfaces and interfaces whose
// address is missing or all zero are the same on every machine and are skipped. Empty when no
// interface is left.
ZAV_EXPORT QString MachineIdFromMac();
ZAV_EXPORT QString MachineIdFromMac(const HostInterfaceSource &source);

// The operating system's name for servers (the setting "host_os_platform", "linux" when unset)
// and its version name (no version names are defined for this system: empty).
ZAV_EXPORT QString GetOsPlatform();
ZAV_EXPORT QString GetOsVersion();

// A 32-bit hash of a NUL-terminated text: each byte, taken as signed, folded in as
// h = (h * 256 + b) mod 4294967291 in 64-bit arithmetic. A null or empty text gives 0.
ZAV_EXPORT uint32_t StringHash(const char *text);
