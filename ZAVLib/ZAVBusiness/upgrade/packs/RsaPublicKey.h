#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <cstdint>

// The stored form of one image-signing public key: a 2048-bit modulus as 64 little-endian-ordered
// 32-bit words with its Montgomery constants, and the public exponent. The record is 524 bytes in
// every build.
struct RsaPublicKey
{
    int32_t len = 0;       // words of the modulus: 64
    uint32_t n0inv = 0;    // -1 / n[0] mod 2^32
    uint32_t n[64] = {};   // modulus, least significant word first
    uint32_t rr[64] = {};  // 2^4096 mod n, same word order
    int32_t exponent = 0;  // 3 or 65537
};
static_assert(sizeof(RsaPublicKey) == 524, "stored key record");

// 1 when signature (256 bytes) is an RSASSA-PKCS1-v1_5 signature of the SHA-256 digest (32 bytes)
// under key, else 0. Keys of another size, other lengths and exponents other than 3 and 65537
// are refused before any arithmetic.
ZAV_EXPORT int RsaVerify(const RsaPublicKey &key, const uint8_t *signature, int signatureLength,
                         const uint8_t *digest, int digestLength);

// Fills key from a DER SubjectPublicKeyInfo (the body of a PEM "PUBLIC KEY"); false unless it
// holds a 2048-bit RSA key with exponent 3 or 65537.
ZAV_EXPORT bool RsaPublicKeyFromDer(const QByteArray &der, RsaPublicKey *key);
