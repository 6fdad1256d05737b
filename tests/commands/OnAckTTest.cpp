/*
 * Runs the reply parser behind OnAckT on hand-written hex payloads and checks which callback it
 * ends in, with what code and what record. Parse feeds one payload to zav_reply::Cut and notes the
 * result in an Outcome, and RunTable compares such outcomes with rows of expected ones. The frame
 * tests pack a payload into a ZAVCommand first and go through OnAckT itself, including a command
 * that holds no frame. The log test triggers size errors and a missing failure function, then
 * looks for their lines in the log file, for which the logger has to be running first.
 */
#include "LogTestUtil.h"
#include "OnAckT.h"
#include "ZAVGeneralRecords.h"
#include "ZAVLogger.h"
#include "ZAVV1CmdPacker.h"
#include "ZAVV3CmdPacker.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// What one parse ended in: which callback ran, how often, and the record it was given, as bytes.
struct Outcome
{
    int successes = 0;
    int failures = 0;
    // Stays -1 until a callback runs; a success sets 0. A four-byte code ffffffff also reads as
    // -1, so the two counters, not this field, tell whether a callback ran.
    int code = -1;
    // Kept apart from the bytes because a raw record may be present and empty: code 0 alone gives
    // an empty vector, which differs from a null record pointer.
    bool hasRecord = false;
    QByteArray record;

    std::string Describe() const
    {
        return "successes " + std::to_string(successes) + " failures " + std::to_string(failures) + " code " +
               std::to_string(code) + (hasRecord ? " record " + record.toHex().toStdString() : " no record");
    }
};

// Turns a record back into the bytes it was cut from, so that one table format serves every record
// type. The branch is picked at compile time, since the expressions of one branch would not
// compile for the types of another.
template <typename T>
QByteArray BytesOf(const T &record)
{
    if constexpr (std::is_same<T, std::vector<char>>::value)
        return QByteArray(record.data(), static_cast<int>(record.size()));
    else if constexpr (std::is_integral<T>::value) {
        // Lowest byte first, as on the wire: 0x12345678 becomes 78 56 34 12. A negative int is
        // sign-extended by the cast, but no more than sizeof(T) bytes are taken, so -1 as int
        // gives four ff bytes.
        QByteArray out;
        for (size_t i = 0; i < sizeof(T); ++i)
            out.append(static_cast<char>(static_cast<uint64_t>(record) >> (8 * i)));
        return out;
    } else if constexpr (std::is_same<T, tagRequestCFGCmdAck2>::value) {
        // The two four-byte fields and the data are joined one after the other, because the data
        // has a length of its own that sizeof does not cover.
        QByteArray out(reinterpret_cast<const char *>(record.dataLength.bytes), 4);
        out.append(reinterpret_cast<const char *>(record.more.bytes), 4);
        return out + record.data;
    } else {
        // Takes the memory image of the struct, which equals the wire bytes as long as the record
        // has no padding. The status record, for instance, has to be exactly 5 bytes.
        return QByteArray(reinterpret_cast<const char *>(&record), sizeof(T));
    }
}

// Runs one parse with recording callbacks. With withFailure or withSuccess false, that
// std::function stays empty, which is how the tests reach the paths where a caller gave no
// callback.
template <typename T>
Outcome Parse(const char *hex, unsigned int returnCodeSize, bool withFailure = true, bool withSuccess = true)
{
    // Has to stay a named local: Cut gets a bare pointer into it, and the callbacks read the
    // record during that call.
    const QByteArray payload = QByteArray::fromHex(hex);
    Outcome out;
    std::function<void(const T &)> success;
    std::function<void(int, const T *)> failure;
    if (withSuccess)
        success = [&](const T &record) {
            ++out.successes;
            out.code = 0;
            out.hasRecord = true;
            out.record = BytesOf(record);
        };
    // Copies the record's bytes inside the callback, so the Outcome does not depend on the record
    // pointer once the callback has returned. A null pointer leaves the byte array empty and
    // hasRecord false.
    if (withFailure)
        failure = [&](int code, const T *record) {
            ++out.failures;
            out.code = code;
            out.hasRecord = record != nullptr;
            if (record)
                out.record = BytesOf(*record);
        };
    zav_reply::Cut<T>(payload.constData(), static_cast<size_t>(payload.size()), returnCodeSize, success, failure);
    return out;
}

enum Kind { kSuccess, kFailure, kNothing };

// One row: return-code size S, payload as hex, and the expected end. An empty string as record
// means a record without bytes, while nullptr means that the callback got no record.
struct Case
{
    const char *name;
    unsigned int S;
    const char *payload;
    Kind kind;
    int code;
    const char *record;    // hex of the record handed over; nullptr: no record
};

// T is the record type the parser is asked for, so one table can hold rows for a single type only.
// The trace carries the row's name, which tells failing rows apart.
template <typename T>
void RunTable(const Case *cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const Outcome out = Parse<T>(c.payload, c.S);
        // The sum catches a parse that ends in both callbacks or runs one twice; the checks below
        // then settle which one it was.
        EXPECT_EQ(out.successes + out.failures, c.kind == kNothing ? 0 : 1) << out.Describe();
        if (c.kind == kSuccess) {
            EXPECT_EQ(out.successes, 1) << out.Describe();
        }
        if (c.kind == kFailure) {
            EXPECT_EQ(out.failures, 1) << out.Describe();
            // Compared for failures only, because Parse itself sets the code to 0 on success.
            EXPECT_EQ(out.code, c.code);
        }
        if (c.kind != kNothing) {
            EXPECT_EQ(out.hasRecord, c.record != nullptr) << out.Describe();
            if (c.record) {
                // toHex writes lower-case digits, so the expected records in the tables must be
                // lower case too.
                EXPECT_EQ(out.record.toHex(), QByteArray(c.record));
            }
        }
    }
}

TEST(OnAckT, ShortFormOneByteRecord)
{
    // With nothing behind the code, the record is read from the start of the payload: 05 gives
    // code 5 and record 05, and 3412 with a two-byte code gives 0x1234 and record 34. A lone 00
    // thereby yields record 00 and counts as a success.
    const Case cases[] = {
        {"code 0 and the record", 1, "0007", kSuccess, 0, "07"},
        {"trailing bytes are ignored", 1, "0007ffff", kSuccess, 0, "07"},
        {"code 0 alone gives a zero record", 1, "00", kSuccess, 0, "00"},
        {"error code alone is the record", 1, "05", kFailure, 5, "05"},
        {"error code with its record", 1, "0509", kFailure, 5, "09"},
        {"empty payload", 1, "", kFailure, 0, nullptr},
        {"no return code: payload is the record", 0, "2a", kSuccess, 0, "2a"},
        {"no return code, empty payload", 0, "", kFailure, 0, nullptr},
        {"two-byte code 0x1234", 2, "341209", kFailure, 0x1234, "09"},
        {"two-byte code alone, its low byte is the record", 2, "3412", kFailure, 0x1234, "34"},
        {"two-byte code, payload holds only one byte: that byte is the record", 2, "07", kSuccess, 0, "07"},
        {"four-byte code that reads negative", 4, "ffffffff", kFailure, -1, "ff"},
    };
    RunTable<uint8_t>(cases, std::size(cases));
}

TEST(OnAckT, ShortFormTwoAndFourByteRecords)
{
    // The record is taken from the code's own bytes only if nothing follows the code and those
    // bytes fill it. 0502 with a one-byte code has one byte behind the code and gives no record,
    // though the payload is two bytes long; with a two-byte code the same bytes give code 0x0205
    // and record 0502.
    const Case twoByte[] = {
        {"upgrade-mode record", 1, "000204", kSuccess, 0, "0204"},
        {"code 0 alone", 1, "00", kSuccess, 0, "0000"},
        {"cut short by one byte", 1, "0002", kFailure, 0, nullptr},
        // A refusal's record is never made up of bytes the device did not send.
        {"error code alone", 1, "05", kFailure, 5, nullptr},
        {"error code, record cut short", 1, "0502", kFailure, 5, nullptr},
        {"two-byte code alone holds the record", 2, "0502", kFailure, 0x0205, "0502"},
    };
    RunTable<tagENTER_UPGRADE_MODE_ACK>(twoByte, std::size(twoByte));

    // The same rule at four bytes: a two-byte code alone cannot fill an int, a four-byte code
    // alone can. Code 0 alone still succeeds with a zero int, whereas code 0 with three record
    // bytes is a failure with code 0.
    const Case fourByte[] = {
        {"int reply", 1, "0078563412", kSuccess, 0, "78563412"},
        {"code 0 alone", 1, "00", kSuccess, 0, "00000000"},
        {"error code alone", 1, "05", kFailure, 5, nullptr},
        {"two-byte code alone", 2, "3412", kFailure, 0x1234, nullptr},
        {"four-byte code alone holds the record", 4, "f0000000", kFailure, 0xF0, "f0000000"},
        {"record cut short", 1, "00785634", kFailure, 0, nullptr},
    };
    RunTable<int>(fourByte, std::size(fourByte));

    // A resume request (0xF0) with the block number it names, and one too short to name any.
    const Case resume[] = {
        {"resume after block 9", 1, "f009000000", kFailure, 0xF0, "09000000"},
        {"resume without its block", 1, "f0", kFailure, 0xF0, nullptr},
    };
    RunTable<uint32_t>(resume, std::size(resume));
}

TEST(OnAckT, LongFormRecords)
{
    // For this 5-byte record there is no zero record to fall back on: code 0 alone is a failure
    // with code 0, so callers cannot take that code in the failure callback to mean success.
    // Behind an error code the record is handed over only when all 5 bytes are there. Surplus
    // bytes are cut off.
    const Case cases[] = {
        {"status record", 1, "00aa01bbccdd", kSuccess, 0, "aa01bbccdd"},
        {"status record and more", 1, "00aa01bbccddeeff", kSuccess, 0, "aa01bbccdd"},
        {"code 0 alone has no record", 1, "00", kFailure, 0, nullptr},
        {"code 0, record one byte short", 1, "00aa01bbcc", kFailure, 0, nullptr},
        {"error code alone", 1, "05", kFailure, 5, nullptr},
        {"error code with the record", 1, "05aa01bbccdd", kFailure, 5, "aa01bbccdd"},
        {"error code, record cut short", 1, "05aa01", kFailure, 5, nullptr},
        {"empty payload", 1, "", kFailure, 0, nullptr},
        {"no return code and the record", 0, "aa01bbccdd", kSuccess, 0, "aa01bbccdd"},
        {"no return code, short", 0, "aa01bbcc", kFailure, 0, nullptr},
        {"two-byte code", 2, "3412aa01bbccdd", kFailure, 4660, "aa01bbccdd"},
        {"return-code size 3", 3, "000000aa01bbccdd", kSuccess, 0, "aa01bbccdd"},
    };
    RunTable<tagDEVICE_STATUS_ACK>(cases, std::size(cases));
}

TEST(OnAckT, VariableRecordTakesItsDataBoundedByTheReply)
{
    // The record needs its 8 header bytes and at least one data byte. The length field does not
    // decide how much is copied: 00010000 announces 256 bytes, yet the record ends with the two
    // bytes aabb that the reply carries.
    const Case cases[] = {
        {"package version chunk", 1, "00" "04000000" "00000000" "04030201", kSuccess, 0,
         "04000000" "00000000" "04030201"},
        {"announced length beyond the reply", 1, "00" "00010000" "01000000" "aabb", kSuccess, 0,
         "00010000" "01000000" "aabb"},
        {"header only, no data byte", 1, "00" "00000000" "00000000", kFailure, 0, nullptr},
        {"error with a chunk", 1, "07" "01000000" "00000000" "ee", kFailure, 7, "01000000" "00000000" "ee"},
    };
    RunTable<tagRequestCFGCmdAck2>(cases, std::size(cases));
}

TEST(OnAckT, RawForm)
{
    // The vector gets whatever follows the code. An error code alone hands over its own byte, and
    // a payload shorter than the code is a failure with code 0 that hands over the bytes there
    // are.
    const Case cases[] = {
        {"no return code: every byte", 0, "0001020304", kSuccess, 0, "0001020304"},
        {"no return code, empty payload: empty vector", 0, "", kSuccess, 0, ""},
        {"code 0 alone: empty vector", 1, "00", kSuccess, 0, ""},
        {"code 0 and data", 1, "00abcd", kSuccess, 0, "abcd"},
        {"error code alone: the code's byte", 1, "05", kFailure, 5, "05"},
        {"error code and data", 1, "05abcd", kFailure, 5, "abcd"},
        {"payload shorter than the code", 2, "05", kFailure, 0, "05"},
        {"empty payload with a code expected", 1, "", kFailure, 0, ""},
    };
    RunTable<std::vector<char>>(cases, std::size(cases));
}

TEST(OnAckT, OversizedReturnCodeEndsInFailure)
{
    // Sizes above four are refused. At size 5 the payload would be long enough for the code and
    // the 5-byte record, so it is the code size that leads to the failure, not a lack of bytes.
    for (unsigned int S : {5u, 128u, 129u, 1000u}) {
        SCOPED_TRACE(S);
        const char *payload = "000000000000000000000000000000aa01bbccdd";
        for (const Outcome &out : {Parse<tagDEVICE_STATUS_ACK>(payload, S), Parse<uint8_t>(payload, S)}) {
            EXPECT_EQ(out.successes, 0);
            EXPECT_EQ(out.failures, 1);
            EXPECT_EQ(out.code, 0);
            EXPECT_FALSE(out.hasRecord);
        }
        const Outcome raw = Parse<std::vector<char>>(payload, S);
        EXPECT_EQ(raw.failures, 1);
        EXPECT_FALSE(raw.hasRecord);
    }
}

TEST(OnAckT, EmptyCallbacksAreSkipped)
{
    // Error without a failure function: nothing runs.
    for (const char *payload : {"05", "05aa01bbccdd"}) {
        const Outcome out = Parse<tagDEVICE_STATUS_ACK>(payload, 1, false);
        EXPECT_EQ(out.successes + out.failures, 0);
    }
    // Code 0 without a success function must not be reported as a failure instead.
    const Outcome quiet = Parse<uint8_t>("0007", 1, true, false);
    EXPECT_EQ(quiet.successes + quiet.failures, 0);
    const Outcome raw = Parse<std::vector<char>>("05", 1, false);
    EXPECT_EQ(raw.successes + raw.failures, 0);
}

} // namespace

namespace {

// A reply frame of the given version carrying the payload, as a decoder hands it on.
ZAVCommand ReplyFrame(int protocolType, const QByteArray &payload)
{
    std::shared_ptr<ZAVCmdPacker> packer;
    // Version 4 takes the V3 packer, and other numbers end up with the V1 packer; the tests pass 2
    // for that.
    if (protocolType == 4)
        packer = std::make_shared<ZAVV3CmdPacker>();
    else
        packer = std::make_shared<ZAVV1CmdPacker>();
    packer->sender = MODULE_ID(3, 6);
    packer->receiver = MODULE_ID(10, 1);
    packer->ackType = ZAVCmdPacker::kAckFrame;
    packer->cmdId = 0x0C;
    packer->payload.assign(payload.begin(), payload.end());
    ZAVCommand command;
    // An EXPECT rather than an ASSERT, because gtest's ASSERT macros return without a value and
    // cannot stand in a function that returns a ZAVCommand.
    EXPECT_TRUE(packer->Pack(command, 4321));
    // Without the raw frame, OnAckT has to find the payload in the remaining parts of the command.
    command.wireFrame.clear();
    return command;
}

TEST(OnAckTFrames, BothVersionsCarryTheSamePayload)
{
    for (int version : {2, 4}) {
        SCOPED_TRACE(version);
        int successes = 0, failures = 0;
        tagDEVICE_STATUS_ACK got{};
        OnAckT<tagDEVICE_STATUS_ACK>(
            ReplyFrame(version, QByteArray::fromHex("00aa01bbccdd")), 1,
            [&](const tagDEVICE_STATUS_ACK &r) {
                ++successes;
                got = r;
            },
            [&](int, const tagDEVICE_STATUS_ACK *) { ++failures; });
        EXPECT_EQ(successes, 1);
        EXPECT_EQ(failures, 0);
        EXPECT_TRUE(got.IsLoader());

        // Folds the outcome into one number: 9 * 1000 + 9 = 9009 for code 9 with record 9, plain 9
        // for a null record, 0 for a success and -1 if no callback ran.
        int code = -1;
        OnAckT<uint8_t>(ReplyFrame(version, QByteArray::fromHex("09")), 1, [&](const uint8_t &) { code = 0; },
                        [&](int c, const uint8_t *r) { code = r ? c * 1000 + *r : c; });
        EXPECT_EQ(code, 9 * 1000 + 9);
    }
}

// A command without a frame counts as a failure with code 0 and no record, even in the raw form
// with code size 0, where an empty payload would have been a success with an empty vector.
TEST(OnAckTFrames, NoFrameIsNoReply)
{
    ZAVCommand nothing;
    int failures = 0, successes = 0;
    OnAckT<std::vector<char>>(nothing, 0, [&](const std::vector<char> &) { ++successes; },
                              [&](int code, const std::vector<char> *record) {
                                  ++failures;
                                  EXPECT_EQ(code, 0);
                                  EXPECT_EQ(record, nullptr);
                              });
    OnAckT<uint8_t>(nothing, 1, [&](const uint8_t &) { ++successes; },
                    [&](int code, const uint8_t *record) {
                        ++failures;
                        EXPECT_EQ(code, 0);
                        EXPECT_EQ(record, nullptr);
                    });
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(failures, 2);
}

TEST(OnAckTFrames, TimeoutAdapterCallsOnce)
{
    int calls = 0;
    OnAckTimeout(ZAVCommand(), [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    // Calling an empty std::function throws std::bad_function_call, so this line fails the test
    // unless the adapter checks the function first.
    OnAckTimeout(ZAVCommand(), std::function<void()>());
}

// --- log lines, read back from this run's log file by the independent reader ---------------

bool StoredLineContains(const QList<QByteArray> &lines, const QByteArray &module, const QByteArray &text)
{
    // Pads the name to the 25 characters of the log's module column, so the name may be no longer
    // than that. With the brackets around it, OnAckT does not match a line of OnAckT1 or OnAckT2.
    QByteArray column = module;
    column += QByteArray(25 - module.size(), ' ');
    const QByteArray needle = "[" + column + "] " + text;
    for (const QByteArray &line : lines)
        if (line.contains(needle))
            return true;
    return false;
}

TEST(OnAckTLog, SizeLinesAndTheMissingFailureLine)
{
    logtest::EnsureLogger();
    const std::function<void(int, const tagDEVICE_STATUS_ACK *)> noFailure;
    // Empty payload with a return code expected; a too large return-code size; an error code
    // without failure function; and the raw form without return code, which writes nothing.
    Parse<tagDEVICE_STATUS_ACK>("", 1);
    Parse<tagDEVICE_STATUS_ACK>("00aa01bbccdd", 129);
    Parse<tagDEVICE_STATUS_ACK>("0511", 1, false);
    Parse<uint8_t>("112233", 0);
    Parse<std::vector<char>>("0102030405060708090a0b0c0d", 0);
    // Written after the parses, so once this marker is stored their lines can be expected in the
    // file as well. The check for an absent line depends on that wait.
    ZAVLogger(ZAVLogger::SECTION("OnAckTTest"), "main", "OnAckTTest", __LINE__, 2).Dump() << "marker-end";
    ASSERT_TRUE(logtest::WaitForStored("marker-end"));

    const QList<QByteArray> lines = logtest::ReadLog(ZAVLogger::log_file_path);
    // iRetAllSize is the payload's length and iParamSize the record's size: nothing came for a
    // 5-byte record.
    EXPECT_TRUE(StoredLineContains(
        lines, "OnAckT2", "callback returncode size exception!iRetAllSize:0,iParamSize:5,returnCodeSize:1"));
    EXPECT_TRUE(StoredLineContains(
        lines, "OnAckT1", "callback returncode size exception!iRetAllSize:6,iParamSize:5,returnCodeSize:129"));
    EXPECT_TRUE(StoredLineContains(lines, "OnAckT", "_failure callback is nullptr!"));
    // Without a return code, a payload longer than the one-byte record is logged too: 3 bytes
    // against 1.
    EXPECT_TRUE(StoredLineContains(
        lines, "OnAckT2", "callback returncode size exception!iRetAllSize:3,iParamSize:1,returnCodeSize:0"));
    // Of the parses above, only the raw one has 13 bytes, so that length identifies the line that
    // must be missing.
    EXPECT_FALSE(StoredLineContains(lines, "OnAckT2", "callback returncode size exception!iRetAllSize:13"));
}

} // namespace
