/*
 * Builds a two-way lookup between old aliases and hashed names and answers queries on it. Load
 * decrypts and parses map.json from the path DataFilePath picks, derives each hashed name through
 * HashOf and files one entry under both names. The lookups read only those two maps, so until Load
 * has run they find nothing.
 */
#include "ZAVParamNameMap.h"

#include "Md5Context.h"
#include "ZAVAes.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

ZAVParamNameMap &ZAVParamNameMap::Instance()
{
    static ZAVParamNameMap map;
    return map;
}

QString ZAVParamNameMap::DataFilePath(const QString &name)
{
    const QString resource = QStringLiteral(":/template/Resources/") + name;
    if (QFileInfo::exists(resource))
        return resource;
    const QString folder = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("param_table_folder"))).trimmed();
    // With no folder set, the resource path comes back although nothing exists there, so the
    // caller's open fails and its log names that path.
    if (folder.isEmpty())
        return resource;
    return QDir(folder).filePath(name);
}

QString ZAVParamNameMap::HashOf(const QString &key, const QByteArray &salt, const QString &prefix)
{
    QString base = key;
    QString suffix;
    if (key.contains(QLatin1String("_preHashDel_")) || key.contains(QLatin1String("_suffixHash"))) {
        // The cut is at the last underscore, so the tail stays readable and out of the digest:
        // "gain_preHashDel_0" hashes "gain_preHashDel" plus the salt and ends in "_0", and
        // "gain_preHashDel_1" shares its digest.
        const int cut = key.lastIndexOf(QLatin1Char('_'));
        suffix = key.mid(cut);
        base = key.left(cut);
    }
    base += QString::fromUtf8(salt);
    // The digest runs over as many bytes as the text has UTF-16 units, never past its 8-bit form.
    const QByteArray local = base.toLocal8Bit();
    const int n = std::min(local.size(), base.size());
    Md5Context md5(reinterpret_cast<const uint8_t *>(local.constData()), uint32_t(n));
    const QByteArray digest(reinterpret_cast<const char *>(md5.Digest()), 16);
    return prefix + QString::fromUtf8(digest.toHex()) + suffix;
}

void ZAVParamNameMap::Load()
{
    by_old_alias_.clear();
    by_hash_name_.clear();
    QFile file(DataFilePath(QStringLiteral("map.json")));
    if (!file.open(QIODevice::ReadOnly)) {
        ZAV_LOG(Warning) << "parameter name map not found: " << file.fileName();
        return;
    }
    const QByteArray plain = AesContextDecryptWithTextKey(file.readAll(), QString::fromUtf8(ZAVKeyStore::Key("param_map_key")));
    QJsonObject object;
    QString error;
    if (!ParseJsonObject(plain, object, error)) {
        ZAV_LOG(Error) << "parameter name map unreadable: " << error;
        return;
    }
    const QByteArray salt = ZAVKeyStore::Key("param_map_salt");
    const QString prefix = QString::fromUtf8(ZAVKeyStore::Key("param_map_prefix"));
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A value that is not an object turns into an empty one: its hashed name is still filed,
        // with an empty alias and level 0.
        const QJsonObject value = it.value().toObject();
        NameMapEntry e;
        e.hash_name = HashOf(it.key(), salt, prefix);
        e.old_alias = value.value("old_alias").toString();
        e.limit_level = uint8_t(value.value("limit_level").toInt(0));
        // Entries with the same alias overwrite each other here, the last one read winning, while
        // each keeps its own hashed name below.
        by_old_alias_[e.old_alias] = e;
        by_hash_name_[e.hash_name] = e;
    }
}

bool ZAVParamNameMap::HasOldAlias(const QString &name) const
{
    return by_old_alias_.count(name) != 0;
}

QString ZAVParamNameMap::HashNameOf(const QString &oldAlias) const
{
    const auto it = by_old_alias_.find(oldAlias);
    return it == by_old_alias_.end() ? QString() : it->second.hash_name;
}

NameMapEntry ZAVParamNameMap::EntryByOldAlias(const QString &name) const
{
    const auto it = by_old_alias_.find(name);
    // An unknown name gives the default entry with limit_level 255, whereas a listed name without
    // a level has 0.
    return it == by_old_alias_.end() ? NameMapEntry() : it->second;
}

bool ZAVParamNameMap::HasHashName(const QString &name) const
{
    return by_hash_name_.count(name) != 0;
}

NameMapEntry ZAVParamNameMap::EntryByHashName(const QString &name) const
{
    const auto it = by_hash_name_.find(name);
    return it == by_hash_name_.end() ? NameMapEntry() : it->second;
}
