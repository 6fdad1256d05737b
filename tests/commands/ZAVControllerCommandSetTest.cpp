// The flight controller's command set against the simulated controller (devsim_fc.py): every
// command's request bytes, return-code size, record size, tries and time-out; the pushes and
// their signals; the acknowledgement of the control-data push; the cross-thread shell command.
#include "ModuleSetFixture.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QThread>

#include <thread>

using cmdtest::Bytes;
using cmdtest::Counting;
using cmdtest::Filled;
using cmdtest::HexOf;
using modtest::Pattern;
using modtest::Row;

namespace {

using Set = ZAVControllerCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;
using Chars = std::vector<char>;

const MODULE_ID kHost(10, 1);
const MODULE_ID kController(3, 0);
constexpr int kSet = 0x03;

// The row's call passes the same Filled<R>(first) to the set, so the expected hex and the bytes
// sent come from one source and a changed record layout alters both.
template <typename R>
QByteArray FilledHex(int first)
{
    return HexOf(Filled<R>(first));
}

// The simulated controller's table hash (devsim_fc.py), little-endian.
QByteArray HashHex(const QStringList &names)
{
    // Starts at 0 and multiplies by 31 before adding each byte, running across the names with no
    // separator. For the single name "ab" it gives 97 * 31 + 98 = 3105 = 0x0C21, hence the hex
    // 210c0000. The order of the names matters, and overflow wraps at 32 bits.
    uint32_t h = 0;
    for (const QString &n : names)
        for (char c : n.toLatin1())
            h = h * 31u + static_cast<uint8_t>(c);
    QByteArray out;
    // Lowest byte first, as the record carries it.
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>(h >> (8 * i)));
    return out.toHex();
}

// Lays out an item as index byte, zero byte, size byte and name: (1, "battery", 4) becomes 010004
// followed by 62617474657279. Index and size each get one byte, so values above 255 would be cut.
QByteArray ItemAttributeHex(int index, const char *name, int size)
{
    QByteArray out;
    out.append(static_cast<char>(index));
    out.append('\0');
    out.append(static_cast<char>(size));
    // Appending a C string stops before its terminator, so the name ends the item without a zero
    // byte.
    out.append(name);
    return out.toHex();
}

// These three lists have to equal the simulator's tables in content and order: the expected hashes
// are computed from them, and the rows take item names by position, such as "return_height" for
// index 1.
const QStringList kParams = {"height_limit", "return_height", "beginner"};
const QStringList kPushItems = {"attitude", "battery"};
const QStringList kCommands = {"calibrate_imu", "reboot"};

// Rows in an order that matters: a query right after a command with a record must go out empty.
std::vector<Row<Set>> Rows()
{
    // The four numbers before the expected record are return-code size, record size, tries and
    // time-out in milliseconds. A record size of -1 goes with a Chars record, which takes whatever
    // follows the code. The config table attribute, for instance, has a 2-byte code and a 10-byte
    // record: 2 zero bytes, 4 bytes of hash and 4 of count.
    return {
        {"GetFlightParameter", 0x02, "", 2, 1, 49, 5, 800, Pattern(0x02, 49),
         [](Set &s, const T &t) { s.GetFlightParameter(Counting<tagDEVICE_FLIGHT_PARAMETER>(t)); }},
        {"Cmd06", 0x06, FilledHex<tagCMD06_REQUEST>(1), 2, 1, 4, 5, 800, Pattern(0x06, 4),
         [](Set &s, const T &t) { s.Cmd06(Filled<tagCMD06_REQUEST>(1), Counting<int>(t)); }},
        {"GetFlyLimit", 0x07, "", 2, 1, 9, 5, 800, Pattern(0x07, 9),
         [](Set &s, const T &t) { s.GetFlyLimit(Counting<FLY_LIMIT>(t)); }},
        {"Cmd08", 0x08, "a1b2", 2, 1, 4, 5, 800, Pattern(0x08, 4),
         [](Set &s, const T &t) { s.Cmd08(Bytes("a1b2"), Counting<int>(t)); }},
        {"GetNoFlyZone", 0x09, "", 2, 1, 20, 5, 800, Pattern(0x09, 20),
         [](Set &s, const T &t) { s.GetNoFlyZone(Counting<NOFLY_ZONE>(t)); }},
        {"GetIntelliBatteryStatus", 0x0A, "", 2, 1, 16, 5, 800, Pattern(0x0A, 16),
         [](Set &s, const T &t) { s.GetIntelliBatteryStatus(Counting<tagINTELLI_BATTERY_STATUS>(t)); }},
        {"Cmd2A", 0x2A, "7f", 2, 1, 4, 5, 800, Pattern(0x2A, 4),
         [](Set &s, const T &t) { s.Cmd2A(0x7F, Counting<int>(t)); }},
        {"Cmd31", 0x31, FilledHex<tagCMD31_REQUEST>(0x10), 2, 1, 4, 5, 800, Pattern(0x31, 4),
         [](Set &s, const T &t) { s.Cmd31(Filled<tagCMD31_REQUEST>(0x10), Counting<int>(t)); }},
        {"DoEnterFlightDataMode", 0x39, "", 2, 1, 4, 0, 1500, "00000000",
         [](Set &s, const T &t) { s.DoEnterFlightDataMode(Counting<int>(t), 0, 1500); }},
        {"FormatLogfile", 0x3A, "01", 2, 1, 1, 1, 45000, "00",
         [](Set &s, const T &t) { s.FormatLogfile(Counting<uint8_t>(t), 1, 45000); }},
        {"Cmd6B", 0x6B, FilledHex<tagCMD6B_REQUEST>(0x20), 2, 1, 4, 3, 800, Pattern(0x6B, 4),
         [](Set &s, const T &t) { s.Cmd6B(Filled<tagCMD6B_REQUEST>(0x20), Counting<int>(t), 3); }},
        {"Cmd6D", 0x6D, FilledHex<tagCMD6D_REQUEST>(0x30), 2, 1, 1, 5, 800, Pattern(0x6D, 1),
         [](Set &s, const T &t) { s.Cmd6D(Filled<tagCMD6D_REQUEST>(0x30), Counting<uint8_t>(t)); }},
        {"QueryHotPointData", 0x6E, "02", 2, 1, 23, 5, 800, Pattern(0x6E, 23),
         [](Set &s, const T &t) { s.QueryHotPointData(2, Counting<tagHotPointData>(t)); }},
        {"SetProductSn", 0x70, FilledHex<tagSET_PRODUCT_SN>(0x40), 2, 1, 51, 5, 800, Pattern(0x70, 51),
         [](Set &s, const T &t) { s.SetProductSn(Filled<tagSET_PRODUCT_SN>(0x40), Counting<tagPRODUCT_SN>(t)); }},
        {"GetProductSn", 0x71, "", 2, 1, 51, 5, 800, Pattern(0x71, 51),
         [](Set &s, const T &t) { s.GetProductSn(Counting<tagPRODUCT_SN>(t)); }},
        {"Cmd72", 0x72, "", 2, 1, 4, 10, 1000, Pattern(0x72, 4),
         [](Set &s, const T &t) { s.Cmd72(Counting<int>(t)); }},
        {"SetProductId", 0x73, FilledHex<tagSET_PRODUCT_ID>(0x50), 2, 1, 16, 10, 1000, Pattern(0x73, 16),
         [](Set &s, const T &t) { s.SetProductId(Filled<tagSET_PRODUCT_ID>(0x50), Counting<tagPRODUCT_ID>(t)); }},
        {"GetProductId", 0x74, "", 2, 1, 16, 5, 800, Pattern(0x74, 16),
         [](Set &s, const T &t) { s.GetProductId(Counting<tagPRODUCT_ID>(t)); }},
        {"Cmd80", 0x80, "01", 2, 1, 4, 5, 800, Pattern(0x80, 4),
         [](Set &s, const T &t) { s.Cmd80(1, Counting<int>(t)); }},
        {"Cmd82", 0x82, FilledHex<tagCMD82_REQUEST>(0x60), 2, 1, 4, 5, 800, Pattern(0x82, 4),
         [](Set &s, const T &t) { s.Cmd82(Filled<tagCMD82_REQUEST>(0x60), Counting<int>(t)); }},
        {"GetWaylineMissionInfo", 0x83, "", 2, 1, 51, 5, 800, Pattern(0x83, 51),
         [](Set &s, const T &t) { s.GetWaylineMissionInfo(Counting<tagWAYLINE_MISSION_INFO>(t)); }},
        {"Cmd84", 0x84, FilledHex<tagCMD84_REQUEST>(0x70), 2, 1, 1, 5, 800, Pattern(0x84, 1),
         [](Set &s, const T &t) { s.Cmd84(Filled<tagCMD84_REQUEST>(0x70), Counting<uint8_t>(t)); }},
        {"QueryWaypointInfo", 0x85, "03", 2, 1, 90, 5, 800, Pattern(0x85, 90),
         [](Set &s, const T &t) { s.QueryWaypointInfo(3, Counting<tagWAYPOINT_INFO>(t)); }},
        {"Cmd86", 0x86, "04", 2, 1, 4, 5, 800, Pattern(0x86, 4),
         [](Set &s, const T &t) { s.Cmd86(4, Counting<int>(t)); }},
        {"Cmd87", 0x87, "05", 2, 1, 4, 5, 800, Pattern(0x87, 4),
         [](Set &s, const T &t) { s.Cmd87(5, Counting<int>(t)); }},
        {"Cmd9C", 0x9C, "0000803f", 2, 1, 4, 5, 800, Pattern(0x9C, 4),
         [](Set &s, const T &t) { s.Cmd9C(0x3F800000u, Counting<float>(t)); }},
        {"Cmd9D", 0x9D, "", 2, 1, 4, 5, 800, Pattern(0x9D, 4),
         [](Set &s, const T &t) { s.Cmd9D(Counting<float>(t)); }},
        {"GetBreakPointInfo", 0xA3, "", 2, 1, 23, 5, 800, Pattern(0xA3, 23),
         [](Set &s, const T &t) { s.GetBreakPointInfo(Counting<tagBreakPoint_Info>(t)); }},
        {"RequestAgCountry", 0xAF, "040000000000000000", 2, 0, 9, 5, 800, "04434e000000000000",
         [](Set &s, const T &t) {
             // Zero-initialised so that the 8 bytes after the operation go out as zeros. With a
             // return-code size of 0, the leading 04 of the reply is the record's own operation
             // byte and not an error code.
             AG_COUNTRY request{};
             request.operation = AG_COUNTRY::kGet;
             s.RequestAgCountry(request, Counting<AG_COUNTRY>(t));
         }},
        {"RequestAgType", 0xAF, "0200", 2, 0, 2, 5, 800, "0205",
         [](Set &s, const T &t) {
             // Shares command id 0xAF with the country request; the first byte, 02 here and 04
             // there, and the length distinguish the two.
             AG_TYPE request{};
             request.operation = AG_TYPE::kGet;
             s.RequestAgType(request, Counting<AG_TYPE>(t));
         }},
        {"CmdC6", 0xC6, "0102", 2, 0, -1, 5, 800, "0102",
         [](Set &s, const T &t) { s.CmdC6(Bytes("0102"), Counting<Chars>(t)); }},
        {"CmdDA", 0xDA, "0a0b", 2, 2, -1, 5, 800, "0a0b",
         [](Set &s, const T &t) { s.CmdDA(Bytes("0a0b"), Counting<Chars>(t)); }},
        {"UnlockTable", 0xDF, "78563412", 2, 1, 4, 5, 800, "00000000",
         [](Set &s, const T &t) { s.UnlockTable(0x12345678u, Counting<int>(t)); }},
        {"GetConfigTableAttribute", 0xE0, "0000", 2, 2, 10, 5, 800, "0000" + HashHex(kParams) + "03000000",
         [](Set &s, const T &t) { s.GetConfigTableAttribute(0, Counting<tagCONFIG_TABLE_ATTRIBUTE>(t)); }},
        {"GetConfigTableItemAttribute", 0xE1, "00000100", 2, 2, -1, 2, 1000, ItemAttributeHex(1, "return_height", 2),
         [](Set &s, const T &t) { s.GetConfigTableItemAttribute(0, 1, Counting<Chars>(t)); }},
        {"GetConfigTableItemValue", 0xE2, "000001000000", 2, 2, -1, 2, 1000, "f4010000",
         [](Set &s, const T &t) {
             // Make(0, 0) gives three 16-bit values, 0000 0100 0000: table, a fixed 1, item. The
             // reply f4010000 is 500, the value that TableWritesReachTheController later replaces
             // on its own simulator.
             s.GetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX::Make(0, 0), Counting<Chars>(t));
         }},
        {"SetConfigTableItemValue", 0xE3, "00000100020001", 2, 2, -1, 5, 800, "01",
         [](Set &s, const T &t) { s.SetConfigTableItemValue(Bytes("00000100020001"), Counting<Chars>(t)); }},
        {"ResetConfigTableItemValue", 0xE4, "000001000200", 2, 2, -1, 5, 800, "00",
         [](Set &s, const T &t) {
             // Item 2, the same one the row before has written, so the 00 in the reply differs
             // from the 01 just stored.
             s.ResetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX::Make(0, 2), Counting<Chars>(t));
         }},
        {"GetPushConfigTableAttribute", 0xE5, "0000", 2, 2, 10, 5, 800, "0000" + HashHex(kPushItems) + "02000000",
         [](Set &s, const T &t) { s.GetPushConfigTableAttribute(0, Counting<tagCONFIG_TABLE_ATTRIBUTE>(t)); }},
        {"GetPushConfigTableItemAttribute", 0xE6, "00000100", 2, 2, -1, 5, 800, ItemAttributeHex(1, "battery", 4),
         [](Set &s, const T &t) { s.GetPushConfigTableItemAttribute(0, 1, Counting<Chars>(t)); }},
        {"BookPushConfigTableItem", 0xE7, "000001003200", 2, 2, 6, 5, 800, "000001003200",
         [](Set &s, const T &t) {
             tagPUSH_CONFIG_TABLE_ITEM_BOOK book{};
             book.tableIndex = 0;
             book.itemIndex = 1;
             // 50 is 0x32, which gives the last two bytes, 3200, of the request; the reply repeats
             // the booking.
             book.period = 50;
             s.BookPushConfigTableItem(book, Counting<tagPUSH_CONFIG_TABLE_ITEM_PARAM>(t));
         }},
        {"GetConfigCommandTableAttribute", 0xE9, "ffff", 2, 2, 8, 5, 800, HashHex(kCommands) + "02000000",
         [](Set &s, const T &t) {
             // Both command-table queries use 0xE9. The value ffff asks for the table's hash and
             // count, feff (0xFFFE) in the next row for its items, which come back joined in one
             // reply.
             s.GetConfigCommandTableAttribute(Counting<tagCONFIG_COMMAND_TABLE_ATTRIBUTE>(t));
         }},
        {"GetConfigCommandTableItemAttribute", 0xE9, "feff", 2, 2, -1, 5, 800,
         ItemAttributeHex(0, "calibrate_imu", 0) + ItemAttributeHex(1, "reboot", 0),
         [](Set &s, const T &t) { s.GetConfigCommandTableItemAttribute(0xFFFE, Counting<Chars>(t)); }},
        {"DoResetAllParam", 0xF3, "", 1, 1, 4, 5, 800, "00000000",
         [](Set &s, const T &t) { s.DoResetAllParam(Counting<int>(t)); }},
        {"GetValueByHash", 0xF8, "11223344", 2, 1, -1, 5, 800, "1122334401000000",
         [](Set &s, const T &t) { s.GetValueByHash(Bytes("11223344"), Counting<Chars>(t)); }},
        {"CmdF9", 0xF9, "abcd", 2, 1, -1, 5, 800, "abcd",
         [](Set &s, const T &t) { s.CmdF9(Bytes("abcd"), Counting<Chars>(t)); }},
        {"GetPowerLevel", 0xFD, "", 2, 0, 1, 5, 800, "01",
         [](Set &s, const T &t) { s.GetPowerLevel(Counting<uint8_t>(t)); }},
        {"CmdFE", 0xFE, "09", 2, 1, 1, 5, 800, "09",
         [](Set &s, const T &t) { s.CmdFE(9, Counting<uint8_t>(t)); }},
    };
}

class ControllerSet : public modtest::ModuleSetTest
{
protected:
    // Each call builds a separate set on the same link, so a test can hold several at once. The
    // default hook lets the callbacks through.
    std::unique_ptr<Set> MakeSet(Set::Hook hook = [] { return true; })
    {
        return std::make_unique<Set>(kHost, kController, io, std::move(hook));
    }

    // Neither a reply nor a time-out reaches the callbacks of a set with this hook.
    void ExpectSilenced(const Set::Hook &hook);

    // Sends a push of the controller to the host.
    void Push(int cmdId, const QByteArray &payloadHex, int seq = 0x1000, const QJsonArray &receiver = {10, 1},
              int version = 1, bool ack = false)
    {
        // The sender is fixed to {3, 0}, the address of kController. The other arguments let a row
        // alter one property at a time: receiver, protocol version, sequence number or the ack
        // flag.
        sim.Send(QJsonObject{{"version", version},
                             {"sender", QJsonArray{3, 0}},
                             {"receiver", receiver},
                             {"seq", seq},
                             {"cmd_set", kSet},
                             {"cmd_id", cmdId},
                             {"ack", ack},
                             {"payload", QString::fromLatin1(payloadHex)}});
    }
};

TEST_F(ControllerSet, EveryCommandWritesItsRequestAndCutsItsReply)
{
    // One set serves all rows, so a payload left over from one command would show in the request
    // of the next.
    auto set = MakeSet();
    for (const Row<Set> &row : Rows())
        RunRow(*set, row, kSet, kHost, kController);
}

TEST_F(ControllerSet, TableWritesReachTheController)
{
    auto set = MakeSet();
    auto written = std::make_shared<cmdtest::Tally>();
    // The bytes are table 0, the fixed 1, item 0 and then 2c010000, which is 300.
    set->SetConfigTableItemValue(Bytes("0000010000002c010000"), Counting<Chars>(written));
    // The write must have been answered before the read is sent, or the read could still return
    // the old value.
    ASSERT_TRUE(zavtest::WaitFor([&] { return written->Total() > 0; }));
    auto read = std::make_shared<cmdtest::Tally>();
    set->GetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX::Make(0, 0), Counting<Chars>(read));
    ASSERT_TRUE(zavtest::WaitFor([&] { return read->Total() > 0; }));
    EXPECT_EQ(read->record.toHex(), QByteArray("2c010000"));

    AG_COUNTRY country{};
    country.operation = AG_COUNTRY::kSet;
    // Copies two letters without a terminator; the rest of the field stays zero from the
    // initialisation above.
    std::memcpy(country.code, "US", 2);
    auto set3 = std::make_shared<cmdtest::Tally>();
    set->RequestAgCountry(country, Counting<AG_COUNTRY>(set3));
    ASSERT_TRUE(zavtest::WaitFor([&] { return set3->Total() > 0; }));
    // Asks the simulator for the country it now holds, so the test does not depend on the reply
    // merely echoing the request.
    EXPECT_EQ(Facts("fc", kController).value("country").toString(), QString("US"));

    auto unknown = std::make_shared<cmdtest::Tally>();
    // The simulator has no table 7. It refuses with a 2-byte code, low byte first, so 01 00 reads
    // as 1.
    set->GetConfigTableAttribute(7, Counting<tagCONFIG_TABLE_ATTRIBUTE>(unknown));
    ASSERT_TRUE(zavtest::WaitFor([&] { return unknown->Total() > 0; }));
    EXPECT_EQ(unknown->failures, 1);
    EXPECT_EQ(unknown->code, 1);    // the two code bytes 01 00, and no record after them
    EXPECT_FALSE(unknown->hasRecord);
}

// The table queries go through the engine's writer thread, which passes three requests per
// millisecond of the clock; everything else is written at once.
TEST_F(ControllerSet, TableQueriesPassTheFlowWriter)
{
    auto set = MakeSet();
    // Counts only the frames that pass the writer thread. For 0xE9 the payload decides, since the
    // item query with the same command id bypasses the thread.
    auto flowWritten = [this] {
        int n = 0;
        for (const QJsonObject &f : sim.Received()) {
            const int id = f.value("cmd_id").toInt();
            if (f.value("cmd_set").toInt() == kSet &&
                (id == 0xE1 || id == 0xE2 || id == 0xE6 || (id == 0xE9 && f.value("payload").toString() == "ffff")))
                ++n;
        }
        return n;
    };
    std::vector<std::shared_ptr<cmdtest::Tally>> tallies;
    // Hands out a fresh tally per query and keeps a second reference in the vector. Returning the
    // pointer by value matters: a later push_back may move the vector's elements.
    auto next = [&tallies] {
        tallies.push_back(std::make_shared<cmdtest::Tally>());
        return tallies.back();
    };
    // Starts a new millisecond, so that the full allowance of three is there for the queries
    // below.
    clock->AdvanceMs(1);
    // Of the seven calls that start here, five go through the writer thread: 0xE1, 0xE2, 0xE6,
    // 0xE9 with ffff, and 0xE1 again. The last two calls are written at once.
    set->GetConfigTableItemAttribute(0, 0, Counting<Chars>(next()));
    set->GetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX::Make(0, 1), Counting<Chars>(next()));
    set->GetPushConfigTableItemAttribute(0, 0, Counting<Chars>(next()));
    set->GetConfigCommandTableAttribute(Counting<tagCONFIG_COMMAND_TABLE_ATTRIBUTE>(next()));
    set->GetConfigTableItemAttribute(0, 2, Counting<Chars>(next()));
    set->GetConfigCommandTableItemAttribute(0xFFFE, Counting<Chars>(next()));
    set->GetConfigTableAttribute(0, Counting<tagCONFIG_TABLE_ATTRIBUTE>(next()));

    // 0xE0 was asked for last but does not queue behind the five, so it arrives although the clock
    // stands still.
    ASSERT_TRUE(WaitWritten(kSet, 0xE0, 1));
    ASSERT_TRUE(zavtest::WaitFor([&] { return flowWritten() >= 3; }));
    // The wait above accepts three or more. Passing the barrier first gives a fourth frame the
    // chance to arrive and fail the exact check.
    Barrier();
    EXPECT_EQ(flowWritten(), 3);
    // Of the two command-table queries, the item query went out at once; the attribute query waits.
    EXPECT_EQ(Written(kSet, 0xE9), 1);
    EXPECT_EQ(LastFrame(kSet, 0xE9).value("payload").toString(), QString("feff"));

    // One more millisecond admits up to three further requests, enough for the two still waiting:
    // 3 + 2 = 5.
    clock->AdvanceMs(1);
    ASSERT_TRUE(zavtest::WaitFor([&] {
        for (const auto &t : tallies)
            if (t->Total() == 0)
                return false;
        return true;
    }));
    EXPECT_EQ(flowWritten(), 5);
    for (const auto &t : tallies)
        EXPECT_EQ(t->successes, 1) << t->Describe();
}

// Replies too short for a record with code 0, and the code alone, as the frame's table says.
TEST_F(ControllerSet, ShortAndBareReplies)
{
    auto set = MakeSet();
    struct Case
    {
        const char *name;
        int cmdId;
        const char *reply;
        int successes;
        // The code passed to the failure callback. It is 0 when the device reported success but
        // the bytes after the code do not fill the record.
        int code;
        const char *record;    // nullptr: no record
        std::function<void(Set &, const T &)> call;
    };
    // What a bare code leads to depends on the record type. An int with code 00 succeeds as zero,
    // while a 9-byte record with code 00 fails without a record. A uint8_t with code 05 fails but
    // hands over 05 as its record, and Chars with 0300 hands over both code bytes. Where the
    // return-code size is 0, as for 0xFD, the single byte 2a is the record itself.
    const Case cases[] = {
        {"table value 03 00", 0xE2, "0300", 0, 3, "0300",
         [](Set &s, const T &t) { s.GetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX::Make(2, 7), Counting<Chars>(t)); }},
        {"command table 2 + 5 bytes", 0xE9, "00000102030405", 0, 0, nullptr,
         [](Set &s, const T &t) {
             s.GetConfigCommandTableAttribute(Counting<tagCONFIG_COMMAND_TABLE_ATTRIBUTE>(t));
         }},
        {"controller type one byte", 0xAF, "02", 0, 0, nullptr,
         [](Set &s, const T &t) { s.RequestAgType(AG_TYPE{AG_TYPE::kGet, 0}, Counting<AG_TYPE>(t)); }},
        {"int, code 0 alone", 0x2A, "00", 1, 0, "00000000",
         [](Set &s, const T &t) { s.Cmd2A(1, Counting<int>(t)); }},
        {"9-byte record, code 0 alone", 0x07, "00", 0, 0, nullptr,
         [](Set &s, const T &t) { s.GetFlyLimit(Counting<FLY_LIMIT>(t)); }},
        {"uint8_t, code 05 alone", 0xFE, "05", 0, 5, "05",
         [](Set &s, const T &t) { s.CmdFE(1, Counting<uint8_t>(t)); }},
        {"no code, uint8_t 2A", 0xFD, "2a", 1, 0, "2a",
         [](Set &s, const T &t) { s.GetPowerLevel(Counting<uint8_t>(t)); }},
        {"float, code 07 alone", 0x9D, "07", 0, 7, nullptr,
         [](Set &s, const T &t) { s.Cmd9D(Counting<float>(t)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is given per command id, so cmdId has to match the command that the row's call
        // sends.
        const auto tally = Answered([&](const T &t) { c.call(*set, t); }, c.cmdId, kSet, c.reply);
        EXPECT_EQ(tally->Total(), 1) << tally->Describe();
        EXPECT_EQ(tally->successes, c.successes) << tally->Describe();
        EXPECT_EQ(tally->code, c.code);
        EXPECT_EQ(tally->hasRecord, c.record != nullptr);
        if (c.record) {
            EXPECT_EQ(tally->record.toHex(), QByteArray(c.record));
        }
    }
    // The request of the first case, as the table commands write it.
    sim.ClearReceived();
    auto t = std::make_shared<cmdtest::Tally>();
    set->GetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX::Make(2, 7), Counting<Chars>(t));
    ASSERT_TRUE(WaitWritten(kSet, 0xE2, 1));
    // Table 2, the fixed 1 and item 7, each as two bytes with the low one first.
    EXPECT_EQ(LastFrame(kSet, 0xE2).value("payload").toString(), QString("020001000700"));
}

TEST_F(ControllerSet, FloatRepliesArriveAsValues)
{
    auto set = MakeSet();
    float got = 0;
    const auto tally = Answered(
        [&](const T &t) {
            Callbacks<float> cb = Counting<float>(t);
            // Takes a copy of the counting callback before it is replaced, so the new one can
            // record the value and still count the success.
            auto counted = cb.success;
            cb.success = [&got, counted](const float &v) {
                got = v;
                counted(v);
            };
            set->Cmd9D(cb);
        },
        0x9D, kSet, "000000c0bf");
    // After the code byte 00 come 0000c0bf, low byte first: 0xBFC00000, the bit pattern of -1.5.
    EXPECT_EQ(tally->successes, 1) << tally->Describe();
    EXPECT_FLOAT_EQ(got, -1.5f);
}

TEST_F(ControllerSet, AnswersReachTheCallerAfterTheSetIsGone)
{
    auto answered = std::make_shared<cmdtest::Tally>();
    {
        // The inner block destroys the set right after the request is sent, before the event loop
        // has handled any answer.
        auto set = MakeSet();
        set->GetPowerLevel(Counting<uint8_t>(answered));
    }
    ASSERT_TRUE(zavtest::WaitFor([&] { return answered->Total() > 0; }));
    EXPECT_EQ(answered->successes, 1);

    sim.Rule(QJsonObject{{"cmd_set", kSet}, {"cmd_id", 0x39}}, QJsonObject{{"reply", QJsonValue::Null}});
    auto silent = std::make_shared<cmdtest::Tally>();
    {
        auto set = MakeSet();
        set->DoEnterFlightDataMode(Counting<int>(silent), 0, 1500);
    }
    // The clock may move only after the request has been written; otherwise the tick could pass
    // before the request's time starts to count.
    ASSERT_TRUE(WaitWritten(kSet, 0x39, 1));
    // One millisecond beyond the 1500 of the request, which was sent with 0 as its number of
    // tries.
    Tick(1501);
    QCoreApplication::processEvents();
    EXPECT_EQ(silent->timeouts, 1) << silent->Describe();
    EXPECT_EQ(silent->Total(), 1);
}

TEST_F(ControllerSet, AClosedHookSilencesEveryCallback)
{
    // An empty std::function counts as closed too: a set without a hook must not call back, nor
    // fail by calling the empty function.
    for (const Set::Hook &hook : {Set::Hook([] { return false; }), Set::Hook()}) {
        SCOPED_TRACE(hook ? "hook answering false" : "no hook");
        sim.Command(QJsonObject{{"cmd", "clear"}});
        // The helper expects exactly two 0xFD frames, so the second round must not see those of
        // the first.
        sim.ClearReceived();
        ExpectSilenced(hook);
    }
}

void ControllerSet::ExpectSilenced(const Set::Hook &hook)
{
    auto closed = MakeSet(hook);
    // Shares the link with the closed set and serves as a marker: its reply shows that the link
    // still delivers answers.
    auto open = MakeSet();

    sim.Rule(QJsonObject{{"cmd_set", kSet}, {"cmd_id", 0x39}}, QJsonObject{{"reply", QJsonValue::Null}});
    auto silent = std::make_shared<cmdtest::Tally>();
    closed->DoEnterFlightDataMode(Counting<int>(silent), 0, 1500);
    ASSERT_TRUE(WaitWritten(kSet, 0x39, 1));
    // Ticks past the time-out twice, so that a callback held back by one round would still be
    // caught.
    Tick(1501);
    Tick(1501);

    // Replies come back in order: once the open set's answer is in, the closed set's was taken.
    auto answered = std::make_shared<cmdtest::Tally>();
    closed->GetPowerLevel(Counting<uint8_t>(answered));
    auto later = std::make_shared<cmdtest::Tally>();
    open->GetPowerLevel(Counting<uint8_t>(later));
    ASSERT_TRUE(zavtest::WaitFor([&] { return later->Total() > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(answered->Total(), 0) << answered->Describe();
    EXPECT_EQ(silent->Total(), 0) << silent->Describe();
    // Both requests were written: the hook holds back callbacks and does not stop the sending.
    EXPECT_EQ(Written(kSet, 0xFD), 2);
}

// A request too long for any frame is never written; it still ends, once, as a failure.
TEST_F(ControllerSet, ARequestTooLongForAFrameEndsAsAFailure)
{
    auto set = MakeSet();
    auto tally = std::make_shared<cmdtest::Tally>();
    // 2000 bytes exceed what a frame can hold, so the request ends without a reply or a time-out.
    set->CmdC6(Chars(2000, '\x01'), Counting<Chars>(tally));
    ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
    // 10000 ms is well beyond five tries of 800 ms, so a time-out reported in addition to the
    // failure would show in the total.
    Tick(10000);
    Barrier();
    QCoreApplication::processEvents();
    EXPECT_EQ(tally->failures, 1) << tally->Describe();
    EXPECT_EQ(tally->Total(), 1) << tally->Describe();
    EXPECT_EQ(Written(kSet, 0xC6), 0);
}

TEST_F(ControllerSet, ShellCommandAskedFromAnotherThreadLeavesFromTheSetsThread)
{
    auto set = MakeSet();
    auto tally = std::make_shared<cmdtest::Tally>();
    Callbacks<Chars> cb = Counting<Chars>(tally);
    Qt::HANDLE answeredOn = nullptr;
    auto counted = cb.success;
    // Notes the thread on which the answer is delivered and then counts as usual; the comparison
    // at the end needs that thread.
    cb.success = [&answeredOn, counted](const Chars &v) {
        answeredOn = QThread::currentThreadId();
        counted(v);
    };
    // Emitting the signal from a foreign thread is what is tested here: the set has to carry the
    // request over to its own thread.
    std::thread other([&] { emit set->DoShellTestAsyc(Bytes("0102"), cb); });
    // Joined before anything is awaited, so the request cannot depend on the asking thread staying
    // alive, and the captured references remain valid while it runs.
    other.join();
    ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
    EXPECT_EQ(tally->successes, 1);
    EXPECT_EQ(tally->record.toHex(), QByteArray("0102"));
    // The test's own thread, the one the set was created on, has to run the callback.
    EXPECT_EQ(answeredOn, QThread::currentThreadId());
    cmdtest::ExpectFrame(LastFrame(kSet, 0xC6), 1, modtest::Ep(kHost), modtest::Ep(kController), kSet, 0xC6, "0102",
                         false, 2);
}

// Every push the set follows, and the pushes it must not: each row is followed by a book-data
// push, whose signal proves that everything before it has been dispatched.
TEST_F(ControllerSet, PushesReachTheirSignals)
{
    auto set = MakeSet();
    QStringList seen;
    // Dumps the record byte for byte, so the rows compare its whole content, including bytes that
    // no field check would look at.
    auto hex = [](const void *p, size_t n) { return QByteArray(static_cast<const char *>(p), int(n)).toHex(); };
    QObject::connect(set.get(), &Set::PushOsdGeneralData, [&](const OSD_GENERAL_DATA &d) {
        seen << "osd " + QString::number(d.roll.Value()) + " " + hex(&d, sizeof(d));
    });
    QObject::connect(set.get(), &Set::PushHomePoint,
                     [&](const OSD_HOME_POINT_DATA &d) { seen << "home " + hex(&d, sizeof(d)); });
    QObject::connect(set.get(), &Set::PushSmartBatteryStatus,
                     [&](const SMART_BATTERY_STATUS &d) { seen << "battery " + hex(&d, sizeof(d)); });
    QObject::connect(set.get(), &Set::PushWaypointMissionStatus,
                     [&](const WAYPOINT_MISSION_STATUS_PUSH &d) { seen << "waypoint " + hex(&d, sizeof(d)); });
    QObject::connect(set.get(), &Set::PushNoneMissionStatus,
                     [&](const NONE_MISSION_STATUS_PUSH &d) { seen << "none " + hex(&d, sizeof(d)); });
    QObject::connect(set.get(), &Set::PushArriveWaypointEvent,
                     [&](const ARRIVE_WAYPOINT_EVENT_PUSH &d) { seen << "arrive " + hex(&d, sizeof(d)); });
    QObject::connect(set.get(), &Set::PushBookData,
                     [&](const Chars &d) { seen << "book " + hex(d.data(), d.size()); });
    QObject::connect(set.get(), &Set::PushFlylimitVersionData,
                     [&](const FLYLIMIT_VERSION_PUSH &d) { seen << "flylimit " + hex(&d, sizeof(d)); });
    // The sequence number is written in hexadecimal, so 0x1234 appears as "rpc 1234".
    QObject::connect(set.get(), &Set::PushRPCCtrlData, [&](uint16_t seq, const Chars &d) {
        seen << "rpc " + QString::number(seq, 16) + " " + hex(d.data(), d.size());
    });

    // 26 pattern bytes, the two bytes f6ff and 32 more make 60. Read as a signed 16-bit value with
    // the low byte first, f6ff is -10, the roll expected at byte 26.
    const QByteArray osd60 = Pattern(0, 26) + "f6ff" + Pattern(28, 32);
    // 64 digits stand for 32 zero bytes; the rows cut from them the padding of a short record.
    const QByteArray zeros = QByteArray(64, '0');
    struct Case
    {
        const char *name;
        int cmdId;
        QByteArray payload;
        QString expect;    // empty: no signal
        int seq;
        QJsonArray receiver;
        int version;
        bool ack;
    };
    const QJsonArray host{10, 1};
    // Two rules for length show here. OSD, home, battery and flylimit records need their full size
    // and ignore extra bytes: 52 bytes of OSD raise nothing, while 60 are cut to 53 (106 digits).
    // Mission and arrival records are 32 bytes and are filled up with zeros: 010203 plus 58 digits
    // makes 64. In the mission push, a first byte of 01 selects the waypoint signal and 02 the
    // other one.
    const Case cases[] = {
        {"osd 52 bytes", 0x43, Pattern(0, 52), "", 0x10, host, 1, false},
        {"osd 60 bytes", 0x43, osd60, "osd -10 " + osd60.left(106), 0x11, host, 1, false},
        {"osd to another module", 0x43, osd60, "", 0x12, {3, 1}, 1, false},
        {"osd to the mobile app", 0x43, osd60, "osd -10 " + osd60.left(106), 0x13, {2, 5}, 1, false},
        {"osd as V3 frame", 0x43, osd60, "", 0x14, host, 3, false},
        {"home 36 bytes", 0x44, Pattern(1, 36), "", 0x15, host, 1, false},
        {"home 37 bytes", 0x44, Pattern(1, 37), "home " + Pattern(1, 37), 0x16, host, 1, false},
        {"battery 29 bytes", 0x51, Pattern(2, 29), "", 0x17, host, 1, false},
        {"battery 30 bytes", 0x51, Pattern(2, 30), "battery " + Pattern(2, 30), 0x18, host, 1, false},
        {"mission empty", 0x88, "", "", 0x19, host, 1, false},
        {"mission waypoint", 0x88, "010203", "waypoint 010203" + zeros.left(58), 0x1A, host, 1, false},
        {"mission other", 0x88, "020203", "none 020203" + zeros.left(58), 0x1B, host, 1, false},
        {"arrive short", 0x89, "0102", "arrive 0102" + zeros.left(60), 0x1C, host, 1, false},
        {"arrive long", 0x89, Pattern(3, 40), "arrive " + Pattern(3, 32), 0x1D, host, 1, false},
        {"book empty", 0xBF, "", "book ", 0x1E, host, 1, false},
        {"book flagged as ack", 0xBF, "abcd", "book abcd", 0x1F, host, 1, true},
        {"flylimit 27 bytes", 0xCE, Pattern(4, 27), "", 0x20, host, 1, false},
        {"flylimit 28 bytes", 0xCE, Pattern(4, 28), "flylimit " + Pattern(4, 28), 0x21, host, 1, false},
        {"rpc 2 bytes", 0xD7, "0102", "", 0x1234, host, 1, false},
        {"rpc 3 bytes", 0xD7, "010203", "rpc 1234 010203", 0x1234, host, 1, false},
        {"late reply", 0x2A, "0000000000", "", 0x22, host, 1, true},
    };
    // Raised once per row, so each marker differs and a marker of an earlier row cannot end the
    // wait.
    int sentinel = 0x400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        Push(c.cmdId, c.payload, c.seq, c.receiver, c.version, c.ack);
        // The first marker is "book 0401". Its last four digits are sent as the payload, two bytes
        // that the book signal turns back into the same text.
        const QString mark = QStringLiteral("book %1").arg(++sentinel, 4, 16, QChar('0'));
        Push(0xBF, mark.mid(5).toLatin1(), sentinel);
        ASSERT_TRUE(zavtest::WaitFor([&] { return seen.contains(mark); }));
        const QStringList expected = c.expect.isEmpty() ? QStringList{mark} : QStringList{c.expect, mark};
        // Compares the complete list, so a signal too many, a wrong one or one out of order fails
        // just like a missing one.
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(ControllerSet, ControlDataPushIsAcknowledgedByItsListenerOnly)
{
    auto set = MakeSet();
    // The set does not answer this push by itself; the slot does, passing on the sequence number
    // it was given.
    QObject::connect(set.get(), &Set::PushRPCCtrlData,
                     [&](uint16_t seq, const Chars &) { set->AckRPCCtrlData(seq, Bytes("00")); });
    sim.ClearReceived();
    Push(0xD7, "010203", 0x1234);
    // The wait looks at the command id alone, which is enough because the received list was
    // emptied just before the push.
    ASSERT_GE(sim.WaitForFrame([](const QJsonObject &f) { return f.value("cmd_id").toInt() == 0xD7; }), 0);
    const QJsonObject ack = LastFrame(kSet, 0xD7);
    cmdtest::ExpectFrame(ack, 1, modtest::Ep(kHost), modtest::Ep(kController), kSet, 0xD7, "00", true, 0);
    // The ack has to repeat the number of the push, since that is what ties the two together.
    EXPECT_EQ(ack.value("seq").toInt(), 0x1234);

    // Without a listener that answers, nothing is sent back.
    auto quiet = MakeSet();
    // Removes the set whose slot answers. The other set stays, so the push still has a receiver
    // but no listener.
    set.reset();
    sim.ClearReceived();
    Push(0xD7, "010203", 0x1235);
    Push(0x88, "01");
    Barrier();
    // Only frames of this command set count as an answer; others on the link are passed over.
    for (const QJsonObject &f : sim.Received()) {
        EXPECT_NE(f.value("cmd_set").toInt(), kSet) << "unexpected frame " << f.value("frame").toString().toStdString();
    }
}

TEST_F(ControllerSet, EverySetOnTheLinkHearsEachPush)
{
    auto first = MakeSet();
    auto second = MakeSet();
    int a = 0;
    int b = 0;
    QObject::connect(first.get(), &Set::PushBookData, [&](const Chars &) { ++a; });
    QObject::connect(second.get(), &Set::PushBookData, [&](const Chars &) { ++b; });
    Push(0xBF, "01");
    Push(0xBF, "02");
    ASSERT_TRUE(zavtest::WaitFor([&] { return a == 2 && b == 2; }));
    // The wait above ends as soon as both reach 2. A push delivered twice would raise a counter
    // further, and the barrier gives it time to do so.
    Barrier();
    QCoreApplication::processEvents();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
}

TEST_F(ControllerSet, BookedRecordsAreTakenOnlyFromTheAddressedModule)
{
    auto set = MakeSet();
    QStringList seen;
    QObject::connect(set.get(), &Set::PushBookData, [&](const Chars &d) { seen << QString::fromLatin1(QByteArray(d.data(), int(d.size())).toHex()); });
    // Each payload spells its sender: {3, 6} sends 0306, {26, 0} sends 1a00 and {3, 0} sends 0300.
    // The set's own module comes last, so the two foreign pushes were sent before the one that
    // ends the wait.
    for (const QJsonArray &sender : {QJsonArray{3, 6}, QJsonArray{26, 0}, QJsonArray{3, 0}}) {
        sim.Send(QJsonObject{{"version", 1}, {"sender", sender}, {"receiver", QJsonArray{10, 1}}, {"seq", 0x600},
                             {"cmd_set", kSet}, {"cmd_id", 0xBF}, {"ack", false},
                             {"payload", QStringLiteral("%1%2").arg(sender[0].toInt(), 2, 16, QChar('0')).arg(sender[1].toInt(), 2, 16, QChar('0'))}});
    }
    ASSERT_TRUE(zavtest::WaitFor([&] { return !seen.isEmpty(); }));
    Barrier();
    QCoreApplication::processEvents();
    // Only the record from {3, 0} may remain. The same device type at index 6 is not enough, so
    // type and index both have to match.
    EXPECT_EQ(seen, QStringList{"0300"});
}

} // namespace
