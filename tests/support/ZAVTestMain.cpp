// Common main of every test program (see ZAVTestRun); widget tests get a QApplication.
#include "ZAVTestRun.h"

#ifdef ZAV_TEST_WIDGETS
#include <QApplication>
#endif

int main(int argc, char **argv)
{
    return zavtest::RunTests(argc, argv, [](int &count, char **values) -> std::unique_ptr<QCoreApplication> {
#ifdef ZAV_TEST_WIDGETS
        return std::make_unique<QApplication>(count, values);
#else
        return std::make_unique<QCoreApplication>(count, values);
#endif
    });
}
