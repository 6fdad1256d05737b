// The device finder: USB enumeration over a scripted bus, terminals and extra serial paths with
// real pseudo-terminals (the device simulator on the far side), flight-controller disks, and the
// finder thread that reports arrivals and removals to the main thread.
#include "FakeUsbBus.h"
#include "ZAVClock.h"
#include "ZAVDevSim.h"
#include "ZAVDeviceFinderMgr.h"
#include "ZAVDeviceMonitor.h"
#include "ZAVTestUtil.h"
#include "ZAVUsbDeviceNamer.h"
#include "ZAVUsbDeviceTree.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

ZAVUsbDevFinder UsbFinder(const std::shared_ptr<FakeUsbBus> &bus, const QString &table,
                          std::function<int(const QString &)> speed = nullptr)
{
    ZAVUsbDevFinder finder(bus, [bus]() { bus->Refresh(); },
                           speed ? speed : [](const QString &) { return 480; });
    finder.SetTable(ZAVUsbIdTable::Parse(table));
    finder.SetFingerprint([bus]() { return bus->Fingerprint(); });
    return finder;
}

QStringList PeerNames(const QStringList &triples)
{
    QByteArray out;
    EXPECT_EQ(zavtest::RunPython(QStringLiteral("link/usb_name_peer.py"), triples, &out), 0);
    QStringList names;
    for (const QByteArray &line : out.trimmed().split('\n'))
        names << QString::fromLatin1(line);
    return names;
}

TEST(ZAVUsbDevFinderTest, RefreshesTheBusListBeforeNamingTheListedDevices)
{
    auto bus = std::make_shared<FakeUsbBus>();
    bus->Add(0xf00d, 0x0020, 0x0100, "1-1");
    bus->Add(0x046d, 0xc52b, 0x1211, "1-2"); // a receiver of some mouse: not ours
    bus->Add(0xf00d, 0x1022, 0x0200, "2-1.4");
    ZAVUsbDevFinder finder = UsbFinder(bus, "f00d:1022=general|f00d", [](const QString &port) {
        return port == "2-1.4" ? 5000 : 480;
    });

    const QList<DEV_DESC> found = finder.EnumUsbDeviceList();
    EXPECT_EQ(bus->Calls(), (std::vector<std::string>{"refresh", "devices"}));
    ASSERT_EQ(found.size(), 2);
    const QStringList expected = PeerNames({"61453:32:256", "61453:4130:512"});
    EXPECT_EQ(found[0].file_name, expected.value(0));
    EXPECT_EQ(found[0].identifier, "second");
    EXPECT_EQ(found[0].port_id, "1-1");
    EXPECT_EQ(found[0].hardware_id, "f00d:0020");
    EXPECT_EQ(found[0].flags[1], 0);
    EXPECT_EQ(found[1].file_name, expected.value(1));
    EXPECT_EQ(found[1].identifier, "general");
    EXPECT_EQ(found[1].hardware_id, "f00d:1022");
    EXPECT_EQ(found[1].flags[1], 1); // 5000 Mbit/s: USB 3.0

    // Every enumeration refreshes again, before any device of it reaches a transport.
    finder.EnumUsbDeviceList();
    EXPECT_EQ(bus->Calls(), (std::vector<std::string>{"refresh", "devices", "refresh", "devices"}));
}

TEST(ZAVUsbDevFinderTest, TwinsGetNamesOfTheirOwnAndKeepThem)
{
    auto bus = std::make_shared<FakeUsbBus>();
    bus->Add(0xf00d, 0x0031, 0x0100, "3-1");
    ZAVUsbDevFinder finder = UsbFinder(bus, "f00d:0031");
    const QList<DEV_DESC> alone = finder.EnumUsbDeviceList();
    ASSERT_EQ(alone.size(), 1);
    EXPECT_EQ(alone[0].file_name, ZAVUsbDeviceNamer::BaseName(0xf00d, 0x0031, 0x0100));

    // Its twin arrives in another socket: the first keeps its name, the twin's carries its port.
    bus->Add(0xf00d, 0x0031, 0x0100, "3-2");
    const QList<DEV_DESC> both = finder.EnumUsbDeviceList();
    ASSERT_EQ(both.size(), 2);
    EXPECT_EQ(both[0].file_name, alone[0].file_name);
    EXPECT_EQ(both[1].file_name, alone[0].file_name + "_3-2");
    EXPECT_FALSE(both[1].file_name.contains('/'));
}

TEST(ZAVUsbDevFinderTest, AnEmptyTableFollowsNothing)
{
    auto bus = std::make_shared<FakeUsbBus>();
    bus->Add(0xf00d, 0x0020, 0x0100, "1-1");
    EXPECT_TRUE(UsbFinder(bus, QString()).EnumUsbDeviceList().isEmpty());
}

ZAVUsbDeviceTree::SerialPort Tty(const QString &node, uint16_t vid, uint16_t pid)
{
    ZAVUsbDeviceTree::SerialPort port;
    port.devNode = node;
    port.usb.vid = vid;
    port.usb.pid = pid;
    port.usb.portPath = "1-1";
    return port;
}

TEST(ZAVSerialDevFinderTest, TerminalsOfListedDevicesOnlyAndNoneOfABulkDevice)
{
    ZAVSerialDevFinder finder([]() {
        return QList<ZAVUsbDeviceTree::SerialPort>{
            Tty("/dev/ttyACM0", 0xf00d, 0x0040),  // listed for its terminal
            Tty("/dev/ttyACM1", 0xf00d, 0x0020),  // also reached over its bulk interface
            Tty("/dev/ttyUSB0", 0x1a86, 0x7523),  // not listed
            Tty("/dev/ttyACM2", 0x0483, 0x5740),  // listed as general
        };
    });
    finder.SetTables(ZAVUsbIdTable::Parse("f00d|0483:5740=general"), ZAVUsbIdTable::Parse("f00d:0020"));
    const QList<DEV_DESC> found = finder.EnumSerialPortList();
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found[0].file_name, "/dev/ttyACM0");
    EXPECT_EQ(found[0].identifier, "second");
    EXPECT_EQ(found[0].hardware_id, "f00d:0040");
    EXPECT_EQ(found[1].file_name, "/dev/ttyACM2");
    EXPECT_EQ(found[1].identifier, "general");
}

TEST(ZAVSerialDevFinderTest, ExtraPathsCountWhileTheyLeadToATerminal)
{
    ZAVDevSim sim;
    ASSERT_TRUE(sim.Start());
    QTemporaryDir dir;
    const QString link = dir.path() + "/radio0";
    const QString file = dir.path() + "/plain";
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString dangling = dir.path() + "/dangling";
    ASSERT_TRUE(QFile::link(dir.path() + "/nowhere", dangling));

    // The simulator's terminal also shows in the enumeration: reported once.
    ZAVSerialDevFinder finder([&]() { return QList<ZAVUsbDeviceTree::SerialPort>{Tty(sim.PtyPath(), 0xf00d, 0x0040)}; });
    finder.SetTables(ZAVUsbIdTable::Parse("f00d"), ZAVUsbIdTable());
    finder.SetExtraPaths({link, file, dangling, dir.path() + "/absent"});
    QList<DEV_DESC> found = finder.EnumSerialPortList();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].port_id, sim.PtyPath());

    finder.SetTables(ZAVUsbIdTable(), ZAVUsbIdTable());
    EXPECT_TRUE(finder.EnumSerialPortList().isEmpty()); // the link is not there yet
    ASSERT_TRUE(QFile::link(sim.PtyPath(), link));
    found = finder.EnumSerialPortList();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].file_name, sim.PtyPath()); // what the link opens
    EXPECT_EQ(found[0].port_id, link);             // what stays the same across a re-plug
    EXPECT_EQ(found[0].identifier, "second");
    EXPECT_TRUE(found[0].hardware_id.isEmpty());

    ASSERT_TRUE(QFile::remove(link));
    EXPECT_TRUE(finder.EnumSerialPortList().isEmpty());
}

ZAVUsbDeviceTree::Volume Volume(const QString &node, const QString &mount, uint16_t vid, uint16_t pid)
{
    ZAVUsbDeviceTree::Volume volume;
    volume.devNode = node;
    volume.mountPoint = mount;
    volume.usb.vid = vid;
    volume.usb.pid = pid;
    return volume;
}

TEST(ZAVFcDiskFinderTest, MountedVolumesOfListedDevices)
{
    ZAVFcDiskFinder finder([]() {
        return QList<ZAVUsbDeviceTree::Volume>{
            Volume("/dev/sdb1", "/media/user/FC DISK", 0xf00d, 0x0050),
            Volume("/dev/sdc1", "/media/user/STICK", 0x0781, 0x5567), // some memory stick
        };
    });
    EXPECT_TRUE(finder.EnumVolumes().isEmpty()); // no table, no disk
    finder.SetTable(ZAVUsbIdTable::Parse("f00d:0050"));
    const QList<DEV_DESC> found = finder.EnumVolumes();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].file_name, "/media/user/FC DISK");
    EXPECT_EQ(found[0].port_id, "/dev/sdb1");
    EXPECT_EQ(found[0].hardware_id, "f00d:0050");
}

TEST(ZAVUsbDeviceTreeTest, MountInfoGivesTheFirstMountOfEachDevice)
{
    const QByteArray text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 8:17 / /media/user/FC\\040DISK rw,nosuid shared:20 - vfat /dev/sdb1 rw\n"
        "41 22 8:17 / /mnt/again rw - vfat /dev/sdb1 rw\n"
        "42 22 8:33 / /media/back\\134slash\\011tab rw - vfat /dev/sdc1 rw\n"
        "43 22 8:49 / /media/odd\\9 rw - vfat /dev/sdd1 rw\n"
        "garbage line\n"
        "\n";
    const QMap<QString, QString> mounts = ZAVUsbDeviceTree::ParseMountInfo(text);
    EXPECT_EQ(mounts.size(), 4);
    EXPECT_EQ(mounts.value("8:1"), "/");
    EXPECT_EQ(mounts.value("8:17"), "/media/user/FC DISK");
    EXPECT_EQ(mounts.value("8:33"), "/media/back\\slash\ttab");
    EXPECT_EQ(mounts.value("8:49"), "/media/odd\\9"); // not an escape: kept as it is

    // A whole table as a desktop machine shows it, read from its file: every device once, at its
    // first mount (a bind mount of the same device later on changes nothing).
    const QMap<QString, QString> table =
        ZAVUsbDeviceTree::ReadMountInfo(zavtest::SourceDir() + "/discovery/data/mountinfo");
    EXPECT_EQ(table.size(), 12);
    EXPECT_EQ(table.value("259:2"), "/");
    EXPECT_EQ(table.value("259:3"), "/home");
    EXPECT_EQ(table.value("8:17"), "/media/user/FC DISK");
    EXPECT_TRUE(ZAVUsbDeviceTree::ReadMountInfo(zavtest::SourceDir() + "/discovery/data/no-such-table").isEmpty());
}

// The finder on its own thread, polling, with every source and the process clock under the test's
// control: the finder polls when the test moves the clock.
class ZAVDeviceFinderMgrTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(m_clock);
    }
    void TearDown() override
    {
        m_finder.Stop();
        ZAVClock::Install(nullptr);
    }

    struct Seen
    {
        QString what;
        DEV_DESC desc;
        bool onMainThread;
    };

    void StartFinder(const QStringList &extraPaths)
    {
        ZAVUsbDevFinder usb = UsbFinder(m_bus, "f00d:0020");
        ZAVSerialDevFinder serial([this]() {
            ++m_serialEnumerations;
            return QList<ZAVUsbDeviceTree::SerialPort>();
        });
        serial.SetTables(ZAVUsbIdTable::Parse("1209"), ZAVUsbIdTable());
        serial.SetExtraPaths(extraPaths);
        ZAVFcDiskFinder disk([this]() {
            std::lock_guard<std::mutex> lock(m_volumesLock);
            return m_volumes;
        });
        disk.SetTable(ZAVUsbIdTable::Parse("f00d:0050"));
        ZAVDeviceFinder::tagFINDER_TIMING timing;
        timing.useDeviceEvents = false;
        m_pollMs = timing.pollIntervalMs;
        auto record = [this](const QString &what) {
            return [this, what](const DEV_DESC &desc) {
                m_seen.push_back({what, desc, QThread::currentThread() == QCoreApplication::instance()->thread()});
            };
        };
        QObject::connect(&m_finder, &ZAVDeviceFinderMgr::sigStarted, [this](bool events) { m_started = events ? 1 : 0; });
        QObject::connect(&m_finder, &ZAVDeviceFinderMgr::sigDeviceArrival, record("arrival"));
        QObject::connect(&m_finder, &ZAVDeviceFinderMgr::sigDeviceRemoval, record("removal"));
        QObject::connect(&m_finder, &ZAVDeviceFinderMgr::sigDiskArrival, record("disk arrival"));
        QObject::connect(&m_finder, &ZAVDeviceFinderMgr::sigDiskRemoval, record("disk removal"));
        m_finder.Start(std::move(usb), std::move(serial), std::move(disk), timing, !extraPaths.isEmpty());
        ASSERT_TRUE(zavtest::WaitFor([this]() { return m_started >= 0; }));
    }
    bool WaitSeen(size_t count) { return zavtest::WaitFor([&]() { return m_seen.size() >= count; }); }
    // Moves the clock one poll interval on and waits until the finder thread enumerates again.
    // Once it does, what the poll before reported is on its way to the main thread, in order:
    // the events it posted are handled before returning.
    bool Poll()
    {
        const int before = m_serialEnumerations;
        m_clock->AdvanceMs(m_pollMs);
        const bool polled = zavtest::WaitFor([&]() { return m_serialEnumerations > before; });
        QCoreApplication::processEvents();
        return polled;
    }
    // Polls until count reports have been seen, at most ten times.
    bool PollSeen(size_t count)
    {
        for (int i = 0; i < 10 && m_seen.size() < count; ++i) {
            if (!Poll())
                return false;
        }
        return m_seen.size() >= count;
    }

    std::shared_ptr<ZAVManualClock> m_clock;
    int m_pollMs = 0;

    std::shared_ptr<FakeUsbBus> m_bus = std::make_shared<FakeUsbBus>();
    std::mutex m_volumesLock;
    QList<ZAVUsbDeviceTree::Volume> m_volumes;
    ZAVDeviceFinderMgr m_finder;
    std::vector<Seen> m_seen;
    int m_started = -1;
    std::atomic<int> m_serialEnumerations{0};
};

TEST_F(ZAVDeviceFinderMgrTest, ReportsComingAndGoingOnTheMainThread)
{
    ZAVDevSim sim;
    ASSERT_TRUE(sim.Start());
    QTemporaryDir dir;
    const QString link = dir.path() + "/radio0";
    m_bus->Add(0xf00d, 0x0020, 0x0100, "1-1");
    StartFinder({link});
    EXPECT_EQ(m_started, 0);

    // Present at start: reported by the first enumeration.
    ASSERT_TRUE(WaitSeen(1));
    EXPECT_EQ(m_seen[0].what, "arrival");
    EXPECT_EQ(m_seen[0].desc.file_name, ZAVUsbDeviceNamer::BaseName(0xf00d, 0x0020, 0x0100));
    // Polled once an interval, the buses are enumerated again only once they change.
    const int first = m_serialEnumerations;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Poll());
    EXPECT_EQ(m_serialEnumerations, first + 3);
    EXPECT_EQ(m_bus->Calls(), (std::vector<std::string>{"refresh", "devices"}));

    ASSERT_TRUE(QFile::link(sim.PtyPath(), link));
    ASSERT_TRUE(PollSeen(2));
    EXPECT_EQ(m_seen[1].what, "arrival");
    EXPECT_EQ(m_seen[1].desc.file_name, sim.PtyPath());
    EXPECT_EQ(m_seen[1].desc.port_id, link);

    {
        std::lock_guard<std::mutex> lock(m_volumesLock);
        m_volumes << Volume("/dev/sdb1", dir.path() + "/fc", 0xf00d, 0x0050);
    }
    ASSERT_TRUE(PollSeen(3));
    EXPECT_EQ(m_seen[2].what, "disk arrival");
    EXPECT_EQ(m_seen[2].desc.file_name, dir.path() + "/fc");

    // The device vanishes: the simulator hangs up and its link goes.
    ASSERT_TRUE(QFile::remove(link));
    sim.Stop();
    ASSERT_TRUE(PollSeen(4));
    EXPECT_EQ(m_seen[3].what, "removal");
    EXPECT_EQ(m_seen[3].desc.port_id, link);

    m_bus->RemovePort("1-1");
    {
        std::lock_guard<std::mutex> lock(m_volumesLock);
        m_volumes.clear();
    }
    ASSERT_TRUE(PollSeen(6));
    QStringList whats;
    for (size_t i = 4; i < m_seen.size(); ++i)
        whats << m_seen[i].what;
    whats.sort();
    EXPECT_EQ(whats, (QStringList{"disk removal", "removal"}));

    for (const Seen &seen : m_seen)
        EXPECT_TRUE(seen.onMainThread) << seen.what.toStdString();
    // Nothing is reported twice while nothing changes: five more enumerations bring nothing, and
    // the USB library is left alone while the buses stay as they are.
    const size_t count = m_seen.size();
    const size_t calls = m_bus->Calls().size();
    const int enumerations = m_serialEnumerations;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(Poll());
    EXPECT_EQ(m_serialEnumerations, enumerations + 6);
    EXPECT_EQ(m_seen.size(), count);
    EXPECT_EQ(m_bus->Calls().size(), calls);
    m_finder.Stop();
    EXPECT_FALSE(m_finder.IsRunning());
}

// Stopping is bounded: a finder thread stuck in an enumeration does not hold up the caller (the
// main thread, shutting down). The stuck thread ends on its own once the enumeration returns,
// taking the finder with it.
TEST_F(ZAVDeviceFinderMgrTest, StopReturnsWithinItsBoundWhileTheFinderThreadIsStuck)
{
    struct Gate
    {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        bool inside = false;
    };
    auto gate = std::make_shared<Gate>();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> finderAlive = token;
    ZAVSerialDevFinder serial([gate, token]() {
        std::unique_lock<std::mutex> lock(gate->m);
        gate->inside = true;
        gate->cv.notify_all();
        // Released by the test; the cap only keeps a broken Stop from hanging the whole run.
        gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
        gate->inside = false;
        return QList<ZAVUsbDeviceTree::SerialPort>();
    });
    token.reset();
    serial.SetTables(ZAVUsbIdTable::Parse("1209"), ZAVUsbIdTable());
    ZAVDeviceFinder::tagFINDER_TIMING timing;
    timing.useDeviceEvents = false;
    m_finder.Start(UsbFinder(m_bus, QString()), std::move(serial), ZAVFcDiskFinder(), timing, false);
    {
        std::unique_lock<std::mutex> lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->inside; }));
    }
    m_finder.SetStopTimeoutMs(100);
    m_finder.Stop();
    EXPECT_FALSE(m_finder.IsRunning());
    {
        std::lock_guard<std::mutex> lock(gate->m);
        EXPECT_TRUE(gate->inside) << "Stop waited for the stuck enumeration";
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(zavtest::WaitFor([&] { return finderAlive.expired(); }));
    m_finder.Stop(); // nothing left to stop
}

TEST_F(ZAVDeviceFinderMgrTest, DeviceEventsWhereTheMachineHasThem)
{
    ZAVUsbDevFinder usb = UsbFinder(m_bus, QString());
    ZAVDeviceFinder::tagFINDER_TIMING timing;
    QObject::connect(&m_finder, &ZAVDeviceFinderMgr::sigStarted, [this](bool events) { m_started = events ? 1 : 0; });
    m_finder.Start(std::move(usb), ZAVSerialDevFinder([]() { return QList<ZAVUsbDeviceTree::SerialPort>(); }),
                   ZAVFcDiskFinder(), timing, false);
    ASSERT_TRUE(zavtest::WaitFor([this]() { return m_started >= 0; }));
    // Events are followed only where a udev daemon publishes them: build machines and containers
    // have none, and there the finder polls. (Where a daemon runs, the monitor may still be
    // refused, by a network namespace for one: polling then too, so that way is not asserted.)
    if (m_started == 1) {
        EXPECT_TRUE(ZAVDeviceMonitor::UdevDaemonRunning());
    }
    if (!ZAVDeviceMonitor::UdevDaemonRunning()) {
        EXPECT_EQ(m_started, 0);
    }
}

} // namespace
