#pragma once
#include "ZAVExport.h"
#include <cstddef>
#include <cstdint>

// A compact AES (16-byte blocks) that enciphers a whole buffer block by block and appends a
// trailer block telling the reader how many bytes to drop from the end after deciphering:
//   data blocks (ECB, the last one zero-filled) | trailer: u32 LE drop count, 12 zero bytes
// A new context has no key (no default is built in); it enciphers nothing until SetKey succeeds.
class ZAV_EXPORT AesContext
{
public:
    AesContext();
    ~AesContext();
    AesContext(const AesContext &) = delete;
    AesContext &operator=(const AesContext &) = delete;

    // keyLength 16, 24 or 32; false (and no key) for anything else or a null key.
    bool SetKey(int keyLength, const uint8_t *key);
    bool HasKey() const;
    int Nk() const { return m_nk; }
    int Nr() const { return m_nr; }

    // Output needs room for ((n + 15) / 16 + 1) * 16 bytes. Returns the bytes written, 0 without
    // a key or an output buffer.
    size_t EncryptBuffer(const uint8_t *in, size_t n, uint8_t *out) const;
    // Output needs room for n bytes. Returns the length of the data before encryption; 0 without
    // a key or an output buffer, when n is not a multiple of 16, or n is 0.
    size_t DecryptBuffer(const uint8_t *in, size_t n, uint8_t *out) const;

    // Size EncryptBuffer writes for n input bytes.
    static size_t EncryptedSize(size_t n) { return (n + 15) / 16 * 16 + 16; }

private:
    void Free();

    static constexpr int Nb = 4;
    int m_nk = 0;
    int m_nr = 0;
    void *m_enc = nullptr;
    void *m_dec = nullptr;
};
