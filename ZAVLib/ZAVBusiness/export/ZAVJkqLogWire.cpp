/*
 * Builds the two requests of the log fetch and takes the device's answers apart. Requests are put
 * together byte by byte and answers are read through ZAVWireReader, whose failed read ends the
 * parse, so a count or length stated by the device does not reach past the received bytes. The
 * functions share no state.
 */
#include "ZAVJkqLogWire.h"

#include "ZAVSafePath.h"
#include "ZAVWireReader.h"

namespace ZAVJkqLogWire {

std::vector<char> ListRequest()
{
    return {'/', 'l', 'o', 'g', '\0'};
}

Listing ParseListing(const std::vector<char> &answer)
{
    Listing out;
    ZAVWireReader reader(answer);
    if (!reader.ReadInt(out.stated)) {
        out.truncated = true;
        return out;
    }
    // A huge stated count costs nothing: each round needs at least two more bytes, so the loop
    // ends at the first short read.
    for (uint32_t i = 0; i < out.stated; ++i) {
        uint8_t length = 0;
        QByteArray name;
        if (!reader.ReadInt(length)) {
            out.truncated = true;
            break;
        }
        name.resize(length);
        // The name and the byte after it must both have been received.
        if (!reader.Copy(name.data(), length) || !reader.Skip(1)) {
            out.truncated = true;
            break;
        }
        // Reached only for a length of 255. The entry has been consumed in full by now, so
        // skipping it leaves the reader at the next one.
        if (name.size() > kMaxNameBytes) {
            out.refused << QStringLiteral("a name of %1 bytes").arg(name.size());
            continue;
        }
        if (name.contains('\0') || !IsSafePathComponent(QString::fromUtf8(name))) {
            out.refused << QString::fromUtf8(name.toHex());
            continue;
        }
        out.names << name;
    }
    return out;
}

std::vector<char> FileRequest(const QByteArray &name, uint32_t offset)
{
    std::vector<char> out;
    out.reserve(11 + size_t(name.size()));
    out.push_back(0x03);
    // Low byte first: offset 0x00012345 goes out as 45 23 01 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(char(uint8_t(offset >> (8 * i))));
    for (int i = 0; i < 4; ++i)
        out.push_back(char(0xFF));
    out.push_back(char(uint8_t(name.size() + 1)));
    out.insert(out.end(), name.constBegin(), name.constEnd());
    out.push_back('\0');
    return out;
}

Push ParsePush(const std::vector<char> &payload)
{
    Push push;
    ZAVWireReader reader(payload);
    // A payload that ends inside the head may leave some fields filled; valid stays false.
    if (!reader.ReadInt(push.result) || !reader.ReadInt(push.offset) || !reader.ReadInt(push.remaining)
        || !reader.ReadInt(push.length))
        return push;
    push.valid = true;
    push.data = reader.RestBytes();
    return push;
}

} // namespace ZAVJkqLogWire
