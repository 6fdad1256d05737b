#pragma once
// A device for the first-generation runs: the simulator's upgrading modules on a pseudo-terminal
// behind the real serial transport and request/reply engine, an upgrade owner whose events also
// reach a real front end, and the manual clock that holds every wait of the dialogue.
#include "SerialIo.h"
#include "SimLinkSettler.h"
#include "UpgradeFrontEnd.h"
#include "WebAnswers.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>

#include <functional>
#include <memory>

// A pack-list refresher whose module table the test writes: the modules the device reported.
class TableRefresher : public ZAVFirmwarePackListRefresher
{
public:
    using ZAVFirmwarePackListRefresher::ZAVFirmwarePackListRefresher;
    void RefreshFirmPackList(const QString &, Reply) override {}
    void LoadFirmPackListFromCache(const QString &) override {}

    tagMODULE_INFO &Set(const MODULE_ID &module, const QString &app, const QString &loader = "01.00.00.00")
    {
        tagMODULE_INFO &info = module_table_[module];
        info.module = module;
        info.appVersion.FromString(app, tagVERSION::kDotted4);
        info.loaderVersion.FromString(loader, tagVERSION::kDotted4);
        return info;
    }
};

class Gen1RunRig
{
public:
    Gen1RunRig()
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        started = sim.Start({"--handlers", "upgrade"});
        if (!started)
            return;
        io = std::make_shared<ZAVCmdIo>();
        started = io->Open(sim.PtyPath(), 115200);
        owner.attribute.cmd_io = io;
        owner.attribute.module = MODULE_ID(5, 1);
        owner.attribute.device_name = "test-air-papa";
        QObject::connect(&owner.owner_signals, &ZAVUpgradeOwnerSignals::UpgradeOk, [this] { ++upgrade_ok; });
    }
    ~Gen1RunRig()
    {
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    QJsonObject Facts(const MODULE_ID &module, QJsonObject facts)
    {
        facts.insert("cmd", "upgrade");
        facts.insert("module", QJsonArray({static_cast<int>(module.type), static_cast<int>(module.index)}));
        return sim.Command(facts).value("module").toObject();
    }

    // Lets the device answer in real time, moving the clock only once the link has settled.
    bool Drive(const std::function<bool()> &done, int maxClockMs = 600000, int stepMs = 500)
    {
        return settler_.Drive(sim, *io, *clock, done, maxClockMs, stepMs, upgradetest::AwaitAnswers);
    }

    // Lets late answers and timers run: a second end of a run would show after this.
    void Settle() { settler_.Advance(sim, *io, *clock, 200000, 10000); }

    // Requests of the general command set with that id that the module received.
    int Requests(const MODULE_ID &module, int cmdId) const
    {
        int n = 0;
        for (const QJsonObject &f : sim.Received()) {
            const QJsonArray receiver = f.value("receiver").toArray();
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool() &&
                receiver.size() == 2 && receiver[0].toInt() == int(module.type) && receiver[1].toInt() == int(module.index))
                ++n;
        }
        return n;
    }

    // The owner's events of that name, in order.
    std::vector<QJsonObject> Events(const QString &name) const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &e : owner.events) {
            if (e.value("EVENT").toString() == name)
                out.push_back(e);
        }
        return out;
    }

    bool started = false;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    FrontEndOwner owner;
    // The owner's UpgradeOk signals so far.
    int upgrade_ok = 0;

private:
    SimLinkSettler settler_;
};

inline QByteArray TestImage(int size, int seed = 0)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251 + seed * 13) & 0xFF);
    return data;
}
