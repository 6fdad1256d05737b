/*
 * Runs a simulated aircraft for the length of each test, builds the link records that describe it
 * and picks out of the frames the simulator received those a test asks about; keys overridden on
 * the way are noted in a list that teardown works through.
 */
#include "UavDeviceFixture.h"

#include "ProductConfigRegistry.h"
#include "ZAVKeyStore.h"
#include "ZAVSimBarrier.h"

namespace uavtest {

void UavDeviceTest::SetUp()
{
    StartDevice(simArguments);
}

void UavDeviceTest::TearDown()
{
    StopDevice();
    // Clears each override instead of bringing back an earlier one; a key set twice is listed
    // twice and harmlessly cleared again.
    for (const QString &key : overrides)
        ZAVKeyStore::SetOverride(key, QByteArray());
}

std::shared_ptr<tagDEVICE_ATTRIBUTE> UavDeviceTest::Record(const QString &deviceName, const QString &key)
{
    auto record = LinkRecord(deviceName, key, QStringLiteral("Uav"), MODULE_ID(8, 1));
    record->product_config = ProductConfigRegistry::Instance().Find(deviceName);
    return record;
}

void UavDeviceTest::SetList(const char *key, const QString &names)
{
    // An empty override would mean "no override"; a lone separator names no product.
    ZAVKeyStore::SetOverride(QString::fromLatin1(key), names.isEmpty() ? QByteArray("|") : names.toUtf8());
    overrides.push_back(QString::fromLatin1(key));
}

int UavDeviceTest::Pings() const
{
    // Command set and id alone do not settle the protocol version, so frames of versions 1, 3 and
    // 3 count as 2.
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
