#pragma once
#include "RsaPublicKey.h"
#include <QString>
#include <cstdint>

// The maker's image-signing public keys, in two sets of two. They are settings (ZAVKeyStore,
// Base64 of the DER "PUBLIC KEY" form), never taken from the image they check:
//   set 1: "firmware_sign_key_set1_PRAK", "firmware_sign_key_set1_RRAK"
//   set 2: "firmware_sign_key_set2_PRAK", "firmware_sign_key_set2_rrak"
class ZAVImageKeys
{
public:
    // Auth key ids as the header carries them, read little-endian.
    static constexpr uint32_t kPRAK = 0x4B415250; // "PRAK"
    static constexpr uint32_t kRRAK = 0x4B415252; // "RRAK"
    static constexpr uint32_t krrak = 0x6B617272; // "rrak"

    enum class Pick { Found, UnknownId, Unavailable };

    // Picks the key of set 1 or 2 that the auth key id names. UnknownId when the set does not
    // accept the id; Unavailable when the setting is missing or holds no usable key.
    static Pick Select(int set, uint32_t authKeyId, RsaPublicKey *key);
    // The setting name of a set's key for an id, empty for an id the set does not accept.
    static QString SettingName(int set, uint32_t authKeyId);
};
