#pragma once
// The payload-kit, SDK, ADS-B, battery, perception and health-system command sets against the
// device simulator (devsim_modkit.py, devsim_sdk.py, devsim_adsb.py, devsim_battery.py,
// devsim_perceive.py, devsim_health.py), with the module-set fixture's four cases per command
// and the handler fixture's marker behind pushes that raise nothing.
#include "ModuleHandlersFixture.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>

namespace modtest {

class PeripheralSetTest : public HandlerSetTest
{
protected:
    void SetUp() override { StartSim({"modkit", "sdk", "adsb", "battery", "perceive", "health"}); }

    // One push of a module to the host (or to the receiver given), with no marker behind it.
    void Push(int cmdSet, int cmdId, const QByteArray &payloadHex, const QJsonArray &sender, int seq = 0x0300,
              const QJsonArray &receiver = {10, 0})
    {
        sim.Send(PushFrame(cmdSet, cmdId, payloadHex, sender, receiver, seq));
    }

    // Returns once every push sent so far has reached every set: the marker goes behind a frame
    // of a command set that none of the sets follows.
    void Heard()
    {
        PushThenMark(PushFrame(0xEF, 0x01, "", {31, 7}));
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
};

} // namespace modtest
