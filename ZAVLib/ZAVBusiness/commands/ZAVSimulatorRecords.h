#pragma once
#include "ZAVExport.h"
#include "ZAVWireReader.h"

#include <cstdint>

// Records of the flight controller's simulator command set (0x0B), each its own wire image. The
// setters of the simulated aircraft model carry records whose fields no user of the host reads or
// fills: they are sent and received as bytes of their fixed sizes.

// 0x04 request and reply: the start and stop command of a simulation run.
struct ZAV_EXPORT sim_fly_cmd_t
{
    static constexpr uint8_t kStart = 0;
    static constexpr uint8_t kStop = 2;

    uint8_t command;
    uint8_t flags;            // bit 0 always set, bit 2 battery simulation, bit 3 aircraft only
    uint8_t period;           // 600 / the requested frequency
    uint8_t byte3;            // always 0x0F when starting
    uint8_t longitude[8];     // IEEE 754 doubles, little-endian
    uint8_t latitude[8];
    uint8_t step[8];          // always 0.1 when starting
    uint8_t masks[4];         // always FF C7 01 FE when starting
    uint8_t byte32;
    uint8_t simType;          // 0 when starting
    uint8_t reserved[2];

    // The start of a run at a place. A frequency of 0 divides nothing: the period byte is 0.
    static sim_fly_cmd_t Start(double latitude, double longitude, int frequency, int batterySim, int onlyAircraft);
    // The stop: the command byte, all else zero.
    static sim_fly_cmd_t Stop();
};
static_assert(sizeof(sim_fly_cmd_t) == 36, "wire size");

// 0x01: the heartbeat that starts a run is 256, the periodic one 0.
struct ZAV_EXPORT sim_heartbeat_t
{
    static constexpr uint32_t kStartRun = 256;
    static constexpr uint32_t kKeepAlive = 0;

    ZAVLeU32 value;

    static sim_heartbeat_t Of(uint32_t value);
};
static_assert(sizeof(sim_heartbeat_t) == 4, "wire size");

// 0x02 reply: product type in the low four bits, aircraft type in the high four.
struct sim_para_msg_t
{
    uint8_t types;

    int ProductType() const { return types & 0x0F; }
    int AircraftType() const { return types >> 4; }
};
static_assert(sizeof(sim_para_msg_t) == 1, "wire size");

// 0x07 request and reply: the wind.
struct ZAV_EXPORT sim_wind_t
{
    ZAVLeI16 speedX;
    ZAVLeI16 speedY;
    ZAVLeI16 speedZ;
    uint8_t flags;    // bit 0 always set, bit 1 the initial flag

    // Speeds are cut to 16 bits; only the initial flag's lowest bit counts.
    static sim_wind_t Make(int speedX, int speedY, int speedZ, int initFlag);
};
static_assert(sizeof(sim_wind_t) == 7, "wire size");

struct sim_air_t { uint8_t bytes[9]; };
static_assert(sizeof(sim_air_t) == 9, "wire size");
struct sim_aircraft_status_t { uint8_t bytes[52]; };
static_assert(sizeof(sim_aircraft_status_t) == 52, "wire size");
struct sim_arm_length_t { uint8_t bytes[5]; };
static_assert(sizeof(sim_arm_length_t) == 5, "wire size");
struct sim_body_area_t { uint8_t bytes[13]; };
static_assert(sizeof(sim_body_area_t) == 13, "wire size");
struct sim_kinc_dynamics_t { uint8_t bytes[25]; };
static_assert(sizeof(sim_kinc_dynamics_t) == 25, "wire size");
struct sim_force_moment_t { uint8_t bytes[12]; };
static_assert(sizeof(sim_force_moment_t) == 12, "wire size");
struct sim_gravity_t { uint8_t bytes[5]; };
static_assert(sizeof(sim_gravity_t) == 5, "wire size");
struct sim_mass_inertia_t { uint8_t bytes[17]; };
static_assert(sizeof(sim_mass_inertia_t) == 17, "wire size");
struct sim_momentum_t { uint8_t bytes[8]; };
static_assert(sizeof(sim_momentum_t) == 8, "wire size");
struct sim_temperature_t { uint8_t bytes[5]; };
static_assert(sizeof(sim_temperature_t) == 5, "wire size");
struct sim_varia_kinc_dynamics_t { uint8_t bytes[29]; };
static_assert(sizeof(sim_varia_kinc_dynamics_t) == 29, "wire size");

// 0x1A request.
struct tagSIM_CMD1A { uint8_t bytes[4]; };
static_assert(sizeof(tagSIM_CMD1A) == 4, "wire size");

// 0x1B reply after the return code.
struct tagGET_SIMULATE_MODE { uint8_t bytes[4]; };
static_assert(sizeof(tagGET_SIMULATE_MODE) == 4, "wire size");
