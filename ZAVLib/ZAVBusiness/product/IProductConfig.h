#pragma once
#include "MODULE_ID.h"
#include "ModuleDescriptor.h"
#include "ZAVExport.h"
#include <QList>
#include <QString>
#include <cstdint>
#include <utility>

// What the system needs to know about one product, in place of product-name checks spread over
// the code: switches, identity, endpoints, and the settings of upgrade, file transfer, data clean
// and no-fly-zone handling. The defaults below ask for no product-specific treatment; a product's
// own configuration derives from this class and overwrites fields in its constructor. Once built
// a configuration is never changed, so every getter hands out a copy and any thread may read it.
//
// The section records are nested so that their names cannot meet other records of the same name.
class ZAV_EXPORT IProductConfig
{
public:
    struct ProductIdentity
    {
        int32_t Category = 255;   // plug-in family: 12 aircraft, 8 remote controller, 1 charging case
        int32_t DeviceKind = 255; // index into the device-kind names of identification
        QList<int32_t> IdList;
        QString ProductName = QStringLiteral("unknown");
        QString VersionText = QStringLiteral("X.X.X.X");
    };

    struct QueryModules
    {
        MODULE_ID HostEndpoint{10, 1};
        MODULE_ID DeviceEndpoint{15, 2};
    };

    struct RegisterUpgradeConfig
    {
        bool UseFirmwareCache = true;
        bool PrepareFirmwareCache = true;
        bool ModuleStatusPush = false;
        QString VersionListName;
        int32_t UpgradeKind = 0;
        int32_t RegisterTransferMode = 15;
    };

    struct ModuleUpgradeConfig
    {
        bool UseRebootWait = false;
        int32_t RebootWaitMs = 8000;
        int32_t ModuleUpgraderMode = 0;
        QList<ModuleDescriptor> Modules;
    };

    struct FileTransferConfig
    {
        int32_t TransferKind = 0;
        uint16_t BlockSize = 4000;
    };

    struct DataCleanConfig
    {
        MODULE_ID Endpoint{10, 1};
        QList<MODULE_ID> Targets;
        QString DisplayName;
    };

    struct NfzConfig
    {
        bool UseEccDataUrl = false;
        bool NfzPackOption = true;
        MODULE_ID NfzVersionModule{18, 4};
        MODULE_ID NfzPackModule{18, 1};
        int32_t NfzProductId = 255;
        int32_t NfzMode = 15;
        int32_t NfzDataKind = 0;
        int32_t NfzVersionQuery = 0;
    };

    struct RcModuleConfig
    {
        MODULE_ID Endpoint{25, 2};
    };

    IProductConfig() = default;

    bool IsCountryCodeOnInit() const { return CountryCodeOnInit; }
    bool IsModulesFromConfig() const { return ModulesFromConfig; }
    bool IsBlockSizeFromConfig() const { return BlockSizeFromConfig; }
    bool IsProductTypeFromConfig() const { return ProductTypeFromConfig; }
    bool IsVisionToolFromConfig() const { return VisionToolFromConfig; }
    bool IsNfzFromConfig() const { return NfzFromConfig; }
    bool IsDataCleanFromConfig() const { return DataCleanFromConfig; }
    bool IsRcExtraModule() const { return RcExtraModule; }
    bool IsSecondIdentifierListed() const { return SecondIdentifierListed; }
    bool IsRcInitListed() const { return RcInitListed; }

    int32_t GetFirmPackMode() const { return FirmPackMode; }
    bool IsFirmPackMode() const { return FirmPackMode == 2; }
    ProductIdentity GetProductIdentity() const { return Identity; }
    bool IsIdentifyThroughQueryModules() const { return IdentifyThroughQueryModules; }
    QueryModules GetQueryModules() const { return Query; }
    RegisterUpgradeConfig GetRegisterUpgradeConfig() const { return RegisterUpgrade; }
    ModuleUpgradeConfig GetModuleUpgradeConfig() const { return ModuleUpgrade; }
    FileTransferConfig GetFileTransferConfig() const { return FileTransfer; }
    int32_t GetConfigProductType() const { return ConfigProductType; }
    int32_t GetVisionToolKind() const { return VisionToolKind; }
    DataCleanConfig GetDataCleanConfig() const { return DataClean; }
    NfzConfig GetNfzConfig() const { return Nfz; }
    RcModuleConfig GetRcModuleConfig() const { return RcModule; }

    // The general file downloader's view of the file-transfer settings: whether the product sets
    // its own download window, and (TransferKind, BlockSize); the window applies when the first
    // is 0.
    bool HasTransferWindow() const { return BlockSizeFromConfig; }
    std::pair<int32_t, uint16_t> GetTransferWindow() const
    {
        return {FileTransfer.TransferKind, FileTransfer.BlockSize};
    }

protected:
    bool CountryCodeOnInit = false;
    bool ModulesFromConfig = false;
    bool BlockSizeFromConfig = false;
    bool ProductTypeFromConfig = false;
    bool VisionToolFromConfig = false;
    bool NfzFromConfig = false;
    bool DataCleanFromConfig = false;
    bool RcExtraModule = false;
    bool SecondIdentifierListed = false;
    bool RcInitListed = false;
    int32_t FirmPackMode = 1;
    ProductIdentity Identity;
    bool IdentifyThroughQueryModules = false;
    QueryModules Query;
    RegisterUpgradeConfig RegisterUpgrade;
    ModuleUpgradeConfig ModuleUpgrade;
    FileTransferConfig FileTransfer;
    int32_t ConfigProductType = 255;
    int32_t VisionToolKind = 3; // 1, 2 or 3: which vision calibration tool
    DataCleanConfig DataClean;
    NfzConfig Nfz;
    RcModuleConfig RcModule;

    // A product's name or display text from the settings; the registry keys products by it.
    static QString Setting(const char *name);
};
