#pragma once
#include "ZAVExport.h"

#include <QString>
#include <QStringList>

// The product names and other texts that choose behaviour in the upgrade manager and its battery
// gates. None is compiled in: they are deployment settings (ZAVKeyStore, "|" between names in a
// list; an empty or missing setting names nothing).
namespace ZAVUpgradeSettings {

// The setting's text, trimmed.
ZAV_EXPORT QString Text(const char *name);
// The names of a list setting, each trimmed, empty ones left out.
ZAV_EXPORT QStringList Names(const char *name);
// Whether product is one of the names of the list (exact, case-sensitive); never for an empty
// product.
ZAV_EXPORT bool Has(const char *name, const QString &product);
// The position of product in the list, -1 when it is not there.
ZAV_EXPORT int IndexOf(const char *name, const QString &product);

} // namespace ZAVUpgradeSettings
