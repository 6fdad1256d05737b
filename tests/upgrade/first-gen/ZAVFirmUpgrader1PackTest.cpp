// Whole-device and no-fly-zone runs of the first-generation upgrader: the upgrade list built from
// a delivered pack, pack runs with the first-generation agent downloading big packages
// (big_package.py) from nginx over HTTPS, and the no-fly-zone package enciphered by openssl and
// downloaded the same way, written into the simulator's upgrading modules.
#include "Gen1RunRig.h"
#include "IZAVDeviceInfoOwner.h"
#include "WebTestServers.h"
#include "ZAVAes.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "UpgradeTestKeys.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmUpgrader1.h"
#include "ZAVGeofenceServerApi.h"
#include "ZAVKeyStore.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

using namespace webtest;

namespace {

// Least owner the enumerator can be built with: it names a host endpoint and hands out no command
// channel, so the enumerator serves purely as a table of modules and their order values.
class DeviceOwner : public IZAVDeviceInfoOwner
{
public:
    MODULE_ID HostEndpoint() const override { return MODULE_ID(10, 0); }
    std::shared_ptr<ZAVCmdIo> CmdIo() const override { return nullptr; }
};

// A missing or non-numeric field gives -999, so a test can tell an absent code from a real 0. The
// case tables use -999 to expect that a field is not there.
int Code(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toInt(-999); }

// Builds one line of a pack's version table. In these tests kind 0 is the application and 1 the
// loader; forced lands in flag, which makes the builder write the module even when its version is
// already current.
FirmModuleVersionItem Requirement(const MODULE_ID &m, const QString &version, int kind = 0, bool forced = false)
{
    FirmModuleVersionItem item;
    item.module = m;
    item.version.FromString(version, tagVERSION::kDotted4);
    item.kind = kind;
    item.flag = forced;
    return item;
}

// The bytes depend on index and kind but not on the module type: Image((0, 0)) and Image((7, 0))
// hold equal data, while Image((4, 1)) differs from Image((0, 0)). A test that tells images apart
// by their data needs modules of different index or kind.
FirmModuleData Image(const MODULE_ID &m, int kind = 0)
{
    FirmModuleData image;
    image.module = m;
    image.kind = kind;
    image.data = TestImage(100 + int(m.index), int(m.index) + kind);
    return image;
}

// Turns a list into strings such as "5.2/0" (type, index, firm type) and keeps its order, so
// comparing with an expected vector checks the order of writing as well as the choice of modules.
std::vector<std::string> Listed(const std::vector<tagUPGRADE_FIRM_ITEM> &list)
{
    std::vector<std::string> out;
    for (const tagUPGRADE_FIRM_ITEM &item : list)
        out.push_back(QStringLiteral("%1.%2/%3").arg(item.module.type).arg(item.module.index).arg(item.firm_type).toStdString());
    return out;
}

// A file that can't be opened reads as empty, the same as an empty file.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A package comes from nginx in real time: the clock stays until the run has it (and turns to
// the device) or has ended, so no guard of the download runs out while the server answers.
bool AwaitDownload(Gen1RunRig &rig, int heard, const std::function<bool()> &ended)
{
    // heard must be the count taken before the run starts, or 0 after ClearReceived; otherwise
    // commands from earlier set-up would end the wait too early. The ended test is needed for runs
    // that fail in the download and send the device nothing.
    return zavtest::WaitFor([&] { return rig.sim.ReceivedCount() > heard || ended(); }, 60000);
}

} // namespace

// The general builder over one pack: group copies, the same-version rule, forced modules, the
// loader mark, unreachable modules and the write-everything fallback.
TEST(FirmUpgrader1List, GeneralBuilderChoosesTheModulesToWrite)
{
    // One pack and one device table per case. The two flags are copied to the owner before the
    // list is built; expected is compared in order, and unreachable holds the full message texts.
    struct Case
    {
        const char *name;
        std::vector<FirmModuleData> images;
        std::vector<FirmModuleVersionItem> requirements;
        QString tableApp;         // every table module's application version
        QString tableLoader;
        bool skipSame, upgradeAll;
        std::vector<std::string> expected;
        std::vector<std::string> unreachable;
    };
    // a, b and c will share one order value in the enumerator and so form a group; lone stands by
    // itself. absent enters neither the enumerator nor the table, which is what makes it
    // unreachable.
    const MODULE_ID a(5, 1), b(5, 2), c(5, 3), lone(7, 0), absent(12, 2);
    const std::vector<FirmModuleVersionItem> reqs = {Requirement(a, "02.00.00.00"), Requirement(b, "02.00.00.00"),
                                                     Requirement(c, "02.00.00.00"), Requirement(lone, "02.00.00.00")};
    const Case cases[] = {
        {"one image reaches its whole group, copies after the pack's own", {Image(b), Image(lone)}, reqs, "01.00.00.00",
         "01.00.00.00", true, true, {"5.2/0", "7.0/0", "5.1/0", "5.3/0"}, {}},
        {"current modules are skipped", {Image(a), Image(lone)}, {Requirement(a, "01.00.00.00"), Requirement(lone, "02.00.00.00")},
         "01.00.00.00", "01.00.00.00", true, true, {"7.0/0"}, {}},
        {"nothing to do writes every candidate", {Image(a), Image(lone)}, {Requirement(a, "01.00.00.00"), Requirement(lone, "01.00.00.00")},
         "01.00.00.00", "01.00.00.00", true, true, {"5.1/0", "7.0/0", "5.2/0", "5.3/0"}, {}},
        {"nothing to do, nothing written", {Image(lone)}, {Requirement(lone, "01.00.00.00")}, "01.00.00.00",
         "01.00.00.00", true, false, {}, {}},
        {"same versions are written when not skipped", {Image(lone)}, {Requirement(lone, "01.00.00.00")}, "01.00.00.00",
         "01.00.00.00", false, false, {"7.0/0"}, {}},
        {"a forced requirement is written at its version", {Image(lone)}, {Requirement(lone, "01.00.00.00", 0, true)},
         "01.00.00.00", "01.00.00.00", true, false, {"7.0/0"}, {}},
        {"a new loader marks its module, whose application follows", {Image(lone, 1), Image(lone, 0)},
         {Requirement(lone, "01.00.00.09", 1), Requirement(lone, "01.00.00.00", 0)}, "01.00.00.00", "01.00.00.00",
         true, false, {"7.0/1", "7.0/0"}, {}},
        {"an image without requirement is left out", {Image(lone), Image(a, 2)}, reqs, "01.00.00.00", "01.00.00.00",
         true, false, {"7.0/0"}, {}},
        {"an unreachable module is named and left out", {Image(absent), Image(lone)}, reqs, "01.00.00.00",
         "01.00.00.00", true, false, {"7.0/0"}, {"device Esc(2) is not connected!"}},
    };

    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    DeviceOwner deviceOwner;
    ZAVDeviceInfoEnumerator enumerator(&deviceOwner);
    // The equal order value is what joins the three modules into one group, so that an image for
    // one of them is copied to the others; lone gets a different value and stays out.
    for (const MODULE_ID &m : {a, b, c})
        enumerator.AddModule(m, QString()).order = 7;
    enumerator.AddModule(lone, QString()).order = 8;
    rig.owner.enumerator = &enumerator;

    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh agent for each case is needed because building the list takes the images out of
        // the agent's entry, as checked below; a second build from the same entry would find none.
        auto agent = std::make_shared<ZAVFirmServiceAgent1>(&rig.owner);
        tagFIRM_PACK_CFG_INFO1 entry;
        entry.version.FromString("02.00.00.00", tagVERSION::kDotted4);
        entry.module_versions = k.requirements;
        entry.module_firmwares = k.images;
        agent->VersionEntries().push_back(entry);
        auto refresher = std::make_shared<TableRefresher>(&rig.owner);
        // absent is left out on purpose: a module without a row in this table counts as not
        // connected and is reported by name.
        for (const MODULE_ID &m : {a, b, c, lone})
            refresher->Set(m, k.tableApp, k.tableLoader);
        rig.owner.agent = agent;
        rig.owner.refresher = refresher;
        rig.owner.skip_same_version = k.skipSame;
        rig.owner.upgrade_all_when_nothing_to_do = k.upgradeAll;

        // The list is built within SelectListBuilder itself, from the agent's entry and the
        // refresher's table. The results can be read straight after the call, without driving the
        // clock or the simulator.
        ZAVFirmUpgrader1 upgrader(&rig.owner);
        upgrader.SelectListBuilder("02.00.00.00");
        EXPECT_EQ(Listed(upgrader.UpgradeFirmList()), k.expected);
        std::vector<std::string> messages;
        for (const auto &e : upgrader.ModuleErrors())
            messages.push_back(e.second.toStdString());
        EXPECT_EQ(messages, k.unreachable);
        EXPECT_TRUE(agent->VersionEntries()[0].module_firmwares.empty()) << "the pack's images are handed over";
        // The digest has to belong to the bytes in the same item, also for copies within a group.
        // The mode byte stays 0 because these images carry no module header.
        for (const tagUPGRADE_FIRM_ITEM &item : upgrader.UpgradeFirmList()) {
            EXPECT_EQ(item.md5, QCryptographicHash::hash(item.data, QCryptographicHash::Md5));
            EXPECT_EQ(item.mode_byte, 0);
        }
    }
    // The owner holds a plain pointer to a local that is destroyed before rig, so it is cleared
    // while the enumerator still exists.
    rig.owner.enumerator = nullptr;
}

// Product rules of the general builder: payload images go to the first type-31 module the device
// reported, and one module type checks a byte sum instead of the digest.
TEST(FirmUpgrader1List, ProductRulesRetargetPayloadsAndSumBytes)
{
    // Sets the two product rules for this test and puts them back in the destructor, which also
    // runs when an ASSERT leaves the test early. The overrides would otherwise reach later tests
    // in the same process.
    struct Rules
    {
        Rules()
        {
            // The setting is a list split by '|'. The product under test stands second, so a match
            // on the first name alone would not be enough.
            ZAVKeyStore::SetOverride(QStringLiteral("upgrade_payload_retarget_products"), "other|test-air-papa");
            ZAVKeyStore::SetOverride(QStringLiteral("upgrade_byte_sum_digest_product"), "test-air-papa");
        }
        ~Rules()
        {
            ZAVKeyStore::SetOverride(QStringLiteral("upgrade_payload_retarget_products"), QByteArray());
            ZAVKeyStore::SetOverride(QStringLiteral("upgrade_byte_sum_digest_product"), QByteArray());
        }
    } rules;
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    // With the fallback on, an empty result would be refilled with every candidate and could hide
    // a rule that did not apply.
    rig.owner.upgrade_all_when_nothing_to_do = false;
    // The image is for (31, 1), which never reports; the modules that do report are (31, 4) and
    // (31, 6), so the image can only be written if it is retargeted.
    const MODULE_ID payload(31, 1), p6(31, 6), p4(31, 4), summed(19, 0);
    auto agent = std::make_shared<ZAVFirmServiceAgent1>(&rig.owner);
    tagFIRM_PACK_CFG_INFO1 entry;
    entry.version.FromString("09.00.00.00", tagVERSION::kDotted4);
    // The payload's requirement is always that of (31, 5); the equal version does not skip it.
    entry.module_versions = {Requirement(MODULE_ID(31, 5), "01.00.00.00")};
    entry.module_firmwares = {Image(payload)};
    agent->VersionEntries().push_back(entry);
    auto refresher = std::make_shared<TableRefresher>(&rig.owner);
    // (31, 4) is entered first, yet 31.6 is expected: the order of the table decides which module
    // is first, not the order of entry.
    refresher->Set(p4, "01.00.00.00");
    refresher->Set(p6, "01.00.00.00");
    rig.owner.agent = agent;
    rig.owner.refresher = refresher;
    ZAVFirmUpgrader1 upgrader(&rig.owner);
    upgrader.SelectListBuilder("09.00.00.00");
    EXPECT_EQ(Listed(upgrader.UpgradeFirmList()), (std::vector<std::string>{"31.6/0"})) << "(31, 6) comes before (31, 4)";

    // A type-19 module of that product: the 16-bit sum of the bytes, little-endian, then zeros.
    // The retarget finds no type-31 module here and leaves the image where it was.
    tagFIRM_PACK_CFG_INFO1 second;
    // Added to the same agent under its own version; the version passed to SelectListBuilder picks
    // the entry, so the first one does not interfere.
    second.version.FromString("09.00.00.01", tagVERSION::kDotted4);
    second.module_versions = {Requirement(summed, "02.00.00.00")};
    FirmModuleData image = Image(summed);
    image.data = QByteArray(300, char(0xFF));
    second.module_firmwares = {image};
    agent->VersionEntries().push_back(second);
    // A table with the type-19 module alone, which leaves the retarget rule no type-31 module to
    // choose.
    auto table19 = std::make_shared<TableRefresher>(&rig.owner);
    table19->Set(summed, "01.00.00.00");
    rig.owner.refresher = table19;
    ZAVFirmUpgrader1 summing(&rig.owner);
    summing.SelectListBuilder("09.00.00.01");
    ASSERT_EQ(Listed(summing.UpgradeFirmList()), (std::vector<std::string>{"19.0/0"}));
    // 300 * 255 = 76500 does not fit 16 bits and wraps to 10964, which is 0x2AD4. The expected
    // digest therefore starts with D4 2A, and a sum kept in a wider type and written out whole
    // would not match.
    const uint16_t sum = uint16_t(300 * 0xFF);
    // The sum takes the place of an MD5 digest and keeps its length: two bytes of sum, then
    // fourteen zeros.
    QByteArray expected(16, '\0');
    expected[0] = char(sum & 0xFF);
    expected[1] = char(sum >> 8);
    EXPECT_EQ(summing.UpgradeFirmList()[0].md5.toHex(), expected.toHex());
}

// The device's own module images for a gimbal family and a radio, on a device of the
// "versionlistOB114" list: the gates come from the loaders the modules report.
TEST(FirmUpgrader1List, Ob114BuilderSendsTheDevicesImagesToTheModulesThatNeedThem)
{
    // The images of (0, 0) and (0, 1) are the device's own; with its gate open, the first serves
    // the (4, x) modules and the second serves (6, 1). g1 and radio also have images of their own,
    // used when the gates are closed.
    const MODULE_ID gimbalMain(0, 0), radioMain(0, 1), g1(4, 1), g2(4, 2), g3(4, 3), radio(6, 1);
    // The loader versions are the only inputs that change between cases, since pack and
    // application versions stay the same.
    struct Case
    {
        const char *name;
        QString gimbalLoader; // of (4, 1); gate A from 01.00.00.06
        QString radioLoader;  // of (6, 1); gate B from 02.00.00.00
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"both gates open: the device's images serve the modules that differ", "01.00.00.06", "02.00.00.00",
         {"4.2/0", "4.3/0"}},
        {"gate A open only", "01.00.00.07", "01.09.00.00", {"4.2/0", "4.3/0", "6.1/0"}},
        {"both closed: the modules' own images follow the usual rules", "01.00.00.05", "01.00.00.00",
         {"4.1/0", "6.1/0"}},
    };
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    // This name selects the special builder, so it must be on the owner before SelectListBuilder
    // is called.
    rig.owner.attribute.version_list_name = "versionlistOB114";
    rig.owner.upgrade_all_when_nothing_to_do = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = std::make_shared<ZAVFirmServiceAgent1>(&rig.owner);
        tagFIRM_PACK_CFG_INFO1 entry;
        entry.version.FromString("07.00.00.00", tagVERSION::kDotted4);
        // The modules' own requirements lie one step above those of the device's images. The table
        // versions of 4.1 and 6.1 sit exactly on the device's values, so the resulting list shows
        // which of the two requirements was applied.
        entry.module_versions = {Requirement(gimbalMain, "02.00.00.00"), Requirement(radioMain, "03.00.00.00"),
                                 Requirement(g1, "02.00.00.01"), Requirement(radio, "03.00.00.01")};
        entry.module_firmwares = {Image(gimbalMain), Image(radioMain), Image(g1), Image(radio)};
        agent->VersionEntries().push_back(entry);
        auto refresher = std::make_shared<TableRefresher>(&rig.owner);
        refresher->Set(g1, "02.00.00.00", c.gimbalLoader);
        refresher->Set(g2, "01.00.00.00");
        // (4, 3) never reported: it counts with version 0.
        refresher->Set(radio, "03.00.00.00", c.radioLoader);
        rig.owner.agent = agent;
        rig.owner.refresher = refresher;
        ZAVFirmUpgrader1 upgrader(&rig.owner);
        upgrader.SelectListBuilder("07.00.00.00");
        EXPECT_EQ(Listed(upgrader.UpgradeFirmList()), c.expected);
        for (const tagUPGRADE_FIRM_ITEM &item : upgrader.UpgradeFirmList()) {
            // Image(gimbalMain) has index 0 and Image(g1) index 1, so their bytes differ and this
            // comparison would catch the wrong source image.
            if (item.module == g2 || item.module == g3) {
                EXPECT_EQ(item.data, Image(gimbalMain).data) << "the device's gimbal image";
            }
        }
        // (4, 3) has no table row, yet here that is not reported as a missing connection, unlike
        // in the general builder.
        EXPECT_TRUE(upgrader.ModuleErrors().empty());
    }
}

namespace {

// CRC16 of the module header, written here from the format: reflected 0x1021, seed 0x3692.
uint16_t HeaderCrc(const QByteArray &bytes)
{
    // The 16-bit register starts from the seed and takes in one byte at a time. An empty input
    // would return the seed unchanged.
    uint16_t crc = 0x3692;
    for (char ch : bytes) {
        crc ^= static_cast<uint8_t>(ch);
        // The register shifts right, low bit first, so the polynomial appears with its bits
        // mirrored: 0x1021 becomes 0x8408. It is applied when the bit about to be shifted out is
        // 1.
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// A module image with the 41-byte header (mode, firm type, digest) and the 16 trailing bytes.
QByteArray HeaderImage(const QByteArray &payload, int mode, int firmType)
{
    // Byte 9 holds the mode, byte 14 the firm type, bytes 23 to 38 the digest and bytes 39 and 40
    // the checksum. The fields must be filled before the checksum is taken, as it covers all the
    // 39 bytes ahead of it.
    QByteArray header(41, '\0');
    header[1] = 1;
    header[4] = 1;
    header[9] = char(mode);
    header[14] = char(firmType);
    // The digest covers the payload alone, not the header or the trailing bytes. It replaces 16
    // bytes with 16, so the header keeps its length of 41 and the checksum its place.
    header.replace(23, 16, QCryptographicHash::hash(payload, QCryptographicHash::Md5));
    const uint16_t crc = HeaderCrc(header.left(39));
    // The checksum is stored low byte first.
    header[39] = char(crc & 0xFF);
    header[40] = char(crc >> 8);
    return header + payload + QByteArray(16, 't');
}

// The pack agent with its packs already delivered: the download answers at once.
class DeliveredAgent2 : public ZAVFirmServiceAgent2
{
public:
    using ZAVFirmServiceAgent2::ZAVFirmServiceAgent2;
    // The reply comes before this call returns and carries no data; the run takes its images from
    // cfg_info_list_, which the test has to fill before it starts the upgrade.
    void GetFirmwareData(const QString &, Reply callback) override { callback(true, QJsonObject()); }
};

} // namespace

// Runs the upgrader on signed image files from the second-generation agent. One case has good
// signatures throughout and ends with the payloads in the simulator; the other has a single bad
// signature, which must stop the whole run before the first device command.
TEST(FirmUpgrader1List, PackAgentImagesAreCheckedBeforeAnyCommand)
{
    using namespace upgradetest;
    Keys();
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    // headed is reached through alternate: its file is listed under (6, 2), and the table row
    // below names (6, 2) as the second module of (5, 2). absent gets a file but no row.
    const MODULE_ID plain(5, 1), headed(5, 2), alternate(6, 2), absent(12, 1);
    for (const MODULE_ID &m : {plain, headed})
        rig.Facts(m, {{"block_size", 512}});
    auto refresher = std::make_shared<TableRefresher>(&rig.owner);
    refresher->Set(plain, "01.00.00.00");
    // The row of (5, 2) carries the alternate id, so the file filed under (6, 2) is written to (5,
    // 2) and shows up in the list as "5.2/0".
    refresher->Set(headed, "01.00.00.00").secondModule = alternate;
    rig.owner.refresher = refresher;
    // Neither size is a multiple of the 512-byte block: 1800 is 3 * 512 + 264 and 2100 is 4 * 512
    // + 52, so both images end in a short block.
    const QByteArray plainPayload = TestImage(1800, 1);
    const QByteArray headedPayload = TestImage(2100, 2);

    struct Case
    {
        const char *name;
        QString headedKey; // signing key of the alternate module's file
        bool ok;
    };
    // In the second case only the file for (6, 2) has a bad signature. The one for (5, 1) is good,
    // which shows that a single failure also holds back the images that pass.
    const Case cases[] = {{"every image signed", Keys().set1Prak, true}, {"one image signed by a stranger", Keys().rogue, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rig is shared by the cases, so events and received commands are dropped here; the
        // counts below then belong to this case alone.
        rig.owner.events.clear();
        rig.sim.ClearReceived();
        auto agent = std::make_shared<DeliveredAgent2>(&rig.owner);
        tagFIRM_PACK_CFG_INFO2 pack;
        pack.version.FromString("08.00.00.00", tagVERSION::kDotted4);
        FirmFileData f1, f2, f3;
        f1.module_id = plain;
        f1.data = MakeImage({Keys().set1Prak, "PRAK", "", {plainPayload}, {}});
        f2.module_id = alternate;
        f2.data = MakeImage({c.headedKey, "PRAK", "", {HeaderImage(headedPayload, 1, 0)}, {}});
        // This file is a properly signed one, so it is the missing table row that keeps (12, 1)
        // out of the list. The run still ends in success.
        f3.module_id = absent;
        f3.data = f1.data;
        pack.firm_files = {f1, f2, f3};
        agent->cfg_info_list_.push_back(pack);
        rig.owner.agent = agent;

        ZAVFirmUpgrader1 upgrader(&rig.owner);
        upgrader.UpgradeFirmPack("08.00.00.00", nullptr);
        // The finish event ends the wait. No callback is passed, so the outcome is read from the
        // events.
        ASSERT_TRUE(rig.Drive([&] { return !rig.Events("upgrade_package_finish").empty(); }, 900000, 1000));
        // Settling before the count gives a late second finish event the chance to appear and fail
        // the check for exactly one.
        rig.Settle();
        const std::vector<QJsonObject> finish = rig.Events("upgrade_package_finish");
        ASSERT_EQ(finish.size(), 1u);
        EXPECT_EQ(finish[0].value("RESULT").toString(), c.ok ? "success" : "failure");
        if (c.ok) {
            // Fatal on a mismatch, since the second item is accessed by index right after.
            ASSERT_EQ(Listed(upgrader.UpgradeFirmList()), (std::vector<std::string>{"5.1/0", "5.2/0"}));
            const tagUPGRADE_FIRM_ITEM &h = upgrader.UpgradeFirmList()[1];
            EXPECT_TRUE(h.header_present);
            // The value comes from byte 9 of the header made by HeaderImage(headedPayload, 1, 0),
            // not from a default.
            EXPECT_EQ(h.mode_byte, 1);
            EXPECT_EQ(h.data, headedPayload) << "header and trailer stay behind";
            for (const auto &m : {std::make_pair(plain, plainPayload), std::make_pair(headed, headedPayload)}) {
                // Asks the simulator for the bytes the module took, which it returns as
                // hexadecimal text, so the check covers the whole way to the device and not just
                // the prepared list.
                const QByteArray taken = QByteArray::fromHex(
                    rig.sim.Command({{"cmd", "upgrade_image"}, {"module", QJsonArray{int(m.first.type), int(m.first.index)}}})
                        .value("hex")
                        .toString()
                        .toLatin1());
                EXPECT_EQ(taken, m.second) << m.first.idText.toStdString();
            }
        } else {
            // The good image was not sent either: checking is finished for the whole pack before
            // the first command goes out.
            EXPECT_EQ(rig.sim.ReceivedCount(), 0) << "no module is touched when one image fails its check";
            ASSERT_EQ(rig.Events("upgrade_package_interrupt").size(), 1u);
            EXPECT_TRUE(rig.Events("upgrade_package_interrupt")[0].value("ERROR_CODE").toString().contains("failed its check"));
        }
    }
}

// Fixture for runs with a real download: SetUp ties rig, agent and table together, and ServePack
// publishes a pack and loads the version list into the agent. A test must call ServePack before it
// starts the upgrade, as the run looks up its version in that list.
class Gen1PackRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp skips the test body, so the tests need not check for the
        // servers again; TearDown still runs.
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        ASSERT_TRUE(rig.started);
        // The downloads trust the test CA; verification stays on.
        ZAVKeyStore::SetOverride(QStringLiteral("web_ca_certificates_file"), Servers::Get().pki.caFile.toUtf8());
        // A folder of its own for each test keeps a package cached by one test from being found by
        // another.
        folder = zavtest::TempRoot() + "/gen1-pack-" + QUuid::createUuid().toString(QUuid::Id128);
        QDir().mkpath(folder);
        rig.owner.firm_cache_folder = folder + "/ZAVData/firm_cache/";
        agent = std::make_shared<ZAVFirmServiceAgent1>(&rig.owner);
        agent->SetServiceUrl(Servers::Get().recorder.Url("/fw/versionlist.json"));
        refresher = std::make_shared<TableRefresher>(&rig.owner);
        rig.owner.agent = agent;
        rig.owner.refresher = refresher;
        for (const MODULE_ID &m : modules) {
            rig.Facts(m, {{"block_size", 512}});
            refresher->Set(m, "01.02.03.04");
        }
    }

    void TearDown() override
    {
        // The override lives in the process-wide key store, so it has to be reset for the tests
        // that follow.
        ZAVKeyStore::SetOverride(QStringLiteral("web_ca_certificates_file"), QByteArray());
    }

    // Lists version with requirements for modules and serves its big package of those modules
    // (or nothing at the address when served is false).
    void ServePack(const QString &version, const std::vector<MODULE_ID> &packModules, bool served = true)
    {
        // The random name gives every pack a new address, so a package served or cached earlier
        // can't stand in for this one.
        const QString name = "gen1-run-" + QUuid::createUuid().toString(QUuid::Id128) + ".bin";
        QJsonObject entry{{"version", version}, {"date", "2026-01-02"}, {"url", Servers::Get().nginx.Url("/files/" + name)}};
        QStringList args{"--out", Servers::Get().filesFolder + "/" + name};
        for (const MODULE_ID &m : packModules) {
            // Type and index are padded to two digits each: (5, 1) gives the key "m0501" and (12,
            // 3) gives "m1203".
            entry.insert(QStringLiteral("m%1%2").arg(m.type, 2, 10, QChar('0')).arg(m.index, 2, 10, QChar('0')), "01.02.03.05");
            // For (5, 2) this gives "5:2:0:1700", as 1500 + 100 * 2 = 1700; modules of different
            // index get different last numbers.
            args << "--module" << QStringLiteral("%1:%2:0:%3").arg(m.type).arg(m.index).arg(1500 + 100 * m.index);
        }
        // When served is false the version is still listed with its address, but no file exists
        // there, so the run gets as far as the download and fails in it.
        if (served) {
            ASSERT_EQ(zavtest::RunPython("upgrade/big_package.py", args), 0);
        }
        // The recorder answers the list request with a JSON object whose key "k" holds the entry.
        // The same "k" is passed to GetConfigInfo below and has to match.
        Servers::Get().recorder.SetScript(
            {{"/fw/versionlist.json",
              QJsonObject{{"status", 200},
                          {"body", QString(QJsonDocument(QJsonObject{{"k", QJsonArray{entry}}}).toJson(QJsonDocument::Compact))},
                          {"content_type", "application/json"}}}});
        // The callback writes to these locals by reference, so the method waits for the answer
        // before it returns.
        int answers = 0;
        bool listed = false;
        QJsonObject answer;
        agent->GetConfigInfo("k", [&](bool ok, const QJsonObject &a) {
            ++answers;
            listed = ok;
            answer = a;
        });
        ASSERT_TRUE(rig.Drive([&] { return answers > 0; }, 60000, 100));
        ASSERT_TRUE(listed) << QJsonDocument(answer).toJson().constData();
    }

    const std::vector<MODULE_ID> modules = {MODULE_ID(5, 1), MODULE_ID(5, 2)};
    Gen1RunRig rig;
    QString folder;
    std::shared_ptr<ZAVFirmServiceAgent1> agent;
    std::shared_ptr<TableRefresher> refresher;
};

// Runs the same upgrade twice on one rig, first for a device told by flat events and then for one
// told by package-status events, and compares what the front end received in each form.
TEST_F(Gen1PackRunTest, PackRunWritesEveryModuleAndTellsTheFrontEnd)
{
    ASSERT_TRUE(rig.owner.front_end.Start());
    for (const int statusForm : {0, 1}) {
        SCOPED_TRACE(statusForm ? "package-status form" : "flat form");
        rig.owner.events.clear();
        rig.owner.attribute.is_firm_pack = uint8_t(statusForm);
        for (const MODULE_ID &m : modules)
            rig.Facts(m, {{"app", 0x01020304}});
        const QString version = statusForm ? "02.00.00.01" : "02.00.00.00";
        ServePack(version, modules);
        bool called = false;
        ZAVFirmUpgrader1 upgrader(&rig.owner);
        // Taken after the set-up and just before the start, so that AwaitDownload reacts only to
        // commands of this run.
        const int heard = rig.sim.ReceivedCount();
        upgrader.UpgradeFirmPack(version, [&](bool, const QJsonObject &) { called = true; });
        const QString last = statusForm ? "push_upgrade_firm_pack_status" : "upgrade_package_finish";
        // The flat form has a separate finish event, so its name is enough. The status form uses
        // one event name for progress and for the end, so step 10 has to be looked for as well.
        const auto ended = [&] {
            for (const QJsonObject &e : rig.owner.events) {
                if (e.value("EVENT").toString() == last && (!statusForm || e.value("VALUE").toObject().value("step").toInt() == 10))
                    return true;
            }
            return false;
        };
        // Two waits in this order: the first in real time while nginx delivers the package, the
        // second with the clock driven, so that the device part does not take its real duration.
        ASSERT_TRUE(AwaitDownload(rig, heard, ended));
        ASSERT_TRUE(rig.Drive(ended, 900000, 1000));
        rig.Settle();
        EXPECT_FALSE(called) << "a pack run reports only through events";
        EXPECT_EQ(rig.owner.attribute.is_upgrading, 0);
        // The counter is not reset between rounds: it is 1 after the flat form and 2 after the
        // status form, which ties this check to the order 0, 1 of the loop.
        EXPECT_EQ(rig.upgrade_ok, statusForm + 1);
        for (const MODULE_ID &m : modules)
            EXPECT_EQ(rig.Facts(m, {}).value("app").toInt(), 0x01020305) << m.idText.toStdString();
        EXPECT_TRUE(rig.Events("upgrade_package_interrupt").empty());

        if (statusForm) {
            // Waits until the front end has received as many of these events as the owner
            // recorded, so that the last one seen is the closing one.
            const std::vector<QJsonObject> seen = rig.owner.front_end.WaitEvents(last, rig.Events(last).size());
            ASSERT_FALSE(seen.empty());
            const QJsonObject value = seen.back().value("VALUE").toObject();
            EXPECT_EQ(value.value("step").toInt(), 10);
            EXPECT_EQ(value.value("result").toString(), "success");
            EXPECT_EQ(value.value("version").toString(), version);
            // Starting from -1 accepts a first value of 0. The loop leaves out the last event,
            // which is the end message, and demands strictly rising progress, so a repeated value
            // fails too.
            int lastProgress = -1;
            for (size_t i = 0; i + 1 < seen.size(); ++i) {
                const QJsonObject v = seen[i].value("VALUE").toObject();
                EXPECT_EQ(v.value("step").toInt(), 2);
                EXPECT_GT(v.value("progress").toInt(), lastProgress);
                lastProgress = v.value("progress").toInt();
            }
            // Progress stops at 99; completion is told by step 10 and not by a value of 100.
            EXPECT_EQ(lastProgress, 99);
        } else {
            const std::vector<QJsonObject> finish = rig.owner.front_end.WaitEvents(last, 1);
            ASSERT_EQ(finish.size(), 1u);
            EXPECT_EQ(finish[0].value("RESULT").toString(), "success");
            EXPECT_EQ(finish[0].value("PACKAGE_VERSION").toString(), version);
            EXPECT_FALSE(finish[0].contains("error_type_code"));
            const std::vector<QJsonObject> progress = rig.Events("upgrade_package_progress");
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back().value("PROGRESS").toInt(), 99);
        }
    }
}

// Walks through a failed download, a module that refuses its image and a listed module that is not
// connected. Each must give one finish event with "failure", clear the upgrading flag and leave
// the success counter at 0.
TEST_F(Gen1PackRunTest, PackRunFailuresEndWithOneFinishEvent)
{
    // type, sub and step are compared with the finish event through Code, so -999 expects the
    // field to be absent. A type of 0 is a marker meaning that some code of the download must be
    // there, whatever its value.
    struct Case
    {
        const char *name;
        std::vector<MODULE_ID> pack;
        bool served;
        QJsonObject moduleFault; // for (5, 2)
        QString interrupt;       // "" when none
        int type, sub, step;     // of the finish event
        int commands;            // device commands: 0 none, 1 some
    };
    // The interrupt text "05020601242" lines up with the rest of its row: module 05 02, step 06,
    // type 01, then 242, which is 0xF2 in decimal. In the last case (5, 1) is connected and still
    // receives commands, but the run ends in failure because of (12, 3), without error codes.
    const Case cases[] = {
        {"the pack cannot be downloaded", {MODULE_ID(5, 1)}, false, {}, "", 0, 0, 1, 0},
        {"a module refuses its image", {MODULE_ID(5, 1), MODULE_ID(5, 2)}, true, {{"fail_0a", 0xF2}}, "05020601242", 1, 0xF2, 6, 1},
        {"a listed module is not connected", {MODULE_ID(5, 1), MODULE_ID(12, 3)}, true, {}, "device Esc(3) is not connected!",
         -999, -999, -999, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.owner.events.clear();
        rig.sim.ClearReceived();
        // The simulator keeps its facts between cases, so a case without a fault has to set
        // fail_0a back to 0 or it would inherit the refusal of the case before.
        rig.Facts(MODULE_ID(5, 2), c.moduleFault.isEmpty() ? QJsonObject{{"fail_0a", 0}} : c.moduleFault);
        ServePack("03.00.00.00", c.pack, c.served);
        ZAVFirmUpgrader1 upgrader(&rig.owner);
        upgrader.UpgradeFirmPack("03.00.00.00", nullptr);
        // A heard count of 0 fits because the received commands were cleared above. In the
        // download failure no command comes, and the finish event ends the wait.
        ASSERT_TRUE(AwaitDownload(rig, 0, [&] { return !rig.Events("upgrade_package_finish").empty(); }));
        ASSERT_TRUE(rig.Drive([&] { return !rig.Events("upgrade_package_finish").empty(); }, 900000, 1000));
        rig.Settle();
        const std::vector<QJsonObject> finish = rig.Events("upgrade_package_finish");
        ASSERT_EQ(finish.size(), 1u);
        EXPECT_EQ(finish[0].value("RESULT").toString(), "failure");
        EXPECT_EQ(finish[0].value("PACKAGE_VERSION").toString(), "03.00.00.00");
        if (c.type == 0)
            EXPECT_NE(Code(finish[0], "error_type_code"), -999) << "the download's own error";
        else
            EXPECT_EQ(Code(finish[0], "error_type_code"), c.type);
        EXPECT_EQ(Code(finish[0], "error_step_code"), c.step);
        // The sub code is compared only for the refusal by the module; the 0 in the download row
        // is a filler and not an expectation.
        if (c.step == 6) {
            EXPECT_EQ(Code(finish[0], "error_sub_code"), c.sub);
        }
        const std::vector<QJsonObject> interrupt = rig.Events("upgrade_package_interrupt");
        if (c.interrupt.isEmpty()) {
            EXPECT_TRUE(interrupt.empty());
        } else {
            ASSERT_EQ(interrupt.size(), 1u);
            EXPECT_EQ(interrupt[0].value("ERROR_CODE").toString(), c.interrupt);
        }
        // Compares whether there were commands at all, since their exact number is of no interest
        // here.
        EXPECT_EQ(rig.sim.ReceivedCount() > 0, c.commands > 0);
        EXPECT_EQ(rig.owner.attribute.is_upgrading, 0);
        EXPECT_EQ(rig.upgrade_ok, 0);
    }
}

TEST_F(Gen1PackRunTest, AccessoryRunOfAStatusDeviceEndsWithAFinishEvent)
{
    // The agent and table move to the accessory slots and the main agent is removed, so the run
    // can succeed only by using the accessory ones.
    rig.owner.accessory_agent = agent;
    rig.owner.accessory_refresher = refresher;
    rig.owner.agent = nullptr;
    rig.owner.attribute.is_firm_pack = 1;
    // Set by the test before the start; the run must clear it at its end, as checked below.
    rig.owner.attribute.is_accessory_upgrade = 1;
    ServePack("04.00.00.00", {MODULE_ID(5, 1)});
    ZAVFirmUpgrader1 upgrader(&rig.owner);
    const int heard = rig.sim.ReceivedCount();
    upgrader.UpgradeAccessoriesFirmPack("04.00.00.00", nullptr);
    ASSERT_TRUE(AwaitDownload(rig, heard, [&] { return !rig.Events("upgrade_package_finish").empty(); }));
    ASSERT_TRUE(rig.Drive([&] { return !rig.Events("upgrade_package_finish").empty(); }, 900000, 1000));
    rig.Settle();
    const std::vector<QJsonObject> finish = rig.Events("upgrade_package_finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0].value("RESULT").toString(), "success");
    EXPECT_EQ(finish[0].value("PACKAGE_VERSION").toString(), "04.00.00.00");
    // On a status device the flat finish event of an accessory run also carries a VALUE object
    // with the closing step 10.
    EXPECT_EQ(finish[0].value("VALUE").toObject().value("step").toInt(), 10);
    EXPECT_EQ(rig.owner.attribute.is_accessory_upgrade, 0);
    // Accessory progress takes the flat form even on a status device.
    EXPECT_FALSE(rig.Events("upgrade_package_progress").empty());
    EXPECT_EQ(rig.Facts(MODULE_ID(5, 1), {}).value("app").toInt(), 0x01020305);
}

// Checks which language code reaches the agent and how its answer is wrapped: beside ERROR for a
// flat device, under VALUE for a status device.
TEST_F(Gen1PackRunTest, ReleaseNoteLanguagesAndAnswerForms)
{
    // Records what the agent is asked and answers at once.
    class NoteAgent : public ZAVFirmServiceAgent1
    {
    public:
        using ZAVFirmServiceAgent1::ZAVFirmServiceAgent1;
        // Answers inside the call, so the test can read the reply on the next line. The language
        // "fail" is used as a switch for an unsuccessful answer.
        void GetReleaseNote(const int &, const QString &, const QString &language, Reply callback) override
        {
            languages << language;
            callback(language != "fail", QJsonObject{{"note", language}});
        }
        QStringList languages;
    };
    auto notes = std::make_shared<NoteAgent>(&rig.owner);
    rig.owner.agent = notes;
    ZAVFirmUpgrader1 upgrader(&rig.owner);
    // Pairs of the language asked for and the one passed on. "ZH" and "zh_TW" show that letter
    // case is evened out, "jp" is replaced by "ja", and "fr" goes through unchanged.
    const std::pair<const char *, const char *> languages[] = {
        {"ZH", "zh_cn"}, {"zh_TW", "zh_tw"}, {"jp", "ja"}, {"EN", "en"}, {"fr", "fr"}};
    for (const auto &l : languages) {
        QJsonObject reply;
        upgrader.GetFirmPackReleaseNote(1, "02.00.00.00", l.first, [&](const QJsonObject &r) { reply = r; });
        EXPECT_EQ(notes->languages.back(), l.second);
        EXPECT_EQ(reply.value("note").toString(), l.second);
        EXPECT_EQ(reply.value("ERROR").toString(), "success");
    }
    // From here on the device counts as a status device. ERROR stays at the top level while the
    // agent's answer moves under VALUE, also when the request failed.
    rig.owner.attribute.is_firm_pack = 1;
    QJsonObject reply;
    upgrader.GetFirmPackReleaseNote(1, "02.00.00.00", "fail", [&](const QJsonObject &r) { reply = r; });
    EXPECT_EQ(reply.value("ERROR").toString(), "failure");
    EXPECT_EQ(reply.value("VALUE").toObject().value("note").toString(), "fail");
}

// The no-fly-zone package: enciphered by openssl under the test key, served by nginx.
class Gen1NfzTest : public Gen1PackRunTest
{
protected:
    // Writes the package of plain under key (hexadecimal, 32 bytes) and returns its address.
    QString ServeNfz(const QByteArray &plain, const QByteArray &keyHex, int cut = 0)
    {
        const QString name = "nfz-" + QUuid::createUuid().toString(QUuid::Id128) + ".bin";
        // The plain file stays in the test's own folder; only the enciphered one goes to the
        // folder nginx serves.
        const QString plainPath = folder + "/" + name + ".plain";
        QFile f(plainPath);
        f.open(QIODevice::WriteOnly);
        f.write(plain);
        f.close();
        const QString out = Servers::Get().filesFolder + "/" + name;
        // openssl takes key and IV as hexadecimal, so 32 digits make the 16-byte IV, and it adds
        // its own padding: 4000 plain bytes, being whole blocks, grow to 4016. The check is an
        // EXPECT because an ASSERT can't be used in a method that returns a value.
        EXPECT_EQ(zavtest::RunProgram("openssl", {"enc", "-aes-256-cbc", "-K", QString::fromLatin1(keyHex), "-iv",
                                                  QString(32, '0'), "-in", plainPath, "-out", out}),
                  0);
        // Cutting a single byte already leaves an uneven length, for example 4015, which is no
        // longer a multiple of the 16-byte block.
        if (cut) {
            QByteArray bytes = ReadAll(out);
            bytes.chop(cut);
            QFile w(out);
            w.open(QIODevice::WriteOnly | QIODevice::Truncate);
            w.write(bytes);
        }
        return Servers::Get().nginx.Url("/files/" + name);
    }
};

// Takes the package through download, deciphering, digest check and writing, and breaks one of
// these stages per failing case. Only a package that passes them all may reach module (9, 5) and
// set off a new check of the database.
TEST_F(Gen1NfzTest, PackageIsDecipheredCheckedAndWrittenIntoTheDatabaseModule)
{
    const MODULE_ID nfz(9, 5);
    rig.Facts(nfz, {{"block_size", 512}});
    // The first 32 bytes of the stored key are the AES-256 key; they are turned into hexadecimal
    // for the openssl command line.
    const QByteArray testKey = ZAVKeyStore::Key("nfz_package_key").left(32).toHex();
    const QByteArray otherKey = QByteArray(32, 'k').toHex();
    const QByteArray plain = TestImage(4000, 9);
    const QByteArray payload = TestImage(3000, 4);
    QByteArray misnamed = HeaderImage(payload, 0, 0);
    // Byte 45 is the fifth payload byte, behind the 41-byte header. The header's checksum covers
    // its first 39 bytes only and stays correct, so the digest is the one check that can fail.
    misnamed[45] = char(misnamed[45] ^ 0x01); // the payload no longer has the header's digest
    ZAVGeofenceServerApi geofence;
    rig.owner.geofence = &geofence;

    struct Case
    {
        const char *name;
        QByteArray content;
        QByteArray key;
        int cut;
        bool served;
        QByteArray written; // what the module takes; empty: nothing
        QString interrupt;
        int sub;
    };
    // The interrupt texts read like those of the pack run: module 09 05, step 01, type 04 and then
    // the sub code, 02 when deciphering fails and 03 when the digest does not match. A failed
    // download gives no interrupt.
    const Case cases[] = {
        {"the package of the key", plain, testKey, 0, true, plain, "", 0},
        {"a package with a module header", HeaderImage(payload, 0, 0), testKey, 0, true, payload, "", 0},
        {"another key leaves a broken pad", plain, otherKey, 0, true, QByteArray(), "0905010402", 2},
        {"a cut package", plain, testKey, 1, true, QByteArray(), "0905010402", 2},
        {"a header naming another digest", misnamed, testKey, 0, true, QByteArray(), "0905010403", 3},
        {"no package at the address", plain, testKey, 0, false, QByteArray(), "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.owner.events.clear();
        rig.sim.ClearReceived();
        // These counters add up on the shared rig, so they are set back before each case to make
        // the exact values below hold.
        rig.upgrade_ok = 0;
        rig.owner.nfz_checks = 0;
        QString url = ServeNfz(c.content, c.key, c.cut);
        // The file is made all the same, but the address asked for has another name, so the server
        // has nothing to deliver there.
        if (!c.served)
            url += "-gone";
        // The query is added so that the file name taken from the address can be checked to end
        // before it.
        rig.owner.nfz_record = QJsonObject{{"url", url + "?sig=abc"}, {"version", "05.00.00.00"}};
        ZAVFirmUpgrader1 upgrader(&rig.owner);
        bool replied = false;
        upgrader.UpgradeNfzPack("05.00.00.00", [&](const QJsonObject &) { replied = true; });
        ASSERT_TRUE(AwaitDownload(rig, 0, [&] { return !rig.Events("upgrade_package_finish").empty(); }));
        ASSERT_TRUE(rig.Drive([&] { return !rig.Events("upgrade_package_finish").empty(); }, 900000, 1000));
        rig.Settle();
        EXPECT_FALSE(replied) << "the run reports only through events";
        const std::vector<QJsonObject> finish = rig.Events("upgrade_package_finish");
        ASSERT_EQ(finish.size(), 1u);
        EXPECT_EQ(finish[0].value("PACKAGE_VERSION").toString(), "05.00.00.00");
        EXPECT_EQ(finish[0].value("RESULT").toString(), !c.written.isEmpty() ? "success" : "failure");
        EXPECT_EQ(rig.owner.attribute.is_upgrading, 0);
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0) << "status pushes stay ignored during this run";
        const std::vector<QJsonObject> interrupt = rig.Events("upgrade_package_interrupt");
        if (!c.written.isEmpty()) {
            EXPECT_FALSE(finish[0].contains("error_type_code"));
            EXPECT_EQ(rig.upgrade_ok, 1);
            EXPECT_EQ(rig.owner.nfz_checks, 1) << "the database is checked again";
            const QByteArray taken = QByteArray::fromHex(
                rig.sim.Command({{"cmd", "upgrade_image"}, {"module", QJsonArray{9, 5}}}).value("hex").toString().toLatin1());
            EXPECT_EQ(taken, c.written) << "the module took the deciphered bytes";
            ASSERT_EQ(upgrader.UpgradeFirmList().size(), 1u);
            EXPECT_EQ(upgrader.UpgradeFirmList()[0].name, QUrl(url).fileName()) << "the name stops before the query";
            EXPECT_TRUE(interrupt.empty());
        } else {
            EXPECT_EQ(rig.Requests(nfz, 0x07), 0) << "nothing reaches the module";
            EXPECT_EQ(rig.upgrade_ok, 0);
            EXPECT_EQ(rig.owner.nfz_checks, 0);
            // An empty interrupt text marks the download failure, which is told by step 1 and the
            // download's own type code. The others got their package and failed in its checks,
            // with type 4.
            if (c.interrupt.isEmpty()) {
                EXPECT_TRUE(interrupt.empty());
                EXPECT_EQ(Code(finish[0], "error_step_code"), 1);
                EXPECT_NE(Code(finish[0], "error_type_code"), -999) << "the download's own error";
            } else {
                ASSERT_EQ(interrupt.size(), 1u);
                EXPECT_EQ(interrupt[0].value("ERROR_CODE").toString(), c.interrupt);
                EXPECT_EQ(Code(finish[0], "error_type_code"), 4);
                EXPECT_EQ(Code(finish[0], "error_sub_code"), c.sub);
            }
        }
    }
}

// Download progress of the database package: a value equal to the last one pushed in this process
// is not pushed again, also when a later run starts with it.
TEST(FirmUpgrader1Nfz, DownloadProgressSkipsTheLastValuePushed)
{
    // Opens the download callback to the test. Report passes progress without data or result, so
    // the skipping of repeated values can be tested without a server.
    class ProgressUpgrader : public ZAVFirmUpgrader1
    {
    public:
        using ZAVFirmUpgrader1::ZAVFirmUpgrader1;
        void Report(int progress) { OnNfzDownload("https://x/n.bin", "06.00.00.00", false, progress, QByteArray(), QJsonObject()); }
    };
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    // Returns the values pushed since the last call and empties the event list, so each use looks
    // at one stretch of reports.
    const auto pushed = [&] {
        std::vector<int> out;
        for (const QJsonObject &e : rig.Events("download_package_progress")) {
            EXPECT_EQ(e.value("PACKAGE_VERSION").toString(), "06.00.00.00");
            out.push_back(e.value("PROGRESS").toInt());
        }
        rig.owner.events.clear();
        return out;
    };
    ProgressUpgrader first(&rig.owner);
    // The last value is kept for the whole process, and an earlier test may have left any number
    // there. This report sets it to 37 whether or not it is pushed, and its events are thrown
    // away.
    first.Report(37);
    pushed();
    // 37 equals the value just set and is skipped, 40 goes out once, then 55.
    for (int p : {37, 40, 40, 55})
        first.Report(p);
    EXPECT_EQ(pushed(), (std::vector<int>{40, 55}));
    ProgressUpgrader second(&rig.owner);
    // A new upgrader still skips 55, as the value outlives the object. The drop to 0 is pushed:
    // values are compared for equality, not for being higher.
    for (int p : {55, 0, 10, 10, 20})
        second.Report(p);
    EXPECT_EQ(pushed(), (std::vector<int>{0, 10, 20})) << "55 was the last value the first run pushed";
    EXPECT_EQ(rig.owner.attribute.is_upgrading, 0) << "progress alone changes no flag";
}

// Checks the rules for the pad: its length, read from the last byte, must be from 1 to 16, and
// that many bytes at the end must all hold this value.
TEST(FirmUpgrader1Nfz, StrictPadding)
{
    const QByteArray key = "0123456789abcdef0123456789abcdef";
    struct Case
    {
        const char *name;
        QByteArray clear; // deciphered block(s) as they should come out
        bool ok;
        int plainSize;
    };
    // In the "pad 17" case the 32 clear bytes end in seventeen bytes of value 17, so the pad is
    // even and only the upper limit rejects it. In the last case the final byte 3 asks for three
    // bytes of 3, but the third from the end is 2.
    const Case cases[] = {
        {"one pad byte", QByteArray(15, 'a') + QByteArray(1, 1), true, 15},
        {"a whole pad block", QByteArray(16, 'a') + QByteArray(16, 16), true, 16},
        {"pad 0", QByteArray(15, 'a') + QByteArray(1, 0), false, 0},
        {"pad 17", QByteArray(15, 'a') + QByteArray(16, 17) + QByteArray(1, 17), false, 0},
        {"uneven pad bytes", QByteArray(13, 'a') + QByteArray("\x02\x03\x03", 3), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The clear text already contains its pad and nothing may be added to it: 16 bytes ending
        // in 1 have to come out as 15. openssl's own padding would turn the broken pads into valid
        // packages.
        const QByteArray package = AesEncryptWithByteKey(c.clear, key);
        // Starts out filled so that a refused package is seen to empty the output: the failing
        // cases expect a size of 0.
        QByteArray plain = "stale";
        EXPECT_EQ(ZAVFirmUpgrader1::DecipherNfzPackage(package, key, plain), c.ok);
        EXPECT_EQ(plain.size(), c.plainSize);
        if (c.ok) {
            EXPECT_EQ(plain, c.clear.left(c.plainSize));
        }
    }
    QByteArray plain;
    EXPECT_FALSE(ZAVFirmUpgrader1::DecipherNfzPackage(QByteArray(17, 'x'), key, plain)) << "not whole blocks";
    // 16 bytes make a whole block, so the length is in order and the empty key alone is the reason
    // for the refusal.
    EXPECT_FALSE(ZAVFirmUpgrader1::DecipherNfzPackage(QByteArray(16, 'x'), QByteArray(), plain)) << "no key";
}
