#pragma once
#include "MODULE_ID.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <array>
#include <cstdint>

// Plain records of a product configuration. A configuration holds one of each and hands out
// copies; the configurations of the single products overwrite these defaults. Field order and
// widths are fixed; the meaning of each value lies with the code that reads it.

struct ProductIdentity
{
    uint32_t category = 255;
    uint32_t device_kind = 255;
    QList<int32_t> id_list;
    QString product_name = QStringLiteral("unknown");
    QString version_text = QStringLiteral("X.X.X.X");
};

struct ProductFlagPair
{
    uint16_t value = 0;
    uint8_t flag = 0;
};

// Endpoints through which a device is asked about itself; the first is the host's own endpoint,
// the second the module that answers.
struct QueryModules
{
    std::array<MODULE_ID, 5> modules{{MODULE_ID(10, 1), MODULE_ID(15, 2), MODULE_ID(3, 6),
                                      MODULE_ID(7, 0), MODULE_ID(9, 0)}};
};

struct RegisterUpgradeConfig
{
    uint8_t flag_0 = 0;
    uint8_t keep_firmware = 1;
    uint8_t app_firm_cache = 1;
    uint8_t module_status_push = 0;
    QString version_list_name;
    uint32_t register_kind = 0;
    uint32_t transfer_kind = 15;
    uint32_t value_2 = 0;
};

struct ModuleUpgradeConfig
{
    uint8_t use_reboot_wait = 0;
    uint8_t flag_1 = 0;
    uint32_t reboot_wait_ms = 8000;
    uint32_t module_upgrade_kind = 0;
    // The product's module descriptors; their type belongs to the product configuration.
    QVariantMap modules;
};

struct FileDownloadConfig
{
    // The general file downloader takes block_size when the selector is 0.
    uint32_t transfer_kind = 0;
    uint16_t block_size = 4000;
};

struct DataCleanConfig
{
    MODULE_ID sender{10, 1};
    QList<MODULE_ID> targets;
    QString display_name;
};

struct NfzConfig
{
    uint8_t use_ecc_data_url = 0;
    uint8_t nfz_pack_option = 1;
    MODULE_ID nfz_version_module{18, 4};
    MODULE_ID nfz_pack_module{18, 1};
    uint32_t nfz_product_id = 255;
    uint32_t nfz_mode = 15;
    uint32_t nfz_server_kind = 0;
    uint32_t nfz_query_kind = 0;
};

struct RcModuleConfig
{
    MODULE_ID host{10, 0};
    MODULE_ID module{25, 2};
};

struct ModuleEndpointConfig
{
    MODULE_ID module{28, 1};
    uint32_t value = 15;
};
