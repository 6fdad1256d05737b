/*
 * Turns a protocol device type number into its fixed name through a table indexed by that number,
 * and derives a shorter display form from the same name, so the two stay in step.
 */
#include "DeviceTypeName.h"

namespace {

const char *const kNames[] = {
    "DT_ANY",          "DT_CAMERA",      "DT_MOBILE_APP",  "DT_CONTROLLER",    "DT_GIMBAL",
    "DT_CENTER_BOARD", "DT_REMOTE_RADIO", "DT_WIFI",       "DT_QS_DM3XX_SKY",  "DT_QS_MCU_SKY",
    "DT_PC",           "DT_BATTERY",     "DT_ESC",         "DT_DM368_GROUND",  "DT_OFDM_GROUND",
    "DT_QS_68013_SKY", "DT_D68013_GROUND", "DT_MVO",       "DT_SVO",           "DT_QS_FPGA_SKY",
    "DT_FPGA_GROUND",  "DT_FPGA_SIM",    "DT_STATION",     "DT_XU",            "DT_WTF",
    "DT_IMU",          "DT_GPS",         "DT_WIFI_GROUND", "DT_SIG_CVT",       "DT_PMU",
    "DT_SOUND",        "DT_LAST",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 32, "one name per device type 0 to 31");

} // namespace

const char *DeviceTypeName(uint32_t type)
{
    return type < 32 ? kNames[type] : "DT_UNKNOWN";
}

QString DeviceTypeDisplayName(uint32_t type)
{
    // The cut of three characters fits the fallback too: type 40 gives "DT_UNKNOWN" and is shown
    // as "Unknown".
    QString name = QString::fromLatin1(DeviceTypeName(type)).mid(3).toLower();
    if (!name.isEmpty())
        name[0] = name[0].toUpper();
    return name;
}
