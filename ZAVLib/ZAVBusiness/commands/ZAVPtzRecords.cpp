/*
 * Fills the gimbal's request records from plain values. Each Make starts from a zeroed record, so
 * bytes it does not name go out as zero, and angles and speeds share one conversion to tenths.
 */
#include "ZAVPtzRecords.h"

#include <cmath>
#include <limits>

namespace {

int16_t Tenths(double degrees)
{
    // Truncated toward zero: 12.34 -> 123, -5.05 -> -50. The field keeps the low 16 bits; a
    // value no integer holds (not a number, beyond the int range) is sent as 0.
    const double tenths = std::trunc(degrees * 10);
    // The finite test is needed on its own: comparisons with NaN are false, so the two range tests
    // would let it through to the cast.
    if (!std::isfinite(tenths) || tenths < std::numeric_limits<int>::min() || tenths > std::numeric_limits<int>::max())
        return 0;
    // Values past the 16-bit range wrap instead of stopping at the limit: 4000.0 gives 40000,
    // stored as -25536.
    return static_cast<int16_t>(static_cast<int>(tenths));
}

} // namespace

tagPTZ_SET_ANGLE tagPTZ_SET_ANGLE::Make(double yawDeg, double rollDeg, double pitchDeg)
{
    tagPTZ_SET_ANGLE out{};
    out.yaw = Tenths(yawDeg);
    out.roll = Tenths(rollDeg);
    out.pitch = Tenths(pitchDeg);
    out.control = 0xA2;
    return out;
}

tagPTZ_SET_SPEED tagPTZ_SET_SPEED::Make(double yaw, double roll, double pitch)
{
    tagPTZ_SET_SPEED out{};
    out.yaw = Tenths(yaw);
    out.roll = Tenths(roll);
    out.pitch = Tenths(pitch);
    out.control = 0xD8;
    return out;
}

tagPTZ_WORK_MODE tagPTZ_WORK_MODE::Make(uint8_t returnCenter)
{
    tagPTZ_WORK_MODE out{};
    out.return_center = returnCenter;
    return out;
}

tagPTZ_SUBSCRIBE_STATUS tagPTZ_SUBSCRIBE_STATUS::Start()
{
    return tagPTZ_SUBSCRIBE_STATUS{{0x66, 0x37, 0xC0, 0x1D, 0xF8, 0xFF, 0x1F, 0x80, 0x03}};
}

tagPTZ_SUBSCRIBE_STATUS tagPTZ_SUBSCRIBE_STATUS::Stop()
{
    return tagPTZ_SUBSCRIBE_STATUS{};
}

tagPTZ_FINE_TUNING tagPTZ_FINE_TUNING::Make(uint8_t value, int axisType)
{
    tagPTZ_FINE_TUNING out{};
    out.value = value;
    // Axis 2 gives 1 | (2 << 1) = 5. Higher bits are masked off, so axis 5 counts as 1 and gives
    // 3.
    out.axis = static_cast<uint8_t>(1 | ((axisType & 0x3) << 1));
    return out;
}
