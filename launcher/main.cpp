// The program the user starts: ends what is left of an earlier run of the engine, starts the
// service from the engine folder and exits at once, always with 0. No window, no event loop.
#include "ZAVLauncher.h"

int main(int argc, char *argv[])
{
    return ZAVLauncher::Main(argc, argv);
}
