#pragma once
// A device on the far side of a pseudo-terminal (the device simulator with the handlers a
// plug-in's fixture names) behind the real transport and request engine, one plug-in's object in
// this process, and the process clock held by hand. What differs between the plug-ins (the
// simulator's handlers, the record's product type and main module) is given by the fixture that
// derives from it; the host's order for a device (its paths, its arrival, its removal) is the same
// for all.
#include "ZAVLogger.h"
#include "ZAVSimFixture.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace zavtest {

template <class DllT, class DeviceT>
class PluginDeviceFixture : public ZAVSimFixture
{
protected:
    // Starts the simulator with these arguments (its handlers), opens the link and makes the
    // plug-in's object.
    void StartDevice(const QStringList &simArguments)
    {
        // Lines written before the log's reader is up would not be seen by the tests.
        ZAVLogger::CreateDebugger();
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start(simArguments)) << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
        dll = std::make_unique<DllT>(nullptr);
    }
    void StopDevice()
    {
        dll.reset();
        if (io)
            io->Close();
        io.reset();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    // A record as identification leaves it: the link, the device's names, its product type and
    // main module; the fixture adds what its plug-in's records carry besides.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> LinkRecord(const QString &deviceName, const QString &key,
                                                    const QString &productType, const MODULE_ID &module)
    {
        auto record = std::make_shared<tagDEVICE_ATTRIBUTE>();
        record->file_name = sim.PtyPath();
        record->device_key = key;
        record->product_type = productType;
        record->device_name = deviceName;
        record->module = module;
        record->cmd_io = io;
        return record;
    }
    // The host's order for an identified device: its paths, then its arrival; then the link
    // settles.
    void Arrive(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &record)
    {
        dll->GetHandlerCreators(*record);
        dll->DeviceArrival(record);
        Settle();
    }
    void Remove(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &record)
    {
        dll->DeviceRemoved(record);
        Settle();
    }
    std::shared_ptr<DeviceT> Device(const QString &key = QStringLiteral("k1")) const
    {
        const auto it = dll->GetDeviceList().find(key);
        return it == dll->GetDeviceList().end() ? nullptr : std::dynamic_pointer_cast<DeviceT>(it->second);
    }

    std::unique_ptr<DllT> dll;
};

} // namespace zavtest
