// The launcher program with its process table narrowed to what descends from the process that
// started it (the test), its main otherwise the product's own: run as a program from a temporary
// install tree, it can end only the test's engine processes.
#include "OwnProcesses.h"
#include "ZAVLauncher.h"

#include <unistd.h>

int main(int argc, char *argv[])
{
    launchertest::OwnProcesses scope(::getppid());
    return ZAVLauncher::Main(argc, argv, &scope);
}
