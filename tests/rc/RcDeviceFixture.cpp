/*
 * Starts and stops the simulated controller around each test, builds the records tests hand to the
 * plug-in, and counts keep-alives in the received frames.
 */
#include "RcDeviceFixture.h"

#include "ProductConfigRegistry.h"

namespace rctest {

void RcDeviceTest::SetUp()
{
    StartDevice({"--handlers", "general", "--handlers", "rc", "--handlers", "rclog"});
}

void RcDeviceTest::TearDown()
{
    StopDevice();
}

std::shared_ptr<tagDEVICE_ATTRIBUTE> RcDeviceTest::Record(const QString &deviceName, const QString &key)
{
    auto record = LinkRecord(deviceName, key, QStringLiteral("Rc"), MODULE_ID(6, 0));
    record->countrycode_module = MODULE_ID(6, 0);
    // An unregistered name still gets a default configuration, so this pointer is never null.
    record->product_config = ProductConfigRegistry::Instance().Find(deviceName);
    return record;
}

void RcDeviceTest::SetList(const char *key, const QString &names)
{
    // An empty override means "no override"; a lone separator names no product.
    keys.Set(QString::fromLatin1(key), names.isEmpty() ? QByteArray("|") : names.toUtf8());
}

int RcDeviceTest::KeepAlives() const
{
    int n = 0;
    // The whole payload is compared as hex text, so a longer one starting with 05 does not count.
    for (const QJsonObject &f : General(0x01, At(0, 0)))
        n += f.value("payload").toString() == "05" ? 1 : 0;
    return n;
}

} // namespace rctest
