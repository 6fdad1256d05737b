/*
 * Starts the simulator with chosen handlers and gives tests a way to know that a push has been
 * dispatched, even one that raises nothing. StartSim sets up logger, clock, simulator and link,
 * then a remote-controller set whose battery signal stores the charge it heard. PushThenMark sends
 * the frame under test followed by a battery push with a fresh charge, and waits for that charge
 * to come back.
 */
#include "ModuleHandlersFixture.h"

#include "LogTestUtil.h"
#include "SerialIo.h"
#include "ZAVTestUtil.h"

namespace modtest {

void HandlerSetTest::StartSim(const QStringList &handlers)
{
    logtest::EnsureLogger();
    // The manual clock drives every wait of these tests; the settle pause after the open is real
    // time and would hold the line while the clock is moved.
    Communication::SerialIo::SetOpenDelayMs(0);
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    QStringList args;
    for (const QString &h : handlers)
        args << QStringLiteral("--handlers") << h;
    // Each handler name is passed behind its own --handlers flag.
    ASSERT_TRUE(sim.Start(args)) << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
    m_marker = std::make_unique<ZAVRcCommandSet>(MODULE_ID(10, 0), MODULE_ID(2, 4), io, [] { return true; });
    QObject::connect(m_marker.get(), &ZAVRcCommandSet::PushBatteryInfo,
                     [this](PUSH_RC_BATTERY_INFO info) { m_markerHeard = info.charge; });
}

QJsonObject HandlerSetTest::PushFrame(int cmdSet, int cmdId, const QByteArray &payloadHex, const QJsonArray &sender,
                                      const QJsonArray &receiver, int seq)
{
    return QJsonObject{{"version", 1},
                       {"sender", sender},
                       {"receiver", receiver},
                       {"seq", seq},
                       {"cmd_set", cmdSet},
                       {"cmd_id", cmdId},
                       {"ack", false},
                       {"payload", QString::fromLatin1(payloadHex)}};
}

void HandlerSetTest::PushThenMark(const QJsonObject &frame)
{
    sim.Send(frame);
    // The charge travels in one byte, so it wraps from 255 to 0. Consecutive markers always
    // differ, so the one heard before cannot end this wait.
    const int charge = m_markerCharge = (m_markerCharge + 1) % 256;
    // Six payload bytes with the charge in the fifth: a charge of 26 gives 000000001a00.
    const QByteArray battery = QByteArray("00000000") + QByteArray(1, static_cast<char>(charge)).toHex() + "00";
    sim.Send(PushFrame(0x06, 0x1E, battery, QJsonArray{2, 4}));
    ASSERT_TRUE(zavtest::WaitFor([&] { return m_markerHeard == charge; })) << "marker " << charge << " not heard";
}

int HandlerSetTest::StoredLinesOf(const QByteArray &section, const QByteArray &text)
{
    return logtest::CountModuleLines(logtest::StoredLines(), section, text);
}

} // namespace modtest
