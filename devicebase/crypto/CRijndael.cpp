/*
 * Runs the Rijndael cipher over buffers in CBC, CFB or plain block mode, with keys and blocks of
 * 16, 24 or 32 bytes. SetKey must succeed first; it expands the round keys and, for 16-byte
 * blocks, also opens OpenSSL contexts. EncryptBlock and DecryptBlock then choose between those
 * contexts and the wide routines here, which do the rounds on bytes. Encrypt and Decrypt add the
 * chaining on top and share one running chain block, which carries over from call to call. Errors
 * are reported as std::runtime_error.
 */
#include "CRijndael.h"

#include <openssl/evp.h>
#include <cstring>
#include <stdexcept>

namespace {

// Rijndael's field GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
inline uint8_t XTime(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00)); }

// Shift-and-add multiplication: a is doubled for each bit of b and added (XOR) where the bit is
// set. Mul(0x80, 3) adds 0x80, then XTime(0x80) = 0x1b, giving 0x9b.
uint8_t Mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

// S-box and its inverse, derived once from the field inverse and the affine map, so there is
// no hand-typed table to get wrong.
struct Boxes
{
    uint8_t s[256];
    uint8_t si[256];
    Boxes()
    {
        for (int x = 0; x < 256; ++x) {
            uint8_t inv = 0;
            if (x) {
                for (int y = 1; y < 256; ++y) {
                    if (Mul(uint8_t(x), uint8_t(y)) == 1) {
                        inv = uint8_t(y);
                        break;
                    }
                }
            }
            uint8_t v = inv;
            uint8_t r = 0x63;
            // XORs the inverse and its left rotations by 1 to 4 bits into 0x63. For x = 1 the
            // inverse is 1, so r = 0x63 ^ 0x1f = 0x7c; zero has no inverse, keeps inv = 0 and maps
            // to 0x63.
            for (int i = 0; i < 5; ++i) {
                r ^= v;
                v = uint8_t((v << 1) | (v >> 7));
            }
            s[x] = r;
            si[r] = uint8_t(x);
        }
    }
};

const Boxes &Box()
{
    // Built on first use; C++ guarantees that a local static is initialized once even if several
    // threads arrive together.
    static const Boxes boxes;
    return boxes;
}

// Row shifts of ShiftRows for 4-, 6- and 8-column states.
int Shift(int nb, int row)
{
    static const int shifts[3][4] = {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 3, 4}};
    return shifts[nb == 4 ? 0 : nb == 6 ? 1 : 2][row];
}

void MixColumn(uint8_t *c)
{
    // The inputs are copied first because every output byte depends on all four. Four equal bytes
    // a stay as they are, since 2 ^ 3 ^ 1 ^ 1 = 1.
    const uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
    c[0] = uint8_t(Mul(a0, 2) ^ Mul(a1, 3) ^ a2 ^ a3);
    c[1] = uint8_t(a0 ^ Mul(a1, 2) ^ Mul(a2, 3) ^ a3);
    c[2] = uint8_t(a0 ^ a1 ^ Mul(a2, 2) ^ Mul(a3, 3));
    c[3] = uint8_t(Mul(a0, 3) ^ a1 ^ a2 ^ Mul(a3, 2));
}

// Multiplies by the inverse matrix of MixColumn, so applying one after the other restores the
// column.
void InvMixColumn(uint8_t *c)
{
    const uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
    c[0] = uint8_t(Mul(a0, 14) ^ Mul(a1, 11) ^ Mul(a2, 13) ^ Mul(a3, 9));
    c[1] = uint8_t(Mul(a0, 9) ^ Mul(a1, 14) ^ Mul(a2, 11) ^ Mul(a3, 13));
    c[2] = uint8_t(Mul(a0, 13) ^ Mul(a1, 9) ^ Mul(a2, 14) ^ Mul(a3, 11));
    c[3] = uint8_t(Mul(a0, 11) ^ Mul(a1, 13) ^ Mul(a2, 9) ^ Mul(a3, 14));
}

const EVP_CIPHER *AesEcb(int keylength)
{
    switch (keylength) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    default: return EVP_aes_256_ecb();
    }
}

EVP_CIPHER_CTX *NewAesContext(int keylength, const uint8_t *key, bool encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        throw std::runtime_error("Object not Initialized");
    if (EVP_CipherInit_ex(ctx, AesEcb(keylength), nullptr, key, nullptr, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("Object not Initialized");
    }
    return ctx;
}

void AesBlock(void *ctx, const char *in, char *out)
{
    int outl = 0;
    uint8_t tmp[16];
    // The result goes through tmp so that in and out may overlap. Padding is off, so each call
    // yields its 16 bytes at once and the context is ready for the next block without a reset.
    if (EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX *>(ctx), tmp, &outl,
                         reinterpret_cast<const uint8_t *>(in), 16) != 1 || outl != 16)
        throw std::runtime_error("Object not Initialized");
    std::memcpy(out, tmp, 16);
}

} // namespace

CRijndael::CRijndael() = default;

CRijndael::~CRijndael()
{
    FreeFastPath();
}

void CRijndael::FreeFastPath()
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_fastEnc));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_fastDec));
    m_fastEnc = nullptr;
    m_fastDec = nullptr;
}

void CRijndael::SetKey(const char *key, const char *chain, int keylength, int blockSize)
{
    // Arguments are checked before anything changes, so a rejected call leaves the earlier key in
    // use.
    if (!key)
        throw std::runtime_error("Empty key");
    if (keylength != 16 && keylength != 24 && keylength != 32)
        throw std::runtime_error("Incorrect key length");
    if (blockSize != 16 && blockSize != 24 && blockSize != 32)
        throw std::runtime_error("Incorrect block length");

    // Cleared until the end, so that if creating a context throws, the object refuses work instead
    // of running with half a key.
    m_bKeyInit = false;
    FreeFastPath();
    m_keylength = keylength;
    m_blockSize = blockSize;
    // The larger of key and block size decides the rounds: 16/16 gives 10, 24/16 or 16/24 gives
    // 12, and a 32 on either side gives 14.
    if (keylength == 16 && blockSize == 16)
        m_iROUNDS = 10;
    else if (keylength == 32 || blockSize == 32)
        m_iROUNDS = 14;
    else
        m_iROUNDS = 12;
    std::memset(m_chain0, 0, sizeof m_chain0);
    if (chain)
        std::memcpy(m_chain0, chain, size_t(blockSize));
    std::memcpy(m_chain, m_chain0, sizeof m_chain);

    ExpandKey(reinterpret_cast<const uint8_t *>(key));
    if (blockSize == 16) {
        m_fastEnc = NewAesContext(keylength, reinterpret_cast<const uint8_t *>(key), true);
        m_fastDec = NewAesContext(keylength, reinterpret_cast<const uint8_t *>(key), false);
    }
    m_bKeyInit = true;
}

void CRijndael::ExpandKey(const uint8_t *key)
{
    const Boxes &box = Box();
    const int nb = m_blockSize / 4;
    const int nk = m_keylength / 4;
    // One word per column for each round key, plus the initial one; at most 8 * 15 = 120 words,
    // for a 32-byte block.
    const int total = nb * (m_iROUNDS + 1);
    uint8_t w[4 * MAX_BC * (MAX_ROUNDS + 1)];
    std::memcpy(w, key, size_t(m_keylength));
    uint8_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint8_t t[4];
        std::memcpy(t, w + 4 * (i - 1), 4);
        // Every nk-th word is rotated, substituted and given a round constant. A 16-byte key with
        // a 32-byte block takes 29 such steps, so rcon is computed by XTime rather than read from
        // a short list.
        if (i % nk == 0) {
            const uint8_t first = t[0];
            t[0] = uint8_t(box.s[t[1]] ^ rcon);
            t[1] = box.s[t[2]];
            t[2] = box.s[t[3]];
            t[3] = box.s[first];
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            for (uint8_t &b : t)
                b = box.s[b];
        }
        for (int j = 0; j < 4; ++j)
            w[4 * i + j] = uint8_t(w[4 * (i - nk) + j] ^ t[j]);
    }
    std::memset(m_Ke, 0, sizeof m_Ke);
    std::memset(m_Kd, 0, sizeof m_Kd);
    for (int r = 0; r <= m_iROUNDS; ++r)
        std::memcpy(m_Ke[r], w + 4 * nb * r, size_t(4 * nb));
    // Decryption keys are the encryption keys in reverse order. The inner ones go through
    // InvMixColumn because DecryptWide mixes before it adds the key; the mix is linear, so mixing
    // both parts separately gives the same sum. The first and last keys stay plain, as the last
    // encryption round has no MixColumn.
    for (int r = 0; r <= m_iROUNDS; ++r) {
        std::memcpy(m_Kd[r], m_Ke[m_iROUNDS - r], size_t(4 * nb));
        if (r > 0 && r < m_iROUNDS) {
            for (int c = 0; c < nb; ++c)
                InvMixColumn(m_Kd[r] + 4 * c);
        }
    }
}

// Works on local copies and writes out only at the end, so in and out may be the same block. The
// last round skips MixColumn, which the key order in m_Kd depends on.
void CRijndael::EncryptWide(const uint8_t *in, uint8_t *out) const
{
    const Boxes &box = Box();
    const int nb = m_blockSize / 4;
    uint8_t s[4 * MAX_BC];
    uint8_t t[4 * MAX_BC];
    for (int i = 0; i < 4 * nb; ++i)
        s[i] = uint8_t(in[i] ^ m_Ke[0][i]);
    for (int r = 1; r <= m_iROUNDS; ++r) {
        // SubBytes and ShiftRows together: row i of column c comes from column c + shift(i).
        for (int c = 0; c < nb; ++c)
            for (int i = 0; i < 4; ++i)
                t[4 * c + i] = box.s[s[4 * ((c + Shift(nb, i)) % nb) + i]];
        if (r < m_iROUNDS) {
            for (int c = 0; c < nb; ++c)
                MixColumn(t + 4 * c);
        }
        for (int i = 0; i < 4 * nb; ++i)
            s[i] = uint8_t(t[i] ^ m_Ke[r][i]);
    }
    std::memcpy(out, s, size_t(4 * nb));
}

void CRijndael::DecryptWide(const uint8_t *in, uint8_t *out) const
{
    const Boxes &box = Box();
    const int nb = m_blockSize / 4;
    uint8_t s[4 * MAX_BC];
    uint8_t t[4 * MAX_BC];
    for (int i = 0; i < 4 * nb; ++i)
        s[i] = uint8_t(in[i] ^ m_Kd[0][i]);
    for (int r = 1; r <= m_iROUNDS; ++r) {
        // Scatters each byte to the column EncryptWide fetched it from: with 8 columns, row 3 of
        // column 6 goes to column (6 + 4) % 8 = 2.
        for (int c = 0; c < nb; ++c)
            for (int i = 0; i < 4; ++i)
                t[4 * ((c + Shift(nb, i)) % nb) + i] = box.si[s[4 * c + i]];
        if (r < m_iROUNDS) {
            for (int c = 0; c < nb; ++c)
                InvMixColumn(t + 4 * c);
        }
        for (int i = 0; i < 4 * nb; ++i)
            s[i] = uint8_t(t[i] ^ m_Kd[r][i]);
    }
    std::memcpy(out, s, size_t(4 * nb));
}

void CRijndael::CheckReady() const
{
    if (!m_bKeyInit)
        throw std::runtime_error("Object not Initialized");
}

// Enciphers a single block without touching the chain. The readiness check comes first because the
// block size and the contexts mean nothing before SetKey.
void CRijndael::EncryptBlock(const char *in, char *result)
{
    CheckReady();
    if (m_blockSize == 16)
        AesBlock(m_fastEnc, in, result);
    else
        EncryptWide(reinterpret_cast<const uint8_t *>(in), reinterpret_cast<uint8_t *>(result));
}

void CRijndael::DecryptBlock(const char *in, char *result)
{
    CheckReady();
    if (m_blockSize == 16)
        AesBlock(m_fastDec, in, result);
    else
        DecryptWide(reinterpret_cast<const uint8_t *>(in), reinterpret_cast<uint8_t *>(result));
}

void CRijndael::Encrypt(const char *in, char *result, size_t n, int iMode)
{
    CheckReady();
    const size_t b = size_t(m_blockSize);
    // Nothing is padded here; the caller must supply whole blocks. With 24-byte blocks, 48 bytes
    // pass while 40 throw before any output is written.
    if (n == 0 || n % b != 0)
        throw std::runtime_error("Data not multiple of Block Size");
    char tmp[MAX_BLOCK_SIZE];
    for (size_t off = 0; off < n; off += b) {
        const char *pin = in + off;
        char *pout = result + off;
        // In both chained modes the ciphertext block becomes the next chain, so a message split
        // over two calls comes out as in one call. Any mode other than CBC and CFB enciphers each
        // block on its own.
        if (iMode == CBC) {
            XorBlock(m_chain, pin);
            EncryptBlock(m_chain, pout);
            std::memcpy(m_chain, pout, b);
        } else if (iMode == CFB) {
            EncryptBlock(m_chain, tmp);
            for (size_t i = 0; i < b; ++i)
                pout[i] = char(tmp[i] ^ pin[i]);
            std::memcpy(m_chain, pout, b);
        } else {
            EncryptBlock(pin, pout);
        }
    }
}

void CRijndael::Decrypt(const char *in, char *result, size_t n, int iMode)
{
    CheckReady();
    const size_t b = size_t(m_blockSize);
    if (n == 0 || n % b != 0)
        throw std::runtime_error("Data not multiple of Block Size");
    char tmp[MAX_BLOCK_SIZE];
    char saved[MAX_BLOCK_SIZE];
    for (size_t off = 0; off < n; off += b) {
        const char *pin = in + off;
        char *pout = result + off;
        // The input block is kept before writing, so in and result may be the same buffer.
        std::memcpy(saved, pin, b);
        // The chain must start as it did for encryption. Encrypt advances the same m_chain, so an
        // object that has just enciphered a chained message cannot decipher it until the chain is
        // back at its start value.
        if (iMode == CBC) {
            DecryptBlock(saved, tmp);
            XorBlock(tmp, m_chain);
            std::memcpy(pout, tmp, b);
            std::memcpy(m_chain, saved, b);
        } else if (iMode == CFB) {
            // CFB enciphers the chain in both directions: XOR with the same key stream undoes
            // itself, so DecryptBlock is not needed.
            EncryptBlock(m_chain, tmp);
            for (size_t i = 0; i < b; ++i)
                pout[i] = char(tmp[i] ^ saved[i]);
            std::memcpy(m_chain, saved, b);
        } else {
            DecryptBlock(saved, pout);
        }
    }
}

// Changes buff in place; both buffers must hold a full block.
void CRijndael::XorBlock(char *buff, const char *chain) const
{
    CheckReady();
    for (int i = 0; i < m_blockSize; ++i)
        buff[i] = char(buff[i] ^ chain[i]);
}
