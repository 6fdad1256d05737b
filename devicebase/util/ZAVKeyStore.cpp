#include "ZAVKeyStore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSettings>
#include <cstdio>

namespace {
QMutex g_lock;
QHash<QString, QByteArray> g_overrides;
QSet<QString> g_reported;

// The file says it is UTF-8 and its keys are measured in bytes: read as Latin-1, a key of 32
// UTF-8 bytes would come back as up to 64.
void ReadAsUtf8(QSettings &file)
{
    file.setIniCodec("UTF-8");
}
} // namespace

QString ZAVKeyStore::FilePath()
{
    const QByteArray env = qgetenv("ZAV_KEYS_FILE");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString(".");
    return dir + "/defaultkeys.ini";
}

QByteArray ZAVKeyStore::Key(const QString &name)
{
    QMutexLocker lock(&g_lock);
    auto it = g_overrides.constFind(name);
    if (it != g_overrides.constEnd())
        return it.value();
    const QString path = FilePath();
    QByteArray value;
    bool present = false;
    if (QFileInfo(path).isReadable()) {
        QSettings file(path, QSettings::IniFormat);
        ReadAsUtf8(file);
        present = file.contains("keys/" + name);
        value = file.value("keys/" + name).toString().toUtf8();
    }
    // A key written with an empty value is a deliberate default (an empty list, say): only a key
    // that is not there at all is reported.
    if (!present && !g_reported.contains(name)) {
        g_reported.insert(name);
        std::fprintf(stderr, "ZAVKeyStore: key \"%s\" is missing from %s\n",
                     qPrintable(name), qPrintable(path));
    }
    return value;
}

bool ZAVKeyStore::Has(const QString &name)
{
    return !Key(name).isEmpty();
}

QStringList ZAVKeyStore::Missing(const QStringList &names)
{
    QMutexLocker lock(&g_lock);
    const QString path = FilePath();
    QStringList present;
    if (QFileInfo(path).isReadable()) {
        QSettings file(path, QSettings::IniFormat);
        ReadAsUtf8(file);
        for (const QString &name : names) {
            if (file.contains("keys/" + name))
                present << name;
        }
    }
    QStringList missing;
    for (const QString &name : names) {
        if (!g_overrides.contains(name) && !present.contains(name))
            missing << name;
    }
    return missing;
}

void ZAVKeyStore::SetOverride(const QString &name, const QByteArray &value)
{
    QMutexLocker lock(&g_lock);
    if (value.isEmpty())
        g_overrides.remove(name);
    else
        g_overrides.insert(name, value);
}
