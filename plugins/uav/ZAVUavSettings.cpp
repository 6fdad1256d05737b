/*
 * Reads every list from the key store anew on each call: List, At and Contains go through Text,
 * which trims only the ends of the whole value.
 */
#include "ZAVUavSettings.h"

#include "ZAVKeyStore.h"
#include "ZAVUtils.h"

QStringList ZAVUavSettings::List(const char *key)
{
    return NameListPositions(Text(key));
}

QString ZAVUavSettings::At(const char *key, int position)
{
    return List(key).value(position);
}

bool ZAVUavSettings::Contains(const char *key, const QString &name)
{
    return !name.isEmpty() && List(key).contains(name, Qt::CaseSensitive);
}

QString ZAVUavSettings::Text(const char *key)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(key)).trimmed());
}
