#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

// A little-endian integer kept as its wire bytes. Records built from these have byte alignment
// and no padding on any target, so a record's size is its wire size and a copy of received bytes
// into it is always well defined; the value is assembled byte by byte, never by a cast.
template <typename T>
struct ZAVLe
{
    static_assert(std::is_integral<T>::value, "little-endian fields hold integers");
    uint8_t bytes[sizeof(T)]{};

    T Value() const
    {
        using U = typename std::make_unsigned<T>::type;
        U v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v = static_cast<U>(v | (static_cast<U>(bytes[i]) << (8 * i)));
        return static_cast<T>(v);
    }
    operator T() const { return Value(); }
    ZAVLe &operator=(T value)
    {
        using U = typename std::make_unsigned<T>::type;
        const U v = static_cast<U>(value);
        for (size_t i = 0; i < sizeof(T); ++i)
            bytes[i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
};

using ZAVLeU16 = ZAVLe<uint16_t>;
using ZAVLeI16 = ZAVLe<int16_t>;
using ZAVLeU32 = ZAVLe<uint32_t>;
static_assert(sizeof(ZAVLeU16) == 2 && alignof(ZAVLeU16) == 1, "wire field layout");
static_assert(sizeof(ZAVLeU32) == 4 && alignof(ZAVLeU32) == 1, "wire field layout");

// A record that is its own wire image: every field a byte, a byte array or a ZAVLe.
template <typename T>
constexpr bool ZAVIsWireImage()
{
    return std::is_trivially_copyable<T>::value && std::is_standard_layout<T>::value && alignof(T) == 1;
}

// The one reader of bytes that come from a device. Every read is checked against what is left;
// a read that does not fit copies nothing and fails. A length field from the device narrows the
// reader through Take, which never reaches past the bytes actually received.
class ZAV_EXPORT ZAVWireReader
{
public:
    ZAVWireReader() = default;
    ZAVWireReader(const void *data, size_t size);
    explicit ZAVWireReader(const std::vector<char> &bytes);
    explicit ZAVWireReader(const std::vector<uint8_t> &bytes);
    explicit ZAVWireReader(const QByteArray &bytes);
    // A reader is a view: it must not outlive the bytes it reads.
    explicit ZAVWireReader(std::vector<char> &&) = delete;
    explicit ZAVWireReader(std::vector<uint8_t> &&) = delete;
    explicit ZAVWireReader(QByteArray &&) = delete;

    size_t Remaining() const { return m_size - m_pos; }
    bool AtEnd() const { return m_pos == m_size; }

    // Copies exactly n bytes, or nothing when fewer are left.
    bool Copy(void *out, size_t n);
    bool Skip(size_t n);
    // An unsigned little-endian number of 1 to 4 bytes.
    bool ReadLe(uint32_t &out, size_t width);

    template <typename T>
    bool ReadInt(T &out)
    {
        static_assert(std::is_integral<T>::value, "integers only");
        ZAVLe<T> le;
        if (!Copy(le.bytes, sizeof(T)))
            return false;
        out = le.Value();
        return true;
    }

    template <typename T>
    bool ReadRecord(T &out)
    {
        static_assert(ZAVIsWireImage<T>(), "only byte-image records are copied whole");
        return Copy(&out, sizeof(T));
    }

    // The next min(declared, Remaining()) bytes as a reader of their own; this reader moves
    // past them.
    ZAVWireReader Take(size_t declared);
    // The rest, copied out.
    QByteArray RestBytes();
    std::vector<char> RestVector();

private:
    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
};
