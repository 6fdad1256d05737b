/*
 * Brings the simulated device up and down around each test and builds its link records.
 */
#include "CaseDeviceFixture.h"

namespace cctest {

void CaseDeviceTest::SetUp()
{
    // The invented names are settings before the plug-in's object reads them.
    SetInventedNames(keys);
    StartDevice({"--handlers", "general", "--handlers", "battery", "--handlers", "fc", "--handlers", "hub", "--handlers",
                 "rclog"});
}

void CaseDeviceTest::TearDown()
{
    // The device stops first; keys, a member, is destroyed only after TearDown.
    StopDevice();
}

std::shared_ptr<tagDEVICE_ATTRIBUTE> CaseDeviceTest::Record(const QString &deviceName, const QString &key)
{
    auto record = LinkRecord(deviceName, key, QStringLiteral("Center_board"), MODULE_ID(5, 6));
    record->sender = MODULE_ID(10, 1);
    // Default arguments leave both cache flags false; each record gets its own instance.
    record->product_config = std::make_shared<PlainConfig>();
    return record;
}

} // namespace cctest
