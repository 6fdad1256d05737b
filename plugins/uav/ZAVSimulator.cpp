/*
 * Runs the simulator's start as a chain of three commands, each sent from the success callback of
 * the one before, and turns fly-data pushes into events for the front end. A stop count, copied
 * when a start begins, lets the later steps notice a stop that came in between. The run flag,
 * cleared by a stop and set by the first readable push after it, decides when the process-wide run
 * counter moves on. Failures carry the number of the step that failed.
 */
#include "ZAVSimulator.h"

#include "ZAVFeatureReplies.h"
#include "ZAVLogger.h"
#include "ZAVSimulatorCommandSet.h"
#include "ZAVWireReader.h"

#include <QJsonValue>

#include <cmath>
#include <cstring>

using ZAVFeatureReplies::Failure;
using ZAVFeatureReplies::Success;

namespace {

// Shared by every simulator of the process: the front end tells runs apart by it.
int g_runCounter = 0;

constexpr int kTypeDevice = 1;

// Reads four little-endian bytes as an integer and copies the bits into a float, which avoids an
// unaligned read: 00 00 80 3F gives 0x3F800000, which is 1.0. The caller must have checked that
// offset + 4 lies within the data.
float F32At(const std::vector<char> &data, size_t offset)
{
    uint32_t bits = 0;
    ZAVWireReader reader(data);
    reader.Skip(offset);
    reader.ReadLe(bits, 4);
    float value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// One float of the push: its name in the event, its byte offset, and whether its sign is turned.
struct FloatKey
{
    const char *key;
    size_t offset;
    bool negate;
};

// The last entry ends at 122 + 4 = 126, which is kFlyDataSize; an entry further on needs that
// constant raised too. The float at 66 is missing here because ReadFlyData converts it separately.
const FloatKey kFloats[] = {
    {"WorldX", 14, false},        {"WorldY", 18, false},         {"WorldZ", 22, true},
    {"WorldLatitude", 26, false}, {"WorldLongitude", 30, false}, {"VelocityX", 34, false},
    {"VelocityY", 38, false},     {"VelocityZ", 42, true},       {"GyroX", 46, false},
    {"GyroY", 50, false},         {"GyroZ", 54, false},          {"Time", 58, false},
    {"Quaternion0", 70, false},   {"Quaternion1", 74, false},    {"Quaternion2", 78, false},
    {"Quaternion3", 82, false},   {"AccelerometerX", 86, false}, {"AccelerometerY", 90, false},
    {"AccelerometerZ", 94, false}, {"RcA", 98, false},           {"RcE", 102, false},
    {"RcT", 106, false},          {"RcR", 110, false},           {"GimbalPitch", 114, false},
    {"GimbalRoll", 118, false},   {"GimbalYaw", 122, false},
};

} // namespace

ZAVSimulator::ZAVSimulator(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io)
    : m_cmdSet(std::make_shared<ZAVSimulatorCommandSet>(sender, receiver, io, [] { return true; })),
      m_heartBeat(this)
{
    connect(m_cmdSet.get(), &ZAVSimulatorCommandSet::PushFlyDataStatus, this, &ZAVSimulator::OnPushFlyDataStatus);
}

ZAVSimulator::~ZAVSimulator()
{
    // Pending callbacks hold a plain pointer to this object, so they are revoked before any member
    // goes.
    m_life.Revoke();
}

int ZAVSimulator::RunCounter()
{
    return g_runCounter;
}

// Kept to 0..255, the range in which the counter wraps: 256 becomes 0 and -1 becomes 255.
void ZAVSimulator::SetRunCounter(int value)
{
    g_runCounter = value & 0xFF;
}

// First step of the chain: handshake (1), parameters (2), start command (3). The reply is called
// unchecked, so unlike in StopSimulation it must not be empty.
void ZAVSimulator::StartSimulation(const QJsonObject &request, Reply reply)
{
    // The start record divides by the frequency: without one there is no run to ask for.
    if (request.value(QStringLiteral("frequency")).toInt() == 0) {
        ZAV_LOG(Error) << "StartSimulation refused: no frequency";
        reply(Failure(kTypeDevice, 0, 3));
        return;
    }
    const ZAVLifeWatch watch = m_life.Watch();
    // If this is 4 and a stop makes m_stops 5 before the handshake is answered, the success
    // callback sees the difference and gives up.
    const uint64_t stops = m_stops;
    Callbacks<sim_heartbeat_t> cb;
    cb.success = watch.Guard([this, request, reply, stops](const sim_heartbeat_t &) {
        if (StoppedSince(stops, reply, 2))
            return;
        // Comes after the stop check, or a late handshake would restart the heartbeat that the
        // stop has just ended. A heartbeat already running keeps its rhythm.
        if (!m_heartBeat.IsActive())
            m_heartBeat.StartRepeating(kHeartBeatMs, [this] { OnHeartBeat(); });
        AskSimPara(request, reply, stops);
    });
    cb.failure = watch.Guard([reply](int code, const sim_heartbeat_t *) {
        ZAV_LOG(Error) << "StartHeartBeat Failed, Error Code: " << code;
        reply(Failure(kTypeDevice, code, 1));
    });
    cb.timeout = watch.Guard([reply]() {
        ZAV_LOG(Error) << "StartHeartBeat TimeOut";
        reply(Failure(kTypeDevice, 0, 1));
    });
    m_cmdSet->StartHeartBeat(sim_heartbeat_t::Of(sim_heartbeat_t::kStartRun), cb);
}

bool ZAVSimulator::StoppedSince(uint64_t stops, const Reply &reply, int nextStep)
{
    if (m_stops == stops)
        return false;
    // A stop (or the last page's going) came while the start was on its way: the run it asked
    // for is not wanted any more, so the start goes no further.
    ZAV_LOG(Error) << "StartSimulation given up: stopped before step " << nextStep;
    reply(Failure(kTypeDevice, 0, nextStep));
    return true;
}

void ZAVSimulator::AskSimPara(const QJsonObject &request, const Reply &reply, uint64_t stops)
{
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<sim_para_msg_t> cb;
    cb.success = watch.Guard([this, request, reply, stops](const sim_para_msg_t &para) {
        ZAV_LOG(Info) << "product_type:" << para.ProductType() << "   aircraft_type:" << para.AircraftType();
        // A type set earlier wins over the device's answer. It is stored before the stop check, so
        // even an abandoned start leaves it known.
        if (m_productType == 0)
            m_productType = static_cast<uint8_t>(para.ProductType());
        if (StoppedSince(stops, reply, 3))
            return;
        SendStart(request, reply);
    });
    cb.failure = watch.Guard([reply](int code, const sim_para_msg_t *) {
        ZAV_LOG(Error) << "GetSimPara Failed, Error Code: " << code;
        reply(Failure(kTypeDevice, code, 2));
    });
    cb.timeout = watch.Guard([reply]() {
        ZAV_LOG(Error) << "GetSimPara TimeOut";
        reply(Failure(kTypeDevice, 0, 2));
    });
    m_cmdSet->GetSimPara(1, cb);
}

// Last step of the chain. Coordinates that the request lacks go out as 0, while the frequency was
// already checked in StartSimulation.
void ZAVSimulator::SendStart(const QJsonObject &request, const Reply &reply)
{
    const sim_fly_cmd_t start = sim_fly_cmd_t::Start(
        request.value(QStringLiteral("latitude")).toDouble(0), request.value(QStringLiteral("longitude")).toDouble(0),
        request.value(QStringLiteral("frequency")).toInt(), request.value(QStringLiteral("battery_sim")).toInt(),
        request.value(QStringLiteral("only_aircraft")).toInt());
    ZAV_LOG(Info) << "req sim_type: " << static_cast<int>(start.simType);
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<sim_fly_cmd_t> cb;
    cb.success = watch.Guard([this, reply](const sim_fly_cmd_t &) {
        // The page hears that the run is on before it gets the answer to its request.
        EmitRunning(true);
        reply(Success());
    });
    cb.failure = watch.Guard([reply](int code, const sim_fly_cmd_t *) {
        ZAV_LOG(Error) << "StartSimulation Failed, Error Code: " << code;
        reply(Failure(kTypeDevice, code, 3));
    });
    cb.timeout = watch.Guard([reply]() {
        ZAV_LOG(Error) << "StartSimulation TimeOut";
        reply(Failure(kTypeDevice, 0, 3));
    });
    m_cmdSet->SendFlyCmd(start, cb);
}

void ZAVSimulator::StopSimulation(Reply reply)
{
    // Counted before anything is sent, so every start still waiting for its handshake or
    // parameters gives up at its next answer.
    ++m_stops;
    m_heartBeat.Stop();
    // Makes the next readable fly-data push count as the first of a new run.
    m_runFlag = false;
    // The page shows the run as ended at once, whatever the device then answers.
    EmitRunning(false);
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<sim_fly_cmd_t> cb;
    cb.success = watch.Guard([reply](const sim_fly_cmd_t &) {
        if (reply)
            reply(Success());
    });
    cb.failure = watch.Guard([reply](int code, const sim_fly_cmd_t *) {
        ZAV_LOG(Error) << "StopSimulation Failed, Error Code: " << code;
        if (reply)
            reply(Failure(kTypeDevice, code, 1));
    });
    cb.timeout = watch.Guard([reply]() {
        ZAV_LOG(Error) << "StopSimulation TimeOut";
        if (reply)
            reply(Failure(kTypeDevice, 0, 1));
    });
    m_cmdSet->SendFlyCmd(sim_fly_cmd_t::Stop(), cb);
}

// The components are read as whole numbers: a missing one, or one with a fraction such as 2.5,
// becomes 0.
void ZAVSimulator::SetWind(const QJsonObject &request, Reply reply)
{
    const sim_wind_t wind = sim_wind_t::Make(
        request.value(QStringLiteral("speed_x")).toInt(), request.value(QStringLiteral("speed_y")).toInt(),
        request.value(QStringLiteral("speed_z")).toInt(), request.value(QStringLiteral("init_flag")).toInt());
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<sim_wind_t> cb;
    cb.success = watch.Guard([reply](const sim_wind_t &) { reply(Success()); });
    cb.failure = watch.Guard([reply](int code, const sim_wind_t *) {
        ZAV_LOG(Error) << "SetWind Failed, Error Code: " << code;
        reply(Failure(kTypeDevice, code, 1));
    });
    // An unanswered wind never reached the simulation: the page must not show it as set.
    cb.timeout = watch.Guard([reply]() {
        ZAV_LOG(Error) << "SetWind TimeOut";
        reply(Failure(kTypeDevice, 0, 1));
    });
    m_cmdSet->SetWind(wind, cb);
}

void ZAVSimulator::ReleaseView()
{
    // The count never goes below 0. With two views the first release only leaves 1; the second
    // reaches 0 and stops the run.
    if (m_viewCount > 0)
        --m_viewCount;
    if (m_viewCount == 0)
        StopSimulation(Reply());
}

// Sent without callbacks, so an unanswered beat changes nothing here.
void ZAVSimulator::OnHeartBeat()
{
    m_cmdSet->SendHeartBeat(sim_heartbeat_t::Of(sim_heartbeat_t::kKeepAlive));
}

void ZAVSimulator::OnPushFlyDataStatus(std::vector<char> data)
{
    QJsonObject event{{QStringLiteral("EVENT"), QStringLiteral("sim_state")}};
    // Checked before the run flag, so a push that is too short neither starts a run nor moves the
    // counter.
    if (!ReadFlyData(data, event)) {
        ZAV_LOG(Warning) << "fly data dropped, size: " << data.size();
        return;
    }
    if (!m_runFlag) {
        // Moves once per run, not per push, and wraps from 255 to 0.
        g_runCounter = (g_runCounter + 1) % 256;
        m_runFlag = true;
    }
    event.insert(QStringLiteral("ProductType"), static_cast<int>(m_productType));
    event.insert(QStringLiteral("SimulatorCommand"), g_runCounter);
    emit PushData(event);
}

bool ZAVSimulator::ReadFlyData(const std::vector<char> &data, QJsonObject &event)
{
    if (data.size() < kFlyDataSize)
        return false;
    // The lowest bit is the motor flag and the upper seven are the flying state: 0x05 gives
    // MotorStarted 1 and FlyingState 2.
    const auto state = static_cast<uint8_t>(data[1]);
    event.insert(QStringLiteral("MotorStarted"), state & 1);
    event.insert(QStringLiteral("FlyingState"), state >> 1);
    for (const FloatKey &f : kFloats) {
        const float v = F32At(data, f.offset);
        event.insert(QLatin1String(f.key), static_cast<double>(f.negate ? -v : v));
    }
    // For example 258.7 becomes 258 and then 2, and -1.5 becomes -1 and then 255. NaN and
    // infinities give 0.
    const float transform = F32At(data, 66);
    // Truncated toward zero, then its low byte; a value out of int's range has no low byte to keep.
    const long long whole = std::isfinite(transform) && std::fabs(transform) < 9.2e18f
                                ? static_cast<long long>(transform)
                                : 0;
    event.insert(QStringLiteral("TransformState"), static_cast<int>(static_cast<uint64_t>(whole) & 0xFF));

    // Derives the angles in radians from the quaternion, q0 being its scalar part; the formulas
    // expect unit length. With q0 = q1 = 0.7071 and the others 0, roll is atan2(1, 0), about
    // 1.5708, and yaw is 0.
    const float q0 = F32At(data, 70), q1 = F32At(data, 74), q2 = F32At(data, 78), q3 = F32At(data, 82);
    const float roll = std::atan2(2.0f * (q0 * q1 + q2 * q3), 1.0f - 2.0f * (q1 * q1 + q2 * q2));
    float s = 2.0f * (q1 * q3 - q0 * q2);
    // Rounding can push s slightly past 1, where asin returns NaN. The limit is the nearest useful
    // value below 1, so a pitch straight up or down comes out as about 1.5703 instead of 1.5708.
    if (s >= 1.0f)
        s = 0.99999988f;
    else if (s <= -1.0f)
        s = -0.99999988f;
    const float pitch = -std::asin(s);
    const float yaw = std::atan2(2.0f * (q1 * q2 + q0 * q3), 1.0f - 2.0f * (q2 * q2 + q3 * q3));
    event.insert(QStringLiteral("Roll"), static_cast<double>(roll));
    event.insert(QStringLiteral("Pitch"), static_cast<double>(pitch));
    event.insert(QStringLiteral("Yaw"), static_cast<double>(yaw));
    return true;
}

// The running state has an event of its own, apart from "sim_state". A stop sends it as false even
// if no run was on.
void ZAVSimulator::EmitRunning(bool running)
{
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("lite_simulator_running_status_change")},
                              {QStringLiteral("RUNNING"), running}});
}
