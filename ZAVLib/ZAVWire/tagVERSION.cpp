/*
 * Converts a firmware version between its packed 32-bit word and its dotted text. FromNumber
 * derives the text from the word, while FromString keeps the given text and updates only those
 * parts of the word that the format and the fields cover.
 */
#include "tagVERSION.h"

#include <QStringList>

namespace {

QString Field(uint32_t value, int width)
{
    // The width pads but never cuts: 3 becomes "03", while 123 stays "123".
    return QString::number(value).rightJustified(width, QLatin1Char('0'));
}

} // namespace

void tagVERSION::FromNumber(uint32_t version, uint8_t format)
{
    packed = version;
    const uint32_t first = (version >> 24) & 0xFF;
    const uint32_t second = (version >> 16) & 0xFF;
    const uint32_t third = (version >> 8) & 0xFF;
    const uint32_t fourth = version & 0xFF;
    switch (format) {
    case kDotted4:
        text = QStringLiteral("%1.%2.%3.%4")
                   .arg(Field(first, 2), Field(second, 2), Field(third, 2), Field(fourth, 2));
        break;
    case kBuild16:
        // Bits 15-0 are printed as one decimal number: 0x01020304 gives "01.02.0772", since 0x0304
        // is 772.
        text = QStringLiteral("%1.%2.%3").arg(Field(first, 2), Field(second, 2), Field(version & 0xFFFF, 4));
        break;
    case kJoined34:
        text = QStringLiteral("%1.%2.%3%4")
                   .arg(Field(first, 2), Field(second, 2), Field(third, 2), Field(fourth, 2));
        break;
    default:
        break;
    }
}

void tagVERSION::FromString(const QString &version, uint8_t format)
{
    text = version;
    if (format != kDotted4 && format != kBuild16)
        return;
    // Empty parts are dropped, so "1..2" yields the two fields 1 and 2.
    const QStringList fields = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    // A field that is no decimal number, or too large for 32 bits, counts as 0.
    const auto number = [](const QString &field) { return field.toUInt(nullptr, 10); };
    const auto setByte = [this](int byte, uint32_t value) {
        const int shift = byte * 8;
        // Clears the one byte before setting it, leaving the others alone; a value of 300 is cut
        // to 44.
        packed = (packed & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
    };
    if (fields.size() > 0)
        setByte(3, number(fields[0]));
    if (fields.size() > 1)
        setByte(2, number(fields[1]));
    if (format == kDotted4) {
        if (fields.size() > 2)
            setByte(1, number(fields[2]));
        if (fields.size() > 3)
            setByte(0, number(fields[3]));
        return;
    }
    if (fields.size() > 2) {
        // A fourth field is run together with the third into one build number.
        const uint32_t build = fields.size() > 3 ? number(fields[2] + fields[3]) : number(fields[2]);
        packed = (packed & 0xFFFF0000u) | (build & 0xFFFFu);
    }
}
