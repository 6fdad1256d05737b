/*
 * Converts between the stored word record of an RSA key and OpenSSL's key objects, and verifies
 * signatures through OpenSSL. RsaPublicKeyFromDer parses a DER key and computes the record with
 * its Montgomery constants; RsaVerify rebuilds an OpenSSL key from the modulus and exponent of
 * such a record and does not read the constants. The smart pointers own the OpenSSL objects, so an
 * early return frees whatever was already created.
 */
#include "RsaPublicKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <memory>

namespace {

constexpr int kWords = 64;
constexpr int kModulusBytes = kWords * 4;

// The free function is a template argument, so the deleter has no state and a null pointer is
// never passed to it by unique_ptr.
template <typename T, void (*Free)(T *)>
struct Deleter
{
    void operator()(T *p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Words (least significant first) to and from OpenSSL's numbers.
BnPtr WordsToBn(const uint32_t *words)
{
    unsigned char be[kModulusBytes];
    for (int i = 0; i < kWords; ++i) {
        const uint32_t w = words[i];
        // Word 0 goes to the last four bytes, 252 to 255, and word 63 to bytes 0 to 3, which gives
        // the big-endian order BN_bin2bn reads.
        unsigned char *p = be + kModulusBytes - 4 * (i + 1);
        p[0] = static_cast<unsigned char>(w >> 24);
        p[1] = static_cast<unsigned char>(w >> 16);
        p[2] = static_cast<unsigned char>(w >> 8);
        p[3] = static_cast<unsigned char>(w);
    }
    return BnPtr(BN_bin2bn(be, kModulusBytes, nullptr));
}

bool BnToWords(const BIGNUM *bn, uint32_t *words)
{
    unsigned char be[kModulusBytes];
    // Pads a shorter number with leading zeros to 256 bytes and fails for one that does not fit,
    // so each word below is defined.
    if (BN_bn2binpad(bn, be, kModulusBytes) != kModulusBytes)
        return false;
    for (int i = 0; i < kWords; ++i) {
        const unsigned char *p = be + kModulusBytes - 4 * (i + 1);
        words[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    return true;
}

PkeyPtr KeyFromRecord(const RsaPublicKey &key)
{
    BnPtr n = WordsToBn(key.n);
    BnPtr e(BN_new());
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || !BN_set_word(e.get(), static_cast<BN_ULONG>(key.exponent)))
        return nullptr;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get())
        || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    // The builder refers to n and e without copying them, so both must live until this call has
    // built the parameter array.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        return nullptr;
    EVP_PKEY *raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(raw);
}

} // namespace

int RsaVerify(const RsaPublicKey &key, const uint8_t *signature, int signatureLength,
              const uint8_t *digest, int digestLength)
{
    if (key.len != kWords || signatureLength != kModulusBytes || digestLength != 32)
        return 0;
    if (key.exponent != 3 && key.exponent != 65537)
        return 0;
    if (!signature || !digest)
        return 0;
    PkeyPtr pkey = KeyFromRecord(key);
    // A length of 64 words does not prove the size: a record whose top word is zero has at most
    // 2016 bits and is refused here.
    if (!pkey || EVP_PKEY_get_bits(pkey.get()) != 2048)
        return 0;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
        return 0;
    // OpenSSL compares the whole recovered block with 00 01 FF.. 00 DigestInfo(SHA-256) digest,
    // the one encoding the devices sign with.
    return EVP_PKEY_verify(ctx.get(), signature, static_cast<size_t>(signatureLength), digest,
                           static_cast<size_t>(digestLength)) == 1
               ? 1
               : 0;
}

bool RsaPublicKeyFromDer(const QByteArray &der, RsaPublicKey *key)
{
    if (!key || der.isEmpty())
        return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, der.size()));
    // d2i_PUBKEY moves p past what it parsed, so a key followed by extra bytes is refused.
    if (!pkey || p != reinterpret_cast<const unsigned char *>(der.constData()) + der.size())
        return false;
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(pkey.get()) != 2048)
        return false;
    BIGNUM *rawN = nullptr;
    BIGNUM *rawE = nullptr;
    const bool got = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &rawN) == 1
                     && EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &rawE) == 1;
    // Ownership is taken before the result is tested, so a modulus that was fetched is freed even
    // when fetching the exponent failed.
    BnPtr n(rawN);
    BnPtr e(rawE);
    if (!got)
        return false;
    // An exponent too large for a word comes back as all ones and so fails the test below.
    const BN_ULONG exponent = BN_get_word(e.get());
    if (exponent != 3 && exponent != 65537)
        return false;

    // The record is built locally and copied out at the end, so the caller's key stays unchanged
    // on failure.
    RsaPublicKey out;
    out.len = kWords;
    out.exponent = static_cast<int32_t>(exponent);
    if (!BnToWords(n.get(), out.n))
        return false;

    // The Montgomery constants complete the record: n0inv = -n^-1 mod 2^32, rr = (2^2048)^2 mod n.
    BnCtxPtr bnCtx(BN_CTX_new());
    BnPtr r32(BN_new());
    BnPtr inv(BN_new());
    BnPtr rr(BN_new());
    if (!bnCtx || !r32 || !inv || !rr || !BN_set_bit(r32.get(), 32))
        return false;
    // Modulo 2^32 only the lowest word of n matters. An even word has no inverse, so such a
    // modulus is refused.
    BnPtr low(BN_new());
    if (!low || !BN_set_word(low.get(), out.n[0]))
        return false;
    if (!BN_mod_inverse(inv.get(), low.get(), r32.get(), bnCtx.get()))
        return false;
    // For a lowest word of 3 the inverse is 0xAAAAAAAB and its negation 0x55555555; 3 times that
    // is 0xFFFFFFFF, which is -1 modulo 2^32.
    out.n0inv = static_cast<uint32_t>(0u - static_cast<uint32_t>(BN_get_word(inv.get())));
    // Setting bit 4096 of a fresh zero gives 2^4096; the remainder is below n and therefore fits
    // the 64 words.
    if (!BN_set_bit(rr.get(), 4096) || !BN_mod(rr.get(), rr.get(), n.get(), bnCtx.get())
        || !BnToWords(rr.get(), out.rr))
        return false;
    *key = out;
    return true;
}
