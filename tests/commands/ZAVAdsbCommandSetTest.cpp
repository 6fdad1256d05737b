// The ADS-B receiver's command set against the simulated receiver (devsim_adsb.py): the export
// command, the two kinds of log chunks as signals with header and whole frame, and their
// acknowledgements.
#include "PeripheralSetFixture.h"
#include "ZAVAdsbCommandSet.h"
#include "ZAVChecksum.h"

using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVAdsbCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;

const MODULE_ID kHost(10, 0);
const MODULE_ID kAdsb(31, 1);
constexpr int kSet = 0x11;

// Hex text of the value's low bytes, lowest first: Le(2, 2) gives 0200.
QByteArray Le(uint32_t value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>(value >> (8 * i)));
    return out.toHex();
}

// One received log chunk of either kind. The header is kept as raw bytes so that both header types
// fit one list and can be compared with the payload that was sent.
struct Chunk
{
    QString kind;
    uint16_t seq;
    QByteArray header;
    QByteArray frame;
};

class AdsbSet : public modtest::PeripheralSetTest
{
protected:
    std::unique_ptr<Set> MakeSet() { return std::make_unique<Set>(kHost, kAdsb, io, [] { return true; }); }

    // The list is captured by reference, so it has to outlive the last push that can arrive. Both
    // signals append to it, which keeps the chunks in order of arrival.
    void Listen(Set *set, QList<Chunk> &chunks)
    {
        QObject::connect(set, &Set::PushStatisLog, [&chunks](uint16_t seq, PUSH_STATIS_LOG h, QByteArray frame) {
            chunks.append({"statis", seq, QByteArray(reinterpret_cast<const char *>(&h), sizeof(h)), frame});
        });
        QObject::connect(set, &Set::PushFlashLog, [&chunks](uint16_t seq, PUSH_FLASH_LOG h, QByteArray frame) {
            chunks.append({"flash", seq, QByteArray(reinterpret_cast<const char *>(&h), sizeof(h)), frame});
        });
    }
};

TEST_F(AdsbSet, ExportCommand)
{
    auto set = MakeSet();
    // The reply 00000000 is the 4-byte int that the callback takes; 5 and 800 are the tries and
    // the time-out in milliseconds.
    const Row<Set> row{"DoExportLog", 0x0D, "", 2, 1, 4, 5, 800, "00000000",
                       [](Set &s, const T &t) { s.DoExportLog(Counting<int>(t)); }};
    RunRow(*set, row, kSet, kHost, kAdsb);
}

TEST_F(AdsbSet, ChunksNeedTheirWholeHeader)
{
    auto set = MakeSet();
    QList<Chunk> chunks;
    Listen(set.get(), chunks);

    // 16 bytes, count 10, index 3, 30 bytes.
    const QByteArray statis = QByteArray(32, 'a') + "0a00" "0300" + QByteArray(60, 'b');
    // Index 2, 264 bytes, 2 bytes, total 0x01020304, then the log bytes.
    QByteArray log;
    // The byte values run through 0 to 255 and start again at 0 for the last 8, so a shifted or
    // shortened copy does not compare equal.
    for (int i = 0; i < 264; ++i)
        log.append(static_cast<char>(i));
    // The byte count 0801 is 0x0108 = 264. The fields take 2 + 2 + 2 + 4 = 10 bytes, which with
    // the log bytes makes 274.
    const QByteArray flash = "0200" "0801" "eeee" "04030201" + log.toHex();
    ASSERT_EQ(flash.size(), 2 * 274);

    struct Case
    {
        const char *name;
        int cmdId;
        QByteArray payload;
        QJsonArray sender;
        QJsonArray receiver;
        QString kind;    // "" for none
    };
    const QJsonArray adsb = modtest::Ep(kAdsb);
    const QJsonArray host{10, 0};
    // Lengths in left() count hex digits: 98 digits are 49 bytes, one too few. Longer pushes are
    // accepted. The rows with other modules show that the receiver decides whether a chunk is
    // taken, while the sender does not.
    const Case cases[] = {
        {"statistics 49 bytes", 0x0E, statis.left(98), adsb, host, ""},
        {"statistics 50 bytes", 0x0E, statis, adsb, host, "statis"},
        {"statistics 60 bytes", 0x0E, statis + QByteArray(20, 'c'), adsb, host, "statis"},
        {"flash 273 bytes", 0x0F, flash.left(546), adsb, host, ""},
        {"flash 274 bytes", 0x0F, flash, adsb, host, "flash"},
        {"flash 300 bytes", 0x0F, flash + QByteArray(52, 'd'), adsb, host, "flash"},
        {"flash from another module", 0x0F, flash, {31, 2}, host, "flash"},
        {"flash to another module", 0x0F, flash, adsb, {3, 0}, ""},
        {"another id", 0x10, flash, adsb, host, ""},
    };
    int seq = 0x0900;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        chunks.clear();
        // Every case gets a sequence number of its own, which ties the chunk checked below to this
        // push and not to an earlier one.
        Push(kSet, c.cmdId, c.payload, c.sender, ++seq, c.receiver);
        // Has to come before the checks: an empty list means something only after the push has
        // gone through the set.
        Heard();
        if (c.kind.isEmpty()) {
            EXPECT_TRUE(chunks.isEmpty());
            continue;
        }
        ASSERT_EQ(chunks.size(), 1);
        const Chunk &p = chunks.first();
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.seq, seq);
        // Compares as many bytes as the header struct holds, so surplus payload bytes are left out
        // here and show up in the frame check.
        EXPECT_EQ(p.header.toHex(), c.payload.left(p.header.size() * 2));
        // The whole V1 frame as sent, every payload byte included.
        const QByteArray &f = p.frame;
        // A V1 frame has 11 bytes before the payload and a 2-byte checksum behind it, 13 in all.
        ASSERT_EQ(f.size(), 13 + c.payload.size() / 2);
        EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x55);
        // The sender byte holds the module type in its low five bits and the index in the upper
        // three: (31, 1) gives 31 | 32 = 0x3F.
        EXPECT_EQ(static_cast<uint8_t>(f[4]), (c.sender[0].toInt() & 0x1F) | (c.sender[1].toInt() << 5));
        EXPECT_EQ(static_cast<uint8_t>(f[6]) | static_cast<uint8_t>(f[7]) << 8, seq);
        EXPECT_EQ(static_cast<uint8_t>(f[10]), c.cmdId);
        EXPECT_EQ(f.mid(11, f.size() - 13).toHex(), c.payload);
        EXPECT_TRUE(VerifyCrc16(reinterpret_cast<const uint8_t *>(f.constData()), static_cast<uint32_t>(f.size())));
    }

    PUSH_STATIS_LOG s{};
    PUSH_FLASH_LOG fl{};
    chunks.clear();
    Push(kSet, 0x0E, statis, modtest::Ep(kAdsb), 0x0A00);
    Push(kSet, 0x0F, flash, modtest::Ep(kAdsb), 0);
    Heard();
    ASSERT_EQ(chunks.size(), 2);
    std::memcpy(&s, chunks[0].header.constData(), sizeof(s));
    EXPECT_EQ(s.chunk_count.Value(), 10);
    EXPECT_EQ(s.chunk_index.Value(), 3);
    std::memcpy(&fl, chunks[1].header.constData(), sizeof(fl));
    EXPECT_EQ(fl.chunk_index.Value(), 2);
    EXPECT_EQ(fl.byte_count.Value(), 264);
    EXPECT_EQ(fl.total_length.Value(), 0x01020304u);
    // Sequence number 0 is the push's own, in the signal and in the frame.
    EXPECT_EQ(chunks[1].seq, 0);
    EXPECT_EQ(chunks[1].frame.mid(6, 2).toHex(), QByteArray("0000"));
    EXPECT_TRUE(VerifyCrc16(reinterpret_cast<const uint8_t *>(chunks[1].frame.constData()),
                            static_cast<uint32_t>(chunks[1].frame.size())));

    // No chunk is acknowledged by the set itself.
    Barrier();
    // After the barrier an acknowledgement would have reached the simulator. Sending one is left
    // to whoever listens to the signals.
    EXPECT_TRUE(Acks(kSet, 0x0E).isEmpty());
    EXPECT_TRUE(Acks(kSet, 0x0F).isEmpty());
}

TEST_F(AdsbSet, ExportedChunksAreAcknowledgedByIndex)
{
    QByteArray log;
    // 600 bytes need three flash chunks at 264 log bytes each, because two hold only 528. The last
    // chunk then has 72 bytes of log.
    for (int i = 0; i < 600; ++i)
        log.append(static_cast<char>(i * 7));
    Facts("adsb", kAdsb, QJsonObject{{"statis_chunks", 2}, {"flash_log", QString::fromLatin1(log.toHex())},
                                     {"first_seq", 0xFFFE}});
    auto set = MakeSet();
    Set *s = set.get();
    QList<Chunk> chunks;
    Listen(s, chunks);
    // As the log writer does: confirm each chunk by its index with the push's sequence number.
    QObject::connect(s, &Set::PushStatisLog,
                     [s](uint16_t seq, PUSH_STATIS_LOG h, QByteArray) { s->AckStatisLog(seq, h.chunk_index); });
    uint32_t carried = 0;
    uint32_t total = 0;
    QByteArray received;
    QObject::connect(s, &Set::PushFlashLog, [&, s](uint16_t seq, PUSH_FLASH_LOG h, QByteArray frame) {
        carried += h.byte_count.Value();
        total = h.total_length.Value();
        // Skips the 11 frame bytes and the 10 bytes of chunk fields, then takes byte_count bytes,
        // so that filler behind a short last chunk does not get into the log.
        received += frame.mid(11 + 10, h.byte_count.Value());
        s->AckFlashLog(seq, h.chunk_index);
    });

    auto tally = std::make_shared<cmdtest::Tally>();
    s->DoExportLog(Counting<int>(tally));
    // Two statistics chunks and three flash chunks.
    ASSERT_TRUE(zavtest::WaitFor([&] { return chunks.size() == 5; }));
    EXPECT_EQ(tally->successes, 1) << tally->Describe();
    EXPECT_EQ(carried, 600u);
    EXPECT_EQ(total, 600u);
    EXPECT_EQ(received, log);

    // The acknowledgements are sent from within the signal handlers; the barrier lets them arrive
    // before the simulator's list is read.
    Barrier();
    const QList<QJsonObject> statis = Acks(kSet, 0x0E);
    const QList<QJsonObject> flash = Acks(kSet, 0x0F);
    ASSERT_EQ(statis.size(), 2);
    ASSERT_EQ(flash.size(), 3);
    // Sequence numbers run on from 0xFFFE through the wrap.
    const int seqs[] = {0xFFFE, 0xFFFF, 0x0000, 0x0001, 0x0002};
    for (int i = 0; i < 2; ++i) {
        cmdtest::ExpectFrame(statis[i], 1, modtest::Ep(kHost), modtest::Ep(kAdsb), kSet, 0x0E, Le(i, 2), true, 0);
        EXPECT_EQ(statis[i].value("seq").toInt(), seqs[i]);
    }
    // The flash chunks follow the two statistics chunks, so their numbers start at the third
    // entry, 0x0000, while their indexes start again at 0.
    for (int i = 0; i < 3; ++i) {
        cmdtest::ExpectFrame(flash[i], 1, modtest::Ep(kHost), modtest::Ep(kAdsb), kSet, 0x0F, Le(i, 2), true, 0);
        EXPECT_EQ(flash[i].value("seq").toInt(), seqs[2 + i]);
    }

    // One acknowledgement as the log writer sends it for a chunk seen again.
    sim.ClearReceived();
    s->AckFlashLog(0x1234, 7);
    Barrier();
    // The acknowledgement goes out without a push before it: number and index come from the caller
    // alone, and index 7 is sent as 0700.
    ASSERT_EQ(Acks(kSet, 0x0F).size(), 1);
    cmdtest::ExpectFrame(Acks(kSet, 0x0F)[0], 1, modtest::Ep(kHost), modtest::Ep(kAdsb), kSet, 0x0F, "0700", true, 0);
    EXPECT_EQ(Acks(kSet, 0x0F)[0].value("seq").toInt(), 0x1234);
}

} // namespace
