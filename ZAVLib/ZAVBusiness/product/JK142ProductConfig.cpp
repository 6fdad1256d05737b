/*
 * Describes the jk142 remote controller by overwriting base-class fields in the constructor;
 * NfzFromConfig and ProductTypeFromConfig stay false, unlike in the aircraft configurations.
 */
#include "JK142ProductConfig.h"

JK142ProductConfig::JK142ProductConfig()
{
    CountryCodeOnInit = true;
    ModulesFromConfig = true;
    BlockSizeFromConfig = true;
    RcExtraModule = true;
    SecondIdentifierListed = true;
    FirmPackMode = 2;

    Identity.Category = 8;
    Identity.DeviceKind = 1;
    Identity.IdList = {0};
    Identity.ProductName = Setting("product_name_jk142");

    IdentifyThroughQueryModules = true;
    Query.DeviceEndpoint = MODULE_ID(8, 2);

    RegisterUpgrade.UseFirmwareCache = true;
    RegisterUpgrade.PrepareFirmwareCache = true;
    RegisterUpgrade.UpgradeKind = 1;
    RegisterUpgrade.RegisterTransferMode = 0;

    ModuleUpgrade.Modules = {
        ModuleDescriptor(MODULE_ID(6, 0), "MCU"),
        ModuleDescriptor(MODULE_ID(7, 4), "GFSK"),
    };

    // Replaces the default endpoint (25, 2) with that of the "MCU" entry above, so the two should
    // change together.
    RcModule.Endpoint = MODULE_ID(6, 0);
}
