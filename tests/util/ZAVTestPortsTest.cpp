// The ports the test programs hand to the programs they start (the service, nginx) before those
// bind them: copies of the suite run side by side, and a port that another test process or the
// kernel hands out in between makes the program refuse to start.
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <set>

namespace {

int KernelRangeLow()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    return range.open(QIODevice::ReadOnly) ? range.readAll().simplified().split(' ').value(0).toInt() : 32768;
}

TEST(TestPorts, FreeDistinctBelowTheKernelsRangeAndHeldAgainstOtherProcesses)
{
    const int low = KernelRangeLow();
    std::set<quint16> seen;
    for (int i = 0; i < 20; ++i) {
        const quint16 port = zavtest::FreePort();
        ASSERT_NE(port, 0);
        EXPECT_LT(port, low) << "the kernel hands out ports of its range to connections";
        EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
    }
    // Another process (a copy of the suite beside this one) cannot take a port this one holds.
    const QString lock = QDir::tempPath() + QStringLiteral("/zavtest-ports/%1.lock").arg(*seen.begin());
    const int taken = zavtest::RunProgram(
        QStringLiteral(ZAV_PYTHON),
        {"-c", "import fcntl, sys\nwith open(sys.argv[1], 'a') as f:\n    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)",
         lock});
    EXPECT_NE(taken, 0) << "the lock of a held port was taken by another process";
}

} // namespace
