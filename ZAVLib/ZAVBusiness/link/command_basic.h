#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <cstdint>

// A view over the bytes of a V1 frame, read and changed in place; nothing is copied. Every read
// and write stays inside the `size` bytes the view was given, whatever the length field claims.
//
// V1 frames of encrypt types 3 and 15 carry their command set, command id and payload scrambled
// with the sequence number and the first four bytes of that type's key. The same operation
// scrambles an outgoing frame and descrambles an incoming one; the CRC16 is recomputed after it,
// so on the wire it covers the scrambled bytes.
class ZAV_EXPORT command_basic
{
public:
    command_basic(uint8_t *frame, uint32_t size);

    // Total frame length (bits 0-9 of bytes 1-2), and the version bits above it.
    uint16_t Length() const;
    uint16_t Version() const;
    uint16_t SeqNumber() const;
    uint8_t EncryptType() const;
    uint8_t CmdSet() const;
    // Total length minus 13, or 0 when the total is 13 or less.
    uint32_t PayloadLength() const;

    // Scrambles or descrambles the frame for encrypt types 3 and 15; other types are left as they
    // are. False, with the frame unchanged, when the frame is too short or not all inside the
    // view ("cmd length error.") or when the type's key is missing.
    bool updateEncryptAndDecrypt();
    // XORs `count` bytes from `offset` with the key (key index limited to keyLimit) and the
    // sequence number's low and high byte in turn, then stores the frame's CRC16 behind it.
    // False, with the frame unchanged, when the region or the key is too short.
    bool updateCrc(uint32_t offset, uint32_t count, uint16_t seq, const QByteArray &key, uint32_t keyLimit);

    // The scrambling key of an encrypt type (3 or 15), read once from the key store
    // ("link_scramble_key_3", "link_scramble_key_15", hexadecimal); empty when missing or invalid.
    static QByteArray ScrambleKey(uint8_t encryptType);
    // Forgets the keys read so far, so that the next use reads the key store again.
    static void ReloadKeys();
    // Whether a V1 reply answers a V1 request (both in clear): same command id and mirrored device types, or a request to any module (receiver byte 0 or 31), or a 0B/02 request.
    static bool is_my_ack(const QByteArray &request, const QByteArray &reply);

private:
    uint8_t At(uint32_t offset) const { return offset < m_size ? m_frame[offset] : 0; }

    uint8_t *m_frame;
    uint32_t m_size;
};
