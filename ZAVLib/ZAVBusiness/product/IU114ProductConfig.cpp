/*
 * Describes the iu114 aircraft by overwriting base-class fields in the constructor. Fields not
 * assigned keep the base defaults, and the switches at the top tell readers which sections to take
 * from here.
 */
#include "IU114ProductConfig.h"

IU114ProductConfig::IU114ProductConfig()
{
    CountryCodeOnInit = true;
    ModulesFromConfig = true;
    // FileTransfer is left alone, so GetTransferWindow() returns the default pair (0, 4000).
    BlockSizeFromConfig = true;
    ProductTypeFromConfig = true;
    NfzFromConfig = true;
    RcExtraModule = true;
    SecondIdentifierListed = true;
    // IsFirmPackMode() is true for the value 2 alone; the default 1 leaves it false.
    FirmPackMode = 2;

    Identity.Category = 12;
    Identity.DeviceKind = 0;
    Identity.IdList = {0};
    Identity.ProductName = Setting("product_name_iu114");

    IdentifyThroughQueryModules = true;
    Query.DeviceEndpoint = MODULE_ID(8, 2);

    RegisterUpgrade.UseFirmwareCache = true;
    RegisterUpgrade.PrepareFirmwareCache = true;
    RegisterUpgrade.UpgradeKind = 1;
    RegisterUpgrade.RegisterTransferMode = 0;

    ModuleDescriptor esc0(MODULE_ID(12, 0), "ESC0");
    // SetTiming must come before the list below is built, because the list stores copies of the
    // descriptors.
    esc0.SetTiming(5, 300);
    ModuleDescriptor esc2(MODULE_ID(12, 2), "ESC2");
    esc2.SetTiming(5, 300);
    ModuleUpgrade.Modules = {
        ModuleDescriptor(MODULE_ID(8, 2), "E3"),
        ModuleDescriptor(MODULE_ID(11, 0), "BATTERY"),
        esc0,
        esc2,
    };

    // The no-fly-zone package goes to the module that pushes the database version.
    Nfz.UseEccDataUrl = false;
    Nfz.NfzPackOption = false;
    Nfz.NfzVersionModule = MODULE_ID(18, 4);
    Nfz.NfzPackModule = MODULE_ID(18, 4);
    Nfz.NfzProductId = 139;
    Nfz.NfzMode = 1;
    Nfz.NfzDataKind = 7;
    Nfz.NfzVersionQuery = 0;
}
