// The health system's command set against the simulated health module (devsim_health.py): the
// subscription with its four cases, and the camera-exception entries of a health report.
#include "PeripheralSetFixture.h"
#include "ZAVHealthSystemCommandSet.h"

using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVHealthSystemCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;

const MODULE_ID kHost(10, 0);
const MODULE_ID kPmu(29, 0);
constexpr int kSet = 0x21;

// Report pieces are hex text, two digits a byte, so they can be joined with +: a three-byte
// header, then entries of six bytes each.
const QByteArray kHeader = "aabbcc";
const QByteArray kCamera1 = "0502001c" "0000";
const QByteArray kCamera2 = "0b02001c" "1234";
// Differs from kCamera1 only in its first byte, 06 instead of 05, which is enough to make it raise
// no signal.
const QByteArray kOther = "0602001c" "0000";

class HealthSet : public modtest::PeripheralSetTest
{
protected:
    std::unique_ptr<Set> MakeSet() { return std::make_unique<Set>(kHost, kPmu, io, [] { return true; }); }
};

TEST_F(HealthSet, SubscriptionAndTheReportBehindIt)
{
    auto set = MakeSet();
    const Row<Set> row{"SetSubscriber", 0x05, "01", 2, 1, 4, 5, 800, "01000000",
                       [](Set &s, const T &t) { s.SetSubscriber(1, Counting<int>(t)); }};
    RunRow(*set, row, kSet, kHost, kPmu);
    // Asks the simulated module itself, so the test also proves that the request took effect
    // there, not just that a reply came back.
    EXPECT_EQ(Facts("health", kPmu).value("subscribed").toInt(), 1);

    // The bare return code is the value 0; two further bytes are no value.
    const auto bare = Answered([&](const T &t) { set->SetSubscriber(1, Counting<int>(t)); }, 0x05, kSet, "00");
    EXPECT_EQ(bare->successes, 1) << bare->Describe();
    EXPECT_EQ(bare->record.toHex(), QByteArray("00000000"));
    const auto two = Answered([&](const T &t) { set->SetSubscriber(1, Counting<int>(t)); }, 0x05, kSet, "000102");
    EXPECT_EQ(two->failures, 1) << two->Describe();
    // The device's code was 00, success; the failure comes from the length alone, as two bytes
    // cannot fill the four-byte value.
    EXPECT_EQ(two->code, 0);
    EXPECT_FALSE(two->hasRecord);

    // Once subscribed, the module reports: one signal per camera-exception entry.
    Facts("health", kPmu, QJsonObject{{"report", QString::fromLatin1(kHeader + kCamera1 + kOther + kCamera2)}});
    int exceptions = 0;
    // Connected before the next subscription, because the report follows that request and a later
    // connection could miss it.
    QObject::connect(set.get(), &Set::sigCameraException, [&] { ++exceptions; });
    auto tally = std::make_shared<cmdtest::Tally>();
    set->SetSubscriber(1, Counting<int>(tally));
    // Two of the three entries carry a camera code; the one between them must neither count nor
    // stop the reading.
    ASSERT_TRUE(zavtest::WaitFor([&] { return exceptions == 2; }));
    EXPECT_EQ(tally->successes, 1) << tally->Describe();
}

// The number of entries follows from the payload length: 13 bytes less the 3 of the header leave
// 10, which is one whole entry of 6 and 4 bytes that must be ignored.
TEST_F(HealthSet, ReportsAreReadByWholeEntriesOnly)
{
    auto set = MakeSet();
    int exceptions = 0;
    QObject::connect(set.get(), &Set::sigCameraException, [&] { ++exceptions; });
    struct Case
    {
        const char *name;
        int cmdId;
        QByteArray payload;
        QJsonArray sender;
        // Signals expected from this push alone.
        int raised;
    };
    const QJsonArray pmu = modtest::Ep(kPmu);
    // The lengths in the names are bytes while left() counts hex digits: left(10) keeps 5 bytes, 8
    // with the header. The last two rows show that the command id decides whether a report is
    // read, and the sender does not.
    const Case cases[] = {
        {"one camera entry, 9 bytes", 0x06, kHeader + kCamera1, pmu, 1},
        {"the other camera code", 0x06, kHeader + kCamera2, pmu, 1},
        {"first and third of three", 0x06, kHeader + kCamera1 + kOther + kCamera2, pmu, 2},
        {"none of three", 0x06, kHeader + kOther + kOther + kOther, pmu, 0},
        {"8 bytes, no whole entry", 0x06, kHeader + kCamera1.left(10), pmu, 0},
        {"2 bytes, below the header", 0x06, "aabb", pmu, 0},
        {"empty", 0x06, "", pmu, 0},
        // The four trailing bytes hold a camera code but are no whole entry.
        {"one entry and 4 trailing bytes", 0x06, kHeader + kOther + kCamera1.left(8), pmu, 0},
        {"one camera entry and 4 trailing bytes", 0x06, kHeader + kCamera1 + kCamera1.left(8), pmu, 1},
        {"from another module", 0x06, kHeader + kCamera1, {3, 6}, 1},
        {"another id", 0x07, kHeader + kCamera1, pmu, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The connection stays for the whole loop, so the count starts again for each case.
        exceptions = 0;
        Push(kSet, c.cmdId, c.payload, c.sender, 0x0650);
        Heard();
        EXPECT_EQ(exceptions, c.raised);
    }
    Barrier();
    // No report may be answered: the host must not have written a single frame of this command
    // set.
    for (const QJsonObject &f : sim.Received())
        EXPECT_NE(f.value("cmd_set").toInt(), kSet);
}

} // namespace
