#pragma once
#include "ZAVExport.h"
#include <QString>
#include <cstdint>

// A firmware version as the devices report it: four numbers packed high to low into one 32-bit
// word, with the dotted text the front end and the logs show. On the wire the word is
// little-endian, so its first number is the last of the four bytes.
struct ZAV_EXPORT tagVERSION
{
    // Text patterns of FromNumber.
    enum Format : uint8_t {
        kDotted4 = 1,     // "01.02.03.04"
        kBuild16 = 2,     // "01.02.0772": bits 15-0 are one build number
        kJoined34 = 3,    // "01.02.0304": third and fourth number side by side
    };

    uint32_t packed = 0;
    QString text;

    // Stores the packed version; for a known format also renders the text. An unknown format
    // leaves the text as it was, so a caller can keep a text it set itself.
    void FromNumber(uint32_t version, uint8_t format);
    // Sets the record from a dotted text: the text is always kept; formats 1 and 2 also set the
    // packed parts for which the text has a field (each field cut to its width), the others keep
    // their value. Every other format only stores the text.
    void FromString(const QString &version, uint8_t format);
};
