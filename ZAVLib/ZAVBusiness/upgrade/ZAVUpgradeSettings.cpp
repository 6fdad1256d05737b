#include "ZAVUpgradeSettings.h"

#include "ZAVKeyStore.h"

namespace ZAVUpgradeSettings {

QString Text(const char *name)
{
    // Most products are in no list: an absent setting is the usual case, not one to report.
    const QString key = QString::fromLatin1(name);
    if (!ZAVKeyStore::Has(key))
        return QString();
    return QString::fromUtf8(ZAVKeyStore::Key(key)).trimmed();
}

QStringList Names(const char *name)
{
    QStringList names;
    for (const QString &entry : Text(name).split('|', Qt::SkipEmptyParts)) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty())
            names << trimmed;
    }
    return names;
}

int IndexOf(const char *name, const QString &product)
{
    if (product.isEmpty())
        return -1;
    return Names(name).indexOf(product);
}

bool Has(const char *name, const QString &product) { return IndexOf(name, product) >= 0; }

} // namespace ZAVUpgradeSettings
