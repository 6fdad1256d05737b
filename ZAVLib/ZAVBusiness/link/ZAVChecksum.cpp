/*
 * Runs the table-driven CRC8 and CRC16 of the frames and leaves CRC-32 to zlib. One template
 * builds both tables at compile time, and the CRC16 functions share Crc16Run, differing in start
 * value and in the result for a null pointer. AppendCrc16 and VerifyCrc16 use the same start value
 * and byte order, so what one writes the other accepts.
 */
#include "ZAVChecksum.h"

#include <array>
#include <zlib.h>

namespace {

constexpr uint8_t kCrc8Initial = 0x77;
constexpr uint16_t kCrc16Initial = 0x3692;

// Byte-wise lookup table of a reflected CRC (shift right, XOR the reflected polynomial).
template <typename T>
constexpr std::array<T, 256> MakeReflectedTable(unsigned reflectedPolynomial)
{
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        // Index 1 with polynomial 0x8C steps through 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61, 0xBC and
        // 0x5E, so table[1] is 0x5E.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ reflectedPolynomial : crc >> 1;
        table[i] = static_cast<T>(crc);
    }
    return table;
}

constexpr auto kCrc8Table = MakeReflectedTable<uint8_t>(0x8Cu);    // 0x31 reflected
constexpr auto kCrc16Table = MakeReflectedTable<uint16_t>(0x8408u); // 0x1021 reflected

uint16_t Crc16Run(const uint8_t *data, uint32_t length, uint16_t value)
{
    for (uint32_t i = 0; i < length; ++i)
        value = static_cast<uint16_t>((value >> 8) ^ kCrc16Table[(data[i] ^ value) & 0xFF]);
    return value;
}

} // namespace

uint8_t Crc8Update(const uint8_t *data, uint32_t length)
{
    uint8_t value = kCrc8Initial;
    if (!data)
        return value;
    for (uint32_t i = 0; i < length; ++i)
        value = kCrc8Table[data[i] ^ value];
    return value;
}

uint16_t Crc16Update(const uint8_t *data, uint32_t length)
{
    return Crc16UpdateSeeded(data, length, kCrc16Initial);
}

uint16_t Crc16UpdateSeeded(const uint8_t *data, uint32_t length, uint16_t start)
{
    if (!data)
        return start;
    return Crc16Run(data, length, start);
}

uint16_t Crc16Compute(const uint8_t *data, uint32_t length, uint16_t start)
{
    if (!data)
        return 0xFFFF;
    return Crc16Run(data, length, start);
}

void AppendCrc16(uint8_t *data, uint32_t n)
{
    if (!data || n <= 2)
        return;
    const uint16_t crc = Crc16Compute(data, n - 2, kCrc16Initial);
    // Low byte first makes a CRC16 run over the whole frame, these two bytes included, end at 0,
    // which is how the frame decoder checks it.
    data[n - 2] = static_cast<uint8_t>(crc & 0xFF);
    data[n - 1] = static_cast<uint8_t>(crc >> 8);
}

bool VerifyCrc16(const uint8_t *data, uint32_t n)
{
    if (!data || n <= 2)
        return false;
    const uint16_t crc = Crc16Compute(data, n - 2, kCrc16Initial);
    return data[n - 2] == (crc & 0xFF) && data[n - 1] == (crc >> 8);
}

bool VerifyVectorCrc16(const uint8_t *data, uint32_t n)
{
    return VerifyCrc16(data, n);
}

uint32_t Crc32Update(const uint8_t *data, uint32_t length, uint32_t start)
{
    // zlib's crc32 returns 0 for a null buffer, which would lose the running value.
    if (!data)
        return start;
    return static_cast<uint32_t>(crc32(start, data, length));
}
