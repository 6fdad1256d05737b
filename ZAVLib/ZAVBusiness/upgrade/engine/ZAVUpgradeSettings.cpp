#include "ZAVUpgradeSettings.h"

#include "ZAVKeyStore.h"
#include "ZAVUtils.h"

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
    return SplitNameList(Text(name));
}

int IndexOf(const char *name, const QString &product)
{
    if (product.isEmpty())
        return -1;
    return Names(name).indexOf(product);
}

bool Has(const char *name, const QString &product) { return IndexOf(name, product) >= 0; }

} // namespace ZAVUpgradeSettings
