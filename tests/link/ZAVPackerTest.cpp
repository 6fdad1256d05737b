// Frame packers and parsers: the byte examples of both versions, sequence numbers, acks, field
// widths, over-long payloads, and agreement with the simulator's reference codec.
#include "ZAVAppModel.h"
#include "ZAVChecksum.h"
#include "ZAVLinkTestUtil.h"
#include "ZAVV1CmdPacker.h"
#include "ZAVV3CmdPacker.h"
#include "command_basic.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

using linktest::FromHex;

namespace {

// Works for both packers because they share these field names. Encryption type, extension and
// payload keep their defaults, so the frames come out at their shortest: 13 bytes for V1 and 21
// for V3.
template <class P>
P ExamplePacker()
{
    P p;
    p.sender = MODULE_ID(10, 1);
    p.receiver = MODULE_ID(3, 6);
    p.ackType = 2;
    p.cmdSet = 0x00;
    p.cmdId = 0x01;
    return p;
}

// The pointer borrows the array's own buffer without detaching it, so the array must outlive the
// pointer and stay unmodified while it is in use.
const uint8_t *U8(const QByteArray &a)
{
    return reinterpret_cast<const uint8_t *>(a.constData());
}

} // namespace

TEST(Packer, ByteExamplesOfBothVersions)
{
    ZAVCommand v1;
    ASSERT_TRUE(ExamplePacker<ZAVV1CmdPacker>().Pack(v1, 10000));
    // V1 packs an address into one byte, type in the low five bits and index in the top three:
    // (10, 1) gives 0x2A and (3, 6) gives 0xC3. Sequence 10000 is 0x2710, sent low byte first as
    // 10 27, and acknowledgement type 2 shifted left by five gives 0x40.
    EXPECT_EQ(v1.frame, FromHex("55 0D 04 33 2A C3 10 27 40 00 01 F5 3E"));
    EXPECT_EQ(v1.wireFrame, v1.frame);
    EXPECT_EQ(v1.protocolType, 2);
    EXPECT_EQ(v1.seqNumber, 10000);

    ZAVCommand v3;
    ASSERT_TRUE(ExamplePacker<ZAVV3CmdPacker>().Pack(v3, 10000));
    // V3 gives type and index a whole byte each, so the endpoints appear as 0A 01 and 03 06. The
    // length 0x15 is the full 21 bytes, checksum included.
    EXPECT_EQ(v3.frame, FromHex("55 00 0E 15 00 9C 00 01 7E 10 27 FE 07 0A 01 FE 07 03 06 3C 88"));
    EXPECT_EQ(v3.wireFrame, v3.frame);
    EXPECT_EQ(v3.protocolType, 4);
    EXPECT_EQ(v3.seqNumber, 10000);
}

TEST(Packer, SequenceNumberFromTheCounter)
{
    // The counter belongs to the process-wide model and other tests advance it too, so the checks
    // compare against a value read just before and not against fixed numbers.
    ZAVAppModel &model = ZAVAppModel::instance();
    for (int version : {1, 3}) {
        std::unique_ptr<ZAVCmdPacker> p;
        if (version == 1)
            p = std::make_unique<ZAVV1CmdPacker>();
        else
            p = std::make_unique<ZAVV3CmdPacker>();

        // An ack packed with 0 goes out with 0 and leaves the counter alone.
        unsigned int before = model.IncSequenceNumber();
        p->ackType = ZAVCmdPacker::kAckFrame;
        ZAVCommand ack;
        ASSERT_TRUE(p->Pack(ack, 0));
        EXPECT_EQ(ack.seqNumber, 0);
        // Reading the counter also advances it. Getting exactly one more than the last reading
        // proves that the pack in between took no number.
        EXPECT_EQ(model.IncSequenceNumber(), before + 1);

        // A request packed with 0 takes the next value.
        before = model.IncSequenceNumber();
        p->ackType = 2;
        ZAVCommand request;
        ASSERT_TRUE(p->Pack(request, 0));
        EXPECT_EQ(request.seqNumber, static_cast<uint16_t>((before + 1) & 0xFFFF));
        // Two more than the last reading: the request used up one value and this call takes the
        // next.
        EXPECT_EQ(model.IncSequenceNumber(), before + 2);

        // A given number is used as it is, low 16 bits only.
        ZAVCommand given;
        // 70000 is 0x11170, so dropping everything above 16 bits leaves 0x1170.
        ASSERT_TRUE(p->Pack(given, 70000));
        EXPECT_EQ(given.seqNumber, 0x1170);
        // The sequence number starts at byte 6 in V1 and at byte 9 in V3, low byte first in both.
        const int at = version == 1 ? 6 : 9;
        EXPECT_EQ(static_cast<uint8_t>(given.frame[at]), 0x70);
        EXPECT_EQ(static_cast<uint8_t>(given.frame[at + 1]), 0x11);
    }

    // The counter itself at 70000 reaches the wire as 0x1170.
    unsigned int value = model.IncSequenceNumber();
    // Steps the shared counter up to 69999 so that the next pack draws 70000. This needs a counter
    // that has not yet passed 69999; the guard ends the loop otherwise, and the assertion after it
    // reports the failure.
    for (int guard = 0; value != 69999 && guard < 100000; ++guard)
        value = model.IncSequenceNumber();
    ASSERT_EQ(value, 69999u);
    ZAVV1CmdPacker p;
    ZAVCommand c;
    ASSERT_TRUE(p.Pack(c, 0));
    EXPECT_EQ(c.seqNumber, 0x1170);
}

TEST(Packer, AckFramesAndTheirParse)
{
    ZAVV1CmdPacker v1 = ExamplePacker<ZAVV1CmdPacker>();
    v1.ackType = ZAVCmdPacker::kAckFrame;
    v1.encryptType = 5;
    ZAVCommand a1;
    ASSERT_TRUE(v1.Pack(a1, 77));
    // The ack marker is the top bit, 0x80, and the encryption type sits in the low bits: 0x80 | 5
    // is 0x85.
    EXPECT_EQ(static_cast<uint8_t>(a1.frame[8]), 0x85);
    // Parsing does not give the kAckFrame marker back. An ack reads as acknowledgement type 0, the
    // same as a request that wants none, so this field alone cannot tell them apart.
    EXPECT_EQ(ZAVV1CmdPacker(a1.frame).ackType, 0u);

    ZAVV3CmdPacker v3 = ExamplePacker<ZAVV3CmdPacker>();
    v3.ackType = ZAVCmdPacker::kAckFrame;
    ZAVCommand a3;
    ASSERT_TRUE(v3.Pack(a3, 77));
    EXPECT_EQ(static_cast<uint8_t>(a3.frame[1]) & 1, 1);
    // The same byte is 0x0E in the example request with acknowledgement type 2.
    EXPECT_EQ(static_cast<uint8_t>(a3.frame[2]), 0x0C);
    EXPECT_EQ(ZAVV3CmdPacker(a3.frame).ackType, 0u);
}

TEST(Packer, FieldWidthsOnTheWire)
{
    // Values too wide for their field are cut to the low bits, not refused, so Pack still
    // succeeds: 33 & 31 is 1, 9 & 7 is 1, and the command set 0x1AB keeps only 0xAB.
    ZAVV1CmdPacker v1;
    v1.sender = MODULE_ID(33, 9);   // type 33 -> 1, index 9 -> 1
    v1.receiver = MODULE_ID(31, 7);
    v1.cmdSet = 0x1AB;
    v1.cmdId = 0x2CD;
    ZAVCommand c1;
    ASSERT_TRUE(v1.Pack(c1, 5));
    ZAVV1CmdPacker back1(c1.frame);
    EXPECT_EQ(back1.sender.type, 1u);
    EXPECT_EQ(back1.sender.index, 1u);
    EXPECT_EQ(back1.receiver.type, 31u);
    EXPECT_EQ(back1.receiver.index, 7u);
    EXPECT_EQ(back1.cmdSet, 0xABu);
    EXPECT_EQ(back1.cmdId, 0xCD);
    EXPECT_EQ(back1.sender.idText, "0x0101");

    ZAVV3CmdPacker v3;
    // The V3 type has all eight bits, so 200 survives, but the index has seven: 130 & 127 is 2.
    v3.sender = MODULE_ID(200, 130); // index 130 -> 2
    v3.receiver = MODULE_ID(17, 127);
    v3.extension = 9;
    v3.encryptType = 6;
    ZAVCommand c3;
    ASSERT_TRUE(v3.Pack(c3, 5));
    EXPECT_EQ(static_cast<uint8_t>(c3.frame[11]), 0xFE);
    EXPECT_EQ(static_cast<uint8_t>(c3.frame[12]), 0x07); // no extension in the host's own address
    // The shift binds before the or: 9 << 3 is 0x48, and with the low bits 0x07 the byte is 0x4F.
    EXPECT_EQ(static_cast<uint8_t>(c3.frame[16]), 0x07 | 9 << 3);
    ZAVV3CmdPacker back3(c3.frame);
    EXPECT_EQ(back3.sender.type, 200u);
    EXPECT_EQ(back3.sender.index, 2u);
    EXPECT_EQ(back3.receiver.index, 127u);
    EXPECT_EQ(back3.encryptType, 6u);
    // After parsing, the extension is the sender's: 0 in a frame this host built.
    EXPECT_EQ(back3.extension, 0);
}

TEST(Packer, ParseIsBoundedByTheBytesGiven)
{
    ZAVV1CmdPacker p1;
    // Filled beforehand to show that a failed parse also clears what the packer held from earlier
    // use.
    p1.payload = {1, 2, 3};
    // One byte short of the smallest V1 frame, 13 bytes; the V3 check below likewise uses 20
    // against 21.
    EXPECT_FALSE(p1.Parse(QByteArray(12, '\x55')));
    EXPECT_TRUE(p1.payload.empty());
    EXPECT_EQ(p1.sender.type, 0u);

    // A length field that claims more than the bytes present: the payload stops at the bytes.
    QByteArray claimsMore = FromHex("55 FF 07 00 2A C3 10 27 40 00 01 AA BB CC");
    // The length field reads 0x3FF, or 1023, but only 14 bytes are given. Eleven are header and
    // the last two count as the checksum, which leaves AA as the payload.
    ASSERT_TRUE(p1.Parse(claimsMore));
    EXPECT_EQ(p1.payload, std::vector<uint8_t>{0xAA});

    ZAVV3CmdPacker p3;
    EXPECT_FALSE(p3.Parse(QByteArray(20, '\x55')));
    EXPECT_TRUE(p3.payload.empty());

    // A command with nothing in it still yields a usable packer, of the V1 kind with zeroed
    // fields, and not a null pointer.
    const auto empty = MakeCmdPacker(ZAVCommand());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ProtocolType(), 2);
    EXPECT_TRUE(empty->payload.empty());
    EXPECT_EQ(empty->sender.type, 0u);
    EXPECT_EQ(empty->receiver.index, 0u);
}

TEST(Packer, OverlongPayloadIsRefused)
{
    ZAVAppModel &model = ZAVAppModel::instance();
    ZAVV1CmdPacker v1;
    // The limit follows from the 10-bit length field: 1023 bytes at most, less 13 of header and
    // checksums, leaves 1010.
    v1.payload.assign(ZAVV1CmdPacker::kMaxPayload, 0x11);
    ZAVCommand fits;
    ASSERT_TRUE(v1.Pack(fits, 0));
    EXPECT_EQ(fits.frame.size(), 1023);
    EXPECT_TRUE(VerifyCrc16(U8(fits.frame), 1023));
    EXPECT_EQ(ZAVV1CmdPacker(fits.frame).payload.size(), 1010u);

    v1.payload.push_back(0x22);
    ZAVCommand refused;
    // Old content in the output shows that a refused Pack wipes the command, so a caller cannot
    // send the previous frame by mistake.
    refused.frame = "stale";
    const unsigned int before = model.IncSequenceNumber();
    EXPECT_FALSE(v1.Pack(refused, 0));
    EXPECT_EQ(model.IncSequenceNumber(), before + 1); // no number spent on a refused frame
    EXPECT_TRUE(refused.frame.isEmpty());
    EXPECT_TRUE(refused.wireFrame.isEmpty());
    EXPECT_EQ(refused.protocolType, 0);

    ZAVV3CmdPacker v3;
    // The V3 length field has 16 bits, so the largest payload is 65535 - 21 = 65514 bytes.
    v3.payload.assign(ZAVV3CmdPacker::kMaxPayload, 0x33);
    ZAVCommand big;
    ASSERT_TRUE(v3.Pack(big, 9));
    EXPECT_EQ(big.frame.size(), 65535);
    EXPECT_TRUE(VerifyCrc16(U8(big.frame), 65535));
    v3.payload.push_back(0x44);
    EXPECT_FALSE(v3.Pack(big, 9));
    EXPECT_TRUE(big.wireFrame.isEmpty());
}

TEST(Packer, V1AckFromRequest)
{
    ZAVV1CmdPacker p = ExamplePacker<ZAVV1CmdPacker>();
    p.payload = {9, 8, 7, 6};
    ZAVCommand request;
    ASSERT_TRUE(p.Pack(request, 4321));
    // The edit leaves the request's CRC16 out of date. PackAck still accepts it and computes fresh
    // checksums for the ack.
    request.frame[8] = static_cast<char>(request.frame[8] | 0x10); // bit 4 as a device may set it

    ZAVCommand ack;
    // The packer is freshly built, so every field of the ack comes from the request. The four
    // payload bytes are dropped, which gives the minimum of 13.
    ASSERT_TRUE(ZAVV1CmdPacker().PackAck(ack, request));
    ASSERT_EQ(ack.frame.size(), 13);
    EXPECT_EQ(ack.seqNumber, 4321);
    EXPECT_EQ(ack.protocolType, 2);
    EXPECT_EQ(ack.frame.left(1), request.frame.left(1));
    EXPECT_EQ(static_cast<uint8_t>(ack.frame[1]), 13);
    EXPECT_EQ(static_cast<uint8_t>(ack.frame[2]), 0x04);
    // Running the CRC8 over the header together with its stored checksum byte leaves 0 when they
    // match.
    EXPECT_EQ(Crc8Update(U8(ack.frame), 4), 0);
    EXPECT_EQ(ack.frame.mid(4, 4), request.frame.mid(4, 4)); // endpoints not swapped, sequence number
    // Only bit 4 is cleared and the rest is copied: 0x50 in the request becomes 0x40 in the ack.
    EXPECT_EQ(static_cast<uint8_t>(ack.frame[8]), static_cast<uint8_t>(request.frame[8]) & ~0x10);
    EXPECT_EQ(ack.frame.mid(9, 2), request.frame.mid(9, 2));
    EXPECT_TRUE(VerifyCrc16(U8(ack.frame), 13));
    EXPECT_EQ(ack.wireFrame, ack.frame);

    ZAVCommand untouched;
    untouched.frame = "keep";
    // Unlike Pack, a refused PackAck leaves the output command as it was, both for an empty
    // request and for a V1 request given to the V3 packer.
    EXPECT_FALSE(ZAVV1CmdPacker().PackAck(untouched, ZAVCommand()));
    EXPECT_FALSE(ZAVV3CmdPacker().PackAck(untouched, request));
    EXPECT_EQ(untouched.frame, "keep");
}

// Random field sets packed by both codecs must give the same wire bytes, scrambled ones included;
// each parser reads back what the other packed.
TEST(Packer, AgreesWithReferenceCodec)
{
    // The fixed seed makes a failure repeatable. Adding or reordering draws below changes every
    // field set after that point.
    QRandomGenerator rng(99);
    struct Fields {
        int version;
        int st, si, rt, ri, seq, ackType, enc, cmdSet, cmdId, ext;
        bool ack;
        std::vector<uint8_t> payload;
    };
    std::vector<Fields> all;
    for (int i = 0; i < 120; ++i) {
        Fields f{};
        f.version = i % 2 ? 3 : 1;
        f.st = rng.bounded(f.version == 1 ? 32 : 256);
        f.si = rng.bounded(f.version == 1 ? 8 : 128);
        f.rt = rng.bounded(f.version == 1 ? 32 : 256);
        f.ri = rng.bounded(f.version == 1 ? 8 : 128);
        // Starts at 1 because a request packed with 0 would take its number from the counter and
        // no longer match the reference codec.
        f.seq = 1 + rng.bounded(65535);
        f.ack = rng.bounded(4) == 0;
        f.ackType = f.ack ? 0 : rng.bounded(3);
        const int encs[] = {0, 3, 15, 5};
        // V1 frames have even indexes, so i / 2 counts them and the four types take turns, 15
        // frames each; 3 and 15 are the scrambled ones.
        f.enc = f.version == 1 ? encs[i / 2 % 4] : rng.bounded(8);
        f.cmdSet = rng.bounded(256);
        f.cmdId = rng.bounded(256);
        f.ext = f.version == 3 ? rng.bounded(16) : 0;
        // Frame 2 is V1 with type 3, so the longest V1 payload is also tested scrambled. The
        // others have 0 to 79 bytes, so empty payloads can occur.
        f.payload.resize(static_cast<size_t>(i == 2 ? 1010 : rng.bounded(80)));
        for (auto &b : f.payload)
            b = static_cast<uint8_t>(rng.bounded(256));
        all.push_back(f);
    }

    QJsonArray sets;
    std::vector<ZAVCommand> ours;
    for (const Fields &f : all) {
        QJsonObject o;
        o["version"] = f.version;
        o["sender"] = QJsonArray{f.st, f.si};
        o["receiver"] = QJsonArray{f.rt, f.ri};
        o["seq"] = f.seq;
        o["ack"] = f.ack;
        o["ack_type"] = f.ackType;
        o["encrypt"] = f.enc;
        o["cmd_set"] = f.cmdSet;
        o["cmd_id"] = f.cmdId;
        o["receiver_ext"] = f.ext;
        o["payload"] = QString::fromLatin1(
            QByteArray(reinterpret_cast<const char *>(f.payload.data()), static_cast<int>(f.payload.size())).toHex());
        sets.append(o);

        std::unique_ptr<ZAVCmdPacker> p;
        if (f.version == 1)
            p = std::make_unique<ZAVV1CmdPacker>();
        else
            p = std::make_unique<ZAVV3CmdPacker>();
        p->sender = MODULE_ID(f.st, f.si);
        p->receiver = MODULE_ID(f.rt, f.ri);
        p->ackType = f.ack ? ZAVCmdPacker::kAckFrame : static_cast<uint32_t>(f.ackType);
        p->encryptType = static_cast<uint32_t>(f.enc);
        p->cmdSet = static_cast<uint32_t>(f.cmdSet);
        p->cmdId = static_cast<uint16_t>(f.cmdId);
        p->extension = static_cast<uint8_t>(f.ext);
        p->payload = f.payload;
        ZAVCommand c;
        ASSERT_TRUE(p->Pack(c, f.seq));
        ours.push_back(c);
    }

    // All sets go over in one batch and the frames come back in the same order, which lets the
    // loop below pair them by index.
    const QList<QByteArray> theirs = linktest::PyPack(sets);
    ASSERT_EQ(theirs.size(), static_cast<int>(all.size()));
    for (size_t i = 0; i < all.size(); ++i) {
        const Fields &f = all[i];
        const int idx = static_cast<int>(i);
        EXPECT_EQ(ours[i].wireFrame.toHex(), theirs[idx].toHex()) << "frame " << i << " V" << f.version
                                                                  << " encrypt " << f.enc;
        if (f.version == 1 && (f.enc == 3 || f.enc == 15)) {
            EXPECT_NE(ours[i].wireFrame.mid(9), ours[i].frame.mid(9));
            // The first nine bytes stay in clear because they hold the sequence number and
            // encryption type that a receiver needs to undo the scrambling.
            EXPECT_EQ(ours[i].wireFrame.left(9), ours[i].frame.left(9));
            EXPECT_TRUE(VerifyCrc16(U8(ours[i].frame), static_cast<uint32_t>(ours[i].frame.size())));
        }

        // Our parser over the reference codec's clear frame.
        QByteArray clear = theirs[idx];
        if (f.version == 1) {
            // Scrambling is its own inverse, so the same call restores the clear frame in place.
            // Taking data() detaches this copy, which keeps the wire bytes in theirs intact for
            // the stream test below.
            ASSERT_TRUE(command_basic(reinterpret_cast<uint8_t *>(clear.data()), static_cast<uint32_t>(clear.size()))
                            .updateEncryptAndDecrypt());
        }
        ZAVCommand received;
        // The protocol type selects the parser, 2 for V1 and 4 for V3. The extension is not
        // compared afterwards, since parsing reports the sender's and not the receiver's that was
        // packed.
        received.protocolType = f.version == 1 ? 2 : 4;
        received.frame = clear;
        const auto parsed = MakeCmdPacker(received);
        EXPECT_EQ(parsed->sender.type, static_cast<uint32_t>(f.st));
        EXPECT_EQ(parsed->sender.index, static_cast<uint32_t>(f.si));
        EXPECT_EQ(parsed->receiver.type, static_cast<uint32_t>(f.rt));
        EXPECT_EQ(parsed->receiver.index, static_cast<uint32_t>(f.ri));
        EXPECT_EQ(parsed->seqNumber, static_cast<uint32_t>(f.seq));
        EXPECT_EQ(parsed->ackType, static_cast<uint32_t>(f.ackType));
        EXPECT_EQ(parsed->encryptType, static_cast<uint32_t>(f.enc));
        EXPECT_EQ(parsed->cmdSet, static_cast<uint32_t>(f.cmdSet));
        EXPECT_EQ(parsed->cmdId, f.cmdId);
        EXPECT_EQ(parsed->payload, f.payload);
    }

    // Our decoders over the reference codec's frames back to back: every frame arrives, in clear.
    QByteArray stream;
    for (const QByteArray &frame : theirs)
        stream += frame;
    linktest::BothDecoders decoders;
    decoders.v3.SetRawListener(nullptr);
    decoders.Feed(stream);
    QList<QByteArray> expectV1, expectV3;
    // The expected frames are the clear ones, so the V1 decoder must have unscrambled its input.
    // Both decoders see the whole mixed stream, and each must report only its own version, in
    // order.
    for (size_t i = 0; i < all.size(); ++i)
        (all[i].version == 1 ? expectV1 : expectV3).append(ours[i].frame);
    EXPECT_EQ(linktest::Frames(decoders.v1Listener->commands), expectV1);
    EXPECT_EQ(linktest::Frames(decoders.v3Listener->commands), expectV3);
}
