/*
 * Checks a table of numeric device types against both name lookups, including two values, 32 and
 * 0xFFFFFFFF, that must come out as unknown.
 */
#include "DeviceTypeName.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceTypeName, NamesEveryTypeAndUnknownBeyond)
{
    const struct
    {
        uint32_t type;
        const char *name;
        // The display form drops the DT_ prefix and keeps only the first letter upper case:
        // DT_QS_DM3XX_SKY gives Qs_dm3xx_sky.
        const char *display;
    } cases[] = {
        {0, "DT_ANY", "Any"},
        {2, "DT_MOBILE_APP", "Mobile_app"},
        {3, "DT_CONTROLLER", "Controller"},
        {8, "DT_QS_DM3XX_SKY", "Qs_dm3xx_sky"},
        {10, "DT_PC", "Pc"},
        {16, "DT_D68013_GROUND", "D68013_ground"},
        {24, "DT_WTF", "Wtf"},
        {25, "DT_IMU", "Imu"},
        {26, "DT_GPS", "Gps"},
        {30, "DT_SOUND", "Sound"},
        {31, "DT_LAST", "Last"},
        {32, "DT_UNKNOWN", "Unknown"},
        {0xFFFFFFFFu, "DT_UNKNOWN", "Unknown"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(DeviceTypeName(c.type), c.name) << c.type;
        EXPECT_EQ(DeviceTypeDisplayName(c.type), QString::fromLatin1(c.display)) << c.type;
    }
}

} // namespace
