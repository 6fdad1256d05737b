#pragma once
#include "ZAVWireReader.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>

// Records of the Wi-Fi command set (0x07), each its own wire image. A radio module's region code
// is two ASCII letters; the requests carry it in fixed fields, cut to the field when longer.

// 0x19: the region code's letters, first letter first, no terminator.
struct tagGET_COUNTRY_CODE
{
    char code[2];

    // The letters up to the first NUL; an all-zero record (a reply of the return code alone)
    // gives an empty text.
    QString Text() const
    {
        const size_t n = static_cast<size_t>(std::find(code, code + sizeof(code), '\0') - code);
        return QString::fromLatin1(code, static_cast<int>(n));
    }
};
static_assert(sizeof(tagGET_COUNTRY_CODE) == 2, "wire size");

// 0xFF: handed whole to the caller.
struct tagWIFI_CUR_MODE
{
    uint8_t bytes[2];
};
static_assert(sizeof(tagWIFI_CUR_MODE) == 2, "wire size");

// 0x30: the code twice, each zero-padded to four bytes, then 1 and 0.
struct tagWIFI_SET_COUNTRY_CODE
{
    char code[4];
    char codeAgain[4];
    uint8_t byte8;
    uint8_t byte9;

    static tagWIFI_SET_COUNTRY_CODE Make(const QString &regionCode)
    {
        tagWIFI_SET_COUNTRY_CODE out{};
        const QByteArray letters = regionCode.toLatin1();
        const size_t n = std::min(static_cast<size_t>(letters.size()), sizeof(out.code));
        if (n > 0) {
            std::memcpy(out.code, letters.constData(), n);
            std::memcpy(out.codeAgain, letters.constData(), n);
        }
        out.byte8 = 1;
        out.byte9 = 0;
        return out;
    }
};
static_assert(sizeof(tagWIFI_SET_COUNTRY_CODE) == 10, "wire size");

// 0x18: the code's letters followed by zero bytes.
struct tagWIFI_SET_NEW_COUNTRY_CODE
{
    char code[3];

    static tagWIFI_SET_NEW_COUNTRY_CODE Make(const QString &regionCode)
    {
        tagWIFI_SET_NEW_COUNTRY_CODE out{};
        const QByteArray letters = regionCode.toLatin1();
        const size_t n = std::min(static_cast<size_t>(letters.size()), sizeof(out.code));
        if (n > 0)
            std::memcpy(out.code, letters.constData(), n);
        return out;
    }
};
static_assert(sizeof(tagWIFI_SET_NEW_COUNTRY_CODE) == 3, "wire size");
