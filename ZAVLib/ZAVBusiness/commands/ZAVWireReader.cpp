/*
 * Walks a borrowed byte range with one cursor, m_pos, which moves only by amounts already held to
 * Remaining(), so it never passes m_size. Copy, Skip and ReadLe fail without moving; Take and the
 * Rest calls hand over what is left instead.
 */
#include "ZAVWireReader.h"

#include <algorithm>

ZAVWireReader::ZAVWireReader(const void *data, size_t size)
    : m_data(static_cast<const uint8_t *>(data)), m_size(data ? size : 0)
{
}

ZAVWireReader::ZAVWireReader(const std::vector<char> &bytes) : ZAVWireReader(bytes.data(), bytes.size()) {}

ZAVWireReader::ZAVWireReader(const std::vector<uint8_t> &bytes) : ZAVWireReader(bytes.data(), bytes.size()) {}

ZAVWireReader::ZAVWireReader(const QByteArray &bytes)
    : ZAVWireReader(bytes.constData(), static_cast<size_t>(bytes.size()))
{
}

bool ZAVWireReader::Copy(void *out, size_t n)
{
    // Comparing n with what is left, rather than m_pos + n with m_size, keeps a huge n from
    // wrapping round and passing.
    if (n > Remaining())
        return false;
    if (n != 0)
        std::memcpy(out, m_data + m_pos, n);
    m_pos += n;
    return true;
}

bool ZAVWireReader::Skip(size_t n)
{
    if (n > Remaining())
        return false;
    m_pos += n;
    return true;
}

bool ZAVWireReader::ReadLe(uint32_t &out, size_t width)
{
    if (width < 1 || width > 4 || width > Remaining())
        return false;
    uint32_t v = 0;
    // Bytes 34 12 (hex) with width 2 give 0x34 | 0x12 << 8 = 0x1234.
    for (size_t i = 0; i < width; ++i)
        v |= static_cast<uint32_t>(m_data[m_pos + i]) << (8 * i);
    m_pos += width;
    out = v;
    return true;
}

ZAVWireReader ZAVWireReader::Take(size_t declared)
{
    // A declared 10 with 4 bytes left gives a 4-byte reader, not a failure.
    const size_t n = std::min(declared, Remaining());
    ZAVWireReader sub(n ? m_data + m_pos : nullptr, n);
    m_pos += n;
    return sub;
}

QByteArray ZAVWireReader::RestBytes()
{
    const size_t n = Remaining();
    QByteArray out(n ? reinterpret_cast<const char *>(m_data + m_pos) : nullptr, static_cast<int>(n));
    m_pos = m_size;
    return out;
}

std::vector<char> ZAVWireReader::RestVector()
{
    const size_t n = Remaining();
    std::vector<char> out;
    if (n)
        out.assign(m_data + m_pos, m_data + m_size);
    m_pos = m_size;
    return out;
}
