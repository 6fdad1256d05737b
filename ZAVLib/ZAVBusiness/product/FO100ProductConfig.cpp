/*
 * Sets the fo100 charging case's fields over the base defaults in the constructor; sections not
 * touched, such as the no-fly-zone settings, keep those defaults.
 */
#include "FO100ProductConfig.h"

FO100ProductConfig::FO100ProductConfig()
{
    ModulesFromConfig = true;

    Identity.Category = 1;
    Identity.DeviceKind = 15;
    Identity.IdList = {0};
    Identity.ProductName = Setting("product_name_fo100");

    RegisterUpgrade.UseFirmwareCache = true;
    RegisterUpgrade.PrepareFirmwareCache = true;
    RegisterUpgrade.VersionListName = QStringLiteral("versionlist_fo100");
    RegisterUpgrade.UpgradeKind = 6;
    RegisterUpgrade.RegisterTransferMode = 1;

    ModuleUpgrade.Modules = {ModuleDescriptor(MODULE_ID(11, 2), "battery")};
}
