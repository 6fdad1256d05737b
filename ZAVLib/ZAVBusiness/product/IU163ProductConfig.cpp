/*
 * Describes the iu163 aircraft by overwriting base-class fields in the constructor. The values
 * match those of IU114ProductConfig except for the product name setting, the module list and the
 * no-fly-zone product id, so a change meant for both has to be made in both.
 */
#include "IU163ProductConfig.h"

IU163ProductConfig::IU163ProductConfig()
{
    CountryCodeOnInit = true;
    ModulesFromConfig = true;
    // FileTransfer keeps its defaults, so the download window is (0, 4000).
    BlockSizeFromConfig = true;
    ProductTypeFromConfig = true;
    NfzFromConfig = true;
    RcExtraModule = true;
    SecondIdentifierListed = true;
    FirmPackMode = 2;

    Identity.Category = 12;
    Identity.DeviceKind = 0;
    Identity.IdList = {0};
    Identity.ProductName = Setting("product_name_iu163");

    IdentifyThroughQueryModules = true;
    Query.DeviceEndpoint = MODULE_ID(8, 2);

    RegisterUpgrade.UseFirmwareCache = true;
    RegisterUpgrade.PrepareFirmwareCache = true;
    RegisterUpgrade.UpgradeKind = 1;
    RegisterUpgrade.RegisterTransferMode = 0;

    ModuleDescriptor esc0(MODULE_ID(12, 0), "ESC0");
    // Five tries with a time-out of 300 ms; the call also sets UseTiming, which has to happen
    // before the descriptor is copied into the list.
    esc0.SetTiming(5, 300);
    // The second ESC is shown as "ESC1" but answers at index 2.
    ModuleDescriptor esc1(MODULE_ID(12, 2), "ESC1");
    esc1.SetTiming(5, 300);
    ModuleUpgrade.Modules = {
        ModuleDescriptor(MODULE_ID(8, 2), "E3T"),
        ModuleDescriptor(MODULE_ID(11, 0), "Battery_MCU"),
        esc0,
        esc1,
        ModuleDescriptor(MODULE_ID(3, 6), "FC"),
        ModuleDescriptor(MODULE_ID(9, 0), "S2"),
    };

    // The no-fly-zone package goes to the module that pushes the database version.
    Nfz.UseEccDataUrl = false;
    Nfz.NfzPackOption = false;
    Nfz.NfzVersionModule = MODULE_ID(18, 4);
    Nfz.NfzPackModule = MODULE_ID(18, 4);
    Nfz.NfzProductId = 182;
    Nfz.NfzMode = 1;
    Nfz.NfzDataKind = 7;
    Nfz.NfzVersionQuery = 0;
}
