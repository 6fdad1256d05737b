#pragma once
#include <QString>
#include <QStringList>

// The aircraft plug-in's product names. None is compiled in: each list is a setting of the key
// store (defaultkeys.ini), the names separated by "|". A list keeps its positions, since some
// lists give each position a meaning (the supported products, the date-time targets, the product
// types); a position left empty names no product.
//
// Names compare as whole texts, case-sensitive: no trimming inside a name, no prefix match.
class ZAVUavSettings
{
public:
    // The names of a list by position (an unset list is empty).
    static QStringList List(const char *key);
    // The name at a position of a list; empty when the list is shorter.
    static QString At(const char *key, int position);
    // True when the name is not empty and equals one of the list's names.
    static bool Contains(const char *key, const QString &name);
    // A single text (the FTP account, the flight-controller disk's device name).
    static QString Text(const char *key);
};
