#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// A read position over bytes that its user keeps alive. Every read checks that its bytes lie
// inside the buffer first: a short record ends the reading, it is never read past.
struct ByteCursor
{
    const uint8_t *begin = nullptr;
    const uint8_t *pos = nullptr;
    const uint8_t *end = nullptr;

    ByteCursor(const void *data, size_t size)
        : begin(static_cast<const uint8_t *>(data)), pos(begin), end(begin + size)
    {
    }

    size_t Remaining() const { return size_t(end - pos); }
    bool Has(size_t n) const { return Remaining() >= n; }

    bool ReadU16(uint16_t &out)
    {
        if (!Has(2))
            return false;
        out = uint16_t(pos[0] | (pos[1] << 8));
        pos += 2;
        return true;
    }
    bool ReadU32(uint32_t &out)
    {
        if (!Has(4))
            return false;
        out = uint32_t(pos[0]) | uint32_t(pos[1]) << 8 | uint32_t(pos[2]) << 16 | uint32_t(pos[3]) << 24;
        pos += 4;
        return true;
    }
    bool Skip(size_t n)
    {
        if (!Has(n))
            return false;
        pos += n;
        return true;
    }
};
