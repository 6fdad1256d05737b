/*
 * Sends the simulation requests and hands the fly-data push to listeners as raw bytes. Nearly
 * every public method is a thin call to one of the Ask overloads, which prepare the payload and
 * pass the command id, return-code size and callbacks to Request with common retry limits. The
 * periodic heartbeat bypasses them, because it waits for no reply. The callback type fixes how a
 * reply is read, so a method's id, code size and callback type have to agree.
 */
#include "ZAVSimulatorCommandSet.h"

namespace {

constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
// Most replies are the bare record; 0x1A and 0x1B lead with a return code.
constexpr unsigned int kNoCode = 0;
constexpr unsigned int kCode1 = 1;

constexpr uint16_t kCmdHeartBeat = 0x01;
constexpr uint16_t kPushFlyData = 0x06;

} // namespace

ZAVSimulatorCommandSet::ZAVSimulatorCommandSet(MODULE_ID sender, MODULE_ID receiver,
                                               const std::shared_ptr<ZAVCmdIo> &io, Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    // Ask and SendHeartBeat pass only a command id, so the set number has to be in the packer
    // before the first request.
    packer->cmdSet = kCmdSet;
}

ZAVSimulatorCommandSet::~ZAVSimulatorCommandSet() = default;

// T is deduced from the callbacks. Clearing the payload makes the request go out without data. The
// template bodies can stay in this source file because the overloads are private and their callers
// are all here.
template <typename T>
void ZAVSimulatorCommandSet::Ask(uint16_t cmdId, unsigned int codeSize, const Callbacks<T> &callbacks)
{
    ClearPayload();
    Request(cmdId, codeSize, callbacks, kTries, kTimeoutMs);
}

// Chosen over the record overload only when the argument really is a uint8_t; an int would match
// the record template exactly and be sent as a record.
template <typename T>
void ZAVSimulatorCommandSet::Ask(uint16_t cmdId, unsigned int codeSize, const Callbacks<T> &callbacks, uint8_t value)
{
    SetPayloadByte(value);
    Request(cmdId, codeSize, callbacks, kTries, kTimeoutMs);
}

// The record goes out as its own wire image, so R must be one of the packed wire structs, not a
// type with host byte order or padding.
template <typename T, typename R>
void ZAVSimulatorCommandSet::Ask(uint16_t cmdId, unsigned int codeSize, const Callbacks<T> &callbacks, const R &record)
{
    SetPayloadRecord(record);
    Request(cmdId, codeSize, callbacks, kTries, kTimeoutMs);
}

// Shares id and record with SendHeartBeat, but is retried and reports the device's answer through
// the callbacks.
void ZAVSimulatorCommandSet::StartHeartBeat(const sim_heartbeat_t &request, const Callbacks<sim_heartbeat_t> &callbacks)
{
    Ask(kCmdHeartBeat, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SendHeartBeat(const sim_heartbeat_t &request)
{
    // Goes straight to the base class, since Ask would register callbacks and repeat the frame up
    // to five times.
    SetPayloadRecord(request);
    SendRequestNoCallback(kCmdHeartBeat);
}

// Request and reply differ in shape here: one byte goes out and a full parameter record comes
// back.
void ZAVSimulatorCommandSet::GetSimPara(uint8_t value, const Callbacks<sim_para_msg_t> &callbacks)
{
    Ask(0x02, kNoCode, callbacks, value);
}

void ZAVSimulatorCommandSet::SendFlyCmd(const sim_fly_cmd_t &request, const Callbacks<sim_fly_cmd_t> &callbacks)
{
    Ask(0x04, kNoCode, callbacks, request);
}

// As in the other model setters, the reply has the same record type as the request; the callback
// receives what the device returned, not the caller's argument.
void ZAVSimulatorCommandSet::SetWind(const sim_wind_t &request, const Callbacks<sim_wind_t> &callbacks)
{
    Ask(0x07, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SetBodyArea(const sim_body_area_t &request, const Callbacks<sim_body_area_t> &callbacks)
{
    Ask(0x08, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SetAir(const sim_air_t &request, const Callbacks<sim_air_t> &callbacks)
{
    Ask(0x09, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SetForceMoment(const sim_force_moment_t &request,
                                            const Callbacks<sim_force_moment_t> &callbacks)
{
    Ask(0x0A, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SetTemperature(const sim_temperature_t &request,
                                            const Callbacks<sim_temperature_t> &callbacks)
{
    Ask(0x0B, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SetGravity(const sim_gravity_t &request, const Callbacks<sim_gravity_t> &callbacks)
{
    Ask(0x0C, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::Cmd0D(uint8_t value, const Callbacks<uint8_t> &callbacks)
{
    Ask(0x0D, kNoCode, callbacks, value);
}

void ZAVSimulatorCommandSet::SetMomentum(const sim_momentum_t &request, const Callbacks<sim_momentum_t> &callbacks)
{
    Ask(0x0F, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SetArmLength(const sim_arm_length_t &request, const Callbacks<sim_arm_length_t> &callbacks)
{
    Ask(0x10, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SetMassInertia(const sim_mass_inertia_t &request,
                                            const Callbacks<sim_mass_inertia_t> &callbacks)
{
    Ask(0x11, kNoCode, callbacks, request);
}

// Sends no payload and expects a bare 16-bit reply without a return code.
void ZAVSimulatorCommandSet::Cmd14(const Callbacks<uint16_t> &callbacks)
{
    Ask(0x14, kNoCode, callbacks);
}

void ZAVSimulatorCommandSet::Cmd15(uint8_t value, const Callbacks<uint8_t> &callbacks)
{
    Ask(0x15, kNoCode, callbacks, value);
}

void ZAVSimulatorCommandSet::SetKincDynamics(const sim_kinc_dynamics_t &request,
                                             const Callbacks<sim_kinc_dynamics_t> &callbacks)
{
    Ask(0x16, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SetVariaKincDynamics(const sim_varia_kinc_dynamics_t &request,
                                                  const Callbacks<sim_varia_kinc_dynamics_t> &callbacks)
{
    Ask(0x17, kNoCode, callbacks, request);
}

void ZAVSimulatorCommandSet::SetAircraftStatus(const sim_aircraft_status_t &request,
                                               const Callbacks<sim_aircraft_status_t> &callbacks)
{
    Ask(0x18, kNoCode, callbacks, request);
}

// The code size must be 1 here: with kNoCode the leading return code would be taken for the first
// byte of the result.
void ZAVSimulatorCommandSet::Cmd1A(const tagSIM_CMD1A &request, const Callbacks<int> &callbacks)
{
    Ask(0x1A, kCode1, callbacks, request);
}

// Sends an empty request; the mode record starts at the second byte of the reply, behind the
// return code.
void ZAVSimulatorCommandSet::GetSimulateMode(const Callbacks<tagGET_SIMULATE_MODE> &callbacks)
{
    Ask(0x1B, kCode1, callbacks);
}

// The bytes are copied into a vector of their own, so listeners do not depend on the packer's
// lifetime. An empty push still emits the signal, with an empty vector.
void ZAVSimulatorCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    // Any other id, the late reply to a periodic heartbeat among them, is not ours to read.
    if (!push || push->cmdId != kPushFlyData)
        return;
    // No minimum: the listener reads the flight state within whatever length came.
    emit PushFlyDataStatus(std::vector<char>(push->payload.begin(), push->payload.end()));
}
