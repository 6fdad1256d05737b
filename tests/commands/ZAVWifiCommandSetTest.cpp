// The Wi-Fi command set against the simulated radio module (devsim_wifi.py): every command's
// request bytes, reply cutting, tries and time-out; the region-code requests; pushes ignored.
#include "ModuleSetFixture.h"
#include "ZAVTestUtil.h"
#include "ZAVWifiCommandSet.h"

#include <QCoreApplication>

using cmdtest::Bytes;
using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVWifiCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;
using Chars = std::vector<char>;

// The sets are built from these endpoints, and the push test repeats them as JSON pairs, 7, 0 and
// 10, 1, which must stay in step with them.
const MODULE_ID kHost(10, 1);
const MODULE_ID kWifi(7, 0);
constexpr int kSet = 0x07;

// The sixth value of a row matches the size of the callback's record: 4 for int, 1 for uint8_t, 2
// for the two-byte records and -1 for vectors, which have no fixed length. An int is read low byte
// first, so 08000000 is 8. The next two are tries and time-out; where the call passes none, they
// are the defaults expected of the method. Order matters: GetCountryCode reads back the 5553 that
// the row above it wrote.
std::vector<Row<Set>> Rows()
{
    return {
        {"Cmd07", 0x07, "", 2, 1, -1, 5, 800, "07aa55", [](Set &s, const T &t) { s.Cmd07(Counting<Chars>(t)); }},
        {"Cmd08", 0x08, "0102", 2, 1, 4, 5, 800, "08000000",
         [](Set &s, const T &t) { s.Cmd08(Bytes("0102"), Counting<int>(t)); }},
        {"Cmd0B", 0x0B, "03", 2, 1, 4, 5, 800, "0b000000",
         [](Set &s, const T &t) { s.Cmd0B(Bytes("03"), Counting<int>(t)); }},
        {"Cmd0C", 0x0C, "", 2, 1, -1, 5, 800, "0caa55", [](Set &s, const T &t) { s.Cmd0C(Counting<Chars>(t)); }},
        {"Cmd0D", 0x0D, "", 2, 1, 4, 5, 800, "0d000000",
         [](Set &s, const T &t) { s.Cmd0D(Chars(), Counting<int>(t)); }},
        {"Cmd0E", 0x0E, "", 2, 1, -1, 5, 800, "0eaa55", [](Set &s, const T &t) { s.Cmd0E(Counting<Chars>(t)); }},
        {"Cmd0F", 0x0F, "", 2, 1, 4, 5, 800, "0f000000", [](Set &s, const T &t) { s.Cmd0F(Counting<int>(t)); }},
        {"Cmd15", 0x15, "", 2, 1, 4, 5, 800, "15000000", [](Set &s, const T &t) { s.Cmd15(Counting<int>(t)); }},
        {"SetNewCountryCode", 0x18, "555300", 2, 1, 1, 5, 800, "00",
         [](Set &s, const T &t) {
             s.SetNewCountryCode(tagWIFI_SET_NEW_COUNTRY_CODE::Make("US"), Counting<uint8_t>(t), 5, 800);
         }},
        {"GetCountryCode", 0x19, "", 2, 1, 2, 5, 800, "5553",
         [](Set &s, const T &t) { s.GetCountryCode(Counting<tagGET_COUNTRY_CODE>(t)); }},
        {"SetCountryCode", 0x30, "4a5000004a5000000100", 2, 1, 1, 3, 500, "00",
         [](Set &s, const T &t) {
             s.SetCountryCode(tagWIFI_SET_COUNTRY_CODE::Make("JP"), Counting<uint8_t>(t), 3, 500);
         }},
        {"GetCurMode", 0xFF, "", 2, 1, 2, 5, 800, "0102",
         [](Set &s, const T &t) { s.GetCurMode(Counting<tagWIFI_CUR_MODE>(t)); }},
    };
}

class WifiSet : public modtest::ModuleSetTest
{
protected:
    std::unique_ptr<Set> MakeSet(const MODULE_ID &receiver = kWifi)
    {
        return std::make_unique<Set>(kHost, receiver, io, [] { return true; });
    }
};

TEST_F(WifiSet, EveryCommandWritesItsRequestAndCutsItsReply)
{
    // One set runs through all rows, and the simulator keeps the country between them. The last
    // write is SetCountryCode with JP, which is what it must hold at the end.
    auto set = MakeSet();
    for (const Row<Set> &row : Rows())
        RunRow(*set, row, kSet, kHost, kWifi);
    EXPECT_EQ(Facts("wifi", kWifi).value("country").toString(), QString("JP"));
}

// Region codes as the two writes lay them out, longer ones cut to their fields.
TEST_F(WifiSet, RegionCodeRequests)
{
    // A receiver other than 7, 0, so the frames show that requests go to the endpoint the set was
    // built with.
    const MODULE_ID imageLink(9, 4);
    auto set = MakeSet(imageLink);
    struct Case
    {
        const char *code;
        const char *oldWrite;
        const char *newWrite;
    };
    // The older write holds the code twice in fields of four bytes, followed by 01 00; the newer
    // one holds it once in three bytes. ABCDE is thus cut to 41424344 in one and 414243 in the
    // other, and X is filled up with zeros. An empty code zeroes the fields but leaves the 01 00
    // in place.
    const Case cases[] = {
        {"US", "55530000555300000100", "555300"},
        {"X", "58000000580000000100", "580000"},
        {"ABCDE", "41424344414243440100", "414243"},
        {"", "00000000000000000100", "000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Both writes are sent without waiting in between, so the frames are looked up by command
        // id. Clearing the list first ensures that they belong to this case.
        sim.ClearReceived();
        auto oldWrite = std::make_shared<cmdtest::Tally>();
        set->SetCountryCode(tagWIFI_SET_COUNTRY_CODE::Make(c.code), Counting<uint8_t>(oldWrite), 5, 800);
        auto newWrite = std::make_shared<cmdtest::Tally>();
        set->SetNewCountryCode(tagWIFI_SET_NEW_COUNTRY_CODE::Make(c.code), Counting<uint8_t>(newWrite), 5, 800);
        ASSERT_TRUE(zavtest::WaitFor([&] { return oldWrite->Total() > 0 && newWrite->Total() > 0; }));
        cmdtest::ExpectFrame(LastFrame(kSet, 0x30), 1, modtest::Ep(kHost), modtest::Ep(imageLink), kSet, 0x30,
                             c.oldWrite, false, 2);
        cmdtest::ExpectFrame(LastFrame(kSet, 0x18), 1, modtest::Ep(kHost), modtest::Ep(imageLink), kSet, 0x18,
                             c.newWrite, false, 2);
        EXPECT_EQ(oldWrite->successes, 1);
        EXPECT_EQ(newWrite->successes, 1);
    }
}

TEST_F(WifiSet, RegionCodeReplies)
{
    auto set = MakeSet();
    struct Case
    {
        const char *reply;
        int successes;
        int code;
        const char *record;    // nullptr: none
        const char *text;
    };
    // The first byte is the return code and is cut off before the record: 005553 leaves 5553. In
    // 0055 one byte remains where the record needs two, so the request ends without success and
    // without a record, although the code is 0.
    const Case cases[] = {
        {"005553", 1, 0, "5553", "US"},
        {"0055", 0, 0, nullptr, ""},
        {"00", 1, 0, "0000", ""},    // the return code alone: a record of two zero bytes
        {"e0", 0, 0xE0, nullptr, ""},    // an error code alone: no record beyond it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        QString text;
        const auto tally = Answered(
            [&](const T &t) {
                Callbacks<tagGET_COUNTRY_CODE> cb = Counting<tagGET_COUNTRY_CODE>(t);
                // The counting callback is copied before success is replaced, and the new one
                // calls it last. That way the tally still sees the reply while the decoded text is
                // caught as well.
                auto counted = cb.success;
                cb.success = [&text, counted](const tagGET_COUNTRY_CODE &r) {
                    text = r.Text();
                    counted(r);
                };
                set->GetCountryCode(cb);
            },
            0x19, kSet, c.reply);
        EXPECT_EQ(tally->Total(), 1) << tally->Describe();
        EXPECT_EQ(tally->successes, c.successes) << tally->Describe();
        EXPECT_EQ(tally->code, c.code);
        EXPECT_EQ(tally->hasRecord, c.record != nullptr);
        if (c.record) {
            EXPECT_EQ(tally->record.toHex(), QByteArray(c.record));
        }
        EXPECT_EQ(text, QString(c.text));
    }
}

// A module that does not know the newer write refuses it; the older one sets the code.
TEST_F(WifiSet, OlderModulesTakeTheOlderWrite)
{
    // This makes the simulator refuse command 0x18 with 0xE0 and leaves the older command 0x30
    // working.
    Facts("wifi", kWifi, QJsonObject{{"fail_18", 0xE0}});
    auto set = MakeSet();
    auto refused = std::make_shared<cmdtest::Tally>();
    set->SetNewCountryCode(tagWIFI_SET_NEW_COUNTRY_CODE::Make("DE"), Counting<uint8_t>(refused), 5, 800);
    ASSERT_TRUE(zavtest::WaitFor([&] { return refused->Total() > 0; }));
    EXPECT_EQ(refused->failures, 1);
    EXPECT_EQ(refused->code, 0xE0);

    auto taken = std::make_shared<cmdtest::Tally>();
    set->SetCountryCode(tagWIFI_SET_COUNTRY_CODE::Make("DE"), Counting<uint8_t>(taken), 5, 800);
    // The read is sent right behind the write and is the only one waited for. Its DE shows that
    // the write took effect, and the write's reply has been counted by then.
    auto read = std::make_shared<cmdtest::Tally>();
    set->GetCountryCode(Counting<tagGET_COUNTRY_CODE>(read));
    ASSERT_TRUE(zavtest::WaitFor([&] { return read->Total() > 0; }));
    EXPECT_EQ(taken->successes, 1);
    EXPECT_EQ(read->record, QByteArray("DE"));
}

TEST_F(WifiSet, ASetGoneRightAfterSendingStillEndsItsRequest)
{
    auto answered = std::make_shared<cmdtest::Tally>();
    // The set is a temporary and is destroyed at the end of this statement, before the reply is
    // waited for. The fixture's io lives on, and the callback must still run exactly once with the
    // simulator's initial CN.
    MakeSet()->GetCountryCode(Counting<tagGET_COUNTRY_CODE>(answered));
    ASSERT_TRUE(zavtest::WaitFor([&] { return answered->Total() > 0; }));
    EXPECT_EQ(answered->successes, 1);
    EXPECT_EQ(answered->record, QByteArray("CN"));

    // The same short-lived set, this time with no reply to its request. The 5 and 800 are the
    // tries and time-out that GetCountryCode has in the table.
    ExpectSilence([this](const T &t) { MakeSet()->GetCountryCode(Counting<tagGET_COUNTRY_CODE>(t)); }, 0x19, kSet,
                  5, 800);
}

TEST_F(WifiSet, PushesAreNeitherFollowedNorAcknowledged)
{
    auto set = MakeSet();
    sim.ClearReceived();
    // The ids mix ones the set itself uses with 0x00, which it does not. They carry ack_type 2, as
    // the set's own requests do, and each has its own sequence number, such as 0x219 for 0x19.
    for (int cmdId : {0x00, 0x07, 0x19, 0x30, 0xFF}) {
        sim.Send(QJsonObject{{"version", 1},
                             {"sender", QJsonArray{7, 0}},
                             {"receiver", QJsonArray{10, 1}},
                             {"seq", 0x200 + cmdId},
                             {"cmd_set", kSet},
                             {"cmd_id", cmdId},
                             {"ack_type", 2},
                             {"payload", "00555300"}});
    }
    // A request after the pushes: its answer comes back behind them.
    auto after = std::make_shared<cmdtest::Tally>();
    set->GetCurMode(Counting<tagWIFI_CUR_MODE>(after));
    ASSERT_TRUE(zavtest::WaitFor([&] { return after->Total() > 0; }));
    Barrier();
    // An acknowledgement would carry the same command set as its push, so counting the frames of
    // that set would reveal one.
    int written = 0;
    for (const QJsonObject &f : sim.Received())
        if (f.value("cmd_set").toInt() == kSet)
            ++written;
    EXPECT_EQ(written, 1);    // the request alone
}

} // namespace
