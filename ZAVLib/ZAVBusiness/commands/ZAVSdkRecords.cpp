/*
 * Takes apart the two SDK upload payloads and decodes the text and time fields of their records.
 * Both readers start from a fresh result and check stated lengths against the bytes received
 * before they size a buffer or copy. The file-chunk reader reports plain success or failure,
 * whereas the batch reader also prepares the acknowledgement, so its caller has to look at the
 * acknowledge flag before sending anything.
 */
#include "ZAVSdkRecords.h"

#include "ZAVLogger.h"

#include <QByteArray>
#include <QDate>
#include <QTime>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kBatchNothing0 = 0;
constexpr uint8_t kBatch = 1;
constexpr uint8_t kBatchNothing2 = 2;
constexpr uint8_t kAckTaken = 0x00;
constexpr uint8_t kAckKindError = 0x01;
constexpr uint8_t kAckSizeError = 0x02;
constexpr size_t kBatchHeader = 4;
constexpr size_t kEndChunk = 50;
// The 16-byte digest starts here and ends exactly at kEndChunk: 34 + 16 = 50.
constexpr size_t kDigestAt = 34;

// A field filled to its last byte has no terminator, so the search stops at the width and the
// whole field is then the text.
QString Text(const uint8_t *field, size_t width)
{
    const void *nul = std::memchr(field, 0, width);
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - field) : width;
    return QString::fromUtf8(reinterpret_cast<const char *>(field), static_cast<int>(n));
}

} // namespace

QString tagSDK_APP_DESCRIPTOR::SdkVersion() const
{
    return Text(sdk_version, sizeof(sdk_version));
}

QString tagSDK_APP_DESCRIPTOR::AppKey() const
{
    return Text(app_key, sizeof(app_key));
}

QString tagSDK_APP_DESCRIPTOR::AppName() const
{
    return Text(app_name, sizeof(app_name));
}

QDateTime tagSDK_EVENT_RECORD::Time() const
{
    // The date is in the upper 16 bits and the clock in the lower: top seven bits of 40 give the
    // year 2020, and a lower half of 0x63C0 gives hour 12, minute 30.
    const uint32_t t = time.Value();
    const QDate date(static_cast<int>(t >> 25) + 1980, static_cast<int>((t >> 21) & 0x0F),
                     static_cast<int>((t >> 16) & 0x1F));
    const QTime clock(static_cast<int>((t >> 11) & 0x1F), static_cast<int>((t >> 5) & 0x3F),
                      static_cast<int>(t & 0x1F));
    return QDateTime(date, clock);
}

bool ZAVSdkReadFileChunk(const std::vector<char> &payload, ZAVSdkFileChunk &chunk)
{
    chunk = ZAVSdkFileChunk();
    ZAVWireReader reader(payload);
    if (!reader.ReadInt(chunk.kind))
        return false;
    switch (chunk.kind) {
    case ZAVSdkFileChunk::kData: {
        uint32_t length = 0;
        if (!reader.ReadInt(chunk.position) || !reader.ReadInt(length))
            return false;
        // Checked before the resize, so a false length cannot cause a huge allocation. Kind,
        // position and length take 9 bytes; a 20-byte push therefore carries 11, and a stated
        // length of 12 is refused.
        if (length > reader.Remaining()) {
            ZAV_LOG(Warning) << "data block runs past its push | position: " << chunk.position
                             << " length: " << length << " carried: " << reader.Remaining();
            return false;
        }
        chunk.data.resize(length);
        return reader.Copy(chunk.data.data(), length);
    }
    case ZAVSdkFileChunk::kEnd:
        if (payload.size() < kEndChunk) {
            ZAV_LOG(Warning) << "end chunk too short | bytes: " << payload.size();
            return false;
        }
        // The kind byte is already consumed, hence one less to skip.
        return reader.Skip(kDigestAt - 1) && reader.Copy(chunk.digest.data(), chunk.digest.size());
    default:
        return true;
    }
}

ZAVSdkEventBatch ZAVSdkReadUploadData(const std::vector<char> &payload)
{
    ZAVSdkEventBatch batch;
    ZAVWireReader reader(payload);
    uint8_t kind = 0;
    if (!reader.ReadInt(kind))
        return batch;
    batch.acknowledge = true;
    if (kind == kBatchNothing0 || kind == kBatchNothing2) {
        batch.ack = tagSDK_UPLOAD_DATA_ACK::Make(kAckTaken, 0);
        return batch;
    }
    if (kind != kBatch) {
        ZAV_LOG(Warning) << "event track type error, type = " << static_cast<int>(kind);
        batch.ack = tagSDK_UPLOAD_DATA_ACK::Make(kAckKindError, 0);
        return batch;
    }

    uint8_t descriptorLength = 0;
    uint16_t count = 0;
    const bool header = reader.ReadInt(descriptorLength) && reader.ReadInt(count);
    // Must come before the size rule, which divides by count. A header cut short does not end here
    // but falls through to the size error.
    if (header && count == 0) {
        // Nothing to take and nothing to confirm; the size rule cannot be applied to it.
        batch.acknowledge = false;
        return batch;
    }
    // (length - 4 - L) / c must be 12, in integer division; a descriptor longer than what is
    // left fails it instead of wrapping.
    const size_t length = payload.size();
    // With L = 78 and two records, 106 bytes give (106 - 82) / 2 = 12 and pass; 105 give 11 and
    // fail. The division lets 107 pass too, and the odd byte at the end stays unread.
    const bool fits = header && length >= kBatchHeader + descriptorLength &&
                      (length - kBatchHeader - descriptorLength) / count == sizeof(tagSDK_EVENT_RECORD);
    if (!fits) {
        ZAV_LOG(Warning) << "event track size error, type = " << static_cast<int>(kind);
        batch.ack = tagSDK_UPLOAD_DATA_ACK::Make(kAckSizeError, 0);
        return batch;
    }

    ZAVWireReader descriptor = reader.Take(descriptorLength);
    // Take has moved the main reader past the whole descriptor, so bytes beyond the 78 known ones
    // are dropped and the events still start at the right place.
    const size_t kept = std::min<size_t>(descriptorLength, sizeof(tagSDK_APP_DESCRIPTOR));
    descriptor.Copy(&batch.app, kept);
    batch.events.resize(count);
    // The size rule has shown that at least 12 bytes per record remain, which is why the result of
    // each read is not tested.
    for (tagSDK_EVENT_RECORD &event : batch.events)
        reader.ReadRecord(event);
    batch.ack = tagSDK_UPLOAD_DATA_ACK::Make(kAckTaken, count);
    return batch;
}
