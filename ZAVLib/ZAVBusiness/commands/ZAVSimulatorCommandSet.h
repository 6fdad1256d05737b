#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"
#include "ZAVSimulatorRecords.h"

#include <cstdint>
#include <memory>
#include <vector>

// The command set of the flight simulation built into the flight controller (0x0B, always V1
// frames): start and stop of a run, heartbeats, the simulation parameters, the wind and the
// setters of the simulated aircraft model; the fly-data push, handed on unread.
//
// Replies of most commands carry no return code: the whole reply is the record, and a reply too
// short for it ends in failure with code 0. Every method but SendHeartBeat sends 5 tries of
// 800 ms and ends later in at most one of the caller's callbacks; the set may be destroyed as
// soon as a method returns.
class ZAV_EXPORT ZAVSimulatorCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x0B;

    ZAVSimulatorCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVSimulatorCommandSet() override;

    void StartHeartBeat(const sim_heartbeat_t &request, const Callbacks<sim_heartbeat_t> &callbacks);          // 0x01
    // The periodic heartbeat: one frame, nothing waited for, resent or called back.
    void SendHeartBeat(const sim_heartbeat_t &request);                                                       // 0x01
    void GetSimPara(uint8_t value, const Callbacks<sim_para_msg_t> &callbacks);                              // 0x02
    void SendFlyCmd(const sim_fly_cmd_t &request, const Callbacks<sim_fly_cmd_t> &callbacks);                 // 0x04
    void SetWind(const sim_wind_t &request, const Callbacks<sim_wind_t> &callbacks);                          // 0x07
    void SetBodyArea(const sim_body_area_t &request, const Callbacks<sim_body_area_t> &callbacks);            // 0x08
    void SetAir(const sim_air_t &request, const Callbacks<sim_air_t> &callbacks);                             // 0x09
    void SetForceMoment(const sim_force_moment_t &request, const Callbacks<sim_force_moment_t> &callbacks);   // 0x0A
    void SetTemperature(const sim_temperature_t &request, const Callbacks<sim_temperature_t> &callbacks);     // 0x0B
    void SetGravity(const sim_gravity_t &request, const Callbacks<sim_gravity_t> &callbacks);                 // 0x0C
    // The replies of 0x0D and 0x15 are a flag byte, handed on as a byte: the device may send any value.
    void Cmd0D(uint8_t value, const Callbacks<uint8_t> &callbacks);                                            // 0x0D
    void SetMomentum(const sim_momentum_t &request, const Callbacks<sim_momentum_t> &callbacks);              // 0x0F
    void SetArmLength(const sim_arm_length_t &request, const Callbacks<sim_arm_length_t> &callbacks);         // 0x10
    void SetMassInertia(const sim_mass_inertia_t &request, const Callbacks<sim_mass_inertia_t> &callbacks);   // 0x11
    void Cmd14(const Callbacks<uint16_t> &callbacks);                                                          // 0x14
    void Cmd15(uint8_t value, const Callbacks<uint8_t> &callbacks);                                            // 0x15
    void SetKincDynamics(const sim_kinc_dynamics_t &request, const Callbacks<sim_kinc_dynamics_t> &callbacks); // 0x16
    void SetVariaKincDynamics(const sim_varia_kinc_dynamics_t &request,
                              const Callbacks<sim_varia_kinc_dynamics_t> &callbacks);                          // 0x17
    void SetAircraftStatus(const sim_aircraft_status_t &request,
                           const Callbacks<sim_aircraft_status_t> &callbacks);                                 // 0x18
    // The two commands whose replies lead with a one-byte return code.
    void Cmd1A(const tagSIM_CMD1A &request, const Callbacks<int> &callbacks);                                 // 0x1A
    void GetSimulateMode(const Callbacks<tagGET_SIMULATE_MODE> &callbacks);                                   // 0x1B

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    // The aircraft's flight state during a run, every byte of the push in order (also none).
    void PushFlyDataStatus(std::vector<char> data);

private:
    // One request with the set's tries and time-out; the payload is none, one byte or a record.
    template <typename T>
    void Ask(uint16_t cmdId, unsigned int codeSize, const Callbacks<T> &callbacks);
    template <typename T>
    void Ask(uint16_t cmdId, unsigned int codeSize, const Callbacks<T> &callbacks, uint8_t value);
    template <typename T, typename R>
    void Ask(uint16_t cmdId, unsigned int codeSize, const Callbacks<T> &callbacks, const R &record);
};
