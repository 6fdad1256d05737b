#include "ZAVChildProcess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

void ZAVChildProcess::DieWithParent(qint64 parentPid)
{
    // SIGKILL: once the service is gone nobody waits for a clean end, and a program that traps
    // SIGTERM must not outlive it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return;
    // The parent may have died between the fork and the call above; the child then already
    // belongs to another process and no death signal will come.
    if (getppid() != pid_t(parentPid))
        raise(SIGKILL);
}

void ZAVChildProcess::LeadOwnGroup()
{
    setpgid(0, 0);
}
