/*
 * Enciphers and deciphers whole buffers with AES through two OpenSSL contexts, one per direction,
 * which SetKey builds and Free releases. EncryptBuffer runs the full blocks first, then a tail it
 * builds itself, whose last block carries the count that DecryptBuffer reads back to find the data
 * length. Both change the state of a shared context although they are const, so one object must
 * not serve two threads at once.
 */
#include "AesContext.h"

#include <openssl/evp.h>
#include <cstring>

namespace {

const EVP_CIPHER *AesEcb(int keyLength)
{
    switch (keyLength) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    default: return EVP_aes_256_ecb();
    }
}

EVP_CIPHER_CTX *NewContext(int keyLength, const uint8_t *key, bool encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return nullptr;
    // With padding off, EVP neither adds bytes nor holds back a block, which the length check in
    // RunBlocks relies on.
    if (EVP_CipherInit_ex(ctx, AesEcb(keyLength), nullptr, key, nullptr, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Blocks are enciphered on their own (ECB); the context is reset per call, so one AesContext
// may serve successive calls.
bool RunBlocks(void *ctx, const uint8_t *in, size_t n, uint8_t *out)
{
    auto *c = static_cast<EVP_CIPHER_CTX *>(ctx);
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nullptr, -1) != 1)
        return false;
    size_t done = 0;
    while (done < n) {
        // EVP takes an int length, so a long buffer goes in pieces; 1 << 20 is a multiple of 16,
        // so no block is split.
        const int chunk = int(std::min<size_t>(n - done, 1 << 20));
        int outl = 0;
        if (EVP_CipherUpdate(c, out + done, &outl, in + done, chunk) != 1 || outl != chunk)
            return false;
        done += size_t(chunk);
    }
    return true;
}

void PutLe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t GetLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

AesContext::AesContext() = default;

AesContext::~AesContext()
{
    Free();
}

void AesContext::Free()
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_enc));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_dec));
    m_enc = nullptr;
    m_dec = nullptr;
    m_nk = 0;
    m_nr = 0;
}

bool AesContext::SetKey(int keyLength, const uint8_t *key)
{
    Free();
    if (!key || (keyLength != 16 && keyLength != 24 && keyLength != 32))
        return false;
    m_enc = NewContext(keyLength, key, true);
    m_dec = NewContext(keyLength, key, false);
    if (!m_enc || !m_dec) {
        Free();
        return false;
    }
    m_nk = keyLength / 4;
    m_nr = m_nk + 6;
    return true;
}

bool AesContext::HasKey() const
{
    return m_enc && m_dec;
}

size_t AesContext::EncryptBuffer(const uint8_t *in, size_t n, uint8_t *out) const
{
    if (!HasKey() || !out || (n && !in))
        return 0;
    const size_t full = n / 16 * 16;
    const size_t rest = n % 16;
    if (full && !RunBlocks(m_enc, in, full, out))
        return 0;
    size_t written = full;
    uint8_t tail[32] = {};
    size_t tailLen = 16;
    if (rest) {
        std::memcpy(tail, in + full, rest);
        tailLen = 32;
    }
    // For n = 20, full is 16 and rest 4: the count is 16 + 12 = 28, 48 bytes are written, and 48 -
    // 28 gives 20 back. Empty input yields the trailer alone, with count 16.
    PutLe32(tail + tailLen - 16, uint32_t(rest ? 16 + (16 - rest) : 16));
    if (!RunBlocks(m_enc, tail, tailLen, out + written))
        return 0;
    return written + tailLen;
}

size_t AesContext::DecryptBuffer(const uint8_t *in, size_t n, uint8_t *out) const
{
    if (!HasKey() || !out)
        return 0;
    if (n == 0 || n % 16 != 0 || !in)
        return 0;
    if (!RunBlocks(m_dec, in, n, out))
        return 0;
    const uint32_t drop = GetLe32(out + n - 16);
    // A count above n cannot be subtracted and gives 0, the same result as for empty data.
    return drop > n ? 0 : n - drop;
}
