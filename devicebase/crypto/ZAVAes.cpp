/*
 * Runs two families of cipher calls behind free functions. The CBC family lays its input out in
 * whole blocks with FilledBuffer and passes it through CbcRun, which holds the key-length check
 * and turns exceptions into an empty result. The AesContext family builds a context per call and
 * lets ContextEncrypt or ContextDecrypt size the output and cut it to the length the context
 * reports. Single hexadecimal blocks go through HexBlock, which takes its key from ZAVKeyStore
 * instead of from the caller.
 */
#include "ZAVAes.h"

#include "AesContext.h"
#include "CRijndael.h"
#include "ZAVKeyStore.h"

#include <algorithm>
#include <exception>

namespace {

const char kZeroIv[16] = {};

// Rounds n up to a multiple of 16 and fills the gap with 16 - n % 16, the way every CRijndael
// wrapper lays out its buffer before the cipher runs.
QByteArray FilledBuffer(const QByteArray &data, int size)
{
    // The fill value comes from the data's length, not from size: 20 bytes in a 32-byte buffer
    // leave 12 bytes of value 12. For a multiple of 16 the value is 16, and it shows only when the
    // caller asked for an extra block. size must be at least data.size(), or the copy below runs
    // past the end.
    QByteArray buf(size, char(16 - data.size() % 16));
    std::copy(data.constBegin(), data.constEnd(), buf.begin());
    return buf;
}

int RoundUp16(int n)
{
    // 20 gives (1 + 1) * 16 = 32, while 16 and 0 stay as they are.
    return n % 16 ? (n / 16 + 1) * 16 : n;
}

QByteArray CbcRun(const QByteArray &buf, const QByteArray &key, bool encrypt)
{
    // The length is counted in bytes, so a text key with non-ASCII characters reaches 32 with
    // fewer than 32 characters.
    if (key.size() != 32 || buf.isEmpty())
        return QByteArray();
    try {
        CRijndael cipher;
        cipher.SetKey(key.constData(), kZeroIv, 32, 16);
        QByteArray out(buf.size(), '\0');
        if (encrypt)
            cipher.Encrypt(buf.constData(), out.data(), size_t(buf.size()), CRijndael::CBC);
        else
            cipher.Decrypt(buf.constData(), out.data(), size_t(buf.size()), CRijndael::CBC);
        return out;
    } catch (const std::exception &) {
        return QByteArray();
    }
}

QByteArray Decrypt(const QByteArray &data, const QByteArray &key)
{
    if (data.isEmpty())
        return QByteArray();
    // Data that is not a multiple of 16 is filled up and deciphered too, so the result can be
    // longer than the input: 20 bytes in, 32 out.
    return CbcRun(FilledBuffer(data, RoundUp16(data.size())), key, false);
}

bool ContextFromText(AesContext &ctx, const QString &key)
{
    const QByteArray k = AesContextKeyFromText(key);
    return ctx.SetKey(32, reinterpret_cast<const uint8_t *>(k.constData()));
}

QByteArray ContextEncrypt(const AesContext &ctx, const uint8_t *in, size_t n)
{
    QByteArray out(int(AesContext::EncryptedSize(n)), '\0');
    const size_t len = ctx.EncryptBuffer(in, n, reinterpret_cast<uint8_t *>(out.data()));
    // The buffer has the size EncryptedSize announces; the length EncryptBuffer returns decides
    // what is kept.
    out.resize(int(len));
    return out;
}

QByteArray ContextDecrypt(const AesContext &ctx, const uint8_t *in, size_t n)
{
    if (n == 0)
        return QByteArray();
    // The input's length serves as the room for the plain text, which is then cut to the length
    // DecryptBuffer returns.
    QByteArray out(int(n), '\0');
    const size_t len = ctx.DecryptBuffer(in, n, reinterpret_cast<uint8_t *>(out.data()));
    out.resize(int(len));
    return out;
}

bool IsHex(const QByteArray &text)
{
    for (char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return false;
    }
    return true;
}

QByteArray HexBlock(const QByteArray &hex, bool encrypt)
{
    // Checked before decoding because fromHex skips characters that are not hexadecimal: 32
    // characters with a stray one would decode to fewer than the 16 bytes the cipher reads.
    if (hex.size() != 32 || !IsHex(hex))
        return QByteArray();
    const QByteArray key = ZAVKeyStore::Key("hex_block_key");
    // A missing key arrives as an empty array and leaves here as well.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32)
        return QByteArray();
    try {
        CRijndael cipher;
        cipher.SetKey(key.constData(), nullptr, key.size(), 16);
        const QByteArray in = QByteArray::fromHex(hex);
        QByteArray out(16, '\0');
        if (encrypt)
            cipher.EncryptBlock(in.constData(), out.data());
        else
            cipher.DecryptBlock(in.constData(), out.data());
        return out.toHex();
    } catch (const std::exception &) {
        return QByteArray();
    }
}

} // namespace

QByteArray AesContextKeyFromText(const QString &key)
{
    QByteArray k(32, '_');
    const QByteArray text = key.toUtf8();
    // The cut counts bytes, so it can fall inside a multi-byte character. "abc" becomes those 3
    // bytes followed by 29 underscores.
    std::copy(text.constBegin(), text.constBegin() + std::min(32, text.size()), k.begin());
    return k;
}

QByteArray AesDecryptWithTextKey(const QByteArray &data, const QString &key)
{
    return Decrypt(data, key.toUtf8());
}

QByteArray AesDecryptWithByteKey(const QByteArray &data, const QByteArray &key)
{
    return Decrypt(data, key);
}

QByteArray AesEncryptWithTextKey(const QByteArray &data, const QString &key)
{
    // The + 1 always leaves room for padding: 20 bytes grow to 32 with 12 of fill, 16 grow to 32
    // with 16, and empty data becomes one block of sixteen 16s.
    return CbcRun(FilledBuffer(data, (data.size() / 16 + 1) * 16), key.toUtf8(), true);
}

QByteArray AesEncryptWithByteKey(const QByteArray &data, const QByteArray &key)
{
    if (data.isEmpty())
        return QByteArray();
    // Differs from the text-key variant only for multiples of 16, which get no extra block here; a
    // reader of the result cannot count on padding being there.
    return CbcRun(FilledBuffer(data, RoundUp16(data.size())), key, true);
}

QByteArray AesContextEncryptWithTextKey(const QByteArray &data, const QString &key)
{
    AesContext ctx;
    if (!ContextFromText(ctx, key))
        return QByteArray();
    return ContextEncrypt(ctx, reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
}

QByteArray AesContextDecryptWithTextKey(const QByteArray &data, const QString &key)
{
    AesContext ctx;
    if (!ContextFromText(ctx, key))
        return QByteArray();
    return ContextDecrypt(ctx, reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
}

std::string AesContextEncryptToHex(const char *text, const unsigned char *key32)
{
    if (!text || !key32)
        return std::string();
    AesContext ctx;
    if (!ctx.SetKey(32, key32))
        return std::string();
    // Read up to the first NUL, so text holding a zero byte is cut there.
    const QByteArray plain(text);
    const QByteArray out = ContextEncrypt(ctx, reinterpret_cast<const uint8_t *>(plain.constData()),
                                          size_t(plain.size()));
    return out.toHex().toStdString();
}

std::string AesContextDecryptFromHex(const char *hex, const unsigned char *key32)
{
    if (!hex || !key32)
        return std::string();
    const QByteArray text(hex);
    // An empty text passes this check and comes out empty through the zero-length case of
    // ContextDecrypt.
    if (text.size() % 2 || !IsHex(text))
        return std::string();
    AesContext ctx;
    if (!ctx.SetKey(32, key32))
        return std::string();
    const QByteArray bytes = QByteArray::fromHex(text);
    const QByteArray out = ContextDecrypt(ctx, reinterpret_cast<const uint8_t *>(bytes.constData()),
                                          size_t(bytes.size()));
    // Built from the array's length, so zero bytes in the plain text survive; callers should use
    // size(), not a C string length.
    return out.toStdString();
}

QByteArray DecryptHexBlock(const QByteArray &hex)
{
    return HexBlock(hex, false);
}

QByteArray EncryptHexBlock(const QByteArray &hex)
{
    return HexBlock(hex, true);
}
