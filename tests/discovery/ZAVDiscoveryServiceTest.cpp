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
#include <QMap>
#include <QProcess>
#include <QSet>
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

// The service program, headless, with the extra environment; its standard error goes to the file
// (nowhere when empty). Nobody reads its output here: it must never fill a pipe and stall it.
void StartService(QProcess &service, const QMap<QString, QString> &extra = {}, const QString &errors = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        env.insert(it.key(), it.value());
    service.setProcessEnvironment(env);
    service.setStandardOutputFile(QProcess::nullDevice());
    service.setStandardErrorFile(errors.isEmpty() ? QProcess::nullDevice() : errors);
    service.start(QStringLiteral(ZAV_SERVICE_PROGRAM), QStringList());
}

// True once a log file that was not there before holds a line with text (or with orText).
bool WaitLogLine(const QSet<QString> &before, const QByteArray &text, const QByteArray &orText = QByteArray())
{
    return zavtest::WaitFor([&]() {
        for (const QString &name : LogFiles()) {
            QFile file(LogFolder() + "/" + name);
            if (before.contains(name) || !file.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : zavtest::DecodeLogRecords(file.readAll())) {
                if (line.contains(text) || (!orText.isEmpty() && line.contains(orText)))
                    return true;
            }
        }
        return false;
    }, kWaitMs);
}

TEST(ZAVDiscoveryServiceTest, TheServiceFollowsItsExtraSerialPortsAndStopsInOrder)
{
    const quint16 port = zavtest::FreePort();
    ASSERT_NE(port, 0);
    QTemporaryDir dir;
    const QString link = dir.path() + "/radio0";
    ZAVAppModel &model = AppModel();
    model.saveSetting("Service", "port", port);
    model.saveSetting("Service", "browser_program", QString());
    model.saveSetting("Discovery", "extra_serial_ports", QStringList{link});

    const QSet<QString> before = LogFiles();
    QProcess service;
    StartService(service);
    ASSERT_TRUE(service.waitForStarted(kWaitMs));
    auto waitLine = [&](const QByteArray &text, const QByteArray &orText = QByteArray()) {
        return WaitLogLine(before, text, orText);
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

// The USB library is silent unless its debug level is set, and is not called at all where there
// is no bus to scan. The buses are a fixture folder (USB_DEVFS_PATH, which the library reads too),
// never this machine's.
TEST(ZAVDiscoveryServiceTest, TheUsbLibraryIsQuietUnlessAskedAndSkippedWithoutABus)
{
    const quint16 port = zavtest::FreePort();
    ASSERT_NE(port, 0);
    QTemporaryDir dir;
    const QString noBus = dir.path() + "/none";
    const QString emptyFolder = dir.path() + "/empty";
    const QString oneBus = dir.path() + "/buses";
    ASSERT_TRUE(QDir().mkpath(emptyFolder));
    ASSERT_TRUE(QDir().mkpath(oneBus + "/001"));
    ZAVAppModel &model = AppModel();
    model.saveSetting("Service", "port", port);
    model.saveSetting("Service", "browser_program", QString());

    struct Case { const char *name; QString buses; QVariant level; QByteArray logLine; QByteArray chatter; };
    const Case cases[] = {
        {"no bus folder", noBus, QVariant(), "no USB bus to scan", QByteArray()},
        {"no bus folder, debug level set", noBus, 4, "no USB bus to scan", QByteArray()},
        {"a folder without buses", emptyFolder, 4, "no USB bus to scan", QByteArray()},
        {"one bus, default level", oneBus, QVariant(), "scanning the USB buses at " + oneBus.toUtf8(), QByteArray()},
        {"one bus, level 0", oneBus, 0, "scanning the USB buses at " + oneBus.toUtf8(), QByteArray()},
        {"one bus, level 4", oneBus, 4, "scanning the USB buses at " + oneBus.toUtf8(),
         "usb_set_debug: Setting debugging level to 4 (on)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model.saveSetting("Discovery", "usb_debug_level", c.level);
        const QSet<QString> before = LogFiles();
        QProcess service;
        const QString errors = dir.path() + "/stderr.txt";
        // The library would take its level from USB_DEBUG as well.
        StartService(service, {{"USB_DEVFS_PATH", c.buses}, {"USB_DEBUG", "0"}}, errors);
        ASSERT_TRUE(service.waitForStarted(kWaitMs));
        // The first enumeration is over once the finder has said what it found.
        const bool scanned = WaitLogLine(before, c.logLine);
        ::kill(pid_t(service.processId()), SIGTERM);
        ASSERT_TRUE(zavtest::WaitFor([&]() { return service.state() == QProcess::NotRunning; }, kWaitMs));
        EXPECT_TRUE(scanned);
        EXPECT_EQ(service.exitCode(), 0);

        QFile file(errors);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QList<QByteArray> usbLines;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.toLower().contains("usb"))
                usbLines << line;
        }
        if (c.chatter.isEmpty()) {
            EXPECT_TRUE(usbLines.isEmpty()) << usbLines.join('\n').toStdString();
        } else {
            EXPECT_TRUE(usbLines.join('\n').contains(c.chatter)) << usbLines.join('\n').toStdString();
        }
    }
    model.saveSetting("Discovery", "usb_debug_level", QVariant());
}

} // namespace
