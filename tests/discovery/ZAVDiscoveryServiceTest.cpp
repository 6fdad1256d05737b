// Discovery inside the ZAVService program: started with the service, following a terminal that
// the settings name as an extra serial port (the device simulator on the far side) while it comes
// and goes, and stopped in order when the service is told to stop.
#include "LogRecords.h"
#include "ZAVAppModel.h"
#include "ZAVDevSim.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>

namespace {

constexpr int kWaitMs = 60000;

// Where the service keeps its log files: <XDG_DATA_HOME>/ZAV/ZAV Velmar 2/Voltra/log.
QString LogFolder()
{
    return QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/ZAV/ZAV Velmar 2/Voltra/log";
}

QSet<QString> LogFiles()
{
    const QStringList names = QDir(LogFolder()).entryList(QDir::Files);
    return QSet<QString>(names.begin(), names.end());
}

TEST(ZAVDiscoveryServiceTest, TheServiceFollowsItsExtraSerialPortsAndStopsInOrder)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QTemporaryDir dir;
    const QString link = dir.path() + "/radio0";
    ZAVAppModel &model = AppModel();
    model.saveSetting("Service", "port", port);
    model.saveSetting("Service", "browser_program", QString());
    model.saveSetting("Discovery", "extra_serial_ports", QStringList{link});

    const QSet<QString> before = LogFiles();
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    service.setProcessEnvironment(env);
    // Nobody reads the program's output here; it must never fill a pipe and stall the service.
    service.setStandardOutputFile(QProcess::nullDevice());
    service.setStandardErrorFile(QProcess::nullDevice());
    service.start(QStringLiteral(ZAV_SERVICE_PROGRAM), QStringList());
    ASSERT_TRUE(service.waitForStarted(kWaitMs));

    QList<QByteArray> lines;
    auto waitLine = [&](const QByteArray &text, const QByteArray &orText = QByteArray()) {
        return zavtest::WaitFor([&]() {
            for (const QString &name : LogFiles()) {
                if (before.contains(name))
                    continue;
                QFile file(LogFolder() + "/" + name);
                if (file.open(QIODevice::ReadOnly))
                    lines = zavtest::DecodeLogRecords(file.readAll());
            }
            for (const QByteArray &line : lines) {
                if (line.contains(text) || (!orText.isEmpty() && line.contains(orText)))
                    return true;
            }
            return false;
        }, kWaitMs);
    };
    ASSERT_TRUE(waitLine("following the extra serial port " + link.toUtf8()));
    ASSERT_TRUE(waitLine("no device events on this machine, polling every 1000 ms", "following device events"));

    ZAVDevSim sim;
    ASSERT_TRUE(sim.Start());
    ASSERT_TRUE(QFile::link(sim.PtyPath(), link));
    const QByteArray key = "SERIAL_" + QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha1).toHex();
    EXPECT_TRUE(waitLine("device arrival: " + sim.PtyPath().toUtf8() + " key " + key));

    // The path goes first and the simulator stays until the service has let the device go: its
    // terminal number is handed to the next simulator as soon as it stops, and nothing of the
    // service may still be about to open it.
    ASSERT_TRUE(QFile::remove(link));
    EXPECT_TRUE(waitLine("device removal: " + sim.PtyPath().toUtf8() + " key " + key));
    sim.Stop();

    ::kill(pid_t(service.processId()), SIGTERM);
    ASSERT_TRUE(zavtest::WaitFor([&]() { return service.state() == QProcess::NotRunning; }, kWaitMs));
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    model.saveSetting("Discovery", "extra_serial_ports", QStringList());
}

} // namespace
