// Common main of every test program that needs no windows (see ZAVTestRun).
#include "ZAVTestRun.h"

int main(int argc, char **argv)
{
    return zavtest::RunTests(argc, argv, [](int &count, char **values) {
        return std::make_unique<QCoreApplication>(count, values);
    });
}
