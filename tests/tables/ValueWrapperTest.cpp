// Typed values both ways (bytes, text, numbers) and version texts into packed versions.
#include "ByteCursor.h"
#include "ZAVUtils.h"
#include "tagVERSION.h"
#include "value_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Copies exactly byte_size() bytes in memory order, so a wrong width fails a comparison as well as
// a wrong value. The expected hex strings are therefore little-endian.
QByteArray Held(const value_wrapper &v)
{
    return QByteArray(static_cast<const char *>(v.data()), v.byte_size());
}

TEST(ValueWrapper, FactoryGivesEveryTypeAndUnsigned32ForUnknownCodes)
{
    struct Case { unsigned int code; int size; const char *name; int typeCode; };
    // Codes 0 to 9 are the numbers; 10 and 11 start empty, with size 0 and no name. From 12 on the
    // value reports the type it fell back to: code 12 gives type_code 2, not 12.
    const Case cases[] = {
        {0, 1, "uint8_t", 0}, {1, 2, "uint16_t", 1}, {2, 4, "uint32_t", 2}, {3, 8, "uint64_t", 3},
        {4, 1, "int8_t", 4}, {5, 2, "int16_t", 5}, {6, 4, "int32_t", 6}, {7, 8, "int64_t", 7},
        {8, 4, "float", 8}, {9, 8, "double", 9}, {10, 0, "", 10}, {11, 0, "", 11},
        {12, 4, "uint32_t", 2}, {unsigned(-1), 4, "uint32_t", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        auto v = make_value_wrapper(c.code);
        EXPECT_EQ(v->byte_size(), c.size);
        EXPECT_EQ(v->type_name(), QString(c.name));
        EXPECT_EQ(v->type_code(), c.typeCode);
    }
    // A template type name that the lookup does not know makes a 4-byte unsigned value too.
    EXPECT_EQ(make_value_wrapper(unsigned(TypeNameToIndex("quaternion")))->type_code(), 2);
    EXPECT_EQ(make_value_wrapper(unsigned(TypeNameToIndex("fp32")))->type_code(), 8);
}

TEST(ValueWrapper, AssignmentsReportChangesAndTheFirstAlwaysCounts)
{
    // Code 5 is int16_t, so two bytes are read from each pointer below.
    auto v = make_value_wrapper(5);
    const uint8_t zero[2] = {0, 0};
    EXPECT_TRUE(v->assign_bytes(zero));    // equal to the fresh value, still a change
    EXPECT_FALSE(v->assign_bytes(zero));
    const uint8_t minus2[2] = {0xFE, 0xFF};
    // FE FF is 0xFFFE in little-endian order, which is -2 as int16_t. The text "-2" then counts as
    // no change, because the values are compared whatever form they arrived in.
    EXPECT_TRUE(v->assign_bytes(minus2));
    EXPECT_EQ(v->to_double(), -2.0);
    EXPECT_FALSE(v->assign_text("-2"));

    auto f = make_value_wrapper(8);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(f->assign_bytes(&nan));
    EXPECT_TRUE(f->assign_bytes(&nan));    // NaN never equals itself
    // set() changes the value without counting as an assignment.
    auto s = make_value_wrapper(1);
    // The value is already 7 when the bytes of 7 arrive, yet the assignment still reports a
    // change, since it is the first one.
    s->set(7.0);
    const uint16_t seven = 7;
    EXPECT_TRUE(s->assign_bytes(&seven));
}

TEST(ValueWrapper, TextConvertsPerWidth)
{
    struct Case { unsigned int code; const char *text; QByteArray held; };
    // Where a number is too wide its low bytes stay: 300 is 0x12C and leaves 2c, 70000 is 0x11170
    // and leaves 0x1170, stored as 70 11. The 8-bit types reject "12abc" as a whole and hold 0,
    // while uint16_t keeps the leading 12. An integer stops at the decimal point, so "1.5" gives
    // 1.
    const Case cases[] = {
        {0, "300", QByteArray::fromHex("2c")},        // cut to the low byte
        {0, "-1", QByteArray::fromHex("ff")},
        {0, "12abc", QByteArray::fromHex("00")},      // 8-bit: base 10 text or nothing
        {0, "0x10", QByteArray::fromHex("00")},
        {1, "12abc", QByteArray::fromHex("0c00")},    // wider: the stream reads what it can
        {1, "0x10", QByteArray::fromHex("1000")},
        {1, "010", QByteArray::fromHex("0800")},      // leading 0: octal
        {1, "70000", QByteArray::fromHex("7011")},    // too wide: cut to 16 bits
        {6, "abc", QByteArray::fromHex("00000000")},
        {6, "  -5", QByteArray::fromHex("fbffffff")},
        {6, "1.5", QByteArray::fromHex("01000000")},
        {3, "18446744073709551615", QByteArray::fromHex("ffffffffffffffff")},
        {7, "-2", QByteArray::fromHex("feffffffffffffff")},
        {8, "1.5", QByteArray::fromHex("0000c03f")},
        {9, "-0.25", QByteArray::fromHex("000000000000d0bf")},
    };
    for (const Case &c : cases) {
        // Both code and text go into the trace, because the same text appears under several codes.
        SCOPED_TRACE(QString("%1 %2").arg(c.code).arg(c.text).toStdString());
        auto v = make_value_wrapper(c.code);
        v->assign_text(c.text);
        EXPECT_EQ(Held(*v).toHex(), c.held.toHex());
    }
}

TEST(ValueWrapper, NumbersToTextDoubleAndUint64)
{
    struct Case { unsigned int code; QByteArray bytes; const char *text; double d; uint64_t u; };
    // Signed integers widen with their sign, so int8_t -5 becomes ~4 as uint64_t. Floating values
    // are cut instead: 3.9 gives 3, and the double -1 gives 0 where the int8_t -1 gives all ones.
    // A float shows its widened value, hence 0.100000001490116.
    const Case cases[] = {
        {4, QByteArray::fromHex("fb"), "-5", -5, ~uint64_t(4)},
        {0, QByteArray::fromHex("c8"), "200", 200, 200},
        {4, QByteArray::fromHex("ff"), "-1", -1, ~uint64_t(0)},    // sign-extended
        {2, QByteArray::fromHex("ffffffff"), "4294967295", 4294967295.0, 0xFFFFFFFFu},
        {8, QByteArray::fromHex("cdcccc3d"), "0.100000001490116", double(0.1f), 0},
        {8, QByteArray::fromHex("9a997940"), "3.90000009536743", double(3.9f), 3},
        {9, QByteArray::fromHex("000000000000f0bf"), "-1", -1, 0},
        {9, QByteArray::fromHex("0000000000006041"), "8388608", 8388608, 8388608},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto v = make_value_wrapper(c.code);
        v->assign_bytes(c.bytes.constData());
        EXPECT_EQ(v->to_text(), QString(c.text));
        // The expected number is the widened float, double(0.1f), since the double 0.1 is a
        // different value.
        EXPECT_DOUBLE_EQ(v->to_double(), c.d);
        EXPECT_EQ(v->to_uint64(), c.u);
    }
}

TEST(ValueWrapper, SetFromNumbersCutsAsTheTypesDo)
{
    struct Case { unsigned int code; double x; QByteArray held; };
    // Fractions are cut toward zero first: 300.9 becomes 300 and then 0x2c, -1.7 becomes -1. At 32
    // and 64 bits a number out of range stops at the nearest limit, so -3 gives 0 as uint32_t and
    // -1e30 gives the smallest int64_t. NaN gives 0.
    const Case cases[] = {
        {0, 300.9, QByteArray::fromHex("2c")},
        {4, -1.7, QByteArray::fromHex("ff")},
        {5, 70000, QByteArray::fromHex("7011")},
        {2, 4294967295.0, QByteArray::fromHex("ffffffff")},
        {2, -3, QByteArray::fromHex("00000000")},       // held to the range, never undefined
        {2, std::nan(""), QByteArray::fromHex("00000000")},
        {7, -1e30, QByteArray::fromHex("0000000000000080")},
        {8, 1.5, QByteArray::fromHex("0000c03f")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        auto v = make_value_wrapper(c.code);
        v->set(c.x);
        EXPECT_EQ(Held(*v).toHex(), c.held.toHex());
    }
    auto wide = make_value_wrapper(3);
    // The source type decides the upper half: int32_t -1 is sign-extended to 64 ones, while
    // uint32_t 0xFFFFFFFF below leaves the upper 32 bits zero.
    wide->set(int32_t(-1));
    EXPECT_EQ(wide->to_uint64(), ~uint64_t(0));
    wide->set(uint32_t(0xFFFFFFFFu));
    EXPECT_EQ(wide->to_uint64(), 0xFFFFFFFFu);
}

TEST(ValueWrapper, StringsAndArrays)
{
    auto s = make_value_wrapper(10);
    EXPECT_TRUE(s->assign_text("ab"));
    // Two letters take three bytes, one more than the text, but an empty text takes none at all;
    // the size is not simply the length plus one.
    EXPECT_EQ(s->byte_size(), 3);
    EXPECT_EQ(s->to_text(), "ab");
    EXPECT_EQ(s->to_uint64(), 0u);
    s->assign_text("");
    EXPECT_EQ(s->byte_size(), 0);

    auto a = make_value_wrapper(11);
    // assign_bytes gets a bare pointer, so the array must know its length beforehand to read the
    // right number of bytes.
    a->set_length(4);
    const QByteArray raw = QByteArray::fromHex("0102ff00");
    EXPECT_TRUE(a->assign_bytes(raw.constData()));
    EXPECT_EQ(a->to_json_array(), (QJsonArray{1, 2, 255, 0}));
    // Text that an array does not take reports no change and leaves the four bytes and the length
    // as they were.
    EXPECT_FALSE(a->assign_text("zz"));
    EXPECT_EQ(a->to_json_array(), (QJsonArray{1, 2, 255, 0}));
    EXPECT_EQ(a->byte_size(), 4);
}

TEST(ByteCursorTest, ReadsOnlyInsideItsBytes)
{
    // Laid out as 01 00, 02 00 and 03: two 16-bit numbers and one byte over.
    const QByteArray b = QByteArray::fromHex("0100020003");
    ByteCursor c(b.constData(), size_t(b.size()));
    uint16_t x = 0;
    uint32_t y = 0;
    EXPECT_TRUE(c.ReadU16(x));
    EXPECT_EQ(x, 1);
    // A refused read consumes nothing, so the three bytes remain and the next ReadU16 still finds
    // 2.
    EXPECT_FALSE(c.ReadU32(y));    // three bytes left
    EXPECT_EQ(c.Remaining(), 3u);
    EXPECT_TRUE(c.ReadU16(x));
    EXPECT_EQ(x, 2);
    EXPECT_FALSE(c.ReadU16(x));
    EXPECT_TRUE(c.Skip(1));
    EXPECT_FALSE(c.Skip(1));
}

TEST(VersionText, FromStringPacksFormatsOneAndTwo)
{
    struct Case { const char *text; uint8_t format; uint32_t before; uint32_t after; };
    const Case cases[] = {
        {"3.2.7.0", 1, 0, 0x03020700},
        {"3.2.14.0", 1, 0, 0x03020E00},
        {"01.02.0300", 2, 0, 0x0102012C},
        {"1.2.3.4", 2, 0, 0x01020022},
        {"1.2.300.4", 1, 0, 0x01022C04},
        {"1.x.3.4", 1, 0xFFFFFFFF, 0x01000304},
        {"2.1", 1, 0x0A0B0C0D, 0x02010C0D},
        {"1..2", 1, 0x0A0B0C0D, 0x01020C0D},
        {".5.6.7.8.9", 1, 0, 0x05060708},
        {"9.9.9.9", 3, 0x11223344, 0x11223344},
        {"", 1, 0x11223344, 0x11223344},
        {"99999999999.1", 1, 0xFFFFFFFF, 0x0001FFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        tagVERSION v;
        // Filled beforehand to show which bytes FromString leaves alone: "2.1" over 0x0A0B0C0D
        // changes only the upper two, and an unknown format changes none, though the text is still
        // kept.
        v.packed = c.before;
        v.FromString(c.text, c.format);
        EXPECT_EQ(v.packed, c.after);
        EXPECT_EQ(v.text, QString(c.text));
    }
    tagVERSION a, b, mid;
    a.FromString("3.2.7.0", 1);
    b.FromString("3.2.14.0", 1);
    mid.FromString("3.2.13.0", 1);
    EXPECT_LT(a.packed, mid.packed);
    EXPECT_LT(mid.packed, b.packed);
}

} // namespace
