// Common start of every test program. Each program gets its own temporary root with private
// home and XDG folders, so settings and log files written by a test never touch the user's (nor
// those of another copy of the suite running beside it: Qt's test mode writes under the home
// folder), and the test keys file instead of the installed defaults.
#include "ZAVTestRun.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>

namespace zavtest {

int RunTests(int argc, char **argv, const AppFactory &makeApp)
{
    std::signal(SIGPIPE, SIG_IGN);
    QTemporaryDir root(QDir::tempPath() + "/zavtest-XXXXXX");
    if (!root.isValid())
        return 2;
    const QByteArray base = root.path().toLocal8Bit();
    for (const char *sub : {"home", "config", "data", "cache", "runtime"})
        QDir(root.path()).mkpath(sub);
    QFile::setPermissions(root.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("ZAV_TEST_ROOT", base);
    qputenv("HOME", base + "/home");
    qputenv("XDG_CONFIG_HOME", base + "/config");
    qputenv("XDG_DATA_HOME", base + "/data");
    qputenv("XDG_CACHE_HOME", base + "/cache");
    qputenv("XDG_RUNTIME_DIR", base + "/runtime");
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_TEST_KEYS_FILE);

    const std::unique_ptr<QCoreApplication> app = makeApp(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace zavtest
