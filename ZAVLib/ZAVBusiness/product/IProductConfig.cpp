/*
 * Looks up a key-store setting and trims it, so a blank value yields an empty text.
 */
#include "IProductConfig.h"

#include "ZAVKeyStore.h"

QString IProductConfig::Setting(const char *name)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(name)).trimmed());
}
