#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "tagVERSION.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// One module upgrade of the module upgrader: the image, the module it goes to, the fields of the
// V1 requests and the limits (ms) of every step. Copied by value; the image is an implicitly
// shared byte array, so copies cost nothing.
struct ZAV_EXPORT tagMODULE_UPGRADE_INFO
{
    // A module image may start with a 41-byte package header (marker 0x01000001 in bytes 1-4,
    // CRC16 of bytes 0-38 in bytes 39-40) and end with a 16-byte trailer; only the bytes between
    // them go to the module.
    static constexpr int kHeaderSize = 41;
    static constexpr int kTrailerSize = 16;
    static constexpr uint32_t kHeaderMarker = 0x01000001;

    QString name;
    QByteArray data;
    MODULE_ID module_id{0, 0};
    uint32_t firm_type = 0;
    QByteArray md5; // 16 bytes once StripModuleImageHeader ran
    tagVERSION loader_version;
    tagVERSION firmware_version;
    uint32_t enter_upgrade_timeout = 30000;
    uint32_t query_status_timeout = 30000;
    uint32_t upgrade_prepare_timeout = 60000;
    uint32_t transmission_timeout = 30000;
    uint32_t upgrade_verify_timeout = 40000;
    bool need_reboot = true;
    uint32_t reboot_timeout = 6000;
    uint32_t query_version_delay = 6000;
    uint32_t wait_push_timeout = 180000;
    uint32_t push_total_timeout = 3600000;
    uint32_t query_version_timeout = 40000;
    bool has_header = false;
    uint8_t encrypt_type = 0;
};

// Sets md5 to the digest of the image; when the image carries a valid package header, takes the
// encryption type (byte 9), the firmware type (byte 14) and the digest (bytes 23-38) from it and
// keeps only the payload. Otherwise the caller's encryption and firmware types stay.
ZAV_EXPORT void StripModuleImageHeader(tagMODULE_UPGRADE_INFO &record);
