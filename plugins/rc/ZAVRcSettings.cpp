/*
 * Turns key-store texts into name lists and looks names up in them, reading the store anew on
 * every call.
 */
#include "ZAVRcSettings.h"

#include "ZAVKeyStore.h"

QStringList ZAVRcSettings::List(const char *key)
{
    const QString text = Text(key);
    // Splitting an empty text would give one empty name instead of none.
    if (text.isEmpty())
        return {};
    // Empty parts are kept so later positions do not shift: "A| |B" becomes "A", "", "B".
    QStringList names = text.split(QLatin1Char('|'));
    for (QString &name : names)
        name = name.trimmed();
    return names;
}

QString ZAVRcSettings::At(const char *key, int position)
{
    // A position outside the list gives an empty text.
    return List(key).value(position);
}

bool ZAVRcSettings::Contains(const char *key, const QString &name)
{
    return !name.isEmpty() && List(key).contains(name, Qt::CaseSensitive);
}

QString ZAVRcSettings::Text(const char *key)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(key)).trimmed());
}
