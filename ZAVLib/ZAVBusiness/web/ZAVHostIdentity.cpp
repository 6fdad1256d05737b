/*
 * Derives a machine id from the network interfaces, names the platform, and hashes strings.
 * MachineIdFromMac takes its interfaces from a function, so the selection rules work on any list;
 * the overload without arguments feeds it SystemInterfaces.
 */
#include "ZAVHostIdentity.h"

#include "ZAVKeyStore.h"

#include <QNetworkInterface>

namespace {
const char *const kMachineIdPrefix = "bdbc8ce5-5d31-4974-b1a8-";
constexpr uint64_t kHashPrime = 4294967291ULL; // the largest prime below 2^32
} // namespace

QList<tagHOST_INTERFACE> SystemInterfaces()
{
    QList<tagHOST_INTERFACE> list;
    for (const QNetworkInterface &nic : QNetworkInterface::allInterfaces()) {
        tagHOST_INTERFACE entry;
        entry.name = nic.name();
        entry.hardwareAddress = nic.hardwareAddress();
        entry.loopback = nic.flags().testFlag(QNetworkInterface::IsLoopBack);
        list << entry;
    }
    return list;
}

QString MachineIdFromMac() { return MachineIdFromMac(&SystemInterfaces); }

QString MachineIdFromMac(const HostInterfaceSource &source)
{
    if (!source)
        return QString();
    for (const tagHOST_INTERFACE &nic : source()) {
        if (nic.loopback)
            continue;
        // The first interface that passes gives the id, so the order of the source matters.
        // "0A:1B" becomes "0a1b" after the prefix.
        const QString digits = QString(nic.hardwareAddress).remove(QLatin1Char(':')).toLower();
        bool allZero = true;
        for (QChar c : digits)
            allZero = allZero && c == QLatin1Char('0');
        if (allZero)
            continue; // also when there is no address at all
        return QString::fromLatin1(kMachineIdPrefix) + digits;
    }
    return QString();
}

QString GetOsPlatform()
{
    const QString platform = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("host_os_platform")));
    return platform.isEmpty() ? QStringLiteral("linux") : platform;
}

QString GetOsVersion() { return QString(); }

uint32_t StringHash(const char *text)
{
    uint64_t h = 0;
    if (!text)
        return 0;
    for (const char *p = text; *p; ++p) {
        // The cast makes bytes from 0x80 up negative on every platform, whether plain char is
        // signed or not.
        const auto b = static_cast<int64_t>(static_cast<signed char>(*p));
        // A negative byte while h is 0 wraps modulo 2^64: a leading 0xFF gives 2^64 - 1, which
        // leaves 24. For "ab", 97 * 256 + 98 = 24930.
        h = (h * 256 + static_cast<uint64_t>(b)) % kHashPrime;
    }
    return static_cast<uint32_t>(h);
}
