// The serial transport against the device simulator on the far side of a pseudo-terminal.
#include "Serial2_impl.h"
#include "SerialIo.h"
#include "ZAVDevSim.h"
#include "ZAVSerialDeviceIO.h"
#include "ZAVSerialPort.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

class Collector : public ZAVDeviceIOListener
{
public:
    void Feed(const uint8_t *data, int32_t length) override
    {
        std::lock_guard<std::mutex> lock(m);
        bytes.append(reinterpret_cast<const char *>(data), length);
    }
    QByteArray Bytes()
    {
        std::lock_guard<std::mutex> lock(m);
        return bytes;
    }
    std::mutex m;
    QByteArray bytes;
};

// The V1 example frame of the protocol: host (10, 1) to (3, 6), sequence 10000, command 00/01.
const QByteArray kFrame = QByteArray::fromHex("550d04332ac310274000 01f53e");

class SerialTransport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        ASSERT_TRUE(sim.Start()) << sim.StdErr().constData();
        io.setListener(listener);
        io.setPortName(sim.PtyPath().toStdString());
    }

    int32_t Write(const QByteArray &b)
    {
        return io.writeData(reinterpret_cast<const uint8_t *>(b.constData()), b.size());
    }

    ZAVDevSim sim;
    std::shared_ptr<Collector> listener = std::make_shared<Collector>();
    ZAVSerialDeviceIO io;
};

TEST_F(SerialTransport, LineIsRaw8N1WithoutFlowControlAtTheRequestedSpeed)
{
    // The simulator leaves the terminal canonical, echoing, translating CR/LF, with XON/XOFF,
    // RTS/CTS and two stop bits; opening must undo all of it.
    QJsonObject before = sim.Termios();
    ASSERT_TRUE(before.value("canonical").toBool());
    ASSERT_TRUE(io.open());
    io.SerialPort().SetBaudRate(115200);
    const QJsonObject t = sim.Termios();
    for (const char *off : {"canonical", "echo", "signals", "crlf", "opost", "xon_xoff", "rtscts",
                            "two_stop_bits", "parity"})
        EXPECT_FALSE(t.value(off).toBool()) << off;
    for (const char *on : {"clocal", "cread"})
        EXPECT_TRUE(t.value(on).toBool()) << on;
    EXPECT_EQ(t.value("data_bits").toInt(), 8);
    EXPECT_EQ(t.value("vmin").toInt(), 1);
    EXPECT_EQ(t.value("ispeed").toInt(), 115200);
    EXPECT_EQ(t.value("ospeed").toInt(), 115200);

    io.SerialPort().SetBaudRate(921600);
    EXPECT_EQ(sim.Termios().value("ospeed").toInt(), 921600);
    // A rate without a standard code still leaves a working raw line.
    io.SerialPort().SetBaudRate(250000);
    const QJsonObject custom = sim.Termios();
    EXPECT_FALSE(custom.value("canonical").toBool());
    EXPECT_EQ(custom.value("data_bits").toInt(), 8);
    EXPECT_EQ(Write(kFrame), kFrame.size());
    ASSERT_TRUE(sim.WaitForReceived(1));
    EXPECT_EQ(sim.Received()[0].value("seq").toInt(), 10000);
}

TEST_F(SerialTransport, SecondOpenOfTheSamePortFails)
{
    ASSERT_TRUE(io.open());
    ZAVSerialDeviceIO second;
    second.setPortName(sim.PtyPath().toStdString());
    EXPECT_FALSE(second.open());
    EXPECT_FALSE(second.isOpen());
    io.close();
    EXPECT_TRUE(second.open()) << "the port is free again once closed";
    second.close();
}

TEST_F(SerialTransport, EveryByteValueCrossesUnchangedBothWays)
{
    ASSERT_TRUE(io.open());
    io.SerialPort().SetBaudRate(115200);
    sim.Command(QJsonObject{{"cmd", "echo"}, {"on", true}});
    QByteArray all;
    for (int round = 0; round < 4; ++round)
        for (int v = 0; v < 256; ++v)
            all.append(char(v));
    EXPECT_EQ(Write(all), all.size());
    ASSERT_TRUE(zavtest::WaitFor([&] { return listener->Bytes().size() >= all.size(); }));
    EXPECT_EQ(listener->Bytes(), all);
}

TEST_F(SerialTransport, DeviceBytesReachTheListener)
{
    ASSERT_TRUE(io.open());
    const QByteArray noise = QByteArray::fromHex("0d0a1113037f0004ff55");
    sim.SendHex(noise);
    sim.SendHex(kFrame);
    ASSERT_TRUE(zavtest::WaitFor([&] { return listener->Bytes().size() >= noise.size() + kFrame.size(); }));
    EXPECT_EQ(listener->Bytes(), noise + kFrame);
}

TEST_F(SerialTransport, OpenAndWriteFailuresAreReportedAsValues)
{
    ZAVSerialDeviceIO missing;
    missing.setPortName("/dev/pts/zav-no-such-port");
    EXPECT_FALSE(missing.open());
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.writeData(reinterpret_cast<const uint8_t *>("x"), 1), 0);
    missing.close();

    ZAVSerialDeviceIO notATerminal;
    notATerminal.setPortName("/dev/null");
    EXPECT_FALSE(notATerminal.open());

    ASSERT_TRUE(io.open());
    EXPECT_EQ(io.writeData(reinterpret_cast<const uint8_t *>(kFrame.constData()), 0), 0);
    EXPECT_EQ(Write(kFrame), kFrame.size());
    io.setPortName("/dev/null");  // ignored while open
    io.close();
    io.close();
    EXPECT_FALSE(io.isOpen());
    EXPECT_EQ(Write(kFrame), 0);
    ASSERT_TRUE(io.open()) << "the name given while open must have been ignored";
}

TEST_F(SerialTransport, HangUpEndsReadingWhileThePortStaysOpenUntilClosed)
{
    ASSERT_TRUE(io.open());
    EXPECT_EQ(Write(kFrame), kFrame.size());
    ASSERT_TRUE(sim.WaitForReceived(1));
    sim.Vanish();
    ASSERT_TRUE(zavtest::WaitFor([&] { return Write(kFrame) == 0; }));
    EXPECT_TRUE(io.isOpen());
    io.close();
    EXPECT_FALSE(io.isOpen());
}

// The settle pause after an open is taken on the port's own thread: Open returns at once on the
// calling thread (the main thread, which serves every view) even with a pause of ten minutes, the
// event loop runs meanwhile and nothing crosses the line; a close ends the pause. Frames written
// during a short pause go out once it is over, and the device's bytes come in.
TEST_F(SerialTransport, OpenReturnsAtOnceAndTheSettlePauseHoldsTheLine)
{
    Communication::SerialIo::SetOpenDelayMs(10 * 60 * 1000);
    ASSERT_TRUE(io.open());
    Communication::SerialIo::SetOpenDelayMs(0);
    EXPECT_TRUE(io.SerialPort().IsSettling());
    EXPECT_EQ(Write(kFrame), kFrame.size());
    sim.SendHex(kFrame);
    // The simulator has answered a command of its own after both: nothing crossed the line.
    EXPECT_EQ(sim.Command(QJsonObject{{"cmd", "stats"}}).value("bytes_in").toInt(), 0);
    EXPECT_TRUE(listener->Bytes().isEmpty());
    io.close();
    EXPECT_FALSE(io.SerialPort().IsSettling());

    ZAVDevSim other;
    ASSERT_TRUE(other.Start()) << other.StdErr().constData();
    ZAVSerialDeviceIO shortPause;
    shortPause.setListener(listener);
    shortPause.setPortName(other.PtyPath().toStdString());
    Communication::SerialIo::SetOpenDelayMs(50);
    ASSERT_TRUE(shortPause.open());
    Communication::SerialIo::SetOpenDelayMs(0);
    const auto *frame = reinterpret_cast<const uint8_t *>(kFrame.constData());
    EXPECT_EQ(shortPause.writeData(frame, kFrame.size()), kFrame.size());
    other.SendHex(kFrame);
    ASSERT_TRUE(other.WaitForReceived(1));
    ASSERT_TRUE(zavtest::WaitFor([&] { return listener->Bytes() == kFrame; }));
    EXPECT_FALSE(shortPause.SerialPort().IsSettling());
    shortPause.close();
}

// The port layer itself: events that the transport turns into log lines.
class SerialPortLayer : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(sim.Start()) << sim.StdErr().constData(); }
    ZAVDevSim sim;
};

TEST_F(SerialPortLayer, StalledDeviceDropsOverdueWritesWithoutBlockingTheCaller)
{
    ZAVSerialPort port;
    port.SetWriteDeadlineMs(100);
    std::atomic<int> timeouts{0};
    ZAVSerialPort::Events ev;
    ev.writeTimeout = [&](int waited) {
        EXPECT_EQ(waited, 100);
        ++timeouts;
    };
    int err = 0;
    ASSERT_TRUE(port.Open(sim.PtyPath().toLocal8Bit(), ev, &err)) << err;
    sim.Command(QJsonObject{{"cmd", "stall"}, {"on", true}});
    const QByteArray big(256 * 1024, 'a');
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(port.Write(reinterpret_cast<const uint8_t *>(big.constData()), big.size()), big.size());
    // None of them fits a terminal whose far side reads nothing: each is given up in turn.
    ASSERT_TRUE(zavtest::WaitFor([&] { return timeouts.load() == 4; }));
    sim.Command(QJsonObject{{"cmd", "stall"}, {"on", false}});
    EXPECT_EQ(port.Write(reinterpret_cast<const uint8_t *>(kFrame.constData()), kFrame.size()), kFrame.size());
    ASSERT_TRUE(sim.WaitForReceived(1)) << "the port still works after the time-outs";
    EXPECT_LT(sim.Command(QJsonObject{{"cmd", "stats"}}).value("bytes_in").toInt(), 4 * big.size());
    port.Close();
}

TEST_F(SerialPortLayer, HangUpStopsTheThreadOnceAndCloseDeliversNothingAfterwards)
{
    ZAVSerialPort port;
    std::atomic<int> stopped{0};
    std::atomic<uint64_t> tid{0};
    std::atomic<int> blocks{0};
    ZAVSerialPort::Events ev;
    ev.data = [&](const uint8_t *, int) { ++blocks; };
    ev.stopped = [&](int, uint64_t id) {
        tid = id;
        ++stopped;
    };
    int err = 0;
    ASSERT_TRUE(port.Open(sim.PtyPath().toLocal8Bit(), ev, &err)) << err;
    EXPECT_TRUE(port.IsReading());
    sim.SendHex(kFrame);
    ASSERT_TRUE(zavtest::WaitFor([&] { return blocks.load() > 0; }));
    sim.Vanish();
    ASSERT_TRUE(zavtest::WaitFor([&] { return stopped.load() == 1; }));
    EXPECT_NE(tid.load(), 0u);
    EXPECT_FALSE(port.IsReading());
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.Write(reinterpret_cast<const uint8_t *>(kFrame.constData()), kFrame.size()), 0);
    port.Close();
    EXPECT_EQ(stopped.load(), 1);
}

TEST_F(SerialPortLayer, CloseWhileTheDeviceTalksLeavesNoCallbackBehind)
{
    ZAVSerialPort port;
    std::atomic<int> blocks{0};
    std::atomic<bool> inside{false};
    ZAVSerialPort::Events ev;
    ev.data = [&](const uint8_t *, int) {
        inside = true;
        ++blocks;
        inside = false;
    };
    int err = 0;
    ASSERT_TRUE(port.Open(sim.PtyPath().toLocal8Bit(), ev, &err)) << err;
    sim.Command(QJsonObject{{"cmd", "echo"}, {"on", true}});
    const QByteArray chunk(4096, 'e');
    for (int i = 0; i < 32; ++i)
        port.Write(reinterpret_cast<const uint8_t *>(chunk.constData()), chunk.size());
    ASSERT_TRUE(zavtest::WaitFor([&] { return blocks.load() > 2; }));
    port.Close();
    EXPECT_FALSE(inside.load());
    const int after = blocks.load();
    sim.Command(QJsonObject{{"cmd", "stats"}});  // let the simulator go on echoing for a while
    EXPECT_EQ(blocks.load(), after);
}

// Another thread writes without pause while the port is closed under it, again and again: every
// write either queues before the close or finds the port closed, and none touches a port that is
// going away.
TEST_F(SerialPortLayer, CloseWhileAnotherThreadWritesIsSafe)
{
    sim.Command(QJsonObject{{"cmd", "quiet"}, {"on", true}});
    for (int round = 0; round < 40; ++round) {
        ZAVSerialPort port;
        int err = 0;
        ASSERT_TRUE(zavtest::WaitFor([&] { return port.Open(sim.PtyPath().toLocal8Bit(), {}, &err); })) << err;
        std::atomic<int> queued{0};
        std::atomic<bool> closed{false};
        std::atomic<int> afterClose{0};
        std::thread writer([&] {
            while (!closed.load()) {
                if (port.Write(reinterpret_cast<const uint8_t *>(kFrame.constData()), kFrame.size()) > 0)
                    ++queued;
            }
            afterClose = port.Write(reinterpret_cast<const uint8_t *>(kFrame.constData()), kFrame.size());
        });
        ASSERT_TRUE(zavtest::WaitFor([&] { return queued.load() > round % 7; }));
        port.Close();
        closed = true;
        writer.join();
        EXPECT_EQ(afterClose.load(), 0);
        EXPECT_FALSE(port.IsOpen());
    }
}

TEST_F(SerialPortLayer, CloseFromInsideItsOwnCallbackDoesNotDeadlock)
{
    auto port = std::make_shared<ZAVSerialPort>();
    std::atomic<bool> closed{false};
    ZAVSerialPort::Events ev;
    ev.data = [&](const uint8_t *, int) {
        if (!closed.exchange(true))
            port->Close();
    };
    int err = 0;
    ASSERT_TRUE(port->Open(sim.PtyPath().toLocal8Bit(), ev, &err)) << err;
    sim.SendHex(kFrame);
    ASSERT_TRUE(zavtest::WaitFor([&] { return closed.load(); }));
    EXPECT_FALSE(port->IsOpen());
    // The port can be opened again at once: the exclusive locks went with the descriptor.
    ZAVSerialPort again;
    ASSERT_TRUE(zavtest::WaitFor([&] { return again.Open(sim.PtyPath().toLocal8Bit(), {}, &err); }));
}

TEST_F(SerialPortLayer, QtFlavourEmitsEveryBlockAsASignal)
{
    Communication::SerialIo::SetOpenDelayMs(0);
    QObject context;
    QByteArray got;
    auto port = std::make_unique<Serial2_impl>();
    QObject::connect(port.get(), &Serial2_impl::dataArrival, &context, [&](QByteArray b) { got += b; });
    ASSERT_TRUE(port->SerialPort().Open(sim.PtyPath()));
    sim.SendHex(kFrame);
    ASSERT_TRUE(zavtest::WaitFor([&] { return got.size() >= kFrame.size(); }));
    EXPECT_EQ(got, kFrame);
    port.reset();  // stops the port's thread before the object goes
}

TEST(SerialNames, TerminalPathsAreSerialPorts)
{
    for (const char *yes : {"/dev/ttyACM0", "/dev/ttyUSB3", "/dev/ttyS0", "/dev/pts/7", "/dev/serial/by-id/usb-x"})
        EXPECT_TRUE(ZAVSerialPort::IsTerminalName(QString::fromLatin1(yes))) << yes;
    for (const char *no : {"USB_0123", "/dev/sda", "/dev/null", "ttyACM0", "/dev/ptmx", ""})
        EXPECT_FALSE(ZAVSerialPort::IsTerminalName(QString::fromLatin1(no))) << no;
}

} // namespace
