/*
 * Builds simulator records as finished wire images and sends nothing itself. Each factory starts
 * from a zeroed record, so a field it leaves alone goes out as 0, and returns the result by value.
 */
#include "ZAVSimulatorRecords.h"

#include <cstring>

namespace {

void PutDouble(uint8_t (&out)[8], double value)
{
    uint64_t bits = 0;
    static_assert(sizeof(bits) == sizeof(value), "IEEE 754 double");
    std::memcpy(&bits, &value, sizeof(bits));
    // Shifting puts the low byte first whatever the host's byte order: 1.0 is 0x3FF0000000000000,
    // so out[6] becomes 0xF0 and out[7] 0x3F.
    for (size_t i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

constexpr uint8_t kFlagAlways = 0x01;
constexpr uint8_t kFlagBatterySim = 0x04;
constexpr uint8_t kFlagOnlyAircraft = 0x08;
constexpr uint8_t kWindInitFlag = 0x02;
// Divided as integers and then cut to a byte: 50 gives 12, 1 gives 600 and so 88, and a frequency
// above 600 gives 0.
constexpr int kPeriodBase = 600;

} // namespace

sim_fly_cmd_t sim_fly_cmd_t::Start(double latitude, double longitude, int frequency, int batterySim, int onlyAircraft)
{
    sim_fly_cmd_t out{};
    out.command = kStart;
    out.flags = kFlagAlways;
    // Only bit 0 is tested, so 1 and 3 set the flag while 2 leaves it clear.
    if (batterySim & 1)
        out.flags |= kFlagBatterySim;
    if (onlyAircraft & 1)
        out.flags |= kFlagOnlyAircraft;
    // The device takes the low byte of the quotient (frequencies 1 and 2 wrap it).
    out.period = frequency == 0 ? 0 : static_cast<uint8_t>(kPeriodBase / frequency);
    out.byte3 = 0x0F;
    PutDouble(out.longitude, longitude);
    PutDouble(out.latitude, latitude);
    PutDouble(out.step, 0.1);
    out.masks[0] = 0xFF;
    out.masks[1] = 0xC7;
    out.masks[2] = 0x01;
    out.masks[3] = 0xFE;
    return out;
}

sim_fly_cmd_t sim_fly_cmd_t::Stop()
{
    sim_fly_cmd_t out{};
    out.command = kStop;
    return out;
}

sim_heartbeat_t sim_heartbeat_t::Of(uint32_t value)
{
    sim_heartbeat_t out{};
    out.value = value;
    return out;
}

sim_wind_t sim_wind_t::Make(int speedX, int speedY, int speedZ, int initFlag)
{
    sim_wind_t out{};
    out.speedX = static_cast<int16_t>(speedX);
    out.speedY = static_cast<int16_t>(speedY);
    out.speedZ = static_cast<int16_t>(speedZ);
    out.flags = kFlagAlways;
    if (initFlag & 1)
        out.flags |= kWindInitFlag;
    return out;
}
