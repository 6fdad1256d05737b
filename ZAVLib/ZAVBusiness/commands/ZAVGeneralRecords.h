#pragma once
#include "Callbacks.h"
#include "ZAVExport.h"
#include "ZAVWireReader.h"
#include "tagVERSION.h"
#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <cstdint>

// Reply records of the general command set. Each record is the wire image of the bytes that
// follow a reply's return code: byte fields, byte arrays and little-endian ZAVLe fields only, so
// its size is its wire size on every target (the original ran 32-bit, we run 64-bit) and the
// typed reply copies received bytes into it instead of pointing into the frame. Fields whose
// meaning the host never uses are named by their position and carried unread.

// Command 0x01: module versions.
struct ZAV_EXPORT tagDEVICE_VERSION_INFO
{
    uint8_t byte0;
    char hardwareId[16];
    ZAVLeU32 loaderVersion;
    ZAVLeU32 appVersion;    // 0: no application firmware present
    ZAVLeU32 flags;

    // The hardware id as the device information enumerator keeps it: the leading characters up
    // to the first NUL or the first byte of 0x80 or above, at most 16.
    QString HardwareId() const;
    // Mass-production (release) state rather than a development device.
    bool IsRelease() const { return (flags.Value() >> 31) & 1u; }
    // Product type of the KU107 payload family, 0 to 7.
    uint8_t Ku107Type() const { return static_cast<uint8_t>((flags.Value() >> 10) & 0x7u); }
};
static_assert(sizeof(tagDEVICE_VERSION_INFO) == 29, "wire size");
using DEVICE_VERSION_INFO = tagDEVICE_VERSION_INFO;

// Command 0x01, second form.
struct ZAV_EXPORT tagDEVICE_VERSION_INFO2
{
    uint8_t bytes0_46[47];
    ZAVLeU32 nfzVersion;    // no-fly-zone data, read in the four-number format
    uint8_t bytes51_59[9];
};
static_assert(sizeof(tagDEVICE_VERSION_INFO2) == 60, "wire size");

// Command 0x07: how the module takes its firmware.
struct ZAV_EXPORT tagENTER_UPGRADE_MODE_ACK
{
    uint8_t byte0;
    uint8_t byte1;

    bool is_support_v1() const { return byte0 & 0x01; }
    bool is_support_ftp() const { return byte0 & 0x02; }
    bool is_support_serial() const { return byte1 & 0x01; }
    bool is_support_multi_file() const { return byte1 & 0x02; }
    bool is_support_tar() const { return byte1 & 0x04; }
    bool is_support_copy() const { return byte1 & 0x08; }
};
static_assert(sizeof(tagENTER_UPGRADE_MODE_ACK) == 2, "wire size");

// Command 0x0C.
struct ZAV_EXPORT tagDEVICE_STATUS_ACK
{
    uint8_t byte0;
    uint8_t state;
    uint8_t bytes2_4[3];

    // The module runs its loader (ready to take firmware) rather than its application.
    bool IsLoader() const { return state & 0x01; }
};
static_assert(sizeof(tagDEVICE_STATUS_ACK) == 5, "wire size");

// Command 0x0D.
struct ZAV_EXPORT tagDEVICE_HARDWARE_VERSION
{
    uint8_t bytes[17];
};
static_assert(sizeof(tagDEVICE_HARDWARE_VERSION) == 17, "wire size");

// Command 0x2A, upload start: how the host is to cut and check the file it sends.
struct ZAV_EXPORT tagFILE_TRANSFER_PARAM
{
    ZAVLeU16 blockSize;
    ZAVLeU16 windowSize;
    uint8_t checkType;    // 1: MD5 of the whole file after the last block

    // Blocks of a file of the given size; 0 when the device announced a block size of 0, which
    // no transfer can use.
    uint32_t BlockCount(uint64_t fileSize) const;
    bool ChecksMd5() const { return checkType == 1; }
};
static_assert(sizeof(tagFILE_TRANSFER_PARAM) == 5, "wire size");

// Command 0x2A, data request.
struct ZAV_EXPORT tagTRANSFER_DATA_ACK
{
    uint8_t bytes[8];
};
static_assert(sizeof(tagTRANSFER_DATA_ACK) == 8, "wire size");

// Command 0x30, plain form.
struct ZAV_EXPORT tagGENERAL_SN_INFO
{
    uint8_t bytes[31];
};
static_assert(sizeof(tagGENERAL_SN_INFO) == 31, "wire size");

// Command 0x30, encoded form.
struct ZAV_EXPORT tagGENERAL_SN_ENC
{
    uint8_t byte0;
};
static_assert(sizeof(tagGENERAL_SN_ENC) == 1, "wire size");

// Command 0x44.
struct ZAV_EXPORT tagGetPowerLevelRsp
{
    uint8_t powerLevel;

    // The device's storage is exposed to the host.
    bool IsDiskMode() const { return powerLevel == 3; }
};
static_assert(sizeof(tagGetPowerLevelRsp) == 1, "wire size");

// Command 0x4F: one chunk of the firmware package information. Only the header and the first
// data byte are guaranteed by the size check; the data of this chunk is copied out, bounded by
// both the announced data length and the bytes the reply carried.
struct ZAV_EXPORT tagRequestCFGCmdAck2
{
    static constexpr size_t kWireSize = 9;
    static constexpr size_t kHeaderSize = 8;

    ZAVLeU32 dataLength;
    ZAVLeU32 more;        // non-zero: ask again for the next chunk
    QByteArray data;

    // Reads the header and the chunk's data; false when fewer than kWireSize bytes are left.
    static bool ReadWire(ZAVWireReader &reader, tagRequestCFGCmdAck2 &out);
    // The chunk as a package version (data length 4, data byte 3 first): "01.02.0304". False
    // for any other data length or when the reply carried fewer data bytes.
    bool PackageVersion(tagVERSION &out) const;
};

// Command 0x62.
struct ZAV_EXPORT tagGET_PACK_VERSION_ACK
{
    uint8_t bytes0_7[8];
    ZAVLeU32 packageVersion;    // read in the build-number format
    uint8_t bytes12_15[4];
};
static_assert(sizeof(tagGET_PACK_VERSION_ACK) == 16, "wire size");

// Status of the device's network-over-USB (RNDIS) interface.
struct ZAV_EXPORT tagGET_RNDIS_STATUS_ACK
{
    uint8_t rndisStatus;

    bool IsOpen() const { return rndisStatus == 1; }
};
static_assert(sizeof(tagGET_RNDIS_STATUS_ACK) == 1, "wire size");

// Command 0xB4.
struct ZAV_EXPORT zav_general_get_is_opportune_to_do_specific_actions_rsp
{
    uint8_t refusal;    // 0: allowed now; otherwise the reason

    bool IsAllowed() const { return refusal == 0; }
};
static_assert(sizeof(zav_general_get_is_opportune_to_do_specific_actions_rsp) == 1, "wire size");

// Command 0xF8.
struct ZAV_EXPORT tagMETA_DATA_Ack
{
    uint8_t bytes[9];
};
static_assert(sizeof(tagMETA_DATA_Ack) == 9, "wire size");

// Command 0xEA.
struct ZAV_EXPORT tagLOG_EXPORT_START_ACK
{
    uint8_t byte0;
    char configPath[32];

    // ASCII, ended at the first NUL, at most 32 characters.
    QString ConfigPath() const;
};
static_assert(sizeof(tagLOG_EXPORT_START_ACK) == 33, "wire size");

// Command 0xEA, common form.
struct ZAV_EXPORT tagLOG_EXPORT_START_ACK_COMMON
{
    uint8_t bytes0_3[4];
    char exportPath[128];

    // The device-side path, Latin-1, ended at the first NUL: the padding is no part of a path.
    QString ExportPath() const;
};
static_assert(sizeof(tagLOG_EXPORT_START_ACK_COMMON) == 132, "wire size");

// Command 0xE1.
struct ZAV_EXPORT tagZAV_AMT_TASK_GENERATE_AUTH_MSG_ACK
{
    uint8_t bytes[13];
};
static_assert(sizeof(tagZAV_AMT_TASK_GENERATE_AUTH_MSG_ACK) == 13, "wire size");

// Upgrade reboot push (command 0x47); the upgraders react to the push, not to its fields.
struct ZAV_EXPORT RebootNotification2
{
    ZAVLeU16 field0;
    uint8_t field2;
};
static_assert(sizeof(RebootNotification2) == 3, "wire size");

// Carried by push signals of the general command set, also to listeners on other threads.
Q_DECLARE_METATYPE(RebootNotification2)
Q_DECLARE_METATYPE(Callbacks<DEVICE_VERSION_INFO>)
