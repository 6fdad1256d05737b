// Fuzzes what the dynamic tables read from a device: the typed values that attribute replies
// (limits and default as 32-bit words), value replies and pushed records (field images) fill,
// read through the bounds-checked byte cursor the tables use; the records a device pushes on
// booking, into a push table; and the dotted version texts.
//
// Input: byte 0 picks what runs. For values: byte 1 and 2 the type code (any 16-bit code a
// device may send), byte 3 a string or array length, then the words and the value image. Every
// image is read only when the cursor says its bytes are there, and copied out of a buffer that
// ends exactly there, so a read past a record's end stops the run.
//
// The seeds are records like those tests/devsim/devsim_fctables.py answers and pushes.
#include "ByteCursor.h"
#include "ZAVDynamicPushTable.h"
#include "tagVERSION.h"
#include "value_wrapper.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void Read(value_wrapper &v)
{
    (void)v.to_text();
    (void)v.to_double();
    (void)v.to_uint64();
    (void)v.to_json_array();
    (void)v.type_name();
    Check(v.byte_size() >= 0);
}

float AsFloat(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// An item's attribute words and then its value image, as the parameter table takes them.
void Values(const uint8_t *data, size_t size)
{
    ByteCursor cur(data, size);
    uint16_t type = 0;
    if (!cur.ReadU16(type) || !cur.Has(1))
        return;
    const int length = *cur.pos;
    cur.Skip(1);

    auto value = make_value_wrapper(type);
    auto lo = make_value_wrapper(type);
    auto hi = make_value_wrapper(type);
    const int code = value->type_code();
    Check(code >= 0 && code <= 11);
    Check(type > 11 || type == 2 ? code == 2 : code == int(type));
    if (code >= 10)
        value->set_length(length);

    uint32_t a = 0;
    uint32_t b = 0;
    if (cur.ReadU32(a) && cur.ReadU32(b)) {
        if (type <= 3) {
            lo->set(a);
            hi->set(b);
        } else if (type <= 7) {
            lo->set(int32_t(a));
            hi->set(int32_t(b));
        } else if (type <= 9) {
            lo->set(double(AsFloat(a)));
            hi->set(double(AsFloat(b)));
        } else {
            lo->set(a);
            hi->set(double(AsFloat(b)));
        }
        Read(*lo);
        Read(*hi);
    }

    // The value image: exactly as many bytes as the value needs, from a buffer of its own.
    const size_t width = size_t(code >= 10 ? length : value->byte_size());
    if (cur.Has(width)) {
        std::vector<uint8_t> image(cur.pos, cur.pos + width);
        cur.Skip(width);
        if (width > 0 || code >= 10) {
            value->assign_bytes(image.data());
            // Assigning the same image again changes nothing (a float NaN excepted).
            if (code < 8)
                Check(!value->assign_bytes(image.data()));
            if (code < 10)
                Check(std::memcmp(value->data(), image.data(), width) == 0);
        }
        Read(*value);
    }

    // What remains is text a caller writes: it parses, and a number's text reads back.
    const QString text = QString::fromLatin1(reinterpret_cast<const char *>(cur.pos), int(cur.Remaining()));
    auto written = make_value_wrapper(type);
    written->assign_text(text);
    Read(*written);
    if (code < 8 && code != 3 && code != 7) {
        auto again = make_value_wrapper(type);
        again->assign_text(written->to_text());
        Check(again->to_uint64() == written->to_uint64());
    }
}

void Versions(const uint8_t *data, size_t size)
{
    if (size < 1)
        return;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data + 1), int(size - 1));
    tagVERSION v;
    v.packed = 0x01020304;
    v.FromString(text, data[0] % 4);
    Check(v.text == text);
    tagVERSION round;
    round.FromNumber(v.packed, tagVERSION::kDotted4);
    tagVERSION back;
    back.FromString(round.text, tagVERSION::kDotted4);
    Check(back.packed == v.packed);
}

// A pushed record into a push table that has read no details: whatever the record holds, it
// finds no item and changes nothing.
void Push(const uint8_t *data, size_t size)
{
    static ZAVDynamicPushTable *table = new ZAVDynamicPushTable(nullptr);
    table->OnPushBookData(std::vector<char>(data, data + size));
    Check(table->Details().empty());
}

// A program of cursor reads: every read stays inside the bytes.
void Cursor(const uint8_t *ops, size_t opCount, const uint8_t *bytes, size_t size)
{
    ByteCursor cur(bytes, size);
    for (size_t i = 0; i < opCount; ++i) {
        const size_t before = cur.Remaining();
        bool ok = false;
        size_t used = 0;
        switch (ops[i] & 3) {
        case 0: {
            uint16_t v = 0;
            ok = cur.ReadU16(v);
            used = 2;
            break;
        }
        case 1: {
            uint32_t v = 0;
            ok = cur.ReadU32(v);
            used = 4;
            break;
        }
        default:
            used = ops[i] >> 2;
            ok = cur.Skip(used);
            break;
        }
        Check(ok == (used <= before));
        Check(cur.Remaining() == (ok ? before - used : before));
        Check(cur.pos >= cur.begin && cur.pos <= cur.end);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *rest = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 4) {
    case 0: Values(rest, n); break;
    case 1: Versions(rest, n); break;
    case 2: Push(rest, n); break;
    default: Cursor(rest, n / 2, rest + n / 2, n - n / 2); break;
    }
    return 0;
}
