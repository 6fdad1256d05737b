/*
 * Computes MD5 over data that arrives in pieces, on one OpenSSL digest context owned by the
 * object. The string and stream overloads feed the pointer-and-length Update, and HexDigest
 * formats what Digest returns. m_finalized marks m_digest as current, and Update and Reset clear
 * it. If no context could be allocated, updates do nothing and the digest stays all zeros.
 */
#include "Md5Context.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

Md5Context::Md5Context()
    : m_ctx(EVP_MD_CTX_new())
{
    Reset();
}

Md5Context::Md5Context(const uint8_t *data, uint32_t length)
    : Md5Context()
{
    Update(data, length);
}

Md5Context::Md5Context(const std::string &text)
    : Md5Context()
{
    Update(text);
}

Md5Context::Md5Context(std::ifstream &stream)
    : Md5Context()
{
    Update(stream);
}

Md5Context::~Md5Context()
{
    EVP_MD_CTX_free(m_ctx);
}

void Md5Context::Reset()
{
    m_finalized = false;
    std::fill(std::begin(m_digest), std::end(m_digest), 0);
    if (m_ctx)
        EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr);
}

void Md5Context::Update(const uint8_t *data, uint32_t length)
{
    m_finalized = false;
    if (m_ctx && data && length > 0)
        EVP_DigestUpdate(m_ctx, data, length);
}

void Md5Context::Update(const std::string &text)
{
    Update(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()));
}

void Md5Context::Update(std::ifstream &stream)
{
    if (!stream.good())
        return;
    char chunk[1024];
    while (stream) {
        // The last read usually comes up short and sets the fail state, but gcount still tells how
        // many bytes arrived, so the tail is hashed before the loop ends.
        stream.read(chunk, sizeof chunk);
        const std::streamsize got = stream.gcount();
        if (got > 0)
            Update(reinterpret_cast<const uint8_t *>(chunk), static_cast<uint32_t>(got));
    }
    stream.close();
}

const uint8_t *Md5Context::Digest()
{
    if (m_finalized || !m_ctx)
        return m_digest;
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned int size = 0;
    // If copying or finalising fails, m_finalized stays false and the next call tries again.
    if (copy && EVP_MD_CTX_copy_ex(copy, m_ctx) == 1 && EVP_DigestFinal_ex(copy, m_digest, &size) == 1)
        m_finalized = true;
    EVP_MD_CTX_free(copy);
    return m_digest;
}

std::string Md5Context::HexDigest()
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *d = Digest();
    std::string hex;
    hex.reserve(32);
    for (int i = 0; i < 16; ++i) {
        // High nibble first: 0xA5 becomes "a5".
        hex.push_back(digits[d[i] >> 4]);
        hex.push_back(digits[d[i] & 0x0F]);
    }
    return hex;
}
