#pragma once
#include "ZAVExport.h"

// Registers the value types of the command sets' push signals with Qt's meta-type system under
// the names those signals use ("RebootNotification2", "Callbacks<DEVICE_VERSION_INFO>"), so
// queued connections across threads can carry them. Runs by itself when the library is loaded
// (or when the application object is created, whichever is later); calling it again does no harm.
ZAV_EXPORT void ZAVRegisterCommandMetaTypes();
