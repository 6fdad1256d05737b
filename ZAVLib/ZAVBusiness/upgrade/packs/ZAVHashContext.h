#pragma once
#include "ZAVExport.h"
#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

// One running SHA-256 or SHA-1 digest for the image checks. The digest itself is OpenSSL's; the
// context keeps the count of bytes fed and the finished digest, so that Final can hand back a
// pointer into the context as the image code expects.
class ZAV_EXPORT ZAVHashContext
{
public:
    ZAVHashContext();
    ~ZAVHashContext();
    ZAVHashContext(const ZAVHashContext &) = delete;
    ZAVHashContext &operator=(const ZAVHashContext &) = delete;

    // Starts a new digest; false when the digest cannot be set up.
    bool Init(const EVP_MD *md);
    void Update(const void *data, size_t length);
    // The digest, or null when any step failed; the pointer stays valid until the next Init.
    const uint8_t *Final();

    uint64_t Count() const { return m_count; }
    int Size() const { return m_size; }

private:
    EVP_MD_CTX *m_ctx = nullptr;
    uint64_t m_count = 0;
    int m_size = 0;
    bool m_ok = false;
    uint8_t m_digest[64] = {};
};

ZAV_EXPORT bool Sha256Init(ZAVHashContext *ctx);
ZAV_EXPORT void Sha256Update(ZAVHashContext *ctx, const void *data, size_t length);
ZAV_EXPORT const uint8_t *Sha256Final(ZAVHashContext *ctx);
// Digest of one buffer into digest (32 bytes); returns digest, or null on failure.
ZAV_EXPORT uint8_t *Sha256Hash(const void *data, size_t length, uint8_t *digest);

ZAV_EXPORT bool Sha1Init(ZAVHashContext *ctx);
ZAV_EXPORT void Sha1Update(ZAVHashContext *ctx, const void *data, size_t length);
ZAV_EXPORT const uint8_t *Sha1Final(ZAVHashContext *ctx);
// Digest of one buffer into digest (20 bytes); returns digest, or null on failure.
ZAV_EXPORT uint8_t *Sha1Hash(const void *data, size_t length, uint8_t *digest);
