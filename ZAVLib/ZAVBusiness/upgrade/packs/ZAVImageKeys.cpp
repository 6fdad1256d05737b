/*
 * Maps a key set and an id to a setting name, then reads, converts and caches the key stored
 * there.
 */
#include "ZAVImageKeys.h"

#include "ZAVKeyStore.h"
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <cstdio>

namespace {

struct CachedKey
{
    QByteArray text;
    RsaPublicKey key;
    bool ok = false;
};

// Each key is converted once per setting value; a changed setting is converted again.
QMutex g_lock;
QHash<QString, CachedKey> g_cache;

} // namespace

QString ZAVImageKeys::SettingName(int set, uint32_t authKeyId)
{
    // Ids are accepted per set: "rrak" in lower case belongs to set 2 only, "RRAK" to set 1 only.
    if (set == 1) {
        if (authKeyId == kPRAK)
            return QStringLiteral("firmware_sign_key_set1_PRAK");
        if (authKeyId == kRRAK)
            return QStringLiteral("firmware_sign_key_set1_RRAK");
    } else if (set == 2) {
        if (authKeyId == kPRAK)
            return QStringLiteral("firmware_sign_key_set2_PRAK");
        if (authKeyId == krrak)
            return QStringLiteral("firmware_sign_key_set2_rrak");
    }
    return QString();
}

ZAVImageKeys::Pick ZAVImageKeys::Select(int set, uint32_t authKeyId, RsaPublicKey *key)
{
    const QString name = SettingName(set, authKeyId);
    if (name.isEmpty())
        return Pick::UnknownId;
    const QByteArray text = ZAVKeyStore::Key(name).trimmed();
    if (text.isEmpty())
        return Pick::Unavailable; // the key store has already reported the missing setting

    // Held until the key is copied out, because cached refers into the shared table.
    QMutexLocker lock(&g_lock);
    CachedKey &cached = g_cache[name];
    // A new entry has an empty text and so always differs from the setting here. Failed
    // conversions are cached too, so a bad value is reported once and not on every call.
    if (cached.text != text) {
        cached.text = text;
        cached.ok = RsaPublicKeyFromDer(QByteArray::fromBase64(text), &cached.key);
        if (!cached.ok)
            std::fprintf(stderr, "image key setting \"%s\" holds no 2048-bit RSA public key\n",
                         qPrintable(name));
    }
    if (!cached.ok)
        return Pick::Unavailable;
    if (key)
        *key = cached.key;
    return Pick::Found;
}
