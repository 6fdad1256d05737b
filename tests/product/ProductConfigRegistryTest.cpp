/*
 * Looks products up by name in the process-wide registry and compares each setting with a fixed
 * expected value. Find gets a configuration; Same, Describe and Fingerprint turn modules, module
 * lists and whole configurations into something one check can compare. Unknown names must give
 * plain defaults, known names their own values from the tables below, and category selection must
 * group the same products by id. The registry object is shared by the tests, which only read from
 * it, so just the concurrent test cares about running first.
 */
#include "FO107ProductConfig.h"
#include "ProductConfigRegistry.h"
#include "QA1039ProductConfig.h"
#include "QA198ProductConfig.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

// The product names come from the test settings file; the registry must use them, not the
// product codes of the defaults file.
namespace {

// A name here that does not match the settings would not fail the lookup itself: the registry
// would hand out the default configuration, and the tests would fail on the name "unknown" or on
// default values.
const QString kQA198 = "test-air-delta";
const QString kQA1039 = "test-air-charlie";
const QString kIU163 = "test-air-bravo";
const QString kIU114 = "test-air-alpha";
const QString kYF100 = "test-glass-echo";
const QString kJK142 = "test-remote-foxtrot";
const QString kFO100 = "test-case-golf";
const QString kFO135 = "test-case-hotel";
const QString kFO107 = "test-case-india";

// The shared pointer matters for unknown names, whose configuration belongs to the caller alone.
// In a chain such as Find(name)->GetNfzConfig() it lives until the end of the full expression, and
// the result is copied into a local variable before that.
std::shared_ptr<IProductConfig> Find(const QString &name)
{
    return ProductConfigRegistry::Instance().Find(name);
}

// Takes plain ints so the tables can hold simple numbers; the casts avoid comparing signed with
// unsigned. Same(m, 18, 4) holds for type 18, index 4 and extension 0, and any other extension
// makes it false.
bool Same(const MODULE_ID &a, int type, int index)
{
    return a.type == static_cast<uint32_t>(type) && a.index == static_cast<uint32_t>(index) && a.extension == 0;
}

// Keeps the list's order, so a reordered module list fails a comparison as surely as a changed
// one. An empty list gives an empty text.
QString Describe(const QList<ModuleDescriptor> &modules)
{
    QStringList parts;
    for (const ModuleDescriptor &m : modules) {
        QString text = QStringLiteral("%1(%2,%3)").arg(m.Name).arg(m.Module.type).arg(m.Module.index);
        // Tries and timeout appear only when timing is in use: 5 tries of 300 ms for module (12,0)
        // named ESC0 read "ESC0(12,0) 5x300", while a module without timing stops at the bracket.
        if (m.UseTiming)
            text += QStringLiteral(" %1x%2").arg(m.Tries).arg(m.TimeoutMs);
        parts << text;
    }
    return parts.join("; ");
}

// Everything a reader can see of a configuration, except its names, block size and
// no-fly-zone product id.
QString Fingerprint(const IProductConfig &c)
{
    // Each group of settings is fetched once, then flattened below. IdList and Targets enter the
    // text by their size, not by their entries.
    const auto id = c.GetProductIdentity();
    const auto q = c.GetQueryModules();
    const auto r = c.GetRegisterUpgradeConfig();
    const auto m = c.GetModuleUpgradeConfig();
    const auto f = c.GetFileTransferConfig();
    const auto d = c.GetDataCleanConfig();
    const auto n = c.GetNfzConfig();
    QStringList p;
    // Flags print as 0 or 1. A new setting that should count in the comparison of two products has
    // to be added to this list.
    p << QString::number(c.IsCountryCodeOnInit()) << QString::number(c.IsModulesFromConfig())
      << QString::number(c.IsBlockSizeFromConfig()) << QString::number(c.IsProductTypeFromConfig())
      << QString::number(c.IsVisionToolFromConfig()) << QString::number(c.IsNfzFromConfig())
      << QString::number(c.IsDataCleanFromConfig()) << QString::number(c.IsRcExtraModule())
      << QString::number(c.IsSecondIdentifierListed()) << QString::number(c.IsRcInitListed())
      << QString::number(c.GetFirmPackMode()) << QString::number(id.Category) << QString::number(id.DeviceKind)
      << QString::number(id.IdList.size()) << id.VersionText << QString::number(c.IsIdentifyThroughQueryModules())
      << q.HostEndpoint.idText << q.DeviceEndpoint.idText << QString::number(r.UseFirmwareCache)
      << QString::number(r.PrepareFirmwareCache) << QString::number(r.ModuleStatusPush) << r.VersionListName
      << QString::number(r.UpgradeKind) << QString::number(r.RegisterTransferMode)
      << QString::number(m.UseRebootWait) << QString::number(m.RebootWaitMs) << QString::number(m.ModuleUpgraderMode)
      << Describe(m.Modules) << QString::number(f.TransferKind) << QString::number(c.GetConfigProductType())
      << QString::number(c.GetVisionToolKind()) << d.Endpoint.idText << QString::number(d.Targets.size())
      << QString::number(n.UseEccDataUrl) << QString::number(n.NfzPackOption) << n.NfzVersionModule.idText
      << n.NfzPackModule.idText << QString::number(n.NfzMode) << QString::number(n.NfzDataKind)
      << QString::number(n.NfzVersionQuery) << c.GetRcModuleConfig().Endpoint.idText;
    // The separator keeps neighbouring values apart: 1 then 11 gives "1|11" and 11 then 1 gives
    // "11|1", which would both be "111" without it.
    return p.join("|");
}

} // namespace

// Declared first so that, in the declared order, these threads are the registry's first users.
TEST(ProductRegistry, ConcurrentFirstUsersSeeOneRegistry)
{
    std::vector<std::thread> threads;
    // Both vectors get their full size before a thread starts, so each thread writes its own
    // element, nothing is reallocated and no lock is needed.
    std::vector<const ProductConfigRegistry *> seen(8, nullptr);
    std::vector<const IProductConfig *> configs(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it while threads run; the
        // vectors are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            seen[i] = &ProductConfigRegistry::Instance();
            // A registered name is needed here: an unknown one would give each thread an object of
            // its own. The raw pointer serves only as an identity to compare.
            configs[i] = seen[i]->Find(kQA198).get();
        });
    }
    // Joining makes the threads' writes visible to this one, so the vectors may be read only after
    // it. A thread destroyed while still joinable would end the process.
    for (auto &t : threads)
        t.join();
    // A set drops duplicates, so eight equal addresses leave one element; a second registry built
    // in a race would leave two.
    EXPECT_EQ(std::set<const ProductConfigRegistry *>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(std::set<const IProductConfig *>(configs.begin(), configs.end()).size(), 1u);
}

// A failed lookup gives a usable object, never null, so callers need no null check. The upper-case
// form of a registered name counts as unknown too, which pins the lookup as case-sensitive.
TEST(ProductRegistry, UnknownNamesGetAFreshConfigurationWithEveryDefault)
{
    // Also the empty name and the product codes that only the defaults file uses.
    for (const QString &name : {QString(), QString("no-such-product"), QString("qa198"), kQA198.toUpper()}) {
        SCOPED_TRACE(name.toStdString());
        const auto c = Find(name);
        // Stops the test here, since every check below dereferences the pointer.
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->IsCountryCodeOnInit() || c->IsModulesFromConfig() || c->IsBlockSizeFromConfig()
                     || c->IsProductTypeFromConfig() || c->IsVisionToolFromConfig() || c->IsNfzFromConfig()
                     || c->IsDataCleanFromConfig() || c->IsRcExtraModule() || c->IsSecondIdentifierListed()
                     || c->IsRcInitListed() || c->IsIdentifyThroughQueryModules());
        // Mode 1 is a number other than zero and still does not count as firm-pack mode, so the
        // number and the flag are checked separately.
        EXPECT_EQ(c->GetFirmPackMode(), 1);
        EXPECT_FALSE(c->IsFirmPackMode());
        const auto id = c->GetProductIdentity();
        EXPECT_EQ(id.Category, 255);
        EXPECT_EQ(id.DeviceKind, 255);
        EXPECT_TRUE(id.IdList.isEmpty());
        EXPECT_EQ(id.ProductName, QStringLiteral("unknown"));
        EXPECT_EQ(id.VersionText, QStringLiteral("X.X.X.X"));
        EXPECT_TRUE(Same(c->GetQueryModules().HostEndpoint, 10, 1));
        EXPECT_TRUE(Same(c->GetQueryModules().DeviceEndpoint, 15, 2));
        const auto r = c->GetRegisterUpgradeConfig();
        EXPECT_TRUE(r.UseFirmwareCache && r.PrepareFirmwareCache);
        EXPECT_FALSE(r.ModuleStatusPush);
        EXPECT_TRUE(r.VersionListName.isEmpty());
        EXPECT_EQ(r.UpgradeKind, 0);
        EXPECT_EQ(r.RegisterTransferMode, 15);
        const auto m = c->GetModuleUpgradeConfig();
        EXPECT_FALSE(m.UseRebootWait);
        EXPECT_EQ(m.RebootWaitMs, 8000);
        EXPECT_EQ(m.ModuleUpgraderMode, 0);
        EXPECT_TRUE(m.Modules.isEmpty());
        EXPECT_EQ(c->GetFileTransferConfig().TransferKind, 0);
        EXPECT_EQ(c->GetFileTransferConfig().BlockSize, 4000);
        // Without a window of its own the configuration still returns a pair, offset 0 and the
        // default block size 4000; the flag is what tells the two cases apart.
        EXPECT_FALSE(c->HasTransferWindow());
        EXPECT_EQ(c->GetTransferWindow(), std::make_pair(int32_t(0), uint16_t(4000)));
        EXPECT_EQ(c->GetConfigProductType(), 255);
        EXPECT_EQ(c->GetVisionToolKind(), 3);
        const auto d = c->GetDataCleanConfig();
        EXPECT_TRUE(Same(d.Endpoint, 10, 1));
        EXPECT_TRUE(d.Targets.isEmpty());
        EXPECT_TRUE(d.DisplayName.isEmpty());
        const auto n = c->GetNfzConfig();
        EXPECT_FALSE(n.UseEccDataUrl);
        EXPECT_TRUE(n.NfzPackOption);
        // The version module and the pack module differ by default in their index, 4 against 1.
        EXPECT_TRUE(Same(n.NfzVersionModule, 18, 4));
        EXPECT_TRUE(Same(n.NfzPackModule, 18, 1));
        EXPECT_EQ(n.NfzProductId, 255);
        EXPECT_EQ(n.NfzMode, 15);
        EXPECT_EQ(n.NfzDataKind, 0);
        EXPECT_EQ(n.NfzVersionQuery, 0);
        EXPECT_TRUE(Same(c->GetRcModuleConfig().Endpoint, 25, 2));
    }
}

TEST(ProductRegistry, RegisteredNamesShareOneObjectUnknownNamesNever)
{
    // Comparing shared pointers compares addresses, so this asks for the same object, not for
    // equal contents.
    EXPECT_EQ(Find(kFO107), Find(kFO107));
    EXPECT_EQ(Find(kFO107)->GetProductIdentity().ProductName, kFO107);
    // Both temporaries live until the end of the statement, so the second object cannot reuse the
    // first one's address and pass for it.
    EXPECT_NE(Find("no-such-product"), Find("no-such-product"));
    // A default handed out is not added to the registry.
    EXPECT_EQ(Find("no-such-product")->GetProductIdentity().ProductName, QStringLiteral("unknown"));
}

// One row per registered product; values that are the same for all of them are written directly
// into the loop instead of the table.
TEST(ProductRegistry, EachProductCarriesItsOwnSettings)
{
    struct Row
    {
        QString name;
        int category, deviceKind, firmPackMode;
        // One digit per switch in this order. "1111010110" means the first four are on, VisionTool
        // off, Nfz on, DataClean off, RcExtra and SecondId on, RcInit off.
        QString switches; // CountryCode ModulesFromConfig BlockSize ProductType VisionTool Nfz DataClean RcExtra SecondId RcInit
        bool throughQuery;
        int deviceType, deviceIndex;
        bool statusPush;
        int upgradeKind, transferMode;
        QString versionList;
        int blockSize;
        QString modules;
        int rcType, rcIndex;
    };
    // Shared by the two QA rows, so their module lists cannot drift apart in the table. The text
    // must match what Describe writes, down to the separators.
    const QString qaModules = "E2(8,2); E1E(15,2); Battery(11,0); Gimbal(4,0); ESC0(12,0) 5x300; ESC1(12,1) 5x300; "
                              "ESC2(12,2) 5x300; ESC3(12,3) 5x300; LCPU(1,5); PD_MCU(5,0); FC(3,6); CP(9,0); "
                              "BAT_AFE(11,1); BAT_MCU(11,2)";
    const Row rows[] = {
        {kQA198, 12, 0, 2, "1111010000", true, 15, 2, true, 1, 0, "", 4000, qaModules, 25, 2},
        {kQA1039, 12, 0, 2, "1111010000", true, 15, 2, true, 1, 0, "", 2000, qaModules, 25, 2},
        {kIU163, 12, 0, 2, "1111010110", true, 8, 2, false, 1, 0, "", 4000,
         "E3T(8,2); Battery_MCU(11,0); ESC0(12,0) 5x300; ESC1(12,2) 5x300; FC(3,6); S2(9,0)", 25, 2},
        {kIU114, 12, 0, 2, "1111010110", true, 8, 2, false, 1, 0, "", 4000,
         "E3(8,2); BATTERY(11,0); ESC0(12,0) 5x300; ESC2(12,2) 5x300", 25, 2},
        {kYF100, 5, 20, 2, "1110000110", true, 15, 2, false, 1, 0, "", 4000,
         "CPLD(28,3); YF100_E3T(28,5); YF100_GFSK(14,3)", 25, 2},
        {kJK142, 8, 1, 2, "1110000110", true, 8, 2, false, 1, 0, "", 4000, "MCU(6,0); GFSK(7,4)", 6, 0},
        {kFO100, 1, 15, 1, "0100000000", false, 15, 2, false, 6, 1, "versionlist_fo100", 4000, "battery(11,2)", 25, 2},
        {kFO135, 1, 15, 1, "0100000000", false, 15, 2, false, 6, 1, "versionlist_fo135", 4000, "battery(11,2)", 25, 2},
        {kFO107, 1, 15, 1, "0100000000", false, 15, 2, false, 6, 1, "versionlist_fo107", 4000, "battery(11,2)", 25, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const auto c = Find(row.name);
        const auto id = c->GetProductIdentity();
        EXPECT_EQ(id.ProductName, row.name);
        EXPECT_EQ(id.Category, row.category);
        EXPECT_EQ(id.DeviceKind, row.deviceKind);
        // Every product is listed under the single id 0, the id that the category selection test
        // asks for.
        EXPECT_EQ(id.IdList, QList<int32_t>{0});
        EXPECT_EQ(id.VersionText, QStringLiteral("X.X.X.X"));
        EXPECT_EQ(c->GetFirmPackMode(), row.firmPackMode);
        // Each arg call fills the lowest-numbered marker left, so the digits land in the order of
        // the calls; the tenth is appended after them. The int casts make each flag print as 0 or
        // 1.
        const QString switches = QStringLiteral("%1%2%3%4%5%6%7%8%9")
                                     .arg(int(c->IsCountryCodeOnInit()))
                                     .arg(int(c->IsModulesFromConfig()))
                                     .arg(int(c->IsBlockSizeFromConfig()))
                                     .arg(int(c->IsProductTypeFromConfig()))
                                     .arg(int(c->IsVisionToolFromConfig()))
                                     .arg(int(c->IsNfzFromConfig()))
                                     .arg(int(c->IsDataCleanFromConfig()))
                                     .arg(int(c->IsRcExtraModule()))
                                     .arg(int(c->IsSecondIdentifierListed()))
                             + QString::number(int(c->IsRcInitListed()));
        EXPECT_EQ(switches, row.switches);
        EXPECT_EQ(c->IsIdentifyThroughQueryModules(), row.throughQuery);
        EXPECT_TRUE(Same(c->GetQueryModules().HostEndpoint, 10, 1));
        EXPECT_TRUE(Same(c->GetQueryModules().DeviceEndpoint, row.deviceType, row.deviceIndex));
        const auto r = c->GetRegisterUpgradeConfig();
        EXPECT_TRUE(r.UseFirmwareCache && r.PrepareFirmwareCache);
        EXPECT_EQ(r.ModuleStatusPush, row.statusPush);
        EXPECT_EQ(r.UpgradeKind, row.upgradeKind);
        EXPECT_EQ(r.RegisterTransferMode, row.transferMode);
        EXPECT_EQ(r.VersionListName, row.versionList);
        const auto m = c->GetModuleUpgradeConfig();
        EXPECT_EQ(Describe(m.Modules), row.modules);
        EXPECT_FALSE(m.UseRebootWait);
        EXPECT_EQ(m.RebootWaitMs, 8000);
        EXPECT_EQ(m.ModuleUpgraderMode, 0);
        EXPECT_EQ(c->GetFileTransferConfig().TransferKind, 0);
        EXPECT_EQ(c->GetFileTransferConfig().BlockSize, row.blockSize);
        EXPECT_EQ(c->GetConfigProductType(), 255);
        EXPECT_EQ(c->GetVisionToolKind(), 3);
        EXPECT_TRUE(Same(c->GetRcModuleConfig().Endpoint, row.rcType, row.rcIndex));
        // Module records other than the ESCs keep the enumerator's own defaults.
        for (const ModuleDescriptor &d : m.Modules) {
            EXPECT_TRUE(Same(d.AltModule, 0, 0));
            EXPECT_TRUE(d.OptionA && d.VersionOnly);
            EXPECT_FALSE(d.Chained || d.Connected || d.QueryStrings || d.CopyExtraMap || d.UseAltModule || d.UseGroup);
            // Checks both directions: modules named ESC... must use timing and the others must
            // not.
            EXPECT_EQ(d.UseTiming, d.Name.startsWith("ESC"));
        }
    }
}

TEST(ProductRegistry, NoFlyZoneAndDataCleanSettingsOfTheAircraft)
{
    struct Row
    {
        QString name;
        bool ecc;
        int packType, packIndex, productId;
    };
    // The first two rows keep the default pack module (18,1); the last two use (18,4), the same
    // module as their version query.
    const Row rows[] = {
        {kQA198, true, 18, 1, 77},
        {kQA1039, true, 18, 1, 110},
        {kIU163, false, 18, 4, 182},
        {kIU114, false, 18, 4, 139},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const auto n = Find(row.name)->GetNfzConfig();
        EXPECT_EQ(n.UseEccDataUrl, row.ecc);
        // The aircraft turn this option off, while the default is on.
        EXPECT_FALSE(n.NfzPackOption);
        EXPECT_TRUE(Same(n.NfzVersionModule, 18, 4));
        EXPECT_TRUE(Same(n.NfzPackModule, row.packType, row.packIndex));
        EXPECT_EQ(n.NfzProductId, row.productId);
        EXPECT_EQ(n.NfzMode, 1);
        EXPECT_EQ(n.NfzDataKind, 7);
        EXPECT_EQ(n.NfzVersionQuery, 0);
    }
    // These products set nothing of their own here, so they must show the values an unknown name
    // gets.
    for (const QString &name : {kYF100, kJK142, kFO100, kFO135, kFO107}) {
        const auto n = Find(name)->GetNfzConfig();
        EXPECT_EQ(n.NfzMode, 15) << name.toStdString();
        EXPECT_EQ(n.NfzProductId, 255);
        EXPECT_TRUE(n.NfzPackOption);
        EXPECT_TRUE(Same(n.NfzPackModule, 18, 1));
    }

    const auto qa = Find(kQA198)->GetDataCleanConfig();
    EXPECT_TRUE(Same(qa.Endpoint, 10, 1));
    // Must stop the test on a wrong size, because first() may not be called on an empty list.
    ASSERT_EQ(qa.Targets.size(), 1);
    EXPECT_TRUE(Same(qa.Targets.first(), 8, 4));
    EXPECT_EQ(qa.DisplayName, QStringLiteral("Test Air Delta"));
    EXPECT_EQ(Find(kQA1039)->GetDataCleanConfig().DisplayName, QStringLiteral("Test Air Charlie"));
    // The targets above are filled in although this switch is off: the switch and the data are
    // independent.
    EXPECT_FALSE(Find(kQA198)->IsDataCleanFromConfig());
    EXPECT_TRUE(Find(kIU163)->GetDataCleanConfig().Targets.isEmpty());
}

TEST(ProductRegistry, QA1039DiffersFromQA198OnlyInNamesBlockSizeAndNfzProduct)
{
    const auto a = Find(kQA198);
    const auto b = Find(kQA1039);
    // Equal texts rule out any other difference that Fingerprint covers; the values it leaves out
    // are checked one by one below.
    EXPECT_EQ(Fingerprint(*a), Fingerprint(*b));
    EXPECT_EQ(a->GetFileTransferConfig().BlockSize, 4000);
    EXPECT_EQ(b->GetFileTransferConfig().BlockSize, 2000);
    // The file downloader's window comes from the same settings.
    EXPECT_TRUE(b->HasTransferWindow());
    // The second half of the window follows the block size, 2000 here. The casts give the pair the
    // getter's own element types.
    EXPECT_EQ(b->GetTransferWindow(), std::make_pair(int32_t(0), uint16_t(2000)));
    EXPECT_EQ(a->GetNfzConfig().NfzProductId, 77);
    EXPECT_EQ(b->GetNfzConfig().NfzProductId, 110);
}

TEST(ProductRegistry, AFreshConfigurationIsCompleteOnConstruction)
{
    // Built directly, not through the registry, so what is checked here must be set by the
    // constructor alone.
    const FO107ProductConfig c;
    EXPECT_EQ(c.GetProductIdentity().ProductName, kFO107);
    EXPECT_EQ(c.GetProductIdentity().Category, 1);
    EXPECT_EQ(c.GetProductIdentity().DeviceKind, 15);
    EXPECT_EQ(c.GetFirmPackMode(), 1);
    EXPECT_EQ(c.GetRegisterUpgradeConfig().VersionListName, QStringLiteral("versionlist_fo107"));
    EXPECT_FALSE(c.IsIdentifyThroughQueryModules());
    EXPECT_EQ(c.GetNfzConfig().NfzMode, 15);
    // Readers get copies: changing one leaves the configuration as it was.
    auto modules = c.GetModuleUpgradeConfig();
    modules.Modules.clear();
    // The one battery module is still there after the copy was emptied.
    EXPECT_EQ(c.GetModuleUpgradeConfig().Modules.size(), 1);
}

TEST(ProductRegistry, SelectByCategoryListsProductsUnderEachRequestedId)
{
    auto &registry = ProductConfigRegistry::Instance();
    // Only ids with a product become keys: 255 and 10 match nothing and leave no empty entry, so
    // one key remains.
    const auto aircraft = registry.SelectByCategory(12, {0, 255, 10});
    ASSERT_EQ(aircraft.size(), 1u);
    // The key must be known to exist before at(0) reads it.
    ASSERT_EQ(aircraft.count(0), 1u);
    QStringList names;
    for (const auto &identity : aircraft.at(0))
        names << identity.ProductName;
    // Key order, not registration order.
    EXPECT_EQ(names, QStringList({kIU114, kIU163, kQA1039, kQA198}));

    // Three cases belong to category 1. The repeated id adds no second key but appends them again
    // under 0, so 2 x 3 = 6.
    const auto twice = registry.SelectByCategory(1, {0, 0});
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice.at(0).size(), 6); // each case listed once per request of id 0

    // No requested id, or a category without products, gives an empty result, not an error.
    EXPECT_TRUE(registry.SelectByCategory(12, {}).empty());
    EXPECT_TRUE(registry.SelectByCategory(77, {0}).empty());
    EXPECT_EQ(registry.SelectByCategory(8, {0}).at(0).first().ProductName, kJK142);
}
