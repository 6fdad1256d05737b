/*
 * Registers two push payload types with Qt by name, from a start-up hook tied to the application
 * object.
 */
#include "ZAVCommandMetaTypes.h"

#include "ZAVGeneralRecords.h"

#include <QCoreApplication>

void ZAVRegisterCommandMetaTypes()
{
    qRegisterMetaType<RebootNotification2>("RebootNotification2");
    qRegisterMetaType<Callbacks<DEVICE_VERSION_INFO>>("Callbacks<DEVICE_VERSION_INFO>");
}

Q_COREAPP_STARTUP_FUNCTION(ZAVRegisterCommandMetaTypes)
