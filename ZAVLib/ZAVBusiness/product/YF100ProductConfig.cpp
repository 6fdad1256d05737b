/*
 * Sets the inherited configuration fields for product yf100 in the constructor; the class adds no
 * state or behaviour of its own.
 */
#include "YF100ProductConfig.h"

YF100ProductConfig::YF100ProductConfig()
{
    CountryCodeOnInit = true;
    ModulesFromConfig = true;
    BlockSizeFromConfig = true;
    RcExtraModule = true;
    SecondIdentifierListed = true;
    FirmPackMode = 2;

    Identity.Category = 5;
    Identity.DeviceKind = 20;
    Identity.IdList = {0};
    // The name is fetched by key while the object is being built, unlike the literal values around
    // it.
    Identity.ProductName = Setting("product_name_yf100");

    IdentifyThroughQueryModules = true;
    Query.DeviceEndpoint = MODULE_ID(15, 2);

    RegisterUpgrade.UseFirmwareCache = true;
    RegisterUpgrade.PrepareFirmwareCache = true;
    RegisterUpgrade.UpgradeKind = 1;
    RegisterUpgrade.RegisterTransferMode = 0;

    ModuleUpgrade.Modules = {
        ModuleDescriptor(MODULE_ID(28, 3), "CPLD"),
        ModuleDescriptor(MODULE_ID(28, 5), "YF100_E3T"),
        ModuleDescriptor(MODULE_ID(14, 3), "YF100_GFSK"),
    };
}
