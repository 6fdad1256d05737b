/*
 * Reads V1 header fields straight from the caller's bytes and scrambles or descrambles the frame
 * in place. updateEncryptAndDecrypt checks the length, fetches the key for the encrypt type and
 * leaves the XOR and the new CRC16 to updateCrc. Keys come from the key store on first use and
 * stay in a process-wide map under a mutex until ReloadKeys clears it.
 */
#include "command_basic.h"

#include "ZAVChecksum.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"

#include <map>
#include <mutex>

namespace {

constexpr uint32_t kV1Overhead = 13;
constexpr uint32_t kMinScrambleLength = 12;
constexpr uint32_t kScrambledFrom = 9;
constexpr uint32_t kKeyLimit = 4;

std::mutex g_keyLock;
std::map<uint8_t, QByteArray> g_keys;

// Strict: an odd count or any character that is no hexadecimal digit makes the key invalid.
QByteArray FromHex(const QByteArray &text)
{
    const QByteArray t = text.trimmed();
    if (t.isEmpty() || t.size() % 2 != 0)
        return QByteArray();
    // QByteArray::fromHex skips characters that are not hexadecimal, so without this check a
    // mistyped key would silently become a different one.
    for (char c : t) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return QByteArray();
    }
    return QByteArray::fromHex(t);
}

} // namespace

// A null frame counts as size 0, so the field reads all give 0.
command_basic::command_basic(uint8_t *frame, uint32_t size)
    : m_frame(frame)
    , m_size(frame ? size : 0)
{
}

uint16_t command_basic::Length() const
{
    return static_cast<uint16_t>((At(1) | At(2) << 8) & 0x03FF);
}

uint16_t command_basic::Version() const
{
    return static_cast<uint16_t>((At(1) | At(2) << 8) >> 10);
}

uint16_t command_basic::SeqNumber() const
{
    return static_cast<uint16_t>(At(6) | At(7) << 8);
}

uint8_t command_basic::EncryptType() const
{
    return At(8) & 0x0F;
}

uint8_t command_basic::CmdSet() const
{
    return At(9);
}

uint32_t command_basic::PayloadLength() const
{
    const uint32_t length = Length();
    return length > kV1Overhead ? length - kV1Overhead : 0;
}

bool command_basic::updateEncryptAndDecrypt()
{
    const uint32_t length = Length();
    if (length < kMinScrambleLength || length > m_size) {
        ZAV_LOG(Debug) << "cmd length error.";
        return false;
    }
    const uint8_t type = EncryptType();
    if (type != 3 && type != 15)
        return true;
    const QByteArray key = ScrambleKey(type);
    if (static_cast<uint32_t>(key.size()) < kKeyLimit)
        return false;
    // Covers command set, command id and payload but not the CRC16: in a 15-byte frame with 2
    // payload bytes, bytes 9-12 are XORed and 13-14 recomputed.
    return updateCrc(kScrambledFrom, PayloadLength() + 2, SeqNumber(), key, kKeyLimit);
}

bool command_basic::updateCrc(uint32_t offset, uint32_t count, uint16_t seq, const QByteArray &key,
                              uint32_t keyLimit)
{
    // offset is compared first, so the unsigned m_size - offset cannot wrap.
    if (keyLimit == 0 || static_cast<uint32_t>(key.size()) < keyLimit || offset > m_size ||
        count > m_size - offset)
        return false;
    const uint8_t seqBytes[2] = {static_cast<uint8_t>(seq & 0xFF), static_cast<uint8_t>(seq >> 8)};
    uint32_t k = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The key index depends on the position and the index before it, not on the data, so a
        // second run with the same key and sequence number restores the bytes. With keyLimit 4 it
        // starts 1, 3, 0, 2, 0.
        const uint32_t c = (i & 15) ^ (k + 1);
        k = c <= keyLimit - 1 ? c : 0;
        m_frame[offset + i] ^= static_cast<uint8_t>(key[static_cast<int>(k)]) ^ seqBytes[i & 1];
    }
    const uint32_t length = Length();
    if (length >= kMinScrambleLength && length <= m_size)
        AppendCrc16(m_frame, length);
    else
        ZAV_LOG(Debug) << "cmd length error.";
    return true;
}

QByteArray command_basic::ScrambleKey(uint8_t encryptType)
{
    if (encryptType != 3 && encryptType != 15)
        return QByteArray();
    // Held across the key store read too, so two threads do not both load a key. The mutex is not
    // recursive: ZAVKeyStore::Key must not call back into ScrambleKey or ReloadKeys.
    std::lock_guard<std::mutex> lock(g_keyLock);
    auto it = g_keys.find(encryptType);
    if (it != g_keys.end())
        return it->second;
    const QString name = QStringLiteral("link_scramble_key_%1").arg(encryptType);
    const QByteArray text = ZAVKeyStore::Key(name);
    QByteArray key = FromHex(text);
    if (static_cast<uint32_t>(key.size()) < kKeyLimit) {
        // Said once per key; until the keys are read again such frames are refused quietly.
        ZAV_LOG(Error) << "scrambling key " << name << " is missing or not a hexadecimal byte string of at least "
                       << kKeyLimit << " bytes; frames of encrypt type " << int(encryptType) << " are refused";
        key.clear();
    }
    g_keys[encryptType] = key;
    return key;
}

void command_basic::ReloadKeys()
{
    std::lock_guard<std::mutex> lock(g_keyLock);
    g_keys.clear();
}
