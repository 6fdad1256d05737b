// The image link's command set against the simulated link (devsim_ofdm.py): the frequency scan
// and the role-mode switch, their replies, tries and time-outs; the role-mode push.
#include "ModuleHandlersFixture.h"
#include "ZAVOfdmCommandSet.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QMetaObject>

using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVOfdmCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;

const MODULE_ID kHost(10, 1);
const MODULE_ID kLink(14, 0);
constexpr int kSet = 0x09;

// The link echoes request bytes 2-3 plus 80 in reply bytes 2-3, and the engine pairs a scan
// reply with its request by them alone. 0x2EDE + 80 = 0x2F2E are bytes 2-3 of the replies that
// modtest::Pattern(0x2C, n) builds.
tagAMT_SCAN_FREQ_REQ ScanRequest()
{
    tagAMT_SCAN_FREQ_REQ r = cmdtest::Filled<tagAMT_SCAN_FREQ_REQ>(0xA0);
    r.bytes[2] = 0xDE;
    r.bytes[3] = 0x2E;
    return r;
}

class OfdmSet : public modtest::HandlerSetTest
{
protected:
    void SetUp() override { StartSim({"ofdm"}); }
    std::unique_ptr<Set> MakeSet() { return std::make_unique<Set>(kHost, kLink, io, [] { return true; }); }
};

TEST_F(OfdmSet, EveryCommandWritesItsRequestAndCutsItsReply)
{
    // Without the link's report, so that only the replies are seen.
    Facts("ofdm", kLink, QJsonObject{{"role_push", false}});
    auto set = MakeSet();
    const std::vector<Row<Set>> rows = {
        // No return code: the scan reply is the record. One try: two writes, 30 s apart.
        {"ScanFreq", 0x2C, "a0a1de2ea4a5a6a7a8a9aaab", 2, 0, 812, 1, 30000, modtest::Pattern(0x2C, 812),
         [](Set &s, const T &t) { s.ScanFreq(ScanRequest(), Counting<tagAMT_SCAN_FREQ_ACK>(t)); }},
        // The upgrader's tries and time-out.
        {"SetSdrMode", 0x44, "01", 2, 1, 4, 3, 5000, "01000000",
         [](Set &s, const T &t) { s.SetSdrMode(ZAV_SDR_ROLE_MODE_TRANSFER, Counting<int>(t), 3, 5000); }},
        {"SetSdrMode back", 0x44, "00", 2, 1, 4, 3, 5000, "00000000",
         [](Set &s, const T &t) { s.SetSdrMode(ZAV_SDR_ROLE_MODE_NORMAL, Counting<int>(t), 3, 5000); }},
    };
    for (const Row<Set> &row : rows)
        RunRow(*set, row, kSet, kHost, kLink);
    EXPECT_EQ(Facts("ofdm", kLink).value("mode").toInt(), 0);
}

TEST_F(OfdmSet, RepliesCutByTheirReaders)
{
    Facts("ofdm", kLink, QJsonObject{{"role_push", false}});
    auto set = MakeSet();
    const auto scan = [&set](const T &t) { set->ScanFreq(ScanRequest(), Counting<tagAMT_SCAN_FREQ_ACK>(t)); };
    const auto mode = [&set](const T &t) { set->SetSdrMode(ZAV_SDR_ROLE_MODE_TRANSFER, Counting<int>(t), 3, 5000); };
    const modtest::CutCase cases[] = {
        {"scan 811 bytes", scan, 0x2C, modtest::Pattern(0x2C, 811), 0, 0, ""},
        {"scan 812 bytes", scan, 0x2C, modtest::Pattern(0x2C, 812), 1, 0, modtest::Pattern(0x2C, 812)},
        {"scan 900 bytes: the first 812", scan, 0x2C, modtest::Pattern(0x2C, 900), 1, 0, modtest::Pattern(0x2C, 812)},
        // A first byte that is no return code here: 05 is the record's first byte.
        {"scan starting 05", scan, 0x2C, "05" + modtest::Pattern(0x2D, 811), 1, 0, "05" + modtest::Pattern(0x2D, 811)},
        {"mode: code alone", mode, 0x44, "00", 1, 0, "00000000"},
        {"mode: code and two bytes", mode, 0x44, "000102", 0, 0, ""},
        {"mode: refused", mode, 0x44, "e3", 0, 0xE3, ""},
        {"mode: refused with value", mode, 0x44, "e301000000", 0, 0xE3, "01000000"},
        {"mode: empty", mode, 0x44, "", 0, 0, ""},
    };
    for (const modtest::CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCut(c, kSet);
    }
}

// The link reports the mode it switched to; the mode is a signed byte.
TEST_F(OfdmSet, RoleModePush)
{
    auto set = MakeSet();
    QList<int> seen;
    QObject::connect(set.get(), &Set::PushSdrRoleMode, [&](ZAV_SDR_ROLE_MODE mode) { seen << mode; });
    const QJsonArray link{14, 0};
    struct Case
    {
        const char *name;
        QJsonObject frame;
        QList<int> raised;
    };
    const Case cases[] = {
        {"empty: short", PushFrame(kSet, 0x43, "", link), {}},
        {"one byte: exact", PushFrame(kSet, 0x43, "01", link), {1}},
        {"0xFF is -1", PushFrame(kSet, 0x43, "ff", link), {-1}},
        {"0x80 is -128", PushFrame(kSet, 0x43, "80", link), {-128}},
        {"long: the first byte", PushFrame(kSet, 0x43, "03aabbcc", link), {3}},
        {"from another module", PushFrame(kSet, 0x43, "02", QJsonArray{9, 0}), {2}},
        {"to another host endpoint", PushFrame(kSet, 0x43, "04", link, QJsonArray{2, 0}), {4}},
        {"to a module, not the host", PushFrame(kSet, 0x43, "05", link, QJsonArray{9, 0}), {}},
        {"other command id", PushFrame(kSet, 0x44, "06", link), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        PushThenMark(c.frame);
        EXPECT_EQ(seen, c.raised);
    }
    EXPECT_EQ(StoredLinesOf("ZAVOfdmCommandSet", "push too short, dropped | cmd_id: 67, bytes: 0, needs: 1"), 1);

    // A switch: the reply ends the request, the link's report reaches the signal.
    seen.clear();
    auto tally = std::make_shared<cmdtest::Tally>();
    set->SetSdrMode(static_cast<ZAV_SDR_ROLE_MODE>(-1), Counting<int>(tally), 3, 5000);
    ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0 && !seen.isEmpty(); }));
    EXPECT_EQ(LastFrame(kSet, 0x44).value("payload").toString(), QString("ff"));
    EXPECT_EQ(tally->successes, 1) << tally->Describe();
    EXPECT_EQ(tally->record.toHex(), QByteArray("ffffffff"));
    EXPECT_EQ(seen, QList<int>{-1});

    // No push is acknowledged.
    Barrier();
    EXPECT_EQ(WrittenToSet(kSet), 1);    // the switch alone
}

// The upgrader connects by signature text, across a queued connection too.
TEST_F(OfdmSet, RoleModeSignalByItsText)
{
    auto set = MakeSet();
    const QMetaObject *meta = set->metaObject();
    EXPECT_GE(meta->indexOfSignal(QMetaObject::normalizedSignature("PushSdrRoleMode(ZAV_SDR_ROLE_MODE)")), 0);
    QList<int> seen;
    QObject listener;
    QObject::connect(set.get(), &Set::PushSdrRoleMode, &listener, [&](ZAV_SDR_ROLE_MODE m) { seen << m; },
                     Qt::QueuedConnection);
    PushThenMark(PushFrame(kSet, 0x43, "fe", QJsonArray{14, 0}));
    ASSERT_TRUE(zavtest::WaitFor([&] { return !seen.isEmpty(); }));
    EXPECT_EQ(seen, QList<int>{-2});
}

TEST_F(OfdmSet, ASetGoneRightAfterSendingStillEndsItsRequest)
{
    auto answered = std::make_shared<cmdtest::Tally>();
    MakeSet()->SetSdrMode(ZAV_SDR_ROLE_MODE_TRANSFER, Counting<int>(answered), 3, 5000);
    ASSERT_TRUE(zavtest::WaitFor([&] { return answered->Total() > 0; }));
    EXPECT_EQ(answered->successes, 1);

    ExpectSilence([this](const T &t) { MakeSet()->ScanFreq(ScanRequest(), Counting<tagAMT_SCAN_FREQ_ACK>(t)); },
                  0x2C, kSet, 1, 30000);
}

} // namespace
