#pragma once
#include <QString>
#include <QStringList>

// The remote-controller plug-in's product names and texts. None is compiled in: each is a setting
// of the key store (defaultkeys.ini), a list with "|" between its names. A list keeps its
// positions where a position means something (the model-code products, the two board-model
// pairs); a position left empty names no product.
//
// Names compare as whole texts, case-sensitive.
class ZAVRcSettings
{
public:
    static QStringList List(const char *key);
    static QString At(const char *key, int position);
    // True when the name is not empty and equals one of the list's names.
    static bool Contains(const char *key, const QString &name);
    // A single text (the FTP account, a device address).
    static QString Text(const char *key);
};
