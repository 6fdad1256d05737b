/*
 * Holds one device value of a type chosen at run time, and converts it between raw bytes, text,
 * double and JSON. make_value_wrapper turns a type code into a wrapper: a numeric template
 * instance, a string or a byte array. For numbers, both assign methods go through Store, which
 * reports whether the value changed; set writes the value directly. The string and array wrappers
 * keep their bytes as they come and report a change on each assignment.
 */
#include "value_wrapper.h"

#include <QTextStream>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

value_wrapper::~value_wrapper() = default;

namespace {

// Left undefined on purpose of the language rule: a type without a specialization below fails to
// compile. The codes must match the cases of make_value_wrapper, or type_code would name another
// type than the one created.
template <typename T> struct TypeInfo;
template <> struct TypeInfo<uint8_t> { static constexpr int code = 0; static constexpr const char *name = "uint8_t"; };
template <> struct TypeInfo<uint16_t> { static constexpr int code = 1; static constexpr const char *name = "uint16_t"; };
template <> struct TypeInfo<uint32_t> { static constexpr int code = 2; static constexpr const char *name = "uint32_t"; };
template <> struct TypeInfo<uint64_t> { static constexpr int code = 3; static constexpr const char *name = "uint64_t"; };
template <> struct TypeInfo<int8_t> { static constexpr int code = 4; static constexpr const char *name = "int8_t"; };
template <> struct TypeInfo<int16_t> { static constexpr int code = 5; static constexpr const char *name = "int16_t"; };
template <> struct TypeInfo<int32_t> { static constexpr int code = 6; static constexpr const char *name = "int32_t"; };
template <> struct TypeInfo<int64_t> { static constexpr int code = 7; static constexpr const char *name = "int64_t"; };
template <> struct TypeInfo<float> { static constexpr int code = 8; static constexpr const char *name = "float"; };
template <> struct TypeInfo<double> { static constexpr int code = 9; static constexpr const char *name = "double"; };

// A double truncated toward zero into an integer type, held to the type's range; NaN gives 0.
// (The conversion of an out-of-range double is undefined in the language, and a device value
// must never depend on it.)
template <typename I>
I Truncate(double x)
{
    if (std::isnan(x))
        return 0;
    const double t = std::trunc(x);
    if (t <= double(std::numeric_limits<I>::lowest()))
        return std::numeric_limits<I>::lowest();
    // Equality matters here: the int64_t maximum becomes 2^63 as a double, one past the range, so
    // a value of exactly 2^63 must be caught before the cast.
    if (t >= double(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    return static_cast<I>(t);
}

// What the text stream reads for T: the wider stream types for the 8-bit ones are never used
// (they go through toInt), the others map one to one.
template <typename T> struct StreamType { using type = T; };
template <> struct StreamType<int16_t> { using type = short; };
template <> struct StreamType<uint16_t> { using type = unsigned short; };
template <> struct StreamType<int32_t> { using type = int; };
template <> struct StreamType<uint32_t> { using type = unsigned int; };
template <> struct StreamType<int64_t> { using type = qlonglong; };
template <> struct StreamType<uint64_t> { using type = qulonglong; };

template <typename T>
bool Differs(T a, T b)
{
    if constexpr (std::is_floating_point<T>::value)
        return !(a == b);    // NaN on either side counts as a change
    else
        return a != b;
}

} // namespace

// The first store reports a change even when the new value equals the initial one, because unset
// is still true; after that only a difference counts.
template <typename T>
bool value_wrapper_template<T>::Store(T next)
{
    const bool changed = unset || Differs(value, next);
    value = next;
    unset = false;
    return changed;
}

// Reads sizeof(T) bytes from src, which must hold that many, in the host's byte order. The memcpy
// lets src have any alignment, as a field inside a packet may.
template <typename T>
bool value_wrapper_template<T>::assign_bytes(const void *src)
{
    T next;
    std::memcpy(&next, src, sizeof(T));
    return Store(next);
}

template <typename T>
bool value_wrapper_template<T>::assign_text(const QString &text)
{
    if constexpr (sizeof(T) == 1) {
        // 8-bit values are read in base 10 and cut to their low byte ("300" is 44).
        return Store(static_cast<T>(static_cast<uint8_t>(text.toInt())));
    } else {
        // The stream detects the number base from the prefix, so "0x10" gives 16 here, while the
        // 8-bit branch above finds no decimal number in it and stores 0.
        QByteArray latin = text.toLatin1();
        QTextStream in(&latin, QIODevice::ReadOnly);
        typename StreamType<T>::type read = 0;
        in >> read;
        // Empty or non-numeric text stores 0 and not whatever a failed read left behind; it can
        // still count as a change.
        if (in.status() != QTextStream::Ok)
            read = 0;
        return Store(static_cast<T>(read));
    }
}

// The 8-bit types are widened before streaming, since the stream would write them as characters:
// 65 must come out as "65", not "A".
template <typename T>
QString value_wrapper_template<T>::to_text() const
{
    QString out;
    QTextStream stream(&out);
    stream.setRealNumberNotation(QTextStream::SmartNotation);
    // Fifteen significant digits also apply to a float widened to double, so 0.1f reads
    // 0.100000001490116.
    stream.setRealNumberPrecision(15);
    if constexpr (std::is_same<T, uint8_t>::value)
        stream << static_cast<unsigned int>(value);
    else if constexpr (std::is_same<T, int8_t>::value)
        stream << static_cast<int>(value);
    else if constexpr (std::is_same<T, int64_t>::value)
        stream << static_cast<qlonglong>(value);
    else if constexpr (std::is_same<T, uint64_t>::value)
        stream << static_cast<qulonglong>(value);
    else if constexpr (std::is_floating_point<T>::value)
        stream << static_cast<double>(value);
    else
        stream << static_cast<typename StreamType<T>::type>(value);
    stream.flush();
    return out;
}

template <typename T>
int value_wrapper_template<T>::type_code() const
{
    return TypeInfo<T>::code;
}

template <typename T>
QString value_wrapper_template<T>::type_name() const
{
    return QString::fromLatin1(TypeInfo<T>::name);
}

// Leaves unset as it is and reports no change. A later Store compares against the value written
// here, but still reports a change if nothing was stored before.
template <typename T>
void value_wrapper_template<T>::set(double x)
{
    if constexpr (std::is_floating_point<T>::value) {
        value = static_cast<T>(x);
    } else if constexpr (sizeof(T) < 4 || (sizeof(T) == 4 && std::is_signed<T>::value)) {
        // Through a signed 32-bit integer, then cut: 300.9 in an unsigned 8-bit value is 44.
        value = static_cast<T>(Truncate<int32_t>(x));
    } else {
        // uint32_t and the 64-bit types are clamped to their own range, not wrapped: in uint32_t,
        // -1.0 gives 0 and 5e9 gives 4294967295. Going through int32_t would lose their upper
        // values.
        value = Truncate<T>(x);
    }
}

// Signed values are sign-extended to 64 bits first, so an int8_t of -1 becomes 0xFFFFFFFFFFFFFFFF
// and casting back restores it.
template <typename T>
uint64_t value_wrapper_template<T>::to_uint64() const
{
    if constexpr (std::is_floating_point<T>::value)
        return Truncate<uint64_t>(static_cast<double>(value));    // negative and NaN give 0
    else if constexpr (std::is_signed<T>::value)
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    else
        return static_cast<uint64_t>(value);
}

// The member definitions are in this source file, so other sources can link only against the types
// instantiated here; a new numeric type needs a line here, a TypeInfo and a case in the factory.
template class value_wrapper_template<uint8_t>;
template class value_wrapper_template<uint16_t>;
template class value_wrapper_template<uint32_t>;
template class value_wrapper_template<uint64_t>;
template class value_wrapper_template<int8_t>;
template class value_wrapper_template<int16_t>;
template class value_wrapper_template<int32_t>;
template class value_wrapper_template<int64_t>;
template class value_wrapper_template<float>;
template class value_wrapper_template<double>;

// Copies length bytes, so src must hold that many and need not outlive the call. Equal bytes still
// return true, as nothing is compared.
bool string_wrapper::assign_bytes(const void *src)
{
    bytes = QByteArray(static_cast<const char *>(src), length);
    return true;
}

// The terminator becomes part of the stored bytes: "AB" is held as three bytes, and empty text as
// a single NUL.
bool string_wrapper::assign_text(const QString &text)
{
    bytes = text.toLocal8Bit();
    bytes.append('\0');
    return true;
}

QString string_wrapper::to_text() const
{
    // A fixed-size field may be filled to its end without a NUL; then all of its bytes are text.
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

// Counts the whole buffer, terminator and padding included: "AB" set from text gives 3. A leading
// NUL means an empty string and gives 0.
int string_wrapper::byte_size() const
{
    if (bytes.isEmpty() || bytes.at(0) == '\0')
        return 0;
    return bytes.size();
}

bool array_wrapper::assign_bytes(const void *src)
{
    bytes = QByteArray(static_cast<const char *>(src), length);
    return true;
}

QJsonArray array_wrapper::to_json_array() const
{
    QJsonArray out;
    // Bounded by both counts, so an array holding fewer than length bytes yields a shorter list.
    // The unsigned cast makes 0xFF come out as 255, not -1.
    for (int i = 0; i < length && i < bytes.size(); ++i)
        out.append(int(static_cast<uint8_t>(bytes.at(i))));
    return out;
}

// Never returns null: code 2 and any unknown code share the default, a uint32_t. No length is
// passed to the string and array wrappers here, yet their assign_bytes depends on it.
std::shared_ptr<value_wrapper> make_value_wrapper(unsigned int code)
{
    switch (code) {
    case 0: return std::make_shared<value_wrapper_template<uint8_t>>();
    case 1: return std::make_shared<value_wrapper_template<uint16_t>>();
    case 3: return std::make_shared<value_wrapper_template<uint64_t>>();
    case 4: return std::make_shared<value_wrapper_template<int8_t>>();
    case 5: return std::make_shared<value_wrapper_template<int16_t>>();
    case 6: return std::make_shared<value_wrapper_template<int32_t>>();
    case 7: return std::make_shared<value_wrapper_template<int64_t>>();
    case 8: return std::make_shared<value_wrapper_template<float>>();
    case 9: return std::make_shared<value_wrapper_template<double>>();
    case 10: return std::make_shared<string_wrapper>();
    case 11: return std::make_shared<array_wrapper>();
    default: return std::make_shared<value_wrapper_template<uint32_t>>();
    }
}
