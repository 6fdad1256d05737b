#pragma once
// What every upgrade rig against the device simulator shares: a data folder of its own, the manual
// clock, the simulator with the asked handler modules on a pseudo-terminal, the link to it, and
// driving the clock only once the link has settled. Rigs add their device objects on top.
#include "SerialIo.h"
#include "SimLinkSettler.h"
#include "WebAnswers.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace upgraderig {

// Bytes of a push or reply, written as the simulator takes them.
inline QString PushHex(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int v : bytes)
        b.append(static_cast<char>(v));
    return QString::fromLatin1(b.toHex());
}

class SimUpgradeRig
{
public:
    explicit SimUpgradeRig(const QStringList &handlers)
    {
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        QStringList args;
        for (const QString &h : handlers)
            args << "--handlers" << h;
        started = sim.Start(args);
        if (!started)
            return;
        io = std::make_shared<ZAVCmdIo>();
        started = io->Open(sim.PtyPath(), 115200);
    }
    // A derived rig lets go of its device objects first: they may still speak on the link.
    virtual ~SimUpgradeRig()
    {
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }
    SimUpgradeRig(const SimUpgradeRig &) = delete;
    SimUpgradeRig &operator=(const SimUpgradeRig &) = delete;

    // The requests of the general command set with that id the device received, in order.
    QList<QJsonObject> Frames(int cmdId) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : sim.Received())
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool())
                out << f;
        return out;
    }

    // Every frame the device received, by id ("a" for an acknowledgement), for failure messages.
    std::string FrameTrace() const
    {
        std::string out = "frames:";
        for (const QJsonObject &f : sim.Received())
            out += " " + std::to_string(f.value("cmd_id").toInt()) + (f.value("ack").toBool() ? "a" : "");
        return out;
    }

    // Moves the clock only once the link has settled (see SimLinkSettler): a loaded machine sees
    // no time-out the device did not cause. hold, when given, waits for further work off the link
    // before the clock moves, as the web answers are waited for, and says whether it had to.
    bool Drive(const std::function<bool()> &done, int maxClockMs, int stepMs,
               const std::function<bool()> &hold = nullptr)
    {
        return settler_.Drive(sim, *io, *clock, done, maxClockMs, stepMs, [hold] {
            const bool answers = upgradetest::AwaitAnswers();
            return (hold && hold()) || answers;
        });
    }

    QTemporaryDir data;
    bool started = false;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;

protected:
    SimLinkSettler settler_;
};

} // namespace upgraderig
