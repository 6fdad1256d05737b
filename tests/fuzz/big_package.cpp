// Fuzzes the readers of the first-generation firmware server: the big package's header and
// module table, and one version object of the version list.
//
// Input: byte 0 picks the mode. Mode 0 parses the rest as a package as it is; mode 1 first
// makes its header CRC good (for the header length its module count implies), so that the
// module table's bounds are explored and not only the CRC test; mode 2 reads the rest as one
// version object (JSON). The seeds were written by tests/upgrade/big_package.py.
#include "FirmBigPackage.h"
#include "ZAVChecksum.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVKeyStore.h"
#include "tagFIRM_PACK_CFG_INFO1.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void Package(QByteArray package, bool fixCrc)
{
    FirmBigPackageHeader header;
    const bool hasHeader = FirmBigPackageHeader::Read(package, header);
    if (fixCrc && hasHeader) {
        const uint32_t length = FirmBigPackageHeader::LengthFor(header.module_count);
        if (uint32_t(package.size()) >= length)
            AppendCrc16(reinterpret_cast<uint8_t *>(package.data()), length);
    }
    tagFIRM_PACK_CFG_INFO1 entry;
    const bool ok = ZAVFirmServiceAgent1::ParserFirmData(entry, package);
    if (!ok) {
        Check(entry.module_firmwares.empty());
        return;
    }
    Check(hasHeader && entry.module_firmwares.size() == header.module_count);
    for (const FirmModuleData &m : entry.module_firmwares) {
        Check(m.data.size() <= package.size());
        Check(m.digest.size() == 16);
        Check(m.module.type < 32 && m.module.index < 8);
    }
}

void VersionObject(const QByteArray &json)
{
    tagFIRM_PACK_CFG_INFO1 entry;
    entry.FromJson(QJsonDocument::fromJson(json).object());
    for (size_t i = 0; i < entry.module_versions.size(); ++i) {
        const FirmModuleVersionItem &item = entry.module_versions[i];
        Check(item.kind >= 0 && item.kind <= 2 && item.module.type < 32 && item.module.index < 8);
        Check(entry.GetFirmCfgInfo(item.module, item.kind) != nullptr);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("ZAV_KEYS_FILE", ZAV_FUZZ_KEYS_FILE, 0);
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    switch (data[0] % 3) {
    case 0:
        Package(rest, false);
        break;
    case 1:
        Package(rest, true);
        break;
    default:
        VersionObject(rest);
        break;
    }
    return 0;
}
