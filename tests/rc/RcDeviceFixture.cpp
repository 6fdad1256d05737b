#include "RcDeviceFixture.h"

#include "ProductConfigRegistry.h"
#include "ZAVLogger.h"

namespace rctest {

void RcDeviceTest::SetUp()
{
    // Lines written before the log's reader is up would not be seen by the tests.
    ZAVLogger::CreateDebugger();
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    ASSERT_TRUE(sim.Start({"--handlers", "general", "--handlers", "rc", "--handlers", "rclog"})) << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
    dll = std::make_unique<ZAVRcDeviceDll>(nullptr);
}

void RcDeviceTest::TearDown()
{
    dll.reset();
    if (io)
        io->Close();
    io.reset();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

std::shared_ptr<tagDEVICE_ATTRIBUTE> RcDeviceTest::Record(const QString &deviceName, const QString &key)
{
    auto record = std::make_shared<tagDEVICE_ATTRIBUTE>();
    record->file_name = sim.PtyPath();
    record->device_key = key;
    record->product_type = QStringLiteral("Rc");
    record->device_name = deviceName;
    record->module = MODULE_ID(6, 0);
    record->countrycode_module = MODULE_ID(6, 0);
    record->cmd_io = io;
    record->product_config = ProductConfigRegistry::Instance().Find(deviceName);
    return record;
}

void RcDeviceTest::Arrive(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &record)
{
    dll->GetHandlerCreators(*record);
    dll->DeviceArrival(record);
    Settle();
}

void RcDeviceTest::Remove(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &record)
{
    dll->DeviceRemoved(record);
    Settle();
}

std::shared_ptr<ZAVRcDevice> RcDeviceTest::Device(const QString &key) const
{
    const auto it = dll->GetDeviceList().find(key);
    return it == dll->GetDeviceList().end() ? nullptr : std::dynamic_pointer_cast<ZAVRcDevice>(it->second);
}

void RcDeviceTest::SetList(const char *key, const QString &names)
{
    // An empty override means "no override"; a lone separator names no product.
    keys.Set(QString::fromLatin1(key), names.isEmpty() ? QByteArray("|") : names.toUtf8());
}

int RcDeviceTest::KeepAlives() const
{
    int n = 0;
    for (const QJsonObject &f : General(0x01, At(0, 0)))
        n += f.value("payload").toString() == "05" ? 1 : 0;
    return n;
}

} // namespace rctest
