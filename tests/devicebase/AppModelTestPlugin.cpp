// Test plug-in: reaches the application model only through the header, as a device plug-in does.
#include "ZAVAppModel.h"

#include <QtCore/qglobal.h>

extern "C" {

Q_DECL_EXPORT unsigned int PluginTakeSequence()
{
    return ZAVAppModel::instance().IncSequenceNumber();
}

Q_DECL_EXPORT const void *PluginModelAddress()
{
    return ZAVAppModel::instancePtr();
}

// Copies the value into the caller's buffer; returns the UTF-8 length of the value.
Q_DECL_EXPORT int PluginReadValue(const char *key, char *buffer, int size)
{
    const QByteArray value = AppModelValue(key).toUtf8();
    qstrncpy(buffer, value.constData(), size);
    return value.size();
}

Q_DECL_EXPORT void PluginWriteValue(const char *key, const char *value)
{
    AppModel().setValue(key, QString::fromUtf8(value));
}

} // extern "C"
