/*
 * Wraps an OpenSSL digest in an Init, Update, Final sequence and offers it as plain functions for
 * SHA-256 and SHA-1. A failure at any step is remembered in one flag, so callers may ignore Update
 * and test only the result of Final.
 */
#include "ZAVHashContext.h"

#include <openssl/evp.h>
#include <cstring>

ZAVHashContext::ZAVHashContext() : m_ctx(EVP_MD_CTX_new()) {}

ZAVHashContext::~ZAVHashContext()
{
    EVP_MD_CTX_free(m_ctx);
}

bool ZAVHashContext::Init(const EVP_MD *md)
{
    m_count = 0;
    m_size = 0;
    std::memset(m_digest, 0, sizeof(m_digest));
    // Also covers a context that could not be allocated.
    m_ok = m_ctx && md && EVP_DigestInit_ex(m_ctx, md, nullptr) == 1;
    if (m_ok)
        m_size = EVP_MD_get_size(md);
    return m_ok;
}

void ZAVHashContext::Update(const void *data, size_t length)
{
    // An empty piece is no error, even with a null pointer.
    if (!m_ok || length == 0)
        return;
    // A failed update spoils the digest until the next Init, since the result would miss some
    // input.
    if (!data || EVP_DigestUpdate(m_ctx, data, length) != 1) {
        m_ok = false;
        return;
    }
    m_count += length;
}

const uint8_t *ZAVHashContext::Final()
{
    if (!m_ok)
        return nullptr;
    unsigned int size = 0;
    m_ok = false; // a finished digest takes no more input until the next Init
    if (EVP_DigestFinal_ex(m_ctx, m_digest, &size) != 1 || static_cast<int>(size) != m_size)
        return nullptr;
    return m_digest;
}

namespace {

// A failure in Update shows up as null from Final.
uint8_t *OneShot(const EVP_MD *md, const void *data, size_t length, uint8_t *digest)
{
    if (!digest)
        return nullptr;
    ZAVHashContext ctx;
    if (!ctx.Init(md))
        return nullptr;
    ctx.Update(data, length);
    const uint8_t *out = ctx.Final();
    if (!out)
        return nullptr;
    // Copied out because the context, which owns the result, ends with this function.
    std::memcpy(digest, out, static_cast<size_t>(ctx.Size()));
    return digest;
}

} // namespace

bool Sha256Init(ZAVHashContext *ctx) { return ctx && ctx->Init(EVP_sha256()); }
void Sha256Update(ZAVHashContext *ctx, const void *data, size_t length) { if (ctx) ctx->Update(data, length); }
const uint8_t *Sha256Final(ZAVHashContext *ctx) { return ctx ? ctx->Final() : nullptr; }
uint8_t *Sha256Hash(const void *data, size_t length, uint8_t *digest) { return OneShot(EVP_sha256(), data, length, digest); }

bool Sha1Init(ZAVHashContext *ctx) { return ctx && ctx->Init(EVP_sha1()); }
void Sha1Update(ZAVHashContext *ctx, const void *data, size_t length) { if (ctx) ctx->Update(data, length); }
const uint8_t *Sha1Final(ZAVHashContext *ctx) { return ctx ? ctx->Final() : nullptr; }
uint8_t *Sha1Hash(const void *data, size_t length, uint8_t *digest) { return OneShot(EVP_sha1(), data, length, digest); }
