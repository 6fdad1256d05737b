// Common main of every test program. Each program gets its own temporary root with private
// XDG folders, so settings and log files written by a test never touch the user's, and the test
// keys file instead of the installed defaults.
#include <gtest/gtest.h>

#include <QCoreApplication>
#ifdef ZAV_TEST_WIDGETS
#include <QApplication>
#endif
#include <QDir>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QTemporaryDir root(QDir::tempPath() + "/zavtest-XXXXXX");
    if (!root.isValid())
        return 2;
    const QByteArray base = root.path().toLocal8Bit();
    for (const char *sub : {"config", "data", "cache", "runtime"})
        QDir(root.path()).mkpath(sub);
    QFile::setPermissions(root.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("ZAV_TEST_ROOT", base);
    qputenv("XDG_CONFIG_HOME", base + "/config");
    qputenv("XDG_DATA_HOME", base + "/data");
    qputenv("XDG_CACHE_HOME", base + "/cache");
    qputenv("XDG_RUNTIME_DIR", base + "/runtime");
    if (qgetenv("ZAV_KEYS_FILE").isEmpty())
        qputenv("ZAV_KEYS_FILE", ZAV_TEST_KEYS_FILE);

#ifdef ZAV_TEST_WIDGETS
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
