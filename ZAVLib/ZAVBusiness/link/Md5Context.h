#pragma once
#include "ZAVExport.h"

#include <cstdint>
#include <fstream>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

// MD5 of a message fed in chunks (RFC 1321), for the data checks of packages and transferred
// files. Digest finalises a copy of the running state, so Update after Digest continues the same
// message; Reset starts a new one.
class ZAV_EXPORT Md5Context
{
public:
    Md5Context();
    Md5Context(const uint8_t *data, uint32_t length);
    explicit Md5Context(const std::string &text);
    // Reads the stream to its end in chunks of 1024 bytes and closes it; a stream already in a
    // failed state contributes nothing.
    explicit Md5Context(std::ifstream &stream);
    ~Md5Context();

    Md5Context(const Md5Context &) = delete;
    Md5Context &operator=(const Md5Context &) = delete;

    void Update(const uint8_t *data, uint32_t length);
    void Update(const std::string &text);
    void Update(std::ifstream &stream);

    // The 16 digest bytes, valid until the next Update, Reset or destruction.
    const uint8_t *Digest();
    // The digest as 32 lower-case hexadecimal digits.
    std::string HexDigest();
    void Reset();

private:
    EVP_MD_CTX *m_ctx = nullptr;
    uint8_t m_digest[16] = {};
    bool m_finalized = false;
};
