#pragma once
#include "ZAVExport.h"
#include <cstddef>
#include <cstdint>

// The Rijndael block cipher with 16-, 24- and 32-byte keys and blocks, in ECB, CBC and CFB modes.
// 16-byte blocks (AES) take the library's constant-time AES path; the wider blocks, which no
// standard library offers, use the byte-oriented reference form. Every failure raises a
// std::runtime_error with a fixed message; the wrapper functions in ZAVAes.h never let one out.
class ZAV_EXPORT CRijndael
{
public:
    enum { ECB = 0, CBC = 1, CFB = 2 };
    enum { MAX_BLOCK_SIZE = 32, MAX_ROUNDS = 14, MAX_KC = 8, MAX_BC = 8 };

    CRijndael();
    virtual ~CRijndael();
    CRijndael(const CRijndael &) = delete;
    CRijndael &operator=(const CRijndael &) = delete;

    // key: keylength bytes; chain: blockSize bytes, the initial chain of CBC and CFB (null means zero).
    void SetKey(const char *key, const char *chain, int keylength = 16, int blockSize = 16);
    void EncryptBlock(const char *in, char *result);
    void DecryptBlock(const char *in, char *result);
    // n must be a non-zero multiple of the block size; iMode CBC or CFB, anything else ECB.
    // The chain carries over from one call to the next.
    void Encrypt(const char *in, char *result, size_t n, int iMode = ECB);
    void Decrypt(const char *in, char *result, size_t n, int iMode = ECB);
    void XorBlock(char *buff, const char *chain) const;

private:
    void ExpandKey(const uint8_t *key);
    void EncryptWide(const uint8_t *in, uint8_t *out) const;
    void DecryptWide(const uint8_t *in, uint8_t *out) const;
    void CheckReady() const;
    void FreeFastPath();

    bool m_bKeyInit = false;
    // Round keys as bytes, column-major per round (round r, column c, row i at [r][4c+i]).
    uint8_t m_Ke[MAX_ROUNDS + 1][4 * MAX_BC] = {};
    // Decryption round keys in the order the inverse cipher uses them, inner rounds with the
    // inverse column mix applied (the equivalent inverse cipher).
    uint8_t m_Kd[MAX_ROUNDS + 1][4 * MAX_BC] = {};
    int m_keylength = 0;
    int m_blockSize = 0;
    int m_iROUNDS = 0;
    char m_chain0[MAX_BLOCK_SIZE] = {};
    char m_chain[MAX_BLOCK_SIZE] = {};
    // OpenSSL contexts of the 16-byte path (encrypt, decrypt); opaque here.
    void *m_fastEnc = nullptr;
    void *m_fastDec = nullptr;
};
