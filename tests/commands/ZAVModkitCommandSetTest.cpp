// The payload kit's command set against the simulated adapter and payloads (devsim_modkit.py):
// every command's request bytes, reply cutting, tries and time-out; the adapter's status push.
#include "PeripheralSetFixture.h"
#include "ZAVModkitCommandSet.h"

using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVModkitCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;

const MODULE_ID kHost(10, 0);
const MODULE_ID kAdapter(4, 0);
constexpr int kSet = 0x3C;

QByteArray Zeros(int bytes)
{
    return QByteArray(bytes * 2, '0');
}

std::vector<Row<Set>> Rows()
{
    const QByteArray name = QByteArray("Test payload").toHex() + Zeros(151 - 12);
    return {
        {"GetPackVersion", 0x26, "", 2, 1, 4, 5, 800, "04030201",
         [](Set &s, const T &t) { s.GetPackVersion(Counting<uint32_t>(t)); }},
        {"GetKwBaudRate", 0x15, "", 2, 1, 17, 5, 800, "0100c20100" + Zeros(12),
         [](Set &s, const T &t) { s.GetKwBaudRate(Counting<tagKW_BAUD_RATE>(t)); }},
        {"GetKwMsPushCfg", 0x17, "", 2, 1, 32, 5, 800, "010203040506070809" + Zeros(23),
         [](Set &s, const T &t) { s.GetKwMsPushCfg(Counting<tagKW_MSS_PUSH_CFG_GET>(t)); }},
        {"GetProductInfo", 0x36, "", 2, 1, 151, 5, 800, name,
         [](Set &s, const T &t) { s.GetProductInfo(Counting<tagPAYLOAD_PRODUCT_INFO>(t)); }},
        {"GetKwUpgradeServiceInfo", 0x45, "", 2, 1, 1, 5, 800, "80",
         [](Set &s, const T &t) { s.GetKwUpgradeServiceInfo(Counting<tagPAYLOAD_UPGRADE_SERVICE_INFO>(t)); }},
        {"SetProductPhase", 0x34, "03", 2, 1, 4, 5, 800, "00000000",
         [](Set &s, const T &t) { s.SetProductPhase(3, Counting<int>(t)); }},
        // Channel 1 at 115200 baud, twelve reserved zero bytes.
        {"SetKwBaudRate", 0x14, "0100c20100" + Zeros(12), 2, 1, 4, 5, 800, "00000000",
         [](Set &s, const T &t) { s.SetKwBaudRate(tagKW_BAUD_RATE::Make(1, 115200), Counting<int>(t)); }},
        // Frequency 8 alone at 5: mask bit 8, byte 4 + 8.
        {"SetKwMssPushCfg", 0x16, "00010000" + Zeros(8) + "05" + Zeros(23), 2, 1, 4, 5, 800, "00000000",
         [](Set &s, const T &t) { s.SetKwMssPushCfg(tagKW_MSS_PUSH_CFG_SET::One(8, 5), Counting<int>(t)); }},
    };
}

class ModkitSet : public modtest::PeripheralSetTest
{
protected:
    std::unique_ptr<Set> MakeSet() { return std::make_unique<Set>(kHost, kAdapter, io, [] { return true; }); }
};

TEST_F(ModkitSet, EveryCommandWritesItsRequestAndCutsItsReply)
{
    auto set = MakeSet();
    for (const Row<Set> &row : Rows())
        RunRow(*set, row, kSet, kHost, kAdapter);
    const QJsonObject facts = Facts("modkit", kAdapter);
    EXPECT_EQ(facts.value("product_phase").toInt(), 3);
    EXPECT_EQ(facts.value("channel").toInt(), 1);
    EXPECT_EQ(facts.value("baud_rate").toInt(), 115200);
    EXPECT_EQ(facts.value("push_freq").toArray(), (QJsonArray{1, 2, 3, 4, 5, 6, 7, 8, 5}));
}

TEST_F(ModkitSet, RecordsReadAsTheConfigurerNeedsThem)
{
    auto set = MakeSet();
    struct Case
    {
        const char *reply;
        bool supported;
        int successes;
    };
    // The bare return code reads as a record of 0: no local upgrade.
    const Case upgrade[] = {{"0080", true, 1}, {"00", false, 1}, {"00ff", true, 1}, {"007f", false, 1}};
    for (const Case &c : upgrade) {
        SCOPED_TRACE(c.reply);
        const auto t = Answered(
            [&](const T &tally) { set->GetKwUpgradeServiceInfo(Counting<tagPAYLOAD_UPGRADE_SERVICE_INFO>(tally)); },
            0x45, kSet, c.reply);
        ASSERT_EQ(t->successes, c.successes) << t->Describe();
        tagPAYLOAD_UPGRADE_SERVICE_INFO info{static_cast<uint8_t>(t->record.at(0))};
        EXPECT_EQ(info.SupportsLocalUpgrade(), c.supported);
    }

    // A baud rate cut to ten record bytes is no record; an error code with the full record keeps it.
    const auto cut = Answered([&](const T &t) { set->GetKwBaudRate(Counting<tagKW_BAUD_RATE>(t)); }, 0x15, kSet,
                              "00" "0100c20100" + Zeros(5));
    EXPECT_EQ(cut->failures, 1) << cut->Describe();
    EXPECT_EQ(cut->code, 0);
    EXPECT_FALSE(cut->hasRecord);
    const auto refused = Answered([&](const T &t) { set->GetKwBaudRate(Counting<tagKW_BAUD_RATE>(t)); }, 0x15, kSet,
                                  "02" "0280250000" + Zeros(12));
    ASSERT_EQ(refused->failures, 1) << refused->Describe();
    EXPECT_EQ(refused->code, 2);
    ASSERT_TRUE(refused->hasRecord);
    tagKW_BAUD_RATE rate{};
    std::memcpy(&rate, refused->record.constData(), sizeof(rate));
    EXPECT_EQ(rate.channel, 2);
    EXPECT_EQ(rate.baud_rate.Value(), 9600);

    // The product name stops at its first NUL; one that fills the record stops at its end.
    Facts("modkit", kAdapter, QJsonObject{{"product_name", "Gimbal camera X"}});
    QString name;
    Callbacks<tagPAYLOAD_PRODUCT_INFO> info;
    info.success = [&name](const tagPAYLOAD_PRODUCT_INFO &r) { name = r.ProductName(); };
    set->GetProductInfo(info);
    ASSERT_TRUE(zavtest::WaitFor([&] { return !name.isEmpty(); }));
    EXPECT_EQ(name, QString("Gimbal camera X"));
    const auto full = Answered([&](const T &t) { set->GetProductInfo(Counting<tagPAYLOAD_PRODUCT_INFO>(t)); }, 0x36,
                               kSet, "00" + QByteArray(151, 'A').toHex() + "42");
    ASSERT_EQ(full->successes, 1);
    tagPAYLOAD_PRODUCT_INFO whole{};
    std::memcpy(&whole, full->record.constData(), sizeof(whole));
    EXPECT_EQ(whole.ProductName(), QString(151, 'A'));
}

TEST_F(ModkitSet, ReceiverFollowsSetReceiverAndShortLivedSetsStillAnswer)
{
    const MODULE_ID payload(4, 2);
    Facts("modkit", payload, QJsonObject{{"pack_version", 0x0A0B0C0D}});
    auto set = MakeSet();
    set->SetReceiver(payload);
    auto tally = std::make_shared<cmdtest::Tally>();
    set->GetPackVersion(Counting<uint32_t>(tally));
    ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
    EXPECT_EQ(LastFrame(kSet, 0x26).value("receiver").toArray(), modtest::Ep(payload));
    EXPECT_EQ(tally->record.toHex(), QByteArray("0d0c0b0a"));

    // The pack-list refresher asks from a set it drops at once.
    auto once = std::make_shared<cmdtest::Tally>();
    std::make_unique<Set>(kHost, payload, io, [] { return true; })->GetPackVersion(Counting<uint32_t>(once));
    ASSERT_TRUE(zavtest::WaitFor([&] { return once->Total() > 0; }));
    Tick(20 * 801);
    Barrier();
    QCoreApplication::processEvents();
    EXPECT_EQ(once->successes, 1) << once->Describe();
    EXPECT_EQ(once->Total(), 1) << once->Describe();
}

TEST_F(ModkitSet, StatusPushNeedsItsWholeRecord)
{
    auto set = MakeSet();
    struct Seen
    {
        MODULE_ID sender;
        PUSH_KW_STATUS status;
    };
    QList<Seen> seen;
    QObject::connect(set.get(), &Set::PushKwStatus,
                     [&](MODULE_ID sender, const PUSH_KW_STATUS &s) { seen.append({sender, s}); });

    // Connected, type 5, upgrade style 0, developer-kit program not ready; name, phase 7.
    const QByteArray record = "0b" + QByteArray("Payload A").toHex() + Zeros(33 - 9) + "07" + Zeros(29);
    ASSERT_EQ(record.size(), 128);
    struct Case
    {
        const char *name;
        int cmdId;
        QByteArray payload;
        QJsonArray sender;
        QJsonArray receiver;
        bool raised;
    };
    const QJsonArray adapter{4, 0};
    const QJsonArray host{10, 0};
    const Case cases[] = {
        {"63 bytes", 0x10, record.left(126), adapter, host, false},
        {"64 bytes", 0x10, record, adapter, host, true},
        {"70 bytes", 0x10, record + "aabbccddeeff", adapter, host, true},
        {"from a payload", 0x10, record, {4, 3}, host, true},
        {"to another module", 0x10, record, adapter, {3, 0}, false},
        {"another id", 0x11, record, adapter, host, false},
        {"empty", 0x10, "", adapter, host, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        Push(kSet, c.cmdId, c.payload, c.sender, 0x0310, c.receiver);
        Heard();
        ASSERT_EQ(seen.size(), c.raised ? 1 : 0);
        if (!c.raised)
            continue;
        const Seen &s = seen.first();
        EXPECT_EQ(s.sender, MODULE_ID(c.sender[0].toInt(), c.sender[1].toInt()));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(&s.status), sizeof(s.status)).toHex(), record);
        EXPECT_TRUE(s.status.is_connected());
        EXPECT_EQ(s.status.type(), 5);
        EXPECT_EQ(s.status.upgrade_style(), 0);
        EXPECT_FALSE(s.status.sdk_ready());
        EXPECT_EQ(s.status.Name(), QString("Payload A"));
        EXPECT_EQ(s.status.product_phase, 7);
    }

    // Every bit of the first byte, and a name that fills its 33 bytes without a NUL.
    seen.clear();
    Push(kSet, 0x10, "e0" + QByteArray(33, 'n').toHex() + "01" + Zeros(29), adapter);
    Heard();
    ASSERT_EQ(seen.size(), 1);
    const PUSH_KW_STATUS &s = seen.first().status;
    EXPECT_FALSE(s.is_connected());
    EXPECT_EQ(s.type(), 0);
    EXPECT_EQ(s.upgrade_style(), 1);
    EXPECT_TRUE(s.sdk_ready());
    EXPECT_EQ(s.Name(), QString(33, 'n'));

    // No push is acknowledged.
    Barrier();
    for (const QJsonObject &f : sim.Received())
        EXPECT_NE(f.value("cmd_set").toInt(), kSet);
}

} // namespace
