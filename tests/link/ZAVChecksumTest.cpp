// Checksums of the device protocol against published check values and against crcmod and
// OpenSSL as independent peers.
#include "Md5Context.h"
#include "ZAVChecksum.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <fstream>
#include <vector>

namespace {

// The nine ASCII digits without a terminating zero, the input for which CRC catalogues list their
// check values.
const std::vector<uint8_t> kCheck = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Draws from the caller's generator, so the bytes depend on its seed and on the order of earlier
// calls. n must not be negative: the cast to size_t would make it huge.
std::vector<uint8_t> RandomBytes(QRandomGenerator &rng, int n)
{
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (auto &b : v)
        b = static_cast<uint8_t>(rng.bounded(256));
    return v;
}

QByteArray Hex(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<int>(v.size())).toHex();
}

} // namespace

TEST(Checksum, PublishedCheckValues)
{
    // Crc8Update and Crc16Update take no seed; they start from 0x77 and 0x3692, which is why
    // Crc16Compute needs 0x3692 passed to reach the same 0x7109.
    EXPECT_EQ(Crc8Update(kCheck.data(), 9), 0xFB);
    EXPECT_EQ(Crc16Update(kCheck.data(), 9), 0x7109);
    EXPECT_EQ(Crc16UpdateSeeded(kCheck.data(), 9, 0), 0x2189); // CRC-16/KERMIT
    EXPECT_EQ(Crc16Compute(kCheck.data(), 9, 0x3692), 0x7109);
    EXPECT_EQ(Crc32Update(kCheck.data(), 9, 0), 0xCBF43926u);
    // Continuing a CRC-32 over a second chunk gives that of the whole.
    EXPECT_EQ(Crc32Update(kCheck.data() + 4, 5, Crc32Update(kCheck.data(), 4, 0)), 0xCBF43926u);
}

TEST(Checksum, EmptyAndNullInputs)
{
    // With no bytes to take in, a CRC stays at its start value. A null pointer counts as no bytes
    // whatever the length, except in Crc16Compute, which answers 0xFFFF instead of its seed.
    EXPECT_EQ(Crc8Update(kCheck.data(), 0), 0x77);
    EXPECT_EQ(Crc16Update(kCheck.data(), 0), 0x3692);
    EXPECT_EQ(Crc16Compute(nullptr, 9, 0x3692), 0xFFFF);
    EXPECT_EQ(Crc8Update(nullptr, 9), 0x77);
    EXPECT_EQ(Crc16Update(nullptr, 9), 0x3692);
    EXPECT_EQ(Crc32Update(nullptr, 9, 1234), 1234u);

    // Two bytes are only the room of the CRC16 itself, with no data before it: appending leaves
    // them alone and verifying refuses them.
    uint8_t two[2] = {0xAA, 0xBB};
    AppendCrc16(two, 2);
    EXPECT_EQ(two[0], 0xAA);
    EXPECT_EQ(two[1], 0xBB);
    AppendCrc16(nullptr, 10);
    EXPECT_FALSE(VerifyCrc16(two, 2));
    EXPECT_FALSE(VerifyCrc16(nullptr, 10));
    EXPECT_FALSE(VerifyVectorCrc16(two, 2));
    EXPECT_FALSE(VerifyVectorCrc16(nullptr, 10));
}

TEST(Checksum, AppendThenVerifyAndZeroResidue)
{
    // Thirteen bytes: the fourth, 0x33, is the CRC8 of the three before it, and the last two are
    // room for the CRC16.
    std::vector<uint8_t> frame = {0x55, 0x0D, 0x04, 0x33, 0x2A, 0xC3, 0x10, 0x27, 0x40, 0x00, 0x01, 0, 0};
    // The size passed counts the two CRC bytes. The CRC of the first 11 bytes, 0x3EF5, is stored
    // low byte first, as F5 3E; in that order the residue over all 13 comes to 0.
    AppendCrc16(frame.data(), static_cast<uint32_t>(frame.size()));
    EXPECT_EQ(frame[11], 0xF5);
    EXPECT_EQ(frame[12], 0x3E);
    EXPECT_TRUE(VerifyCrc16(frame.data(), 13));
    EXPECT_TRUE(VerifyVectorCrc16(frame.data(), 13));
    // A frame with its CRC16 behind it, and a header with its CRC8, check to 0.
    EXPECT_EQ(Crc16Update(frame.data(), 13), 0);
    EXPECT_EQ(Crc8Update(frame.data(), 4), 0);
    // One flipped bit behind the four header bytes, so the CRC16 has to catch it; a CRC detects
    // every single-bit error.
    frame[5] ^= 0x01;
    EXPECT_FALSE(VerifyCrc16(frame.data(), 13));
    EXPECT_NE(Crc16Update(frame.data(), 13), 0);
}

// Random buffers, including one beyond 65535 bytes (no 16-bit cut of the count), against crcmod
// and against the reference codec of the device simulator.
TEST(Checksum, AgreesWithCrcmodAndReferenceCodec)
{
    // A fixed seed gives the same buffers on each run, so the index in a failure message can be
    // reproduced.
    QRandomGenerator rng(20240611);
    std::vector<std::vector<uint8_t>> buffers;
    for (int n : {1, 2, 3, 4, 6, 13, 21, 100, 255, 256, 1023, 1024, 4096})
        buffers.push_back(RandomBytes(rng, n));
    // Cut to 16 bits, 70000 would become 4464 and the 65536 below would become 0, so either would
    // give a wrong CRC.
    buffers.push_back(RandomBytes(rng, 70000));
    buffers.push_back(std::vector<uint8_t>(65536, 0xA5));

    QByteArray input;
    for (const auto &b : buffers)
        input += Hex(b) + "\n";
    QByteArray out, err;
    ASSERT_EQ(zavtest::RunPython("link/crcmod_oracle.py", {}, &out, &err, input), 0) << err.constData();
    const QList<QByteArray> lines = out.trimmed().split('\n');
    // Answers are matched to buffers by position, so the counts must agree before any line is
    // indexed.
    ASSERT_EQ(lines.size(), static_cast<int>(buffers.size()));
    for (size_t i = 0; i < buffers.size(); ++i) {
        const auto &b = buffers[i];
        // Each line holds CRC8, CRC16 and CRC32 in decimal, separated by single spaces.
        const QList<QByteArray> f = lines[static_cast<int>(i)].split(' ');
        ASSERT_EQ(f.size(), 3);
        const uint32_t n = static_cast<uint32_t>(b.size());
        EXPECT_EQ(Crc8Update(b.data(), n), f[0].toUInt()) << "buffer " << i;
        EXPECT_EQ(Crc16Update(b.data(), n), f[1].toUInt()) << "buffer " << i;
        EXPECT_EQ(Crc16Compute(b.data(), n, 0x3692), f[1].toUInt()) << "buffer " << i;
        EXPECT_EQ(Crc32Update(b.data(), n, 0), f[2].toUInt()) << "buffer " << i;
    }

    // The simulator's own CRCs agree on every buffer too (its CRC16 is worked out through another
    // CRC of Python's library, so short, odd and frame-sized lengths all count).
    for (size_t i = 0; i < buffers.size(); ++i) {
        const auto &b = buffers[i];
        ASSERT_EQ(zavtest::RunPython("devsim/zavframes.py", {"crc"}, &out, &err, Hex(b)), 0) << err.constData();
        // Output that is not JSON yields an empty object whose values read as 0, which fails
        // against any non-zero CRC.
        const QJsonObject o = QJsonDocument::fromJson(out).object();
        const uint32_t n = static_cast<uint32_t>(b.size());
        EXPECT_EQ(o["crc8"].toInt(), Crc8Update(b.data(), n)) << "buffer " << i;
        EXPECT_EQ(o["crc16"].toInt(), Crc16Update(b.data(), n)) << "buffer " << i;
    }
}

TEST(Md5, RfcTestSuite)
{
    // The lengths exercise the padding, which needs at least 9 bytes in a 64-byte block: 62
    // characters spill it into a second block, and 80 fill one block and leave 16 bytes.
    const std::pair<const char *, const char *> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : suite) {
        Md5Context md5{std::string(c.first)};
        EXPECT_EQ(md5.HexDigest(), c.second) << '"' << c.first << '"';
    }
}

TEST(Md5, ChunksDigestTwiceAndReset)
{
    const std::string text = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    Md5Context whole(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()));
    const std::string expected = whole.HexDigest();

    Md5Context chunks;
    // Eleven chunks of 7 and a last one of 3; the tenth covers bytes 63 to 69 and so straddles the
    // 64-byte block boundary.
    for (size_t at = 0; at < text.size(); at += 7)
        chunks.Update(text.substr(at, 7));
    const uint8_t *first = chunks.Digest();
    // Copied before the second call, so the comparison means something even if both calls return
    // the same storage.
    const std::vector<uint8_t> firstCopy(first, first + 16);
    const uint8_t *second = chunks.Digest();
    EXPECT_EQ(std::vector<uint8_t>(second, second + 16), firstCopy);
    EXPECT_EQ(chunks.HexDigest(), expected);

    chunks.Reset();
    EXPECT_EQ(chunks.HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
    chunks.Update(std::string("a"));
    EXPECT_EQ(chunks.HexDigest(), "0cc175b9c0f1b6a831c399e269772661");
    // Update after Digest continues the same message.
    chunks.Update(std::string("bc"));
    EXPECT_EQ(chunks.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

// A file of a few chunks read through the stream constructor, checked by the openssl program.
TEST(Md5, FileStreamAgreesWithOpenssl)
{
    QRandomGenerator rng(7);
    // 5197 bytes, a multiple of neither 1024 nor 64, so the last read and the last MD5 block are
    // both partial.
    const std::vector<uint8_t> data = RandomBytes(rng, 1024 * 5 + 77);
    const QString path = zavtest::TempRoot() + "/md5-input.bin";
    {
        // The scope closes the file, which flushes it, before the stream below reads it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char *>(data.data()), static_cast<qint64>(data.size()));
    }
    std::ifstream in(path.toStdString(), std::ios::binary);
    Md5Context md5(in);
    EXPECT_FALSE(in.is_open());

    QByteArray out, err;
    // With -r, openssl prints the digest first and the file name after it, so the first 32
    // characters are the digest.
    ASSERT_EQ(zavtest::RunProgram("openssl", {"dgst", "-md5", "-r", path}, &out, &err), 0) << err.constData();
    EXPECT_EQ(md5.HexDigest(), out.left(32).toStdString());

    // A stream that failed to open supplies no bytes and gives the digest of the empty message, so
    // the digest alone cannot tell a missing file from an empty one.
    std::ifstream missing((zavtest::TempRoot() + "/no-such-file").toStdString(), std::ios::binary);
    Md5Context none(missing);
    EXPECT_EQ(none.HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
}
