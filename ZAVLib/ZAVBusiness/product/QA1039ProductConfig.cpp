/*
 * Describes the qa1039 aircraft by overwriting base-class fields in the constructor. It borrows
 * the module list from QA198ProductConfig but repeats the other shared values, so a change to
 * those in one class does not reach the other.
 */
#include "QA1039ProductConfig.h"

#include "QA198ProductConfig.h"

QA1039ProductConfig::QA1039ProductConfig()
{
    CountryCodeOnInit = true;
    ModulesFromConfig = true;
    BlockSizeFromConfig = true;
    ProductTypeFromConfig = true;
    NfzFromConfig = true;
    FirmPackMode = 2;

    Identity.Category = 12;
    Identity.DeviceKind = 0;
    Identity.IdList = {0};
    Identity.ProductName = Setting("product_name_qa1039");

    IdentifyThroughQueryModules = true;
    Query.DeviceEndpoint = MODULE_ID(15, 2);

    RegisterUpgrade.UseFirmwareCache = true;
    RegisterUpgrade.PrepareFirmwareCache = true;
    RegisterUpgrade.ModuleStatusPush = true;
    RegisterUpgrade.UpgradeKind = 1;
    RegisterUpgrade.RegisterTransferMode = 0;

    // A static call, so no qa198 configuration is built; editing that list changes both products.
    ModuleUpgrade.Modules = QA198ProductConfig::ModuleList();
    // Halves the default of 4000. With TransferKind still 0 the window applies, and
    // GetTransferWindow() returns (0, 2000).
    FileTransfer.BlockSize = 2000;

    Nfz.UseEccDataUrl = true;
    Nfz.NfzPackOption = false;
    Nfz.NfzVersionModule = MODULE_ID(18, 4);
    Nfz.NfzPackModule = MODULE_ID(18, 1);
    Nfz.NfzProductId = 110;
    Nfz.NfzMode = 1;
    Nfz.NfzDataKind = 7;
    Nfz.NfzVersionQuery = 0;

    // Filled for the data cleaner, which takes them only with DataCleanFromConfig (not set).
    DataClean.Endpoint = MODULE_ID(10, 1);
    DataClean.Targets = {MODULE_ID(8, 4)};
    DataClean.DisplayName = Setting("product_clean_name_qa1039");
}
