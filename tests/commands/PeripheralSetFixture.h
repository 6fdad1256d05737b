#pragma once
// The payload-kit, SDK, ADS-B, battery, perception and health-system command sets against the
// device simulator (devsim_modkit.py, devsim_sdk.py, devsim_adsb.py, devsim_battery.py,
// devsim_perceive.py, devsim_health.py), with the module-set fixture's four cases per command.
//
// Pushes that raise nothing are proven by a marker push behind them: frames reach every set on
// the link in the order they arrive, so once a probe set has heard the marker, every set has
// had every push sent before it.
#include "ModuleSetFixture.h"
#include "ZAVCommandBase.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>

namespace modtest {

class PeripheralSetTest : public ModuleSetTest
{
protected:
    static constexpr int kMarkerSet = 0xEF;

    // Hears the marker pushes only.
    class Probe : public ZAVCommandBase
    {
    public:
        explicit Probe(const std::shared_ptr<ZAVCmdIo> &link)
            : ZAVCommandBase(MODULE_ID(10, 0), MODULE_ID(31, 7), link, [] { return true; }, kProtocolV1)
        {
            packer->cmdSet = kMarkerSet;
        }
        void PushDataArrival(std::shared_ptr<ZAVCmdPacker> push) override
        {
            if (push)
                ++heard;
        }
        int heard = 0;
    };

    void SetUp() override
    {
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start({"--handlers", "modkit", "--handlers", "sdk", "--handlers", "adsb", "--handlers",
                               "battery", "--handlers", "perceive", "--handlers", "health"}))
            << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
        probe = std::make_unique<Probe>(io);
    }

    void TearDown() override
    {
        probe.reset();
        ModuleSetTest::TearDown();
    }

    // One push of a module to the host (or to the receiver given).
    void Push(int cmdSet, int cmdId, const QByteArray &payloadHex, const QJsonArray &sender, int seq = 0x0300,
              const QJsonArray &receiver = {10, 0})
    {
        sim.Send(QJsonObject{{"version", 1},
                             {"sender", sender},
                             {"receiver", receiver},
                             {"seq", seq},
                             {"cmd_set", cmdSet},
                             {"cmd_id", cmdId},
                             {"ack_type", 0},
                             {"payload", QString::fromLatin1(payloadHex)}});
    }

    // Returns once every push sent so far has reached every set.
    void Heard()
    {
        const int before = probe->heard;
        Push(kMarkerSet, 0x01, "", {31, 7});
        ASSERT_TRUE(zavtest::WaitFor([&] {
            QCoreApplication::processEvents();
            return probe->heard > before;
        })) << "marker push not heard";
        QCoreApplication::processEvents();
    }

    // Ack frames of the command that the simulator received.
    QList<QJsonObject> Acks(int cmdSet, int cmdId)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : sim.Received())
            if (f.value("cmd_set").toInt() == cmdSet && f.value("cmd_id").toInt() == cmdId &&
                f.value("ack").toBool())
                out << f;
        return out;
    }

    std::unique_ptr<Probe> probe;
};

} // namespace modtest
