#pragma once
#include "ZAVExport.h"
#include <QtGlobal>

// What a program the service starts does between its fork and its exec.
class ZAV_EXPORT ZAVChildProcess
{
public:
    // Has the kernel kill the calling process when the thread that started it ends (with it the
    // service, however the service ended, even by SIGKILL), so that no front end or tool is left
    // orphaned; ends it at once when parentPid has already gone by the time this runs. Only
    // async-signal-safe calls: it runs in the child before exec.
    static void DieWithParent(qint64 parentPid);
    // Makes the calling process the leader of a process group of its own, so that it and every
    // process it starts can be ended together. Async-signal-safe as well.
    static void LeadOwnGroup();
};
