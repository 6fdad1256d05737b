#include "ZAVVersionText.h"

#include <QStringList>

tagVERSION VersionFromText(const QString &text, uint8_t format)
{
    const QStringList fields = text.trimmed().split(QLatin1Char('.'));
    bool fits = true;
    auto field = [&fields, &fits](int i, uint32_t limit) -> uint32_t {
        bool ok = false;
        const uint32_t v = i < fields.size() ? fields.at(i).toUInt(&ok) : 0;
        if (!ok)
            return 0;
        if (v > limit)
            fits = false;
        return v & limit;
    };
    uint32_t packed = 0;
    if (format == tagVERSION::kBuild16)
        packed = (field(0, 0xFF) << 24) | (field(1, 0xFF) << 16) | field(2, 0xFFFF);
    else
        packed = (field(0, 0xFF) << 24) | (field(1, 0xFF) << 16) | (field(2, 0xFF) << 8) | field(3, 0xFF);
    tagVERSION version;
    version.FromNumber(packed, format == tagVERSION::kBuild16 ? tagVERSION::kBuild16 : tagVERSION::kDotted4);
    // A field wider than its place (a package version 255.255.255255 read as a 16-bit build) is
    // cut in the number, but the text rendered from the cut number would name another version:
    // the text stays as it was given.
    if (!fits)
        version.text = text.trimmed();
    return version;
}
