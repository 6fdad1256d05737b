#include "tagVERSION.h"

namespace {

QString Field(uint32_t value, int width)
{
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
