#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <QString>
#include <QStringList>

// Keys that the system uses for its envelopes and files (log key, front-end request and reply
// keys, table cipher key, payload scrambling keys). None is compiled in: they are settings whose
// defaults ship in the installed defaults file "defaultkeys.ini" of the application folder, group
// "keys". The environment variable ZAV_KEYS_FILE names another file (tests, packaging).
//
// These keys make files and frames unreadable to casual inspection; the front-end channel's
// protection rests on the loopback bind and the admission rule, not on them.
class ZAV_EXPORT ZAVKeyStore
{
public:
    // The key's text, or an empty array when the key or the file is missing (a missing key is
    // written to stderr once, since the log may itself be waiting for a key) or set empty.
    static QByteArray Key(const QString &name);
    static bool Has(const QString &name);
    // The names among names that the file (or an override) does not hold at all, without
    // reporting them: for a caller that reports what is missing in its own words.
    static QStringList Missing(const QStringList &names);
    // Path of the file the keys are read from.
    static QString FilePath();
    // Tests set or clear single keys without touching the file; an empty value removes the override.
    static void SetOverride(const QString &name, const QByteArray &value);
};
