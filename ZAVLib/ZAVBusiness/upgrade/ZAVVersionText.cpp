/*
 * Packs a dotted version text into 32 bits, first field highest, and builds the tagVERSION from
 * that number.
 */
#include "ZAVVersionText.h"

#include <QStringList>

tagVERSION VersionFromText(const QString &text, uint8_t format)
{
    const QStringList fields = text.trimmed().split(QLatin1Char('.'));
    auto field = [&fields](int i) -> uint32_t {
        bool ok = false;
        // A missing field leaves ok false, so it counts as 0 just like non-numeric text.
        const uint32_t v = i < fields.size() ? fields.at(i).toUInt(&ok) : 0;
        return ok ? v : 0;
    };
    uint32_t packed = 0;
    if (format == tagVERSION::kBuild16)
        packed = ((field(0) & 0xFF) << 24) | ((field(1) & 0xFF) << 16) | (field(2) & 0xFFFF);
    else
        packed = ((field(0) & 0xFF) << 24) | ((field(1) & 0xFF) << 16) | ((field(2) & 0xFF) << 8)
                 | (field(3) & 0xFF);
    tagVERSION version;
    version.FromNumber(packed, format == tagVERSION::kBuild16 ? tagVERSION::kBuild16 : tagVERSION::kDotted4);
    return version;
}
