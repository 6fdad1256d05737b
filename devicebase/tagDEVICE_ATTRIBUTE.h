#pragma once
#include "MODULE_ID.h"
#include "SubDeviceInfo.h"
#include "ZAVExport.h"
#include "tagVERSION.h"

#include <QJsonArray>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>

class IProductConfig;
class ZAVCmdIo;

// What the service knows about one identified device. The service fills it during identification
// and hands it to the device's plug-in on arrival and removal; the plug-in's device object, its
// managers and the service all read and write it in place, on the main thread.
//
// Records are shared (std::shared_ptr): a device object that some callback keeps alive after its
// removal must still find its record, and the service may let go of the record first.
struct ZAV_EXPORT tagDEVICE_ATTRIBUTE
{
    // One module of a module-table group: its two endpoints and a text.
    struct MODULE_ENTRY
    {
        MODULE_ID module;
        MODULE_ID second_module;
        QString text;
    };

    // One group of the module table, filled by the identification from the device's firmware
    // package configuration; modules keyed by module name.
    struct MODULE_GROUP
    {
        QString first_text;
        QString second_text;
        std::map<QString, MODULE_ENTRY> modules;
    };

    // Built with the host's own endpoint and otherwise at the reset defaults.
    tagDEVICE_ATTRIBUTE();

    // Back to the defaults. What identifies the record (file, key, finder kind, version-list name)
    // and what the service attached to it (command link, routes, descriptor flag, product
    // configuration) stays, as do the host endpoint, the fourth endpoint and the flags that the
    // service sets while the device gets ready. A reset record belongs to no device object any
    // more, so a device object that goes later leaves the next fill alone.
    void Reset();

    QString file_name;   // the finder's device file; "FILE_NAME" to the front end
    QString device_key;  // the plug-in's device map key and last segment of every route; "FILE"
    QString finder_kind; // "general" or "second"

    MODULE_ID sender{10, 0};       // the host's own endpoint
    MODULE_ID module;              // the device's main module
    MODULE_ID active_module;
    MODULE_ID countrycode_module;
    MODULE_ID production_sn_module; // asked for the production serial number

    QString product_type; // "TYPE" of the plug-ins' product lists
    QString product_text; // its first word names the product in one-key configuration file names

    uint8_t is_loader = 0;       // the device answered from its loader
    // The busy fields: written only by the device's work record (ZAVDeviceWork), from the work
    // it has admitted; read through it.
    uint8_t is_upgrading = 0;    // a whole-device upgrade runs; removal then keeps the device object
    uint8_t is_downloading = 0;  // firmware download under way
    uint8_t is_transferring = 0; // firmware on its way to the device
    uint8_t isModuleUpgrade = 0; // a single-module upgrade runs; removal keeps the device object
    uint8_t payload_push = 0;    // a local payload run takes the 0x42 status pushes of the general set
    uint8_t use_2a_transfer = 0;
    uint8_t need_upgrade = 0;    // "NEED_UPGRADE"
    uint8_t aux_flag = 0;
    uint8_t board_flag = 0;
    uint8_t eng_type = 0;        // "ENG_TYPE"
    uint8_t is_usb3 = 1;         // attached through USB 3.0
    uint8_t board_flag2 = 0;

    tagVERSION version;    // "VERSION"; compared with the plug-ins' product lists
    tagVERSION fc_version;

    QString hardware_id;
    QString version_list_name; // the product's version list in the firmware package lists
    QString device_name;       // "DEVICE" of the plug-ins' product lists
    QString device_subtype;    // "SUB_DEVICE_TYPE"
    QString sn;
    QString production_sn;     // "PRODUCTION_SN"
    QString fc_hardware_id;

    tagVERSION third_version;

    uint8_t is_firm_pack = 0;         // chooses the upgrade views' command table
    uint8_t is_accessory_upgrade = 0;
    uint8_t has_image_name = 0;
    uint8_t has_nfz_version = 0;
    uint8_t disk_mode = 0;            // "DISK_MODE"
    // Set for products whose front end takes the newer event and answer forms ("VALUE" objects
    // with lower-case keys, "push_firm_pack_list_progress").
    uint8_t newer_events = 0;

    QString image_name;
    QString upgrade_role; // "DEVICE_ROLE"

    uint16_t product_bin_code = 0;
    uint8_t generation = 0; // hardware generation; 1 chooses the newer upgrade role of one product

    // Opened before identification; the request/reply engine of the device's link.
    std::shared_ptr<ZAVCmdIo> cmd_io;
    std::map<uint32_t, MODULE_GROUP> module_table;
    QJsonArray service_list; // the routes registered for the device; "SERVICE_LIST"
    uint8_t descriptor_flag = 0;
    std::shared_ptr<IProductConfig> product_config;
    // The payloads by position (ascending), kept by the sub-device manager.
    std::map<uint32_t, SubDeviceInfo> sub_devices;

private:
    friend class ZAVDevice;
    // The device object that may reset the record when it goes: the last one built on the record
    // or handed it on arrival. 0 when none.
    uint64_t m_owner = 0;
};
