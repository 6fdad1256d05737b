// Fuzzes what the module upgrader takes from a device or a package: the upgrade status pushes
// (0x42) as the general command set hands them on, and module images with or without their
// package header. The input's first byte picks which; the rest is the push or the image. A push
// reaches the upgrader while a run is under way and its wait for pushes is running; an image goes
// through the header step. Whatever the bytes, nothing is read past them, and an image keeps
// exactly its payload when it carries a header and stays whole when it does not.
#include "TestUpgradeOwner.h"
#include "ZAVModuleUpgrader.h"
#include "tagDEVICE_ATTRIBUTE.h"
#include "tagMODULE_UPGRADE_INFO.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct World
{
    int argc = 1;
    char name[8] = "fuzzer";
    char *argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    // No link, no agents, no front end; a module run records no events.
    TestUpgradeOwner owner;
    std::unique_ptr<ZAVModuleUpgrader> upgrader;

    World()
    {
        // The module being upgraded; pushes from any other endpoint are dropped.
        owner.attribute.module = MODULE_ID(9, 2);
        upgrader = std::make_unique<ZAVModuleUpgrader>(&owner);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Lives as long as the process and is never destroyed: the timer service its upgrader's stage
    // wait holds is a static made after it, so it would be gone first at exit.
    static World &world = *new World;
    if (size < 1)
        return 0;
    const bool image = data[0] & 1;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    if (image) {
        tagMODULE_UPGRADE_INFO record;
        record.data = QByteArray(rest, static_cast<int>(n));
        StripModuleImageHeader(record);
        Check(record.md5.size() == 16);
        if (record.has_header) {
            Check(n >= 57);
            Check(record.data == QByteArray(rest + 41, static_cast<int>(n - 57)));
        } else {
            Check(record.data == QByteArray(rest, static_cast<int>(n)));
            Check(record.md5 == QCryptographicHash::hash(record.data, QCryptographicHash::Md5));
        }
        return 0;
    }
    world.owner.attribute.isModuleUpgrade = 1;
    world.upgrader->StartWait(QStringLiteral("push_upgrade"), 180000);
    world.upgrader->OnPushUpgradeStatus(std::vector<char>(rest, rest + n));
    return 0;
}
