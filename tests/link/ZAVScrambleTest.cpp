// Payload scrambling of V1 frames: the key walk, self-inversion, the CRC16 over the wire bytes,
// short frames and missing keys.
#include "ZAVChecksum.h"
#include "ZAVKeyStore.h"
#include "ZAVLinkTestUtil.h"
#include "ZAVV1CmdPacker.h"
#include "command_basic.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

namespace {

uint8_t *U8(QByteArray &a)
{
    return reinterpret_cast<uint8_t *>(a.data());
}

QByteArray PackV1(uint32_t encryptType, int seq, std::vector<uint8_t> payload)
{
    ZAVV1CmdPacker p;
    p.sender = MODULE_ID(10, 1);
    p.receiver = MODULE_ID(3, 6);
    p.encryptType = encryptType;
    p.cmdSet = 0x03;
    p.cmdId = 0x44;
    p.payload = std::move(payload);
    ZAVCommand c;
    EXPECT_TRUE(p.Pack(c, seq));
    return c.frame;
}

// Replaces a scrambling key for one test and reads the key store again afterwards.
class KeyOverride
{
public:
    KeyOverride(const QString &name, const QByteArray &value)
        : m_name(name)
    {
        ZAVKeyStore::SetOverride(name, value);
        command_basic::ReloadKeys();
    }
    ~KeyOverride()
    {
        ZAVKeyStore::SetOverride(m_name, QByteArray());
        command_basic::ReloadKeys();
    }

private:
    QString m_name;
};

} // namespace

TEST(Scramble, KeyWalkAndSequenceBytes)
{
    // With sequence number 0 a zero region shows which key byte each position takes.
    QByteArray frame(40, '\0');
    command_basic view(U8(frame), 40);
    const QByteArray key = QByteArray::fromHex("10203040aabbccdd");
    ASSERT_TRUE(view.updateCrc(0, 32, 0, key, 4));
    const int walk[16] = {1, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(static_cast<uint8_t>(frame[i]), static_cast<uint8_t>(key[walk[i % 16]])) << "byte " << i;

    // The sequence number's low byte goes into even positions, its high byte into odd ones.
    QByteArray zeros(40, '\0');
    command_basic other(U8(zeros), 40);
    ASSERT_TRUE(other.updateCrc(0, 4, 0x5AA5, key, 4));
    EXPECT_EQ(static_cast<uint8_t>(zeros[0]), 0x20 ^ 0xA5);
    EXPECT_EQ(static_cast<uint8_t>(zeros[1]), 0x40 ^ 0x5A);
    EXPECT_EQ(static_cast<uint8_t>(zeros[2]), 0x10 ^ 0xA5);
    EXPECT_EQ(static_cast<uint8_t>(zeros[3]), 0x30 ^ 0x5A);

    EXPECT_FALSE(other.updateCrc(0, 4, 1, QByteArray::fromHex("102030"), 4)); // key too short
    EXPECT_FALSE(other.updateCrc(38, 4, 1, key, 4));                          // past the view
}

TEST(Scramble, ScramblingTwiceRestoresAndCrcCoversWireBytes)
{
    QRandomGenerator rng(3);
    for (uint32_t type : {3u, 15u}) {
        for (int n : {0, 1, 2, 15, 16, 17, 100, 1010}) {
            std::vector<uint8_t> payload(static_cast<size_t>(n));
            for (auto &b : payload)
                b = static_cast<uint8_t>(rng.bounded(256));
            const int seq = 1 + rng.bounded(65535);
            const QByteArray clear = PackV1(type, seq, payload);
            QByteArray wire = clear;
            command_basic view(U8(wire), static_cast<uint32_t>(wire.size()));
            ASSERT_TRUE(view.updateEncryptAndDecrypt());
            EXPECT_EQ(wire.left(9), clear.left(9));
            EXPECT_NE(wire.mid(9, n + 2), clear.mid(9, n + 2));
            EXPECT_TRUE(VerifyCrc16(U8(wire), static_cast<uint32_t>(wire.size())));
            ASSERT_TRUE(view.updateEncryptAndDecrypt());
            EXPECT_EQ(wire, clear) << "type " << type << " payload " << n;
        }
    }

    // Other encrypt types pass unchanged.
    const QByteArray plain = PackV1(5, 1234, {1, 2, 3});
    QByteArray copy = plain;
    EXPECT_TRUE(command_basic(U8(copy), static_cast<uint32_t>(copy.size())).updateEncryptAndDecrypt());
    EXPECT_EQ(copy, plain);
}

TEST(Scramble, ShortOrTruncatedFramesAreLeftAlone)
{
    // Length field 11: below the shortest frame that can be scrambled.
    QByteArray shortFrame = linktest::FromHex("55 0B 04 00 2A C3 10 27 43 00 01");
    const QByteArray before = shortFrame;
    EXPECT_FALSE(command_basic(U8(shortFrame), static_cast<uint32_t>(shortFrame.size())).updateEncryptAndDecrypt());
    EXPECT_EQ(shortFrame, before);

    // A length field that claims more than the view holds.
    QByteArray frame = PackV1(3, 77, {1, 2, 3, 4});
    const QByteArray original = frame;
    EXPECT_FALSE(command_basic(U8(frame), static_cast<uint32_t>(frame.size() - 1)).updateEncryptAndDecrypt());
    EXPECT_EQ(frame, original);
}

TEST(Scramble, MissingOrInvalidKeyRefusesTheFrame)
{
    for (const QByteArray &bad : {QByteArray("not hex"), QByteArray("a1b2c"), QByteArray("a1b2c3")}) {
        KeyOverride key("link_scramble_key_3", bad);
        EXPECT_TRUE(command_basic::ScrambleKey(3).isEmpty());

        ZAVV1CmdPacker p;
        p.encryptType = 3;
        p.payload = {1, 2, 3};
        ZAVCommand c;
        EXPECT_FALSE(p.Pack(c, 55));
        EXPECT_TRUE(c.wireFrame.isEmpty());

        // Type 15 still works with its own key.
        p.encryptType = 15;
        EXPECT_TRUE(p.Pack(c, 55));
    }
    EXPECT_EQ(command_basic::ScrambleKey(3).size(), 22);
    EXPECT_EQ(command_basic::ScrambleKey(15).size(), 82);
}
