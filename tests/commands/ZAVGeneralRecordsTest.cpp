/*
 * Checks that raw wire bytes decode into the right records, version texts and integers. For the
 * fixed-size records, a Python script packs field values described as JSON, so the C++ layouts are
 * compared with bytes they did not produce themselves. The fixture runs that script once, keeps
 * the results by position, and each test decodes its entries through the wire reader. The firmware
 * package reply, the reader and the little-endian field types are tested on literal values
 * instead, because their edge cases are about lengths, cut input and byte order.
 */
#include "ZAVGeneralRecords.h"
#include "ZAVTestUtil.h"
#include "tagVERSION.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace {

// --- version value ---------------------------------------------------------------------------

struct VersionCase
{
    uint32_t packed;
    // Picks how the low 16 bits are printed: 1 as two separate bytes, 2 as one decimal number, 3
    // as the third byte times 100 plus the fourth.
    uint8_t format;
    const char *text;
};

// The top two bytes print the same way in all three formats. For 0x01020304, format 2 turns 0x0304
// into 0772 and format 3 turns 3 and 4 into 0304. The padding is a minimum width, not a limit:
// 0xFFFF gives 65535, and 0x6401 in format 3 gives 100 * 100 + 1 = 10001.
TEST(TagVersion, RendersEachFormat)
{
    const VersionCase cases[] = {
        {0x01020304u, 1, "01.02.03.04"},
        {0x01020304u, 2, "01.02.0772"},
        {0x01020304u, 3, "01.02.0304"},
        {0x0A000001u, 1, "10.00.00.01"},
        {0u, 1, "00.00.00.00"},
        {0u, 2, "00.00.0000"},
        {0u, 3, "00.00.0000"},
        {0xFFC8640Au, 1, "255.200.100.10"},
        {0x0102FFFFu, 2, "01.02.65535"},
        {0x01026401u, 3, "01.02.10001"},
    };
    for (const auto &c : cases) {
        tagVERSION v;
        v.FromNumber(c.packed, c.format);
        EXPECT_EQ(v.packed, c.packed);
        EXPECT_EQ(v.text, QString::fromLatin1(c.text)) << std::hex << c.packed << " format " << int(c.format);
    }
}

// After a format outside 1 to 3, packed and text no longer describe the same version: the number
// is new while the text is still that of the last known format, or empty if there was none.
TEST(TagVersion, UnknownFormatKeepsTheTextButTakesTheNumber)
{
    tagVERSION v;
    EXPECT_TRUE(v.text.isEmpty());
    v.FromNumber(0x0A000001u, 1);
    for (uint8_t format : {0, 4, 7, 255}) {
        // Adding the format gives each round a different number, so a value left over from the
        // round before cannot pass the check.
        v.FromNumber(0x01020304u + format, format);
        EXPECT_EQ(v.packed, 0x01020304u + format);
        EXPECT_EQ(v.text, QStringLiteral("10.00.00.01"));
    }
    tagVERSION fresh;
    fresh.FromNumber(5, 7);
    EXPECT_TRUE(fresh.text.isEmpty());
}

// --- reply records ---------------------------------------------------------------------------

// Packs each case with the Python peer and returns the bytes.
std::vector<QByteArray> PackWithPeer(const QJsonArray &cases)
{
    // The script gets the cases as one compact JSON array and prints one line of hex per case, in
    // the same order.
    QByteArray out, err;
    const int rc = zavtest::RunPython("commands/records_peer.py", {}, &out, &err,
                                      QJsonDocument(cases).toJson(QJsonDocument::Compact));
    EXPECT_EQ(rc, 0) << err.constData();
    std::vector<QByteArray> result;
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty())
            result.push_back(QByteArray::fromHex(line.trimmed()));
    // Tests address records by position, so a missing line would shift all the later ones. The
    // check does not stop the run, and the list is returned even if it is too short.
    EXPECT_EQ(result.size(), static_cast<size_t>(cases.size()));
    return result;
}

// Byte fields are given as hex strings and numbers as plain values. The tail is hex for bytes that
// follow the record, as in case 2, where a reader has to leave them alone.
QJsonObject Case(const char *layout, QJsonArray fields, const char *tail = "")
{
    return QJsonObject{{"layout", layout}, {"fields", fields}, {"tail", tail}};
}

// Decodes one record from the start of the bytes and tolerates extra bytes behind it. A failed
// read fails the test even when the caller passes ok, so input that is meant to be too short has
// to go through the reader directly.
template <typename T>
T Read(const QByteArray &bytes, bool *ok = nullptr)
{
    T record{};
    ZAVWireReader reader(bytes);
    const bool read = reader.ReadRecord(record);
    if (ok)
        *ok = read;
    EXPECT_TRUE(read) << "record of " << sizeof(T) << " bytes from " << bytes.size();
    return record;
}

// Cuts or zero-pads the text to exactly width bytes before encoding. "WM100" with width 16 becomes
// 5 characters and 11 NULs, 32 hex digits in all.
QString Hex(const QByteArray &text, int width)
{
    QByteArray padded = text.left(width);
    padded.append(QByteArray(width - padded.size(), '\0'));
    return QString::fromLatin1(padded.toHex());
}

class GeneralRecords : public ::testing::Test
{
protected:
    // Runs once before the first test, so Python starts only once for the suite. The position in
    // this array is the index given to Bytes(), so add new cases at the end or renumber the tests.
    static void SetUpTestSuite()
    {
        const QJsonArray cases{
            // 0: full 16-character hardware id, release flag, KU107 type 0
            Case("version_info", {7, Hex("ABCDEFGHIJKLMNOP", 16), 0x01020304, 0x0A0B0C0D, 0x80000000LL}),
            // 1: id cut at a byte of 0x80, development device, KU107 type 7
            Case("version_info", {0, QStringLiteral("5831") + "80" + "4142" + QString(22, '0'), 1, 0, 0x00001C00}),
            // 2: short id with padding, and a trailing byte beyond the record
            Case("version_info", {0, Hex("WM100", 16), 0, 0, 0xFFFFE3FFLL}, "ee"),
            Case("version_info2", {QString(94, 'a'), 0x02000000, QString(18, 'b')}),
            Case("upgrade_mode", {0x02, 0x04}),
            Case("upgrade_mode", {0xFD, 0xF0}),
            Case("status", {0xFF, 0x01, "000000"}),
            Case("status", {0x00, 0xFE, "000000"}),
            Case("file_transfer", {1000, 8, 1}),
            Case("pack_version", {"0102030405060708", 0x01020772, "ffffffff"}),
            Case("log_export", {9, Hex("/log/cfg.json", 32)}),
            Case("log_export", {9, Hex("0123456789abcdef0123456789abcdef", 32)}),
            Case("log_export_common", {"00000000", Hex("/blackbox/export_20260101.tar", 128)}),
            Case("reboot_notification", {0xBEEF, 0x5A}),
        };
        s_bytes = new std::vector<QByteArray>(PackWithPeer(cases));
    }
    static void TearDownTestSuite()
    {
        delete s_bytes;
        s_bytes = nullptr;
    }
    // at() throws if the script returned too few records, so the test fails instead of reading out
    // of bounds.
    const QByteArray &Bytes(size_t i) { return s_bytes->at(i); }
    static std::vector<QByteArray> *s_bytes;
};
std::vector<QByteArray> *GeneralRecords::s_bytes = nullptr;

TEST_F(GeneralRecords, VersionInfoFieldsSitAtTheirOffsets)
{
    // One leading byte, 16 bytes of id and three 32-bit values make 29, so the record has no
    // padding.
    ASSERT_EQ(Bytes(0).size(), 29);
    const auto full = Read<tagDEVICE_VERSION_INFO>(Bytes(0));
    EXPECT_EQ(full.HardwareId(), QStringLiteral("ABCDEFGHIJKLMNOP"));
    EXPECT_EQ(full.loaderVersion.Value(), 0x01020304u);
    EXPECT_EQ(full.appVersion.Value(), 0x0A0B0C0Du);
    EXPECT_TRUE(full.IsRelease());
    EXPECT_EQ(full.Ku107Type(), 0);
    tagVERSION loader;
    loader.FromNumber(full.loaderVersion, 1);
    EXPECT_EQ(loader.text, QStringLiteral("01.02.03.04"));

    const auto cut = Read<tagDEVICE_VERSION_INFO>(Bytes(1));
    // The id bytes are 58 31 80 41 42 and then zeros. Reading stops at 0x80, so "X1" remains and
    // the "AB" behind it is dropped.
    EXPECT_EQ(cut.HardwareId(), QStringLiteral("X1"));
    EXPECT_FALSE(cut.IsRelease());
    EXPECT_EQ(cut.Ku107Type(), 7);
    EXPECT_EQ(cut.appVersion.Value(), 0u);

    const auto padded = Read<tagDEVICE_VERSION_INFO>(Bytes(2));
    EXPECT_EQ(padded.HardwareId(), QStringLiteral("WM100"));
    EXPECT_TRUE(padded.IsRelease());
    // The flags 0xFFFFE3FF are the exact complement of the 0x1C00 used in case 1. The type is 0
    // although all the bits around it are set, which shows that the neighbours are masked off.
    EXPECT_EQ(padded.Ku107Type(), 0);
}

TEST_F(GeneralRecords, VersionInfo2CarriesTheNoFlyZoneVersion)
{
    // 47 bytes, a 4-byte version and 9 bytes make 60. The version starts at the odd offset 47, and
    // the checks on the 0xAA before it and the 0xBB after it would catch a shifted or padded
    // layout.
    ASSERT_EQ(Bytes(3).size(), 60);
    const auto info = Read<tagDEVICE_VERSION_INFO2>(Bytes(3));
    tagVERSION nfz;
    nfz.FromNumber(info.nfzVersion, 1);
    EXPECT_EQ(nfz.text, QStringLiteral("02.00.00.00"));
    EXPECT_EQ(info.bytes0_46[46], 0xAA);
    EXPECT_EQ(info.bytes51_59[0], 0xBB);
}

TEST_F(GeneralRecords, UpgradeModeBits)
{
    const auto ftpTar = Read<tagENTER_UPGRADE_MODE_ACK>(Bytes(4));
    EXPECT_FALSE(ftpTar.is_support_v1());
    EXPECT_TRUE(ftpTar.is_support_ftp());
    EXPECT_FALSE(ftpTar.is_support_serial());
    EXPECT_FALSE(ftpTar.is_support_multi_file());
    EXPECT_TRUE(ftpTar.is_support_tar());
    EXPECT_FALSE(ftpTar.is_support_copy());

    // Every other bit set: only the named ones count.
    const auto noise = Read<tagENTER_UPGRADE_MODE_ACK>(Bytes(5));
    EXPECT_TRUE(noise.is_support_v1());
    EXPECT_FALSE(noise.is_support_ftp());
    EXPECT_FALSE(noise.is_support_serial());
    EXPECT_FALSE(noise.is_support_multi_file());
    EXPECT_FALSE(noise.is_support_tar());
    EXPECT_FALSE(noise.is_support_copy());
}

// The first two bytes of these records are bitwise complements, FF 01 against 00 FE, so the answer
// has to flip between them.
TEST_F(GeneralRecords, StatusLoaderBit)
{
    EXPECT_TRUE(Read<tagDEVICE_STATUS_ACK>(Bytes(6)).IsLoader());
    EXPECT_FALSE(Read<tagDEVICE_STATUS_ACK>(Bytes(7)).IsLoader());
    tagDEVICE_STATUS_ACK zero{};
    EXPECT_FALSE(zero.IsLoader());
}

TEST_F(GeneralRecords, FileTransferParameters)
{
    const auto param = Read<tagFILE_TRANSFER_PARAM>(Bytes(8));
    EXPECT_EQ(param.blockSize.Value(), 1000);
    EXPECT_EQ(param.windowSize.Value(), 8);
    EXPECT_TRUE(param.ChecksMd5());
    // The count rounds up: 2500 bytes in blocks of 1000 need 3, and 3000 fill exactly 3 without an
    // extra empty one.
    EXPECT_EQ(param.BlockCount(2500), 3u);
    EXPECT_EQ(param.BlockCount(3000), 3u);
    EXPECT_EQ(param.BlockCount(0), 0u);

    tagFILE_TRANSFER_PARAM zeroBlock{};
    zeroBlock.checkType = 2;
    // A block size of zero gives a count of 0 instead of a division by zero.
    EXPECT_EQ(zeroBlock.BlockCount(2500), 0u);
    EXPECT_FALSE(zeroBlock.ChecksMd5());
}

TEST_F(GeneralRecords, PackVersionInBuildFormat)
{
    const auto ack = Read<tagGET_PACK_VERSION_ACK>(Bytes(9));
    tagVERSION v;
    v.FromNumber(ack.packageVersion, 2);
    // 0x0772 is 1906 in decimal, which format 2 prints as the last part.
    EXPECT_EQ(v.text, QStringLiteral("01.02.1906"));
}

TEST_F(GeneralRecords, LogExportPathsEndAtTheirFirstNul)
{
    EXPECT_EQ(Read<tagLOG_EXPORT_START_ACK>(Bytes(10)).ConfigPath(), QStringLiteral("/log/cfg.json"));
    // This path fills all 32 bytes and has no NUL, so it has to end at the width of the field.
    EXPECT_EQ(Read<tagLOG_EXPORT_START_ACK>(Bytes(11)).ConfigPath(),
              QStringLiteral("0123456789abcdef0123456789abcdef"));
    const auto common = Read<tagLOG_EXPORT_START_ACK_COMMON>(Bytes(12));
    EXPECT_EQ(common.ExportPath(), QStringLiteral("/blackbox/export_20260101.tar"));
    EXPECT_FALSE(common.ExportPath().contains(QChar('\0')));
}

TEST_F(GeneralRecords, RebootNotificationIsThreeBytes)
{
    const auto push = Read<RebootNotification2>(Bytes(13));
    EXPECT_EQ(push.field0.Value(), 0xBEEF);
    EXPECT_EQ(push.field2, 0x5A);
}

// A record is read whole or not at all. With 28 of 29 bytes the read fails, the position does not
// move and the target keeps its zeros.
TEST_F(GeneralRecords, ShortInputCopiesNothing)
{
    QByteArray bytes = Bytes(0);
    bytes.chop(1);
    tagDEVICE_VERSION_INFO info{};
    ZAVWireReader reader(bytes);
    EXPECT_FALSE(reader.ReadRecord(info));
    EXPECT_EQ(reader.Remaining(), 28u);
    EXPECT_EQ(info.loaderVersion.Value(), 0u);
    EXPECT_EQ(info.HardwareId(), QString());
}

// --- firmware package information (0x4F) ----------------------------------------------------

struct CfgCase
{
    const char *hex;
    bool read;
    // The length as announced, kept unchanged even when fewer bytes arrived.
    uint32_t dataLength;
    uint32_t more;
    const char *dataHex;
    const char *version;    // nullptr: not a package version
};

// The reply is two 32-bit values, the data length and more, followed by the data. Data is the
// smaller of what was announced and what arrived. It is a package version only if exactly 4 bytes
// were announced and all 4 came: 04 03 02 01 is 0x01020304, printed in format 3 as 01.02.0304.
TEST(RequestCfgAck2, DataIsBoundedByLengthAndReceivedBytes)
{
    const CfgCase cases[] = {
        {"04000000" "00000000" "04030201", true, 4, 0, "04030201", "01.02.0304"},
        // more bytes received than announced: only the announced ones are data
        {"02000000" "01000000" "aabbccdd", true, 2, 1, "aabb", nullptr},
        // a length far beyond the reply: only what arrived
        {"ffffffff" "00000000" "0102", true, 0xFFFFFFFFu, 0, "0102", nullptr},
        // announced 4, carried 3: no package version from a cut chunk
        {"04000000" "00000000" "040302", true, 4, 0, "040302", nullptr},
        // data length 5 is refused as a package version
        {"05000000" "00000000" "0403020100", true, 5, 0, "0403020100", nullptr},
        // exactly the 9 bytes of the size check with an empty chunk
        {"00000000" "00000000" "00", true, 0, 0, "", nullptr},
        // fewer than 9 bytes: no record
        {"04000000" "00000000", false, 0, 0, "", nullptr},
        {"", false, 0, 0, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        const QByteArray bytes = QByteArray::fromHex(c.hex);
        ZAVWireReader reader(bytes);
        tagRequestCFGCmdAck2 ack;
        ASSERT_EQ(tagRequestCFGCmdAck2::ReadWire(reader, ack), c.read);
        if (!c.read)
            continue;
        EXPECT_EQ(ack.dataLength.Value(), c.dataLength);
        EXPECT_EQ(ack.more.Value(), c.more);
        EXPECT_EQ(ack.data.toHex(), QByteArray(c.dataHex));
        tagVERSION v;
        EXPECT_EQ(ack.PackageVersion(v), c.version != nullptr);
        if (c.version) {
            EXPECT_EQ(v.text, QString::fromLatin1(c.version));
        }
    }
}

// --- the reader itself -----------------------------------------------------------------------

TEST(WireReader, TakeNeverReachesPastTheReceivedBytes)
{
    const QByteArray bytes = QByteArray::fromHex("0102030405");
    ZAVWireReader reader(bytes);
    uint32_t v = 0;
    ASSERT_TRUE(reader.ReadLe(v, 2));
    EXPECT_EQ(v, 0x0201u);
    // Take splits off 03 04 as a reader of its own and moves this one past them, leaving only 05.
    ZAVWireReader sub = reader.Take(2);
    EXPECT_EQ(sub.Remaining(), 2u);
    EXPECT_EQ(reader.Remaining(), 1u);
    ZAVWireReader overlong = reader.Take(1000);
    EXPECT_EQ(overlong.RestBytes(), QByteArray::fromHex("05"));
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_FALSE(reader.ReadLe(v, 1));
    EXPECT_FALSE(reader.Skip(1));
    EXPECT_TRUE(reader.Skip(0));
    EXPECT_EQ(reader.Take(3).Remaining(), 0u);

    ZAVWireReader wide(bytes);
    // Five bytes are there, but they do not fit a 32-bit target, so the width itself is refused,
    // as is a width of 0.
    EXPECT_FALSE(wide.ReadLe(v, 5));
    EXPECT_FALSE(wide.ReadLe(v, 0));
    int16_t s = 0;
    const QByteArray negativeBytes = QByteArray::fromHex("e0fe");
    ZAVWireReader negative(negativeBytes);
    ASSERT_TRUE(negative.ReadInt(s));
    // e0 fe is 0xFEE0, and 65248 - 65536 = -288, so the sign survives the read.
    EXPECT_EQ(s, -288);

    // A null pointer counts as empty input whatever length comes with it.
    ZAVWireReader empty(nullptr, 10);
    EXPECT_EQ(empty.Remaining(), 0u);
    EXPECT_TRUE(empty.RestVector().empty());
}

// The fields store the low byte first whatever the byte order of the host: 480 is 0x01E0 and is
// kept as E0 01. Negative values must come back with their sign.
TEST(WireReader, LittleEndianFieldsRoundTrip)
{
    ZAVLeU32 u;
    u = 0x11223344u;
    EXPECT_EQ(u.bytes[0], 0x44);
    EXPECT_EQ(u.bytes[3], 0x11);
    EXPECT_EQ(static_cast<uint32_t>(u), 0x11223344u);
    ZAVLeI16 tz;
    tz = static_cast<int16_t>(480);
    EXPECT_EQ(tz.bytes[0], 0xE0);
    EXPECT_EQ(tz.bytes[1], 0x01);
    tz = static_cast<int16_t>(-300);
    EXPECT_EQ(tz.Value(), -300);
}

} // namespace
