#pragma once
#include "ZAVExport.h"

#include <QString>

#include <cstdint>
#include <map>

struct ZAV_EXPORT NameMapEntry
{
    QString hash_name;
    QString old_alias;
    uint8_t limit_level = 255;
};

// The one dictionary between the names of the device tables and templates (old aliases) and the
// names the front end sees (hashed names), with an access level per name. Filled from the
// enciphered "map.json" of the table data (DataFilePath); its key, the salt and the prefix of the
// hashed names are settings ("param_map_key", "param_map_salt", "param_map_prefix"), never logged.
// Loaded and read on the main thread.
class ZAV_EXPORT ZAVParamNameMap
{
public:
    static ZAVParamNameMap &Instance();

    // Empties both maps and fills them from map.json; a missing or unreadable file leaves them
    // empty, so nothing is published and every front-end name is refused.
    void Load();

    bool HasOldAlias(const QString &name) const;
    QString HashNameOf(const QString &oldAlias) const;
    NameMapEntry EntryByOldAlias(const QString &name) const;
    bool HasHashName(const QString &name) const;
    NameMapEntry EntryByHashName(const QString &name) const;

    // The hashed name of a map.json key, as Load makes it (for whoever writes fixtures too).
    static QString HashOf(const QString &key, const QByteArray &salt, const QString &prefix);

    // Where the table data file of this name (a template, "map.json") is read: the service's
    // resources when they hold it, else the folder that the setting "param_table_folder" names,
    // where a deployment puts the product's enciphered files (empty: none). The plain name is
    // the caller's own, never a device's.
    static QString DataFilePath(const QString &name);

private:
    ZAVParamNameMap() = default;

    std::map<QString, NameMapEntry> by_old_alias_;
    std::map<QString, NameMapEntry> by_hash_name_;
};
