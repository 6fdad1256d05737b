/*
 * Runs the outside programs whose output the cipher tests take as the expected result, and makes
 * their test data. Keys and IVs travel as hex arguments, while the data goes through standard
 * input and output as raw bytes.
 */
#include "CryptoPeers.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

namespace cryptopeer {

QByteArray OpenSsl(const QString &cipher, const QByteArray &key, const QByteArray &iv,
                   const QByteArray &data, bool decrypt, bool nopad)
{
    QStringList args{"enc", "-" + cipher, "-K", QString::fromLatin1(key.toHex())};
    if (!iv.isEmpty())
        args << "-iv" << QString::fromLatin1(iv.toHex());
    if (nopad)
        args << "-nopad";
    if (decrypt)
        args << "-d";
    QByteArray out, err;
    // openssl reads stdin until EOF; an empty input still needs the channel closed, which
    // RunProgram does.
    const int rc = zavtest::RunProgram("openssl", args, &out, &err, data);
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(rc, 0) << args.join(' ').toStdString() << ": " << err.toStdString();
    return out;
}

QByteArray ContextPeer(const QString &command, const QByteArray &key, const QByteArray &data)
{
    QByteArray out, err;
    const int rc = zavtest::RunPython("crypto/aes_context_peer.py",
                                      {command, QString::fromLatin1(key.toHex())}, &out, &err, data);
    EXPECT_EQ(rc, 0) << err.toStdString();
    return out;
}

QByteArray Hex(const char *hex)
{
    return QByteArray::fromHex(hex);
}

QByteArray Bytes(int n, int seed)
{
    QByteArray b(n, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the byte is taken from
        // bits 16 to 23.
        b[i] = char(x >> 16);
    }
    return b;
}

} // namespace cryptopeer
