/*
 * Describes the qa198 aircraft by overwriting base-class fields in the constructor. The module
 * list comes from a static function so that QA1039ProductConfig can use it too, and the Esc helper
 * gives the four ESC entries their own query timing.
 */
#include "QA198ProductConfig.h"

namespace {

// Returns a finished descriptor by value, so an ESC can be written inline in the list with its
// timing already switched on.
ModuleDescriptor Esc(const MODULE_ID &module, const QString &name)
{
    ModuleDescriptor d(module, name);
    d.SetTiming(5, 300); // the ESCs answer late while they spin up
    return d;
}

} // namespace

// Builds a new list on each call and reads no object state, so it can be called before or without
// a QA198ProductConfig.
QList<ModuleDescriptor> QA198ProductConfig::ModuleList()
{
    // The endpoint's type alone does not identify a module: three entries share type 11 and differ
    // by index 0, 1 and 2.
    return {
        ModuleDescriptor(MODULE_ID(8, 2), "E2"),
        ModuleDescriptor(MODULE_ID(15, 2), "E1E"),
        ModuleDescriptor(MODULE_ID(11, 0), "Battery"),
        ModuleDescriptor(MODULE_ID(4, 0), "Gimbal"),
        Esc(MODULE_ID(12, 0), "ESC0"),
        Esc(MODULE_ID(12, 1), "ESC1"),
        Esc(MODULE_ID(12, 2), "ESC2"),
        Esc(MODULE_ID(12, 3), "ESC3"),
        ModuleDescriptor(MODULE_ID(1, 5), "LCPU"),
        ModuleDescriptor(MODULE_ID(5, 0), "PD_MCU"),
        ModuleDescriptor(MODULE_ID(3, 6), "FC"),
        ModuleDescriptor(MODULE_ID(9, 0), "CP"),
        ModuleDescriptor(MODULE_ID(11, 1), "BAT_AFE"),
        ModuleDescriptor(MODULE_ID(11, 2), "BAT_MCU"),
    };
}

QA198ProductConfig::QA198ProductConfig()
{
    CountryCodeOnInit = true;
    ModulesFromConfig = true;
    // BlockSize is not assigned here, so the window is the default 4000, where qa1039 sets 2000.
    BlockSizeFromConfig = true;
    ProductTypeFromConfig = true;
    NfzFromConfig = true;
    FirmPackMode = 2;

    Identity.Category = 12;
    Identity.DeviceKind = 0;
    Identity.IdList = {0};
    Identity.ProductName = Setting("product_name_qa198");

    IdentifyThroughQueryModules = true;
    Query.DeviceEndpoint = MODULE_ID(15, 2);

    RegisterUpgrade.UseFirmwareCache = true;
    RegisterUpgrade.PrepareFirmwareCache = true;
    RegisterUpgrade.ModuleStatusPush = true;
    RegisterUpgrade.UpgradeKind = 1;
    RegisterUpgrade.RegisterTransferMode = 0;

    ModuleUpgrade.Modules = ModuleList();

    Nfz.UseEccDataUrl = true;
    Nfz.NfzPackOption = false;
    Nfz.NfzVersionModule = MODULE_ID(18, 4);
    // The package goes to index 1 while the version is read from index 4, so the two endpoints
    // must be kept apart here.
    Nfz.NfzPackModule = MODULE_ID(18, 1);
    Nfz.NfzProductId = 77;
    Nfz.NfzMode = 1;
    Nfz.NfzDataKind = 7;
    Nfz.NfzVersionQuery = 0;

    // Filled for the data cleaner, which takes them only with DataCleanFromConfig (not set).
    DataClean.Endpoint = MODULE_ID(10, 1);
    DataClean.Targets = {MODULE_ID(8, 4)};
    DataClean.DisplayName = Setting("product_clean_name_qa198");
}
