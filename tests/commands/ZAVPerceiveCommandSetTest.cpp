// The perception processor's command set against the simulated processor
// (devsim_perceive.py): calibration blocks with their four cases, the distance test written once
// without a pending request, and the push that ends it.
#include "PeripheralSetFixture.h"
#include "ZAVPerceiveCommandSet.h"

using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVPerceiveCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;

const MODULE_ID kHost(10, 0);
const MODULE_ID kSvo(18, 4);
constexpr int kSet = 0x24;

QByteArray Le(uint32_t value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>(value >> (8 * i)));
    return out;
}

// A calibration block as the calibration transfer builds it.
std::vector<char> Block(uint32_t position, const QByteArray &data)
{
    const QByteArray b = QByteArray(4, '\0') + Le(position, 4) + Le(static_cast<uint32_t>(data.size()), 4) + data;
    return std::vector<char>(b.begin(), b.end());
}

class PerceiveSet : public modtest::PeripheralSetTest
{
protected:
    std::unique_ptr<Set> MakeSet() { return std::make_unique<Set>(kHost, kSvo, io, [] { return true; }); }
};

TEST_F(PerceiveSet, CalibrationBlocksAreWrittenWhole)
{
    auto set = MakeSet();
    const Row<Set> row{"WriteData", 0x55, "00000000" "10000000" "03000000" "aabbcc", 2, 1, 7, 5, 800,
                       "55565758595a5b", [](Set &s, const T &t) {
                           s.WriteData(Block(0x10, QByteArray::fromHex("aabbcc")), Counting<PERCEIVE_WRITE_RSP>(t));
                       }};
    RunRow(*set, row, kSet, kHost, kSvo);

    // The largest block, 12 header and 900 data bytes, goes out in one frame; the next block
    // is sent from the previous one's success, as the calibration transfer does.
    Facts("perceive", kSvo, QJsonObject{{"file", ""}});
    QByteArray file;
    for (int i = 0; i < 1000; ++i)
        file.append(static_cast<char>(i * 13));
    sim.ClearReceived();
    auto second = std::make_shared<cmdtest::Tally>();
    Callbacks<PERCEIVE_WRITE_RSP> first;
    first.success = [&](const PERCEIVE_WRITE_RSP &) {
        set->WriteData(Block(900, file.mid(900)), Counting<PERCEIVE_WRITE_RSP>(second));
    };
    set->WriteData(Block(0, file.left(900)), first);
    ASSERT_TRUE(zavtest::WaitFor([&] { return second->Total() > 0; }));
    EXPECT_EQ(second->successes, 1) << second->Describe();
    const QList<QJsonObject> rx = sim.Received();
    ASSERT_GE(rx.size(), 2);
    EXPECT_EQ(rx[0].value("payload").toString().size(), 2 * 912);
    EXPECT_EQ(rx[1].value("payload").toString().size(), 2 * 112);
    EXPECT_EQ(Facts("perceive", kSvo).value("file").toString().toLatin1(), file.toHex());

    // Return code 0 with five record bytes is no record.
    const auto cut = Answered(
        [&](const T &t) { set->WriteData(Block(0, "x"), Counting<PERCEIVE_WRITE_RSP>(t)); }, 0x55, kSet,
        "000102030405");
    EXPECT_EQ(cut->failures, 1) << cut->Describe();
    EXPECT_EQ(cut->code, 0);
}

TEST_F(PerceiveSet, DistanceTestIsWrittenOnceAndEndsByItsPush)
{
    auto set = MakeSet();
    int results = 0;
    QObject::connect(set.get(), &Set::sigDistanceTestResult, [&](bool finished) {
        EXPECT_TRUE(finished);
        ++results;
    });
    sim.ClearReceived();
    set->DoDistanceTest();
    set->DoDistanceTest();
    ASSERT_TRUE(WaitWritten(kSet, 0x25, 2));
    ASSERT_TRUE(zavtest::WaitFor([&] { return results == 2; }));
    const QByteArray request = "21" + QByteArray(2 * 116, '0');
    for (const QJsonObject &f : sim.Received())
        if (f.value("cmd_id").toInt() == 0x25)
            cmdtest::ExpectFrame(f, 1, modtest::Ep(kHost), modtest::Ep(kSvo), kSet, 0x25, request, false, 0);

    // No pending request: nothing is written again however long the clock runs.
    Tick(10 * 801);
    Tick(10 * 801);
    Barrier();
    EXPECT_EQ(Written(kSet, 0x25), 2);
    EXPECT_EQ(results, 2);
}

TEST_F(PerceiveSet, OnlyTheTestsOwnValueEndsIt)
{
    auto set = MakeSet();
    int results = 0;
    QObject::connect(set.get(), &Set::sigDistanceTestResult, [&](bool) { ++results; });
    struct Case
    {
        const char *name;
        int cmdId;
        QByteArray payload;
        QJsonArray sender;
        QJsonArray receiver;
        int raised;
    };
    const QJsonArray svo = modtest::Ep(kSvo);
    const QJsonArray host{10, 0};
    const Case cases[] = {
        {"value 0x21 and more", 0x24, "21000000ffee", svo, host, 1},
        {"exactly four bytes", 0x24, "21000000", svo, host, 1},
        {"three bytes", 0x24, "210000", svo, host, 0},
        {"empty", 0x24, "", svo, host, 0},
        {"another value", 0x24, "21000001", svo, host, 0},
        {"from processor index 0", 0x24, "21000000", {18, 0}, host, 1},
        {"to another module", 0x24, "21000000", svo, {3, 0}, 0},
        {"another id", 0x25, "21000000", svo, host, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        results = 0;
        Push(kSet, c.cmdId, c.payload, c.sender, 0x0600, c.receiver);
        Heard();
        EXPECT_EQ(results, c.raised);
    }
    Barrier();
    for (const QJsonObject &f : sim.Received())
        EXPECT_NE(f.value("cmd_set").toInt(), kSet);
}

} // namespace
