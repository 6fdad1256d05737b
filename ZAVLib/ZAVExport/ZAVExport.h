#pragma once
#include <QtCore/qglobal.h>

// Every shared library of the service is loaded into one process with the plug-ins; the build
// hides symbols by default, so whatever another library or a plug-in calls is marked here.
#define ZAV_EXPORT Q_DECL_EXPORT
