#pragma once
#include "ZAVExport.h"
#include "ZAVWireReader.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

// Records of the SDK command set (0x49) and the reading of its two pushes, each record its own
// wire image. The pushes reach their listener as whole payloads; these readers are the only way
// their bytes are taken apart, bounded by the bytes received.

// 0x0F acknowledgement: result, then the record count taken (or 0).
struct tagSDK_UPLOAD_DATA_ACK
{
    uint8_t result;
    ZAVLeU16 count;

    static tagSDK_UPLOAD_DATA_ACK Make(uint8_t result, uint16_t count)
    {
        tagSDK_UPLOAD_DATA_ACK out{};
        out.result = result;
        out.count = count;
        return out;
    }
};
static_assert(sizeof(tagSDK_UPLOAD_DATA_ACK) == 3, "wire size");

// The app that produced an event batch; a shorter descriptor reads as padded with zero bytes.
struct tagSDK_APP_DESCRIPTOR
{
    uint8_t sdk_type;
    uint8_t is_debug;
    uint8_t product_type;
    uint8_t platform_type;
    uint8_t sdk_version[26];
    uint8_t app_key[16];
    uint8_t app_name[32];

    ZAV_EXPORT QString SdkVersion() const;
    ZAV_EXPORT QString AppKey() const;
    ZAV_EXPORT QString AppName() const;
};
static_assert(sizeof(tagSDK_APP_DESCRIPTOR) == 78, "wire size");

// One event of a batch.
struct tagSDK_EVENT_RECORD
{
    ZAVLeU32 time;    // year - 1980 (bits 25-31), month, day, hour, minute, second (bits 0-4)
    ZAVLeU16 event_id;
    ZAVLeU16 value_key;
    ZAVLeU32 value;

    // The packed time as a local calendar time (invalid when the fields name no date).
    ZAV_EXPORT QDateTime Time() const;
};
static_assert(sizeof(tagSDK_EVENT_RECORD) == 12, "wire size");

// A chunk of the event-name table file (push 0x0E), by its first byte.
struct ZAVSdkFileChunk
{
    enum Kind : uint8_t { kStart = 1, kData = 2, kEnd = 3 };

    uint8_t kind = 0;
    uint32_t position = 0;            // data chunks
    std::vector<char> data;           // data chunks: exactly the stated length
    std::array<uint8_t, 16> digest{}; // end chunks: MD5 of the whole file
};

// Reads a 0x0E payload. False when it holds no kind byte, or when the chunk of its kind is cut
// short: a data chunk whose stated length runs past the payload, an end chunk under 50 bytes.
// Other kinds read as their kind alone (the listener refuses them).
ZAV_EXPORT bool ZAVSdkReadFileChunk(const std::vector<char> &payload, ZAVSdkFileChunk &chunk);

// What an event batch push (0x0F) holds and how it is answered.
struct ZAVSdkEventBatch
{
    bool acknowledge = false;         // false: the push gets no acknowledgement at all
    tagSDK_UPLOAD_DATA_ACK ack{};
    tagSDK_APP_DESCRIPTOR app{};
    std::vector<tagSDK_EVENT_RECORD> events;
};

// Reads a 0x0F payload: kinds 0 and 2 carry nothing (acknowledged 00 00 00); kind 1 is a batch,
// taken when (length - 4 - L) / c is 12 and acknowledged 00 + c, refused with 02 00 00 when not,
// and left unacknowledged when it counts no record; any other kind is refused with 01 00 00. A
// payload without a kind byte is not acknowledged.
ZAV_EXPORT ZAVSdkEventBatch ZAVSdkReadUploadData(const std::vector<char> &payload);
