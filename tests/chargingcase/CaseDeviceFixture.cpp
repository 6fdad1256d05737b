#include "CaseDeviceFixture.h"

#include "ZAVLogger.h"

namespace cctest {

void CaseDeviceTest::SetUp()
{
    // Lines written before the log's reader is up would not be seen by the tests.
    ZAVLogger::CreateDebugger();
    SetInventedNames(keys);
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    ASSERT_TRUE(sim.Start({"--handlers", "general", "--handlers", "battery", "--handlers", "fc", "--handlers", "hub",
                           "--handlers", "rclog"}))
        << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
    dll = std::make_unique<ZAVChargingCaseDeviceDll>(nullptr);
}

void CaseDeviceTest::TearDown()
{
    dll.reset();
    if (io)
        io->Close();
    io.reset();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

std::shared_ptr<tagDEVICE_ATTRIBUTE> CaseDeviceTest::Record(const QString &deviceName, const QString &key)
{
    auto record = std::make_shared<tagDEVICE_ATTRIBUTE>();
    record->file_name = sim.PtyPath();
    record->device_key = key;
    record->product_type = QStringLiteral("Center_board");
    record->device_name = deviceName;
    record->sender = MODULE_ID(10, 1);
    record->module = MODULE_ID(5, 6);
    record->cmd_io = io;
    record->product_config = std::make_shared<PlainConfig>();
    return record;
}

void CaseDeviceTest::Arrive(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &record)
{
    dll->GetHandlerCreators(*record);
    dll->DeviceArrival(record);
    Settle();
}

void CaseDeviceTest::Remove(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &record)
{
    dll->DeviceRemoved(record);
    Settle();
}

std::shared_ptr<ZAVChargingCaseDevice> CaseDeviceTest::Device(const QString &key) const
{
    const auto it = dll->GetDeviceList().find(key);
    return it == dll->GetDeviceList().end() ? nullptr : std::dynamic_pointer_cast<ZAVChargingCaseDevice>(it->second);
}

} // namespace cctest
