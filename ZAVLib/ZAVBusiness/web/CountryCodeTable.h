#pragma once
#include "ZAVExport.h"

#include <QMap>
#include <QString>

// Two-letter country codes and their numeric codes, built once and read-only afterwards. The
// table holds 248 codes: Serbia ("RS") is left out, as the devices that read these numbers
// expect, and so is the user-assigned "XK". The region table of the aircraft settings is a
// different table with all codes; the two must not be merged.
class ZAV_EXPORT CountryCodeTable
{
public:
    static const QMap<QString, int> &Entries();
    // -1 for an empty code or one without entry; the comparison is exact (upper case only).
    static int NumberOf(const QString &code);
    // The first code in code order with that number; empty for a negative number or no match.
    static QString CodeOf(int number);
};
