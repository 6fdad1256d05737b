#include "UavDeviceFixture.h"

#include "ProductConfigRegistry.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVSimBarrier.h"

namespace uavtest {

void UavDeviceTest::SetUp()
{
    // Lines written before the log's reader is up would not be seen by the tests.
    ZAVLogger::CreateDebugger();
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    ASSERT_TRUE(sim.Start(simArguments)) << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
    dll = std::make_unique<ZAVUavDeviceDll>(nullptr);
}

void UavDeviceTest::TearDown()
{
    dll.reset();
    if (io)
        io->Close();
    io.reset();
    sim.Stop();
    ZAVClock::Install(nullptr);
    for (const QString &key : overrides)
        ZAVKeyStore::SetOverride(key, QByteArray());
}

std::shared_ptr<tagDEVICE_ATTRIBUTE> UavDeviceTest::Record(const QString &deviceName, const QString &key)
{
    auto record = std::make_shared<tagDEVICE_ATTRIBUTE>();
    record->file_name = sim.PtyPath();
    record->device_key = key;
    record->product_type = QStringLiteral("Uav");
    record->device_name = deviceName;
    record->module = MODULE_ID(8, 1);
    record->cmd_io = io;
    record->product_config = ProductConfigRegistry::Instance().Find(deviceName);
    return record;
}

void UavDeviceTest::Arrive(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &record)
{
    dll->GetHandlerCreators(*record);
    dll->DeviceArrival(record);
    Settle();
}

void UavDeviceTest::Remove(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &record)
{
    dll->DeviceRemoved(record);
    Settle();
}

std::shared_ptr<ZAVUavDevice> UavDeviceTest::Device(const QString &key) const
{
    const auto it = dll->GetDeviceList().find(key);
    return it == dll->GetDeviceList().end() ? nullptr : std::dynamic_pointer_cast<ZAVUavDevice>(it->second);
}

void UavDeviceTest::SetList(const char *key, const QString &names)
{
    // An empty override would mean "no override"; a lone separator names no product.
    ZAVKeyStore::SetOverride(QString::fromLatin1(key), names.isEmpty() ? QByteArray("|") : names.toUtf8());
    overrides.push_back(QString::fromLatin1(key));
}

int UavDeviceTest::Pings() const
{
    int pings = 0;
    for (const QJsonObject &frame : Requests(0x00, 0x00))
        pings += frame.value("version").toInt() == 3 ? 1 : 0;
    return pings;
}

QList<QJsonObject> UavDeviceTest::DateTimes(const QJsonArray &receiver) const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : Requests(0x00, 0x4A, receiver))
        if (frame.value("version").toInt() == 1)
            out << frame;
    return out;
}

} // namespace uavtest
