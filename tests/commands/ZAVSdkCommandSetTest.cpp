// The SDK command set against the simulated aircraft channel (devsim_sdk.py): the consent-status
// commands; the file-chunk and event-batch pushes handed on with their sequence numbers, read
// with the bounded readers and acknowledged by a listener as the event tracker does.
#include "PeripheralSetFixture.h"
#include "ZAVSdkCommandSet.h"

#include <QCryptographicHash>

using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVSdkCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;
using Chars = std::vector<char>;

const MODULE_ID kHost(10, 0);
const MODULE_ID kMvo(17, 4);
constexpr int kSet = 0x49;

// Gives the value's low bytes as hex, lowest first: Le(0x1000, 4) is "00100000". The count may be
// 1 to 4, as a shift by 32 would be undefined.
QByteArray Le(uint32_t value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>(value >> (8 * i)));
    return out.toHex();
}

// The width counts bytes, not hex digits, and the text must not be longer than it.
QByteArray Padded(const char *text, int width)
{
    QByteArray out(text);
    out.append(QByteArray(width - out.size(), '\0'));
    return out.toHex();
}

QString Hex(const Chars &bytes)
{
    return QString::fromLatin1(QByteArray(bytes.data(), static_cast<int>(bytes.size())).toHex());
}

// 2025-04-15 13:33:01.
constexpr uint32_t kEventTime = 45u << 25 | 4u << 21 | 15u << 16 | 13u << 11 | 33u << 5 | 1u;

// The parts add up to the 78 bytes that the batches state: 4 single bytes, 26 for the version, 16
// for the key and 32 for the name. The key fills its field, so no zero byte ends it.
QByteArray Descriptor()
{
    return "01003a02" + Padded("4.16.4", 26) + QByteArray("0123456789abcdef").toHex() + Padded("Survey app", 32);
}

// A record is 4 + 2 + 2 + 4 = 12 bytes, the unit in which the batch sizes below are checked.
QByteArray Event(uint16_t id, uint16_t key, uint32_t value)
{
    return Le(kEventTime, 4) + Le(id, 2) + Le(key, 2) + Le(value, 4);
}

// Kind 1: L, c, then the descriptor and the records as given.
QByteArray Batch(int descriptorLength, int count, const QByteArray &rest)
{
    // The length and the count are written as given and not measured against rest, so a case can
    // state more than it carries. The header takes 4 bytes in all.
    return "01" + Le(static_cast<uint32_t>(descriptorLength), 1) + Le(static_cast<uint32_t>(count), 2) + rest;
}

// Both commands use id 0x0D and differ in the first request byte, 01 to read and 00 to write. The
// read stands first, while the status is still the 2 set by the test.
std::vector<Row<Set>> Rows()
{
    return {
        {"GetAuthStatus", 0x0D, "0100", 2, 1, 1, 5, 800, "02",
         [](Set &s, const T &t) { s.GetAuthStatus(Counting<uint8_t>(t)); }},
        {"SetAuthStatus", 0x0D, "0001", 2, 1, 1, 5, 800, "01",
         [](Set &s, const T &t) { s.SetAuthStatus(1, Counting<uint8_t>(t)); }},
    };
}

class SdkSet : public modtest::PeripheralSetTest
{
protected:
    std::unique_ptr<Set> MakeSet() { return std::make_unique<Set>(kHost, kMvo, io, [] { return true; }); }

    // Sends each push with its own sequence number and checks the acknowledgement that comes
    // back for it (none where expected is empty).
    struct Case
    {
        const char *name;
        int cmdId;
        QByteArray payload;
        QByteArray ack;    // expected acknowledgement payload, "" for none
    };
    // The sequence number moves on after each case, answered or not, so an acknowledgement is tied
    // to its own push. The order of the cases matters as well where the listener keeps state
    // between pushes.
    void RunAcks(const std::vector<Case> &cases, int firstSeq)
    {
        int seq = firstSeq;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            sim.ClearReceived();
            Push(kSet, c.cmdId, c.payload, modtest::Ep(kMvo), seq);
            // Both waits come before the acknowledgements are read; otherwise a case that expects
            // none could pass just because the answer was still on its way.
            Heard();
            Barrier();
            const QList<QJsonObject> acks = Acks(kSet, c.cmdId);
            if (c.ack.isEmpty()) {
                EXPECT_TRUE(acks.isEmpty()) << acks.value(0).value("payload").toString().toStdString();
            } else {
                // A failed ASSERT leaves only this helper: the remaining cases are skipped, but
                // the calling test goes on to its own checks.
                ASSERT_EQ(acks.size(), 1);
                cmdtest::ExpectFrame(acks[0], 1, modtest::Ep(kHost), modtest::Ep(kMvo), kSet, c.cmdId, c.ack, true, 0);
                EXPECT_EQ(acks[0].value("seq").toInt(), seq);
            }
            ++seq;
        }
    }
};

TEST_F(SdkSet, ConsentStatusCommands)
{
    Facts("sdk", kMvo, QJsonObject{{"auth_status", 2}});
    auto set = MakeSet();
    for (const Row<Set> &row : Rows())
        RunRow(*set, row, kSet, kHost, kMvo);
    EXPECT_EQ(Facts("sdk", kMvo).value("auth_status").toInt(), 1);
}

TEST_F(SdkSet, PushesGoOnWholeWithTheirSequenceNumbers)
{
    auto set = MakeSet();
    QStringList seen;
    QObject::connect(set.get(), &Set::PushUploadFile, [&](uint32_t seq, const Chars &p) {
        seen << QStringLiteral("file %1 %2").arg(seq, 0, 16).arg(Hex(p));
    });
    QObject::connect(set.get(), &Set::PushUploadData, [&](uint32_t seq, const Chars &p) {
        seen << QStringLiteral("data %1 %2").arg(seq, 0, 16).arg(Hex(p));
    });
    struct Case
    {
        const char *name;
        int cmdId;
        QByteArray payload;
        QJsonArray sender;
        QJsonArray receiver;
        QString expect;
    };
    const QJsonArray mvo = modtest::Ep(kMvo);
    const QJsonArray host{10, 0};
    // The expected texts hold literal hex numbers counted from 0x501, so a case put in the middle
    // shifts those after it. A push from (17, 0) is handed on while one to (3, 0) is not: the
    // receiver decides, not the sender.
    const Case cases[] = {
        {"empty file chunk", 0x0E, "", mvo, host, "file 501 "},
        {"file chunk", 0x0E, "0102", mvo, host, "file 502 0102"},
        {"empty batch", 0x0F, "", mvo, host, "data 503 "},
        {"batch", 0x0F, "05aabb", mvo, host, "data 504 05aabb"},
        {"from another module", 0x0F, "00", {17, 0}, host, "data 505 00"},
        {"to another module", 0x0F, "00", mvo, {3, 0}, ""},
        {"another id", 0x10, "00", mvo, host, ""},
    };
    int seq = 0x501;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        Push(kSet, c.cmdId, c.payload, c.sender, seq++, c.receiver);
        Heard();
        EXPECT_EQ(seen, c.expect.isEmpty() ? QStringList() : QStringList{c.expect});
    }
    // Nothing is acknowledged without a listener that answers.
    Barrier();
    EXPECT_TRUE(Acks(kSet, 0x0E).isEmpty());
    EXPECT_TRUE(Acks(kSet, 0x0F).isEmpty());
}

TEST_F(SdkSet, FileChunksAreReadWithinTheirPushAndAcknowledged)
{
    auto set = MakeSet();
    Set *s = set.get();
    QByteArray collected;
    QObject::connect(s, &Set::PushUploadFile, [&collected, s](uint32_t seq, const Chars &payload) {
        ZAVSdkFileChunk chunk;
        // A chunk that cannot be read in full gets no answer. An unknown kind is different: the
        // reader accepts it, and the default branch answers 0xE0.
        if (!ZAVSdkReadFileChunk(payload, chunk))
            return;
        switch (chunk.kind) {
        case ZAVSdkFileChunk::kStart:
            collected.clear();
            s->AckUploadFileEnd(seq, 0);
            break;
        case ZAVSdkFileChunk::kData:
            // Data is appended in order of arrival; the position is only echoed, so the block at 4
            // is answered with 00 and then 04000000.
            collected.append(chunk.data.data(), static_cast<int>(chunk.data.size()));
            s->AckUploadFileBlock(seq, 0, chunk.position);
            break;
        case ZAVSdkFileChunk::kEnd: {
            const QByteArray md5 = QCryptographicHash::hash(collected, QCryptographicHash::Md5);
            // The length of 16 is given because a digest may hold zero bytes, at which a plain
            // string would end.
            const bool same = md5 == QByteArray(reinterpret_cast<const char *>(chunk.digest.data()), 16);
            // The collected bytes are kept, so the second end push is judged against the same file
            // and its digest of ff bytes gives 0xE3.
            s->AckUploadFileEnd(seq, same ? 0 : 0xE3);
            break;
        }
        default:
            s->AckUploadFileEnd(seq, 0xE0);
            break;
        }
    });

    const QByteArray file = "{\"a\":1}";
    const QByteArray digest = QCryptographicHash::hash(file, QCryptographicHash::Md5).toHex();
    // The kind byte and 33 filler bytes stand ahead of the digest, so a full end push has 34 + 16
    // = 50 bytes and one with 30 digest digits has 49.
    const QByteArray endHead = "03" + QByteArray(66, 'c');
    RunAcks({
                {"start", 0x0E, "01", "00"},
                {"block at 0", 0x0E, "02" + Le(0, 4) + Le(4, 4) + file.left(4).toHex(), "0000000000"},
                // Stated longer than it carries: not taken, not acknowledged.
                {"block running past its push", 0x0E, "02" + Le(4, 4) + Le(4, 4) + file.mid(4).toHex(), ""},
                {"block at 4", 0x0E, "02" + Le(4, 4) + Le(3, 4) + file.mid(4).toHex(), "0004000000"},
                {"end, digest of the file", 0x0E, endHead + digest, "00"},
                {"end, another digest", 0x0E, endHead + QByteArray(32, 'f'), "e3"},
                {"end cut to 49 bytes", 0x0E, endHead + digest.left(30), ""},
                {"unknown kind", 0x0E, "07", "e0"},
                {"empty", 0x0E, "", ""},
                {"block at 0x1000", 0x0E, "02" + Le(0x1000, 4) + Le(0, 4), "0000100000"},
                {"block with a huge length", 0x0E, "02" + Le(0, 4) + Le(0xFFFFFFFF, 4) + "aabb", ""},
            },
            0x0700);
    // The refused blocks must have added nothing, and the block at 0x1000 has length 0, so exactly
    // the 7 bytes sent as 4 and 3 remain.
    EXPECT_EQ(collected, file);
}

TEST_F(SdkSet, EventBatchesAreCheckedBeforeAnyRecordIsRead)
{
    auto set = MakeSet();
    Set *s = set.get();
    QList<ZAVSdkEventBatch> taken;
    QObject::connect(s, &Set::PushUploadData, [&taken, s](uint32_t seq, const Chars &payload) {
        const ZAVSdkEventBatch batch = ZAVSdkReadUploadData(payload);
        // The reader decides whether an answer is due: an empty push or a count of 0 gets none.
        // Kinds 0, 2 and 5 are answered but bring no records, so they do not reach taken.
        if (batch.acknowledge)
            s->AckUploadData(seq, batch.ack);
        if (!batch.events.empty())
            taken << batch;
    });

    const QByteArray two = Event(0x0102, 0x0304, 0x0A0B0C0D) + Event(7, 8, 9);
    // An answer is a status byte and a 16-bit count of records, low byte first. What is left after
    // header and descriptor has to give 12 bytes a record: 106 - 4 - 78 is 24, and 24 / 2 is 12.
    // At 105 bytes the division gives 11, and the whole batch is refused with status 2 and count
    // 0.
    RunAcks({
                {"kind 0", 0x0F, "00", "000000"},
                {"kind 2", 0x0F, "02ffff", "000000"},
                {"kind 5", 0x0F, "05", "010000"},
                {"empty", 0x0F, "", ""},
                {"78-byte descriptor, 2 records, 106 bytes", 0x0F, Batch(78, 2, Descriptor() + two), "000200"},
                {"105 bytes", 0x0F, Batch(78, 2, Descriptor() + two.left(46)), "020000"},
                // (29 - 4) / 2 is 12 in integer division: taken, the spare byte ignored.
                {"one spare byte", 0x0F, Batch(0, 2, two + "ee"), "000200"},
                {"count 0", 0x0F, Batch(0, 0, ""), ""},
                {"count 0 with bytes", 0x0F, Batch(78, 0, Descriptor() + two), ""},
                {"descriptor longer than the push", 0x0F, Batch(200, 1, Event(1, 2, 3)), "020000"},
                {"header cut", 0x0F, "014e02", "020000"},
                {"kind alone", 0x0F, "01", "020000"},
                {"short descriptor", 0x0F, Batch(4, 1, "01000203" + Event(1, 2, 3)), "000100"},
            },
            0x0800);

    // The three are the full batch, the one with the spare byte and the one with the short
    // descriptor, in that order; the indexes below depend on it.
    ASSERT_EQ(taken.size(), 3);
    const ZAVSdkEventBatch &full = taken[0];
    EXPECT_EQ(full.app.sdk_type, 1);
    EXPECT_EQ(full.app.is_debug, 0);
    EXPECT_EQ(full.app.product_type, 0x3A);
    EXPECT_EQ(full.app.platform_type, 2);
    EXPECT_EQ(full.app.SdkVersion(), QString("4.16.4"));
    EXPECT_EQ(full.app.AppKey(), QString("0123456789abcdef"));
    EXPECT_EQ(full.app.AppName(), QString("Survey app"));
    ASSERT_EQ(full.events.size(), 2u);
    // The top 7 bits count years from 1980, so 45 is 2025. The lowest 5 bits are read as whole
    // seconds, not in steps of two as in FAT times: 1 gives 13:33:01.
    EXPECT_EQ(full.events[0].Time(), QDateTime(QDate(2025, 4, 15), QTime(13, 33, 1)));
    EXPECT_EQ(full.events[0].event_id.Value(), 0x0102);
    EXPECT_EQ(full.events[0].value_key.Value(), 0x0304);
    EXPECT_EQ(full.events[0].value.Value(), 0x0A0B0C0Du);
    EXPECT_EQ(full.events[1].value.Value(), 9u);
    EXPECT_EQ(taken[1].events.size(), 2u);
    // A four-byte descriptor reads as padded with zero bytes.
    EXPECT_EQ(taken[2].app.platform_type, 3);
    EXPECT_TRUE(taken[2].app.AppName().isEmpty());
    EXPECT_EQ(taken[2].events[0].value.Value(), 3u);
}

} // namespace
