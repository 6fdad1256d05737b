// The USB transport against a scripted bus, and the device names against an independent Python
// computation.
#include "LogTestUtil.h"
#include "ZAVClock.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"
#include "ZAVUSBDeviceIO.h"
#include "ZAVUsbDeviceNamer.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QMap>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

inline void PrintTo(const QString &s, std::ostream *os) { *os << s.toStdString(); }

namespace {

// A bus whose devices, results and read data the test scripts.
class FakeUsbBus : public ZAVUsbBackend
{
public:
    struct Dev
    {
        Device info;
        int activeConfig = 1;
        int setConfigResult = 0;
        int claimResult = 0;
        bool openFails = false;
    };
    struct ReadStep
    {
        int result = 0;       // negative: error code; otherwise the data is returned
        QByteArray data;
        bool sticky = false;  // repeats for ever
    };

    std::vector<Dev> devs;

    Dev &Add(uint16_t vid, uint16_t pid, uint16_t bcd, int firstInterface, const QString &port)
    {
        Dev d;
        d.info.vid = vid;
        d.info.pid = pid;
        d.info.bcdDevice = bcd;
        d.info.firstInterface = firstInterface;
        d.info.portPath = port;
        d.info.location = QStringLiteral("1-%1").arg(devs.size() + 2);
        devs.push_back(d);
        return devs.back();
    }
    void Script(ReadStep step)
    {
        std::lock_guard<std::mutex> lock(m);
        reads.push_back(std::move(step));
        cv.notify_all();
    }

    std::vector<Device> Devices() override
    {
        std::vector<Device> out;
        for (size_t i = 0; i < devs.size(); ++i) {
            Device d = devs[i].info;
            d.token = reinterpret_cast<const void *>(i + 1);
            out.push_back(d);
        }
        return out;
    }
    Handle Open(const Device &device) override
    {
        const size_t i = reinterpret_cast<size_t>(device.token) - 1;
        opens++;
        if (devs[i].openFails)
            return nullptr;
        opened = static_cast<int>(i);
        return reinterpret_cast<Handle>(0x1000 + i);
    }
    int ActiveConfiguration(Handle) override { return devs[opened].activeConfig; }
    int SetConfiguration(Handle, int configuration) override
    {
        setConfigs.push_back(configuration);
        return devs[opened].setConfigResult;
    }
    int ClaimInterface(Handle, int interface) override
    {
        claimed.push_back(interface);
        return devs[opened].claimResult;
    }
    int ReleaseInterface(Handle, int interface) override
    {
        released.push_back(interface);
        return 0;
    }
    int Close(Handle) override
    {
        closes++;
        return 0;
    }
    int BulkRead(Handle, int endpoint, char *data, int size, int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(m);
        readEndpoint = endpoint;
        ++readCalls;
        if (reads.empty())
            cv.wait_for(lock, std::chrono::milliseconds(std::min(timeoutMs, 20)), [this] { return !reads.empty(); });
        if (reads.empty())
            return kTimeout;
        ReadStep step = reads.front();
        if (!step.sticky)
            reads.pop_front();
        if (step.result < 0)
            return step.result;
        const int n = std::min(size, step.data.size());
        memcpy(data, step.data.constData(), static_cast<size_t>(n));
        return n;
    }
    int BulkWrite(Handle, int endpoint, const char *data, int size, int) override
    {
        std::lock_guard<std::mutex> lock(m);
        writeEndpoint = endpoint;
        writes.push_back(QByteArray(data, size));
        return writeResult.load() < 0 ? writeResult.load() : size;
    }
    QString LastError() override { return QStringLiteral("scripted failure"); }

    std::mutex m;
    std::condition_variable cv;
    std::deque<ReadStep> reads;
    std::vector<QByteArray> writes;
    std::vector<int> setConfigs, claimed, released;
    int opened = -1;
    int opens = 0;
    int closes = 0;
    int readCalls = 0;
    std::atomic<int> readEndpoint{-1};
    std::atomic<int> writeEndpoint{-1};
    std::atomic<int> writeResult{0};

    std::vector<QByteArray> Writes()
    {
        std::lock_guard<std::mutex> lock(m);
        return writes;
    }
    int ReadCalls()
    {
        std::lock_guard<std::mutex> lock(m);
        return readCalls;
    }
};

class Collector : public ZAVDeviceIOListener
{
public:
    void Feed(const uint8_t *data, int32_t length) override
    {
        std::lock_guard<std::mutex> lock(m);
        bytes.append(reinterpret_cast<const char *>(data), length);
        ++blocks;
        if (length == 0)
            ++empty;
    }
    QByteArray Bytes()
    {
        std::lock_guard<std::mutex> lock(m);
        return bytes;
    }
    int Empty()
    {
        std::lock_guard<std::mutex> lock(m);
        return empty;
    }
    std::mutex m;
    QByteArray bytes;
    int blocks = 0;
    int empty = 0;
};

// Every test names devices with its own vendor id, so the process-wide namer's memory of an
// earlier test's devices never meets them.
QString NameOf(uint16_t vid, uint16_t pid, uint16_t bcd) { return ZAVUsbDeviceNamer::BaseName(vid, pid, bcd); }

ZAVUSBDeviceIO::Timing FastTiming()
{
    ZAVUSBDeviceIO::Timing t;
    t.readTimeoutMs = 5;
    t.errorPauseMs = 1;
    t.lostAfterErrors = 5;
    return t;
}

struct Opened
{
    std::shared_ptr<FakeUsbBus> bus = std::make_shared<FakeUsbBus>();
    std::shared_ptr<Collector> listener = std::make_shared<Collector>();
    std::unique_ptr<ZAVUSBDeviceIO> io;

    explicit Opened(uint16_t vid, uint16_t pid = 0x0020, int iface = 4)
    {
        bus->Add(vid, pid, 0x0100, iface, QStringLiteral("3-%1").arg(vid));
        io.reset(new ZAVUSBDeviceIO(bus));
        io->SetTiming(FastTiming());
        io->setListener(listener);
        io->setPortName(NameOf(vid, pid, 0x0100).toStdString());
    }

    // Opens the link, lets every read fail with the same error until the link is given up, and
    // closes it: false when the loss was not reported.
    bool RunUntilLost(int code)
    {
        std::atomic<int> lost{0};
        io->SetLinkLostHandler([&] { ++lost; });
        if (!io->open())
            return false;
        bus->Script({code, {}, true});
        const bool reported = zavtest::WaitFor([&] { return lost.load() == 1; });
        io->close();
        io->SetLinkLostHandler({}); // the counter it holds ends here
        return reported;
    }
};

TEST(UsbDeviceName, MatchesIndependentDigestOfDescriptorText)
{
    struct Case { uint16_t vid, pid, bcd; };
    const Case cases[] = {{0xF00D, 0x0020, 0x0100}, {0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}, {0x1234, 0x1022, 0x0409}};
    QStringList args;
    for (const Case &c : cases)
        args << QStringLiteral("%1:%2:%3").arg(c.vid).arg(c.pid).arg(c.bcd);
    QByteArray out;
    ASSERT_EQ(zavtest::RunPython(QStringLiteral("link/usb_name_peer.py"), args, &out), 0);
    const QList<QByteArray> expected = out.trimmed().split('\n');
    ASSERT_EQ(expected.size(), int(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const QString name = ZAVUsbDeviceNamer::BaseName(cases[i].vid, cases[i].pid, cases[i].bcd);
        EXPECT_EQ(name, QString::fromLatin1(expected[int(i)])) << i;
        EXPECT_EQ(name.size(), 44);
    }
    EXPECT_EQ(ZAVUsbDeviceNamer::DescriptorText(61453, 32, 256),
              QByteArray("{\n    \"bcdDevice\": 256,\n    \"pid\": 32,\n    \"vid\": 61453\n}\n"));
}

TEST(UsbDeviceName, TwinsGetAStableSuffixFromTheirPort)
{
    auto dev = [](uint16_t pid, const QString &port) {
        ZAVUsbBackend::Device d;
        d.vid = 0xF00D;
        d.pid = pid;
        d.bcdDevice = 0x0100;
        d.portPath = port;
        d.location = QStringLiteral("9-9");
        return d;
    };
    const QString base = NameOf(0xF00D, 0x0020, 0x0100);
    const QString other = NameOf(0xF00D, 0x0022, 0x0100);

    // A lone device keeps the plain name; a different product beside it too.
    QStringList names = ZAVUsbDeviceNamer::AssignNames({dev(0x20, "1-2"), dev(0x22, "1-3")}, {});
    EXPECT_EQ(names, QStringList({base, other}));

    // Twins that arrive together: the lower port keeps the plain name, whatever the list order.
    names = ZAVUsbDeviceNamer::AssignNames({dev(0x20, "1-4"), dev(0x20, "1-2")}, {});
    EXPECT_EQ(names, QStringList({base + "_1-4", base}));

    // A twin arriving on a lower port does not take the name of the device already attached.
    QMap<QString, QString> previous{{"1-4", base}};
    names = ZAVUsbDeviceNamer::AssignNames({dev(0x20, "1-4"), dev(0x20, "1-1")}, previous);
    EXPECT_EQ(names, QStringList({base, base + "_1-1"}));

    // The suffixed twin keeps its name when the first one leaves; the next twin gets the plain one.
    previous = {{"1-1", base + "_1-1"}};
    names = ZAVUsbDeviceNamer::AssignNames({dev(0x20, "1-1"), dev(0x20, "1-7")}, previous);
    EXPECT_EQ(names, QStringList({base + "_1-1", base}));

    // A port now holding another product forgets the old name.
    previous = {{"1-1", base}};
    names = ZAVUsbDeviceNamer::AssignNames({dev(0x22, "1-1")}, previous);
    EXPECT_EQ(names, QStringList({other}));

    // No port path: the bus location stands in; odd characters never reach the name.
    ZAVUsbBackend::Device a = dev(0x20, QString()), b = dev(0x20, QStringLiteral("2/../x"));
    a.location = QStringLiteral("4-7");
    names = ZAVUsbDeviceNamer::AssignNames({a, b, dev(0x20, "1-1")}, {});
    EXPECT_EQ(names, QStringList({base + "_4-7", base + "_2_.._x", base}));
}

TEST(UsbTransport, EndpointsByProductId)
{
    struct Case { uint16_t pid; int iface, in, out; };
    const Case cases[] = {{0x0001, 4, 0x85, 0x04}, {0x0020, 4, 0x85, 0x04}, {0x0022, 4, 0x85, 0x04},
                          {0x1021, 0, 0x81, 0x01}, {0x1022, 2, 0x82, 0x01}, {0x1023, 1, 0x83, 0x02},
                          {0x7777, 4, 0x85, 0x04}, {0x0000, 4, 0x85, 0x04}};
    for (const Case &c : cases) {
        const ZAVUSBDeviceIO::Endpoints e = ZAVUSBDeviceIO::EndpointsFor(c.pid);
        EXPECT_EQ(e.interface, c.iface) << std::hex << c.pid;
        EXPECT_EQ(e.in, c.in) << std::hex << c.pid;
        EXPECT_EQ(e.out, c.out) << std::hex << c.pid;
    }
}

TEST(UsbTransport, OpensTheNamedDeviceOnItsTableInterfaceAndEndpoints)
{
    // pid 0x1022: interface 2, IN 0x82, OUT 0x01. A device of the same name on another interface
    // number is passed over; the walk goes on to the next device of the list.
    auto bus = std::make_shared<FakeUsbBus>();
    bus->Add(0x0101, 0x0020, 0x0100, 4, "5-1");
    bus->Add(0x0101, 0x1022, 0x0100, 0, "5-2");  // wrong interface: never matches
    bus->Add(0x0101, 0x1022, 0x0200, 2, "5-3");
    auto listener = std::make_shared<Collector>();
    ZAVUSBDeviceIO io(bus);
    io.SetTiming(FastTiming());
    io.setListener(listener);

    io.setPortName(NameOf(0x0101, 0x1022, 0x0100).toStdString());
    EXPECT_FALSE(io.open());
    EXPECT_EQ(bus->opens, 0);

    io.setPortName(NameOf(0x0101, 0x1022, 0x0200).toStdString());
    ASSERT_TRUE(io.open());
    EXPECT_EQ(bus->opened, 2);
    EXPECT_EQ(bus->claimed, std::vector<int>{2});
    EXPECT_TRUE(bus->setConfigs.empty()) << "configuration 1 was already active";

    const uint8_t frame[] = {0x55, 0x0D, 0x04};
    EXPECT_EQ(io.writeData(frame, 3), 1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return bus->Writes().size() == 1; }));
    EXPECT_EQ(bus->writeEndpoint, 0x01);
    bus->Script({0, QByteArray("abc")});
    ASSERT_TRUE(zavtest::WaitFor([&] { return listener->Bytes() == "abc"; }));
    EXPECT_EQ(bus->readEndpoint, 0x82);

    // Open twice: refused, still open; a new name while open is ignored.
    EXPECT_FALSE(io.open());
    EXPECT_TRUE(io.isOpen());
    io.setPortName("USB_0000");
    io.close();
    EXPECT_EQ(bus->released, std::vector<int>{2});
    EXPECT_EQ(bus->closes, 1);
    ASSERT_TRUE(io.open()) << "the name given while open must have been ignored";
    io.close();
}

TEST(UsbTransport, UnknownProductUsesDefaultInterfaceAndEndpoints)
{
    Opened t(0x0102, 0x4242, 4);
    ASSERT_TRUE(t.io->open());
    EXPECT_EQ(t.bus->claimed, std::vector<int>{4});
    const uint8_t b = 1;
    t.io->writeData(&b, 1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return t.bus->Writes().size() == 1; }));
    EXPECT_EQ(t.bus->writeEndpoint, 0x04);
    ASSERT_TRUE(zavtest::WaitFor([&] { return t.bus->readEndpoint == 0x85; }));
}

TEST(UsbTransport, FailedOpenStepsLeaveNothingBehind)
{
    struct Case
    {
        const char *what;
        void (*arrange)(FakeUsbBus::Dev &);
        int closes;  // handles closed by the failed open
    };
    const Case cases[] = {
        {"usb_open gives no handle", [](FakeUsbBus::Dev &d) { d.openFails = true; }, 0},
        {"set configuration fails", [](FakeUsbBus::Dev &d) { d.activeConfig = 0; d.setConfigResult = -5; }, 1},
        {"claim fails", [](FakeUsbBus::Dev &d) { d.claimResult = -16; }, 1},
    };
    uint16_t vid = 0x0200;
    for (const Case &c : cases) {
        Opened t(++vid);
        c.arrange(t.bus->devs[0]);
        EXPECT_FALSE(t.io->open()) << c.what;
        EXPECT_FALSE(t.io->isOpen()) << c.what;
        EXPECT_EQ(t.bus->closes, c.closes) << c.what;
        EXPECT_EQ(t.io->writeData(reinterpret_cast<const uint8_t *>("x"), 1), 0) << c.what;
        // Once the cause is gone a second open starts from scratch and succeeds.
        t.bus->devs[0] = FakeUsbBus::Dev{t.bus->devs[0].info};
        EXPECT_TRUE(t.io->open()) << c.what;
        t.io->close();
        EXPECT_EQ(t.bus->closes, c.closes + 1) << c.what;
    }
}

TEST(UsbTransport, SetsConfigurationOnlyWhenAnotherIsActive)
{
    Opened t(0x0301);
    t.bus->devs[0].activeConfig = 0;
    ASSERT_TRUE(t.io->open());
    EXPECT_EQ(t.bus->setConfigs, std::vector<int>{1});
    t.io->close();
}

TEST(UsbTransport, WritesGoOutInChunksOf2048InOrder)
{
    Opened t(0x0401);
    ASSERT_TRUE(t.io->open());
    QByteArray data(5000, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    EXPECT_EQ(t.io->writeData(reinterpret_cast<const uint8_t *>(data.constData()), data.size()), 1);
    EXPECT_EQ(t.io->writeData(reinterpret_cast<const uint8_t *>(data.constData()), 0), 1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return t.bus->Writes().size() >= 3; }));
    const auto w = t.bus->Writes();
    ASSERT_EQ(w.size(), 3u) << "a write of 0 bytes queues nothing";
    EXPECT_EQ(w[0].size(), 2048);
    EXPECT_EQ(w[1].size(), 2048);
    EXPECT_EQ(w[2].size(), 904);
    EXPECT_EQ(w[0] + w[1] + w[2], data);
    t.io->close();
    EXPECT_EQ(t.io->writeData(reinterpret_cast<const uint8_t *>(data.constData()), 10), 0);
}

TEST(UsbTransport, ReadBlocksReachTheListenerAndTimeOutsAreNotErrors)
{
    Opened t(0x0501);
    bool lost = false;
    t.io->SetLinkLostHandler([&] { lost = true; });
    ASSERT_TRUE(t.io->open());
    t.bus->Script({0, QByteArray("one")});
    t.bus->Script({0, QByteArray()});
    // Many time-outs and a few errors between good reads: the device is alive.
    for (int i = 0; i < 30; ++i)
        t.bus->Script({ZAVUsbBackend::kTimeout, {}});
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i)
            t.bus->Script({-5, {}});
        t.bus->Script({0, QByteArray("x")});
    }
    ASSERT_TRUE(zavtest::WaitFor([&] { return t.listener->Bytes() == "onexxx"; }));
    EXPECT_EQ(t.listener->Empty(), 1) << "a zero-length read is fed as a block of length 0";
    t.io->close();
    EXPECT_FALSE(lost);
}

TEST(UsbTransport, UnpluggedDeviceEndsReadingAfterConsecutiveErrors)
{
    Opened t(0x0601);
    std::atomic<int> lost{0};
    std::atomic<int> readsAtLoss{-1};
    t.io->SetLinkLostHandler([&] {
        readsAtLoss = t.bus->ReadCalls();
        ++lost;
    });
    ASSERT_TRUE(t.io->open());
    t.bus->Script({-19, {}, true});  // no such device, for ever
    ASSERT_TRUE(zavtest::WaitFor([&] { return lost.load() == 1; }));
    EXPECT_EQ(readsAtLoss.load(), 5);
    // The transport stays open until its owner closes it; writes are still taken.
    EXPECT_TRUE(t.io->isOpen());
    t.io->close();
    EXPECT_EQ(t.bus->ReadCalls(), 5) << "no read after the link was given up";
    EXPECT_EQ(lost.load(), 1);
}

TEST(UsbTransport, UnpluggedDeviceWritesOneErrorLinePerIntervalNotOnePerRead)
{
    logtest::EnsureLogger();
    const QList<QByteArray> before = logtest::StoredLines();
    // The clock stands still: every error after the first falls inside the first interval.
    ZAVClock::Install(std::make_shared<ZAVManualClock>());
    Opened t(0x0602);
    ASSERT_TRUE(t.RunUntilLost(-71));
    ZAVClock::Install(nullptr);
    const QList<QByteArray> after = logtest::StoredLines();
    for (const char *text : {"read data from usb failed with ret code -71", "usb link lost after 5 read errors, last code -71"})
        EXPECT_EQ(logtest::CountModuleLines(after, "ZAVUSBDeviceIO", text)
                      - logtest::CountModuleLines(before, "ZAVUSBDeviceIO", text),
                  1)
            << text;
}

TEST(UsbTransport, ErrorPausesGoThroughTheInjectedWaitWithTheirLength)
{
    Opened t(0x0603);
    std::mutex lock;
    std::vector<int> pauses;
    t.io->SetErrorPause([&](int ms, const std::function<bool()> &) {
        std::lock_guard<std::mutex> hold(lock);
        pauses.push_back(ms);
    });
    ASSERT_TRUE(t.RunUntilLost(-71));
    // One pause after each of the four errors before the fifth gives the link up.
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(pauses, std::vector<int>(4, FastTiming().errorPauseMs));
}

TEST(UsbTransport, CloseWakesTheReadThreadFromItsErrorPause)
{
    Opened t(0x0604);
    ZAVUSBDeviceIO::Timing timing = FastTiming();
    timing.errorPauseMs = INT32_MAX; // a pause nobody could wait out
    timing.lostAfterErrors = 0;
    t.io->SetTiming(timing);
    ASSERT_TRUE(t.io->open());
    t.bus->Script({-71, {}, true});
    ASSERT_TRUE(zavtest::WaitFor([&] { return t.bus->ReadCalls() >= 1; }));
    t.io->close(); // returns only once the read thread has ended
    EXPECT_EQ(t.bus->ReadCalls(), 1);
}

TEST(UsbTransport, CloseIsIdempotentAndStopsDelivery)
{
    auto bus = std::make_shared<FakeUsbBus>();
    ZAVUSBDeviceIO never(bus);
    never.close();
    EXPECT_EQ(bus->closes, 0);

    Opened t(0x0701);
    ASSERT_TRUE(t.io->open());
    t.bus->Script({0, QByteArray(100, 'z'), true});  // a device that never stops talking
    ASSERT_TRUE(zavtest::WaitFor([&] { return t.listener->Bytes().size() > 1000; }));
    t.io->close();
    const int after = t.listener->Bytes().size();
    const int reads = t.bus->ReadCalls();
    t.io->close();
    EXPECT_EQ(t.bus->closes, 1);
    EXPECT_EQ(t.bus->released.size(), 1u);
    EXPECT_EQ(t.listener->Bytes().size(), after);
    EXPECT_EQ(t.bus->ReadCalls(), reads);
}

TEST(UsbTransport, FailedWritesDropTheChunkAndKeepGoing)
{
    Opened t(0x0801);
    ASSERT_TRUE(t.io->open());
    t.bus->writeResult = -19;
    const uint8_t b[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(t.io->writeData(b, 3), 1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return t.bus->Writes().size() == 3; }));
    t.bus->writeResult = 0;
    t.io->writeData(b, 1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return t.bus->Writes().size() == 4; }));
    t.io->close();
}

} // namespace

// The bus list is refreshed on the finder's thread and libusb frees the records of devices that
// left; a device taken from an older list is opened only while it still stands in the current one.
TEST(UsbSystemBackend, ADeviceNoLongerOnTheBusListIsNeverOpened)
{
    auto backend = ZAVUsbBackend::System();
    int record = 0;  // an address that was never a libusb device record
    ZAVUsbBackend::Device gone;
    gone.token = &record;
    gone.vid = 0x1234;
    gone.pid = 0x5678;
    gone.location = QStringLiteral("1-2");
    EXPECT_EQ(backend->Open(gone), nullptr);

    // A real entry of the current list whose ids no longer match is not opened either.
    for (ZAVUsbBackend::Device d : backend->Devices()) {
        d.vid = static_cast<uint16_t>(d.vid ^ 0xFFFF);
        EXPECT_EQ(backend->Open(d), nullptr) << d.location.toStdString();
    }
}
