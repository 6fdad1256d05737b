#pragma once
// The resident memory of this test program, for tests that bound what a transfer holds.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstring>

// GCC says that the address checker is on with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZAV_ADDRESS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAV_ADDRESS_CHECKED 1
#endif
#endif

namespace webtest {

// Resident memory of this process in KiB: now ("VmRSS:"), and its peak since the last reset
// ("VmHWM:").
inline qint64 StatusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(strlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

inline bool ResetPeakRss()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// With the address checker, freed memory stays resident (its quarantine), which would count every
// short-lived buffer of the TLS library as held: the figure is taken in a copy of this program,
// running only this test, that lets freed memory go. True when the caller is that copy (or there
// is no checker) and takes the figure itself; false when the copy ran, its result reported here.
inline bool InMemoryProbe(const char *test)
{
#if defined(ZAV_ADDRESS_CHECKED)
    if (qEnvironmentVariableIsSet("ZAV_MEMORY_PROBE"))
        return true;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZAV_MEMORY_PROBE"), QStringLiteral("1"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + QLatin1String(test)});
    EXPECT_TRUE(child.waitForFinished(600000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return false;
#else
    (void)test;
    return true;
#endif
}

} // namespace webtest
