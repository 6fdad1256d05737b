// Frame decoders: frames in any block split, resynchronisation after garbage and damage, short
// and over-long frames, descrambling, the tunnel, both versions side by side, and agreement with
// the simulator's reference decoder over random streams.
#include "ZAVChecksum.h"
#include "ZAVCmdDecoderMediator.h"
#include "ZAVKeyStore.h"
#include "ZAVLinkTestUtil.h"
#include "ZAVV1CmdPacker.h"
#include "ZAVV3CmdPacker.h"
#include "command_basic.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStringList>

using linktest::BothDecoders;
using linktest::Frames;
using linktest::FromHex;

namespace {

const QByteArray kV1Example = FromHex("55 0D 04 33 2A C3 10 27 40 00 01 F5 3E");

QByteArray V1(int seq, std::vector<uint8_t> payload = {}, uint32_t encryptType = 0, uint32_t cmdId = 0x01)
{
    ZAVV1CmdPacker p;
    p.sender = MODULE_ID(3, 6);
    p.receiver = MODULE_ID(10, 1);
    p.cmdSet = 0x00;
    p.cmdId = static_cast<uint16_t>(cmdId);
    p.encryptType = encryptType;
    p.payload = std::move(payload);
    ZAVCommand c;
    EXPECT_TRUE(p.Pack(c, seq));
    return c.wireFrame;
}

QByteArray V3(int seq, std::vector<uint8_t> payload = {}, uint32_t cmdId = 0x01)
{
    ZAVV3CmdPacker p;
    p.sender = MODULE_ID(3, 6);
    p.receiver = MODULE_ID(10, 1);
    p.cmdSet = 0x00;
    p.cmdId = static_cast<uint16_t>(cmdId);
    p.payload = std::move(payload);
    ZAVCommand c;
    EXPECT_TRUE(p.Pack(c, seq));
    return c.wireFrame;
}

std::vector<uint8_t> Bytes(const QByteArray &a)
{
    return std::vector<uint8_t>(a.begin(), a.end());
}

// A frame with the given length field over `n` bytes in all, with both checksums made good.
QByteArray RawV1(int lengthField, int n)
{
    QByteArray f(n, '\x11');
    f[0] = '\x55';
    const int word = (lengthField & 0x3FF) | 0x0400;
    f[1] = static_cast<char>(word & 0xFF);
    f[2] = static_cast<char>(word >> 8);
    f[3] = static_cast<char>(Crc8Update(reinterpret_cast<const uint8_t *>(f.constData()), 3));
    AppendCrc16(reinterpret_cast<uint8_t *>(f.data()), static_cast<uint32_t>(n));
    return f;
}

QByteArray RawV3(int lengthField, int n)
{
    QByteArray f(n, '\x11');
    f[0] = '\x55';
    f[1] = '\x00';
    f[2] = '\x0C';
    f[3] = static_cast<char>(lengthField & 0xFF);
    f[4] = static_cast<char>(lengthField >> 8);
    f[5] = static_cast<char>(Crc8Update(reinterpret_cast<const uint8_t *>(f.constData()), 5));
    AppendCrc16(reinterpret_cast<uint8_t *>(f.data()), static_cast<uint32_t>(n));
    return f;
}

} // namespace

TEST(Decoder, ExampleFrameInOneBlock)
{
    BothDecoders d;
    d.Feed(kV1Example);
    ASSERT_EQ(d.v1Listener->commands.size(), 1u);
    const ZAVCommand &c = d.v1Listener->commands[0];
    EXPECT_EQ(c.protocolType, 2);
    EXPECT_EQ(c.seqNumber, 10000);
    EXPECT_EQ(c.frame, kV1Example);
    EXPECT_TRUE(c.wireFrame.isEmpty());
    EXPECT_TRUE(d.v3Listener->commands.empty());
}

TEST(Decoder, GarbageBeforeAndBetween)
{
    const QByteArray garbage[] = {
        FromHex("55"), FromHex("00 55 13 55 55 0D"), FromHex("55 0D 04"), FromHex("55 0D 04 33 2A"),
        FromHex("55 00 0E 15 00"), QByteArray(300, '\x55'), FromHex("ff fe 55 0d 04 34"),
    };
    for (const QByteArray &g : garbage) {
        BothDecoders d;
        d.Feed(g + kV1Example + g + kV1Example);
        ASSERT_EQ(d.v1Listener->commands.size(), 2u) << g.toHex().constData();
        EXPECT_EQ(d.v1Listener->commands[0].frame, kV1Example);
        EXPECT_EQ(d.v1Listener->commands[1].frame, kV1Example);
    }
}

TEST(Decoder, AnySplitOfTheStream)
{
    const QByteArray stream = FromHex("00 55 01") + kV1Example + V3(5, {1, 2, 3}) + V1(6, {9, 9}) + V3(7);
    for (int cut = 0; cut <= stream.size(); ++cut) {
        BothDecoders d;
        d.FeedInBlocks(stream, {cut});
        EXPECT_EQ(d.v1Listener->commands.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(d.v3Listener->commands.size(), 2u) << "cut at " << cut;
    }
    BothDecoders bytewise;
    bytewise.FeedInBlocks(stream, std::vector<int>(static_cast<size_t>(stream.size()), 1));
    ASSERT_EQ(bytewise.v3Listener->commands.size(), 2u);
    EXPECT_EQ(bytewise.v3Listener->commands[0].seqNumber, 5);
    EXPECT_EQ(bytewise.v3Listener->commands[1].seqNumber, 7);
    EXPECT_EQ(bytewise.v3Listener->commands[1].protocolType, 4);
    // A zero-length or empty block changes nothing.
    bytewise.Feed(nullptr, 5);
    bytewise.Feed(QByteArray());
    EXPECT_EQ(bytewise.v1Listener->commands.size(), 2u);
}

TEST(Decoder, DamagedFramesAreDroppedAndFramesInsideThemFound)
{
    for (int version : {1, 3}) {
        const QByteArray inner = version == 1 ? V1(11, {7, 7, 7}) : V3(11, {7, 7, 7});
        std::vector<uint8_t> outerPayload = {0xA0, 0xA1};
        const std::vector<uint8_t> in = Bytes(inner);
        outerPayload.insert(outerPayload.end(), in.begin(), in.end());
        outerPayload.push_back(0xA2);
        QByteArray outer = version == 1 ? V1(10, outerPayload) : V3(10, outerPayload);
        const int firstPayloadByte = version == 1 ? 11 : 19;
        outer[firstPayloadByte] = static_cast<char>(outer[firstPayloadByte] ^ 0x01);

        BothDecoders d;
        d.Feed(outer + (version == 1 ? V1(12) : V3(12)));
        const auto &got = version == 1 ? d.v1Listener->commands : d.v3Listener->commands;
        ASSERT_EQ(got.size(), 2u) << "V" << version;
        EXPECT_EQ(got[0].frame, inner);
        EXPECT_EQ(got[1].seqNumber, 12);

        // A damaged frame on its own is simply dropped.
        BothDecoders alone;
        QByteArray broken = version == 1 ? V1(13, {1, 2, 3}) : V3(13, {1, 2, 3});
        broken[broken.size() - 1] = static_cast<char>(broken[broken.size() - 1] ^ 0x80);
        alone.Feed(broken);
        EXPECT_TRUE(alone.v1Listener->commands.empty());
        EXPECT_TRUE(alone.v3Listener->commands.empty());
    }
}

// Frames shorter than their fixed header would have every reader read past their end: a header
// that announces one is not taken, and the stream goes on to the next frame.
TEST(Decoder, FramesShorterThanTheirHeaderAreDropped)
{
    for (int len : {5, 8, 12}) {
        BothDecoders d;
        d.Feed(RawV1(len, len) + kV1Example);
        ASSERT_EQ(d.v1Listener->commands.size(), 1u) << "length " << len;
        EXPECT_EQ(d.v1Listener->commands[0].frame, kV1Example);
    }
    for (int len : {7, 13, 20}) {
        BothDecoders d;
        d.Feed(RawV3(len, len) + V3(8));
        ASSERT_EQ(d.v3Listener->commands.size(), 1u) << "length " << len;
        EXPECT_EQ(d.v3Listener->commands[0].seqNumber, 8);
    }
    // The shortest whole frames pass.
    BothDecoders d;
    d.Feed(RawV1(13, 13) + RawV3(21, 21));
    EXPECT_EQ(d.v1Listener->commands.size(), 1u);
    EXPECT_EQ(d.v3Listener->commands.size(), 1u);
}

TEST(Decoder, V3LengthLimit)
{
    BothDecoders d;
    const QByteArray largest = V3(20, std::vector<uint8_t>(1024 - 21, 0x42));
    const QByteArray tooLong = V3(21, std::vector<uint8_t>(1025 - 21, 0x42));
    ASSERT_EQ(largest.size(), 1024);
    d.Feed(largest + tooLong + V3(22) + V1(23));
    ASSERT_EQ(d.v3Listener->commands.size(), 2u);
    EXPECT_EQ(d.v3Listener->commands[0].frame, largest);
    // The frame behind the over-long one is not swallowed with it.
    EXPECT_EQ(d.v3Listener->commands[1].seqNumber, 22);
    EXPECT_EQ(d.v1Listener->commands.size(), 1u);

    BothDecoders longest;
    const QByteArray v1Longest = V1(24, std::vector<uint8_t>(1010, 0x43));
    longest.Feed(v1Longest);
    ASSERT_EQ(longest.v1Listener->commands.size(), 1u);
    EXPECT_EQ(longest.v1Listener->commands[0].frame, v1Longest);
}

TEST(Decoder, ScrambledV1FramesArriveInClear)
{
    for (uint32_t type : {3u, 15u}) {
        ZAVV1CmdPacker p;
        p.sender = MODULE_ID(3, 6);
        p.receiver = MODULE_ID(10, 1);
        p.encryptType = type;
        p.cmdSet = 0x05;
        p.cmdId = 0x06;
        p.payload = {0x10, 0x20, 0x30, 0x40, 0x50};
        ZAVCommand sent;
        ASSERT_TRUE(p.Pack(sent, 31000));
        ASSERT_NE(sent.wireFrame, sent.frame);

        BothDecoders d;
        d.Feed(sent.wireFrame);
        ASSERT_EQ(d.v1Listener->commands.size(), 1u);
        const ZAVCommand &got = d.v1Listener->commands[0];
        EXPECT_EQ(got.frame, sent.frame);
        EXPECT_TRUE(VerifyCrc16(reinterpret_cast<const uint8_t *>(got.frame.constData()),
                                static_cast<uint32_t>(got.frame.size())));
        EXPECT_EQ(MakeCmdPacker(got)->payload, p.payload);
    }

    // Without its key such a frame cannot be read and is dropped; the frames around it arrive.
    const QByteArray scrambled = V1(1, {1, 2}, 3);
    ZAVKeyStore::SetOverride("link_scramble_key_3", "zz");
    command_basic::ReloadKeys();
    BothDecoders d;
    d.Feed(kV1Example + scrambled + kV1Example);
    ZAVKeyStore::SetOverride("link_scramble_key_3", QByteArray());
    command_basic::ReloadKeys();
    EXPECT_EQ(d.v1Listener->commands.size(), 2u);
}

TEST(Decoder, TunnelledFramesGoToTheRawListener)
{
    const QByteArray inner = V1(40, {1, 2, 3});
    const QByteArray tunnel = V3(41, Bytes(inner), 0x2A);

    auto v3Frames = std::make_shared<linktest::RecordingListener>();
    linktest::RawRecorder raw;
    ZAVV3CmdDecoder v3;
    v3.SetListener(v3Frames);
    v3.SetRawListener(&raw);
    const QByteArray stream = tunnel + V3(42);
    v3.Feed(reinterpret_cast<const uint8_t *>(stream.constData()), stream.size());
    ASSERT_EQ(raw.payloads.size(), 1);
    EXPECT_EQ(raw.payloads[0], inner);
    ASSERT_EQ(v3Frames->commands.size(), 1u); // the tunnel frame itself is not delivered
    EXPECT_EQ(v3Frames->commands[0].seqNumber, 42);

    // Fed on, the payload yields the frame inside.
    BothDecoders next;
    next.Feed(raw.payloads[0]);
    ASSERT_EQ(next.v1Listener->commands.size(), 1u);
    EXPECT_EQ(next.v1Listener->commands[0].frame, inner);

    // Without a raw listener the frame is an ordinary V3 frame.
    BothDecoders plain;
    plain.v3.SetRawListener(nullptr);
    plain.Feed(tunnel);
    ASSERT_EQ(plain.v3Listener->commands.size(), 1u);
    EXPECT_EQ(plain.v3Listener->commands[0].frame, tunnel);

    // Command id 0x2A whose payload does not start with a start byte is delivered.
    BothDecoders other;
    other.Feed(V3(43, {0x54, 0x55}, 0x2A));
    EXPECT_EQ(other.v3Listener->commands.size(), 1u);
    EXPECT_TRUE(other.raw.payloads.isEmpty());
}

// An empty 0x2A frame has no payload to tunnel, whatever its CRC16's first byte happens to be.
TEST(Decoder, EmptyTunnelCommandIsDelivered)
{
    int seq = 1;
    QByteArray frame;
    for (; seq < 70000; ++seq) {
        frame = V3(seq, {}, 0x2A);
        if (static_cast<uint8_t>(frame[19]) == 0x55)
            break;
    }
    ASSERT_EQ(static_cast<uint8_t>(frame[19]), 0x55);
    BothDecoders d;
    d.raw.feedBackTo = &d;
    d.Feed(frame);
    ASSERT_EQ(d.v3Listener->commands.size(), 1u);
    EXPECT_EQ(d.v3Listener->commands[0].frame, frame);
    EXPECT_TRUE(d.raw.payloads.isEmpty());
}

// A tunnel frame found while the bytes of a damaged frame are searched again: its payload goes
// back through the same decoder in the middle of that search, and the search goes on.
TEST(Decoder, TunnelInsideADamagedFrame)
{
    const QByteArray inner = V3(50, {4, 5, 6});
    const QByteArray tunnel = V3(51, Bytes(inner), 0x2A);
    std::vector<uint8_t> outerPayload = {0xEE};
    const std::vector<uint8_t> t = Bytes(tunnel);
    outerPayload.insert(outerPayload.end(), t.begin(), t.end());
    QByteArray outer = V3(52, outerPayload);
    outer[19] = static_cast<char>(0xEF);

    auto frames = std::make_shared<linktest::RecordingListener>();
    ZAVV3CmdDecoder v3;
    linktest::RawRecorder raw;
    raw.feedBackTo = &v3;
    v3.SetListener(frames);
    v3.SetRawListener(&raw);
    const QByteArray stream = outer + V3(53);
    v3.Feed(reinterpret_cast<const uint8_t *>(stream.constData()), stream.size());
    ASSERT_EQ(raw.payloads.size(), 1);
    ASSERT_EQ(frames->commands.size(), 2u);
    EXPECT_EQ(frames->commands[0].frame, inner);
    EXPECT_EQ(frames->commands[1].seqNumber, 53);
}

// Both decoders see every block: a V3 frame ending a block next to a V1 frame is not lost, and a
// V1 payload that looks like the start of an impossibly long V3 frame does not make the V3
// decoder swallow the frames behind it.
TEST(Decoder, BothVersionsInOneStream)
{
    BothDecoders d;
    d.Feed(V3(60) + V1(61));
    d.Feed(V1(62) + V3(63));
    EXPECT_EQ(d.v1Listener->commands.size(), 2u);
    EXPECT_EQ(d.v3Listener->commands.size(), 2u);

    QByteArray fake = FromHex("55 00 0C D0 07 00");
    fake[5] = static_cast<char>(Crc8Update(reinterpret_cast<const uint8_t *>(fake.constData()), 5));
    std::vector<uint8_t> payload = Bytes(fake);
    payload.push_back(0x01);
    BothDecoders mixed;
    mixed.Feed(V1(64, payload) + V3(65) + V3(66));
    EXPECT_EQ(mixed.v1Listener->commands.size(), 1u);
    ASSERT_EQ(mixed.v3Listener->commands.size(), 2u);
    EXPECT_EQ(mixed.v3Listener->commands[0].seqNumber, 65);
}

// V1 and V3 frames mixed on the line, two of the V3 frames carrying a frame of their own, packed
// by the reference codec. Whatever the blocks the line delivers, the listener gets every frame
// once, in the order of the line: a tunnelled frame in the place of the frame that carried it.
TEST(Decoder, MediatorDeliversFramesInLineOrder)
{
    auto fields = [](int version, int seq, const QByteArray &payload = QByteArray()) {
        return QJsonObject{{"version", version}, {"sender", QJsonArray{3, 6}}, {"receiver", QJsonArray{10, 1}},
                           {"seq", seq}, {"cmd_set", 0x00}, {"cmd_id", 0x01},
                           {"payload", QString::fromLatin1(payload.toHex())}};
    };
    auto carrier = [](int seq, const QByteArray &inner) {
        return QJsonObject{{"version", 3}, {"sender", QJsonArray{3, 6}}, {"receiver", QJsonArray{10, 1}},
                           {"seq", seq}, {"cmd_set", 0x00}, {"cmd_id", 0x2A},
                           {"payload", QString::fromLatin1(inner.toHex())}};
    };
    const QList<QByteArray> inner = linktest::PyPack(QJsonArray{fields(3, 4, "\x04"), fields(1, 6, "\x06")});
    ASSERT_EQ(inner.size(), 2);
    const QList<QByteArray> frames = linktest::PyPack(QJsonArray{
        fields(1, 1, "\x01"), fields(3, 2, "\x02"), fields(1, 3), carrier(90, inner[0]), fields(1, 5),
        carrier(91, inner[1]), fields(3, 7, "\x07\x07"), fields(1, 8), fields(3, 9)});
    ASSERT_EQ(frames.size(), 9);
    const QByteArray stream = frames.join();
    const std::vector<int> lineOrder = {1, 2, 3, 4, 5, 6, 7, 8, 9};

    struct Split { const char *name; std::vector<int> blocks; };
    std::vector<int> bytewise(static_cast<size_t>(stream.size()), 1);
    std::vector<int> uneven;
    for (int at = 0, n = 1; at < stream.size(); at += n, n = n % 37 + 5)
        uneven.push_back(n);
    const Split splits[] = {{"one block", {stream.size()}}, {"byte by byte", bytewise}, {"uneven blocks", uneven},
                            {"two halves", {stream.size() / 2}}};
    for (const Split &split : splits) {
        ZAVCmdDecoderMediator mediator;
        auto listener = std::make_shared<linktest::RecordingListener>();
        mediator.SetListener(listener);
        int at = 0;
        for (int n : split.blocks) {
            n = std::min(n, stream.size() - at);
            mediator.Feed(reinterpret_cast<const uint8_t *>(stream.constData()) + at, n);
            at += n;
        }
        mediator.Feed(reinterpret_cast<const uint8_t *>(stream.constData()) + at, stream.size() - at);
        std::vector<int> seen;
        for (const ZAVCommand &c : listener->commands)
            seen.push_back(c.seqNumber);
        EXPECT_EQ(seen, lineOrder) << split.name;
    }
}

TEST(Decoder, ListenerGoneOrReplaced)
{
    ZAVV1CmdDecoder decoder;
    decoder.Feed(reinterpret_cast<const uint8_t *>(kV1Example.constData()), kV1Example.size());
    auto first = std::make_shared<linktest::RecordingListener>();
    decoder.SetListener(first);
    first.reset();
    decoder.Feed(reinterpret_cast<const uint8_t *>(kV1Example.constData()), kV1Example.size());
    auto second = std::make_shared<linktest::RecordingListener>();
    decoder.SetListener(second);
    decoder.Feed(reinterpret_cast<const uint8_t *>(kV1Example.constData()), kV1Example.size());
    EXPECT_EQ(second->commands.size(), 1u);
    EXPECT_EQ(decoder.Version(), 1);
}

// A stream of good, damaged and cut frames of both versions (scrambled and tunnelled ones among
// them) between runs of garbage; `frames` counts the good ones.
namespace {
QByteArray RandomStream(QRandomGenerator &rng, int &frames)
{
    QByteArray stream;
    frames = 0;
    for (int item = 0; item < 60; ++item) {
        std::vector<uint8_t> payload(static_cast<size_t>(rng.bounded(40)));
        for (auto &b : payload)
            b = static_cast<uint8_t>(rng.bounded(4) == 0 ? 0x55 : rng.bounded(256));
        const int seq = rng.bounded(65536);
        QByteArray frame;
        switch (rng.bounded(5)) {
        case 0: {
            const uint32_t encs[] = {0, 3, 15, 7};
            frame = V1(seq, payload, encs[rng.bounded(4)], rng.bounded(256));
            break;
        }
        case 1:
            frame = V3(seq, payload, rng.bounded(256));
            break;
        case 2:
            frame = V3(seq, Bytes(V1(seq ^ 1, payload, 3)), 0x2A);
            break;
        default:
            frame = rng.bounded(2) ? V1(seq, payload) : V3(seq, payload);
            break;
        }
        switch (rng.bounded(6)) {
        case 0: { // damaged
            const int at = rng.bounded(frame.size());
            frame[at] = static_cast<char>(frame[at] ^ (1 + rng.bounded(255)));
            break;
        }
        case 1: // cut short
            frame.truncate(rng.bounded(frame.size()));
            break;
        default:
            ++frames;
            break;
        }
        stream += frame;
        // Short noise rich in start bytes, now and then a long run of line noise.
        QByteArray garbage(rng.bounded(10) == 0 ? rng.bounded(300) : rng.bounded(8), '\0');
        for (char &c : garbage)
            c = static_cast<char>(rng.bounded(3) == 0 ? 0x55 : rng.bounded(256));
        stream += garbage;
    }
    return stream;
}
} // namespace

// Random streams of good, damaged and cut frames of both versions (scrambled and tunnelled ones
// among them) between runs of garbage, fed in random blocks: our decoders and the reference
// decoder must find exactly the same frames.
TEST(Decoder, AgreesWithReferenceDecoderOnRandomStreams)
{
    QRandomGenerator rng(4242);
    for (int round = 0; round < 12; ++round) {
        int frames = 0;
        const QByteArray stream = RandomStream(rng, frames);

        // Ours: V1 frames, and V3 frames with tunnelled payloads in one sequence.
        class V3Order : public ZAVCmdDecoderListener, public ZAVDeviceIOListener
        {
        public:
            void OnCommandArrive(const ZAVCommand &c) override { seen << "F" + c.frame.toHex(); }
            void Feed(const uint8_t *data, int32_t n) override
            {
                seen << "T" + QByteArray(reinterpret_cast<const char *>(data), n).toHex();
            }
            QStringList seen;
        };
        auto v3Order = std::make_shared<V3Order>();
        BothDecoders d;
        d.v3.SetListener(v3Order);
        d.v3.SetRawListener(v3Order.get());
        std::vector<int> blocks;
        for (int at = 0; at < stream.size();) {
            const int n = 1 + rng.bounded(round % 3 == 0 ? 4 : 300);
            blocks.push_back(n);
            at += n;
        }
        d.FeedInBlocks(stream, blocks);

        QStringList ourV1, theirV1, theirV3;
        for (const auto &c : d.v1Listener->commands)
            ourV1 << c.frame.toHex();
        for (const QJsonValue &v : linktest::PyDecode(stream)) {
            const QJsonObject o = v.toObject();
            if (o.contains("tunnel"))
                theirV3 << "T" + o["tunnel"].toString();
            else if (o["version"].toInt() == 1)
                theirV1 << o["frame"].toString();
            else
                theirV3 << "F" + o["frame"].toString();
        }
        EXPECT_EQ(ourV1.join('\n').toStdString(), theirV1.join('\n').toStdString()) << "round " << round;
        EXPECT_EQ(v3Order->seen.join('\n').toStdString(), theirV3.join('\n').toStdString()) << "round " << round;
        if (HasFailure()) {
            ADD_FAILURE() << "stream: " << stream.toHex().constData();
            break;
        }
        EXPECT_GE(ourV1.size() + v3Order->seen.size(), frames / 2) << "round " << round;
    }
}

// Feed takes whole stretches at once; the outcome must be exactly that of feeding byte by byte,
// frames and window alike.
TEST(Decoder, BlockFeedingEqualsByteFeeding)
{
    QRandomGenerator rng(777);
    for (int round = 0; round < 6; ++round) {
        int frames = 0;
        const QByteArray stream = RandomStream(rng, frames);
        // One listener per decoder: each decoder's frames keep their own order.
        std::shared_ptr<linktest::RecordingListener> block[2], bytewise[2];
        for (int k = 0; k < 2; ++k) {
            block[k] = std::make_shared<linktest::RecordingListener>();
            bytewise[k] = std::make_shared<linktest::RecordingListener>();
        }
        ZAVV1CmdDecoder blockV1, byteV1;
        ZAVV3CmdDecoder blockV3, byteV3;
        blockV1.SetListener(block[0]);
        blockV3.SetListener(block[1]);
        byteV1.SetListener(bytewise[0]);
        byteV3.SetListener(bytewise[1]);
        const auto *bytes = reinterpret_cast<const uint8_t *>(stream.constData());
        for (int at = 0; at < stream.size();) {
            const int n = std::min(1 + rng.bounded(200), stream.size() - at);
            blockV1.Feed(bytes + at, n);
            blockV3.Feed(bytes + at, n);
            for (int k = at; k < at + n; ++k) {
                if (byteV1.PushByte(bytes[k]))
                    byteV1.Emit();
                if (byteV3.PushByte(bytes[k]))
                    byteV3.Emit();
            }
            at += n;
            ASSERT_EQ(blockV1.Version(), byteV1.Version()) << "round " << round << " at " << at;
            ASSERT_EQ(blockV3.Version(), byteV3.Version()) << "round " << round << " at " << at;
        }
        for (int k = 0; k < 2; ++k) {
            QStringList a, b;
            for (const auto &c : block[k]->commands)
                a << c.frame.toHex();
            for (const auto &c : bytewise[k]->commands)
                b << c.frame.toHex();
            EXPECT_EQ(a.join('\n').toStdString(), b.join('\n').toStdString()) << "round " << round << " V" << (k ? 3 : 1);
            EXPECT_FALSE(a.isEmpty());
        }
    }
}
