// Prints the test-mode switches as a program in its own application folder sees them.
#include "ZAVUtils.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("nfz=%d stage=%d\n", IsNfzDataTestEnabled() ? 1 : 0, IsUserCenterStageEnabled() ? 1 : 0);
    return 0;
}
