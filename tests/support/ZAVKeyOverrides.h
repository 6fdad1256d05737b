#pragma once
#include "ZAVKeyStore.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zavtest {

// Settings (product lists, names) for the life of a test case, cleared after it.
class KeyOverrides
{
public:
    KeyOverrides() = default;
    KeyOverrides(const KeyOverrides &) = delete;
    KeyOverrides &operator=(const KeyOverrides &) = delete;
    ~KeyOverrides()
    {
        for (const QString &name : m_names)
            ZAVKeyStore::SetOverride(name, QByteArray());
    }
    void Set(const QString &name, const QByteArray &value)
    {
        ZAVKeyStore::SetOverride(name, value);
        m_names << name;
    }

private:
    QStringList m_names;
};

} // namespace zavtest
