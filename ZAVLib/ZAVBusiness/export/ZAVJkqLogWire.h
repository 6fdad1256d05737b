#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// The records of the controller's log fetch over file pushes (general commands 0x20 and 0x1F):
// the listing of its "/log" folder, the request of one file from an offset, and the pushes that
// carry the file's bytes. Every integer is little-endian. Everything read here comes from the
// device and is bounded by what was received.
namespace ZAVJkqLogWire {

// The longest name kept: it must fit the pack record's 260-byte name field with a terminator,
// and the request's length byte, which holds length + 1.
constexpr int kMaxNameBytes = 254;
constexpr size_t kPushHeaderSize = 13;

// "/log" and a zero byte.
ZAV_EXPORT std::vector<char> ListRequest();

struct Listing
{
    // The names usable as plain file names, in listing order.
    QList<QByteArray> names;
    // Names left out, each with why (for the log).
    QStringList refused;
    // The count the device stated, and whether its entries ran past the end of the answer (the
    // entries read before that point are kept).
    uint32_t stated = 0;
    bool truncated = false;
};

// The answer after its return code: a 32-bit count, then per entry a length byte, the name and
// one byte that is skipped. A name is kept when it is a plain base name (no "/", "\\", ":" or NUL,
// not "." or "..") of at most kMaxNameBytes bytes; a device name never becomes a path of its own.
ZAV_EXPORT Listing ParseListing(const std::vector<char> &answer);

// 0x03, the offset, 0xFFFFFFFF, the name's length + 1, the name, 0: 11 + L bytes. The name must be
// one that ParseListing kept.
ZAV_EXPORT std::vector<char> FileRequest(const QByteArray &name, uint32_t offset);

struct Push
{
    bool valid = false;       // at least the 13-byte head
    uint8_t result = 0;       // 0: carries data
    uint32_t offset = 0;      // where in the file its data starts
    uint32_t remaining = 0;   // bytes of the file still to come after this push
    uint32_t length = 0;      // data bytes this push states
    QByteArray data;          // the bytes it carries after the head (may differ from length)

    // The file's size as this push states it: its offset, its length and what remains after it.
    uint64_t StatedSize() const { return uint64_t(offset) + length + remaining; }
};

// The result byte, the offset of the data, the remaining length, the data length, then the data.
// A payload shorter than the head is not valid (a push to be ignored).
ZAV_EXPORT Push ParsePush(const std::vector<char> &payload);

} // namespace ZAVJkqLogWire
