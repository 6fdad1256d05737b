// Fuzzes what the command sets read out of device frames: the typed reply of every record the
// sets bind (OnAckT over the general, flight controller, remote controller, Wi-Fi, video
// processor, camera, OFDM link, simulator, payload-kit, battery and perception records and the
// plain integers), the push parsers of every set (a frame arriving as a push, with no device
// behind the set; the pushes of the payload-kit, SDK, ADS-B, battery, perception and health sets
// have a target of their own, module_pushes), and the wire reader itself.
//
// Input: byte 0 picks the reader, byte 1 the return-code size (bits 0-2) and the frame version
// (bit 3: V3, else V1); the rest is the frame as a decoder would hand it on. The wire reader
// takes the rest as a program of reads instead.
//
// The seeds are replies and pushes written by tests/devsim/zavframes.py, the independent codec of
// both frame versions.
#include "OnAckT.h"
#include "ZAVBatteryRecords.h"
#include "ZAVCameraCommandSet.h"
#include "ZAVCameraRecords.h"
#include "ZAVCmdPacker.h"
#include "ZAVCommand.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVControllerRecords.h"
#include "ZAVDM368CommandSet.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVGeneralRecords.h"
#include "ZAVModkitRecords.h"
#include "ZAVOfdmCommandSet.h"
#include "ZAVOfdmRecords.h"
#include "ZAVPerceiveRecords.h"
#include "ZAVPtzCommandSet.h"
#include "ZAVPtzRecords.h"
#include "ZAVRcCommandSet.h"
#include "ZAVRcRecords.h"
#include "ZAVSimulatorCommandSet.h"
#include "ZAVSimulatorRecords.h"
#include "ZAVV3GeneralCommandSet.h"
#include "ZAVWifiCommandSet.h"
#include "ZAVWifiRecords.h"
#include "ZAVWireReader.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// --- what a caller does with a record it was given --------------------------------------------

template <typename T>
void Use(const T &)
{
}
void Use(const tagDEVICE_VERSION_INFO &r)
{
    const QString id = r.HardwareId();
    Check(id.size() <= 16);
    for (QChar c : id)
        Check(c.unicode() != 0 && c.unicode() < 0x80);
    (void)r.IsRelease();
    Check(r.Ku107Type() <= 7);
}
void Use(const tagENTER_UPGRADE_MODE_ACK &r)
{
    (void)(r.is_support_v1() + r.is_support_ftp() + r.is_support_serial() + r.is_support_multi_file() +
           r.is_support_tar() + r.is_support_copy());
}
void Use(const tagDEVICE_STATUS_ACK &r) { (void)r.IsLoader(); }
void Use(const tagFILE_TRANSFER_PARAM &r)
{
    // A block size of 0 must never divide.
    for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(0xFFFFFFFFull), uint64_t(1) << 40})
        (void)r.BlockCount(size);
    (void)r.ChecksMd5();
}
void Use(const tagGetPowerLevelRsp &r) { (void)r.IsDiskMode(); }
void Use(const tagRequestCFGCmdAck2 &r)
{
    Check(static_cast<uint64_t>(r.data.size()) <= r.dataLength.Value());
    tagVERSION version;
    if (r.PackageVersion(version)) {
        Check(r.dataLength.Value() == 4 && r.data.size() == 4);
        ZAVWireReader reader(r.data);
        uint32_t packed = 0;
        Check(reader.ReadLe(packed, 4) && version.packed == packed && !version.text.isEmpty());
    }
}
void Use(const tagGET_RNDIS_STATUS_ACK &r) { (void)r.IsOpen(); }
void Use(const zav_general_get_is_opportune_to_do_specific_actions_rsp &r) { (void)r.IsAllowed(); }
void Use(const tagLOG_EXPORT_START_ACK &r) { Check(r.ConfigPath().size() <= 32); }
void Use(const tagLOG_EXPORT_START_ACK_COMMON &r) { Check(r.ExportPath().size() <= 128); }
void Use(const tagGET_COUNTRY_CODE &r) { Check(r.Text().size() <= 2); }
void Use(const tagFLOAT_LE &r) { (void)r.Value(); }
void Use(const RebootNotification2 &r) { (void)(r.field0.Value() + r.field2); }
void Use(const OSD_GENERAL_DATA &r) { (void)r.roll.Value(); }
void Use(const ZAV_GET_RC_FIRMWARE_INFO_RSP &r) { (void)r.upgradeBin.Value(); }
void Use(const FLYLIMIT_VERSION_PUSH &r) { (void)(r.databaseVersion.Value() + r.word8.Value()); }
void Use(const zav_camera_get_sensor_id_rsp &r)
{
    Check(r.length <= zav_camera_get_sensor_id_rsp::kMaxText);
    Check(r.SensorId().size() == r.length);
}

// --- typed replies ----------------------------------------------------------------------------

uint32_t LeCode(const std::vector<uint8_t> &payload, unsigned int size)
{
    uint32_t v = 0;
    for (unsigned int i = 0; i < size; ++i)
        v |= static_cast<uint32_t>(payload[i]) << (8 * i);
    return v;
}

// The reply cut for T must end in exactly one callback; a success carries return code 0, a
// failure the code the payload starts with, and a record copied whole is the payload's bytes.
template <typename T>
void Reply(const ZAVCommand &frame, unsigned int codeSize)
{
    int calls = 0;
    bool succeeded = false;
    int failureCode = -1;
    T kept{};
    bool hasRecord = false;
    OnAckT<T>(
        frame, codeSize,
        [&](const T &record) {
            ++calls;
            succeeded = true;
            Use(record);
            kept = record;
            hasRecord = true;
        },
        [&](int code, const T *record) {
            ++calls;
            failureCode = code;
            if (record) {
                Use(*record);
                kept = *record;
                hasRecord = true;
            }
        });
    Check(calls == 1);

    if (frame.protocolType != 2 && frame.protocolType != 4) {
        Check(!succeeded && failureCode == 0 && !hasRecord);
        return;
    }
    const std::vector<uint8_t> payload = MakeCmdPacker(frame)->payload;
    const size_t n = payload.size();
    if (codeSize > zav_reply::kMaxReturnCodeSize) {
        Check(!succeeded && failureCode == 0 && !hasRecord);
        return;
    }
    const bool hasCode = codeSize != 0 && n >= codeSize;
    if (hasCode && LeCode(payload, codeSize) != 0)
        Check(!succeeded && failureCode == static_cast<int>(LeCode(payload, codeSize)));
    if (succeeded && hasCode)
        Check(LeCode(payload, codeSize) == 0);

    if constexpr (std::is_same<T, std::vector<char>>::value) {
        if (hasRecord) {
            // The code's own bytes are the record only when a failure code is all there is.
            const size_t from = hasCode && (LeCode(payload, codeSize) == 0 || n > codeSize) ? codeSize : 0;
            Check(kept.size() == n - from);
            Check(kept.empty() || std::memcmp(kept.data(), payload.data() + from, kept.size()) == 0);
        }
    } else if constexpr ((ZAVIsWireImage<T>() && !zav_reply::HasReadWire<T>::value) || std::is_integral<T>::value) {
        // A record with a reader of its own is checked by its Use; the others are the image.
        const size_t start = hasCode ? codeSize : 0;
        if (hasRecord && n >= start + sizeof(T)) {
            if constexpr (std::is_integral<T>::value) {
                ZAVWireReader reader(payload.data() + start, sizeof(T));
                T expected{};
                Check(reader.ReadInt(expected) && expected == kept);
            } else {
                Check(std::memcmp(&kept, payload.data() + start, sizeof(T)) == 0);
            }
        }
    }
}

using ReplyFn = void (*)(const ZAVCommand &, unsigned int);

const ReplyFn kReplies[] = {
    // general command set
    &Reply<tagDEVICE_VERSION_INFO>,
    &Reply<tagDEVICE_VERSION_INFO2>,
    &Reply<tagENTER_UPGRADE_MODE_ACK>,
    &Reply<tagDEVICE_STATUS_ACK>,
    &Reply<tagDEVICE_HARDWARE_VERSION>,
    &Reply<tagFILE_TRANSFER_PARAM>,
    &Reply<tagTRANSFER_DATA_ACK>,
    &Reply<tagGENERAL_SN_INFO>,
    &Reply<tagGENERAL_SN_ENC>,
    &Reply<tagGetPowerLevelRsp>,
    &Reply<tagRequestCFGCmdAck2>,
    &Reply<tagGET_PACK_VERSION_ACK>,
    &Reply<tagGET_RNDIS_STATUS_ACK>,
    &Reply<zav_general_get_is_opportune_to_do_specific_actions_rsp>,
    &Reply<tagMETA_DATA_Ack>,
    &Reply<tagLOG_EXPORT_START_ACK>,
    &Reply<tagLOG_EXPORT_START_ACK_COMMON>,
    &Reply<tagZAV_AMT_TASK_GENERATE_AUTH_MSG_ACK>,
    // plain numbers and the raw form
    &Reply<int>,
    &Reply<uint8_t>,
    &Reply<int8_t>,
    &Reply<char>,
    &Reply<uint16_t>,
    &Reply<uint32_t>,
    &Reply<std::vector<char>>,
    // flight controller
    &Reply<tagCONFIG_TABLE_ATTRIBUTE>,
    &Reply<tagCONFIG_COMMAND_TABLE_ATTRIBUTE>,
    &Reply<tagPUSH_CONFIG_TABLE_ITEM_PARAM>,
    &Reply<AG_COUNTRY>,
    &Reply<AG_TYPE>,
    &Reply<FLY_LIMIT>,
    &Reply<NOFLY_ZONE>,
    &Reply<tagDEVICE_FLIGHT_PARAMETER>,
    &Reply<tagINTELLI_BATTERY_STATUS>,
    &Reply<tagBreakPoint_Info>,
    &Reply<tagHotPointData>,
    &Reply<tagWAYLINE_MISSION_INFO>,
    &Reply<tagWAYPOINT_INFO>,
    &Reply<tagPRODUCT_ID>,
    &Reply<tagPRODUCT_SN>,
    &Reply<tagFLOAT_LE>,
    // remote controller
    &Reply<CONTROL_UPGRADE_ROLE_RSP>,
    &Reply<ZAV_GET_RC_FIRMWARE_INFO_RSP>,
    &Reply<tagGET_CONTROL_MODE_ACK>,
    &Reply<tagGET_DL_WORKMODE_ACK>,
    &Reply<tagSET_DL_WORKMODE_ACK>,
    &Reply<tagGET_YT_ATTITUDE_ACK>,
    &Reply<tagSET_YT_ATTITUDE_ACK>,
    // Wi-Fi and video processor
    &Reply<tagGET_COUNTRY_CODE>,
    &Reply<tagWIFI_CUR_MODE>,
    &Reply<DM368_SETUP_STATUS>,
    // camera, OFDM link, simulator
    &Reply<zav_camera_get_sensor_id_rsp>,
    &Reply<tagAMT_SCAN_FREQ_ACK>,
    &Reply<sim_heartbeat_t>,
    &Reply<sim_para_msg_t>,
    &Reply<sim_fly_cmd_t>,
    &Reply<sim_wind_t>,
    &Reply<sim_air_t>,
    &Reply<sim_aircraft_status_t>,
    &Reply<sim_arm_length_t>,
    &Reply<sim_body_area_t>,
    &Reply<sim_kinc_dynamics_t>,
    &Reply<sim_force_moment_t>,
    &Reply<sim_gravity_t>,
    &Reply<sim_mass_inertia_t>,
    &Reply<sim_momentum_t>,
    &Reply<sim_temperature_t>,
    &Reply<sim_varia_kinc_dynamics_t>,
    &Reply<tagGET_SIMULATE_MODE>,
    // payload kit, battery, perception
    &Reply<tagKW_BAUD_RATE>,
    &Reply<tagKW_MSS_PUSH_CFG_GET>,
    &Reply<tagPAYLOAD_PRODUCT_INFO>,
    &Reply<tagPAYLOAD_UPGRADE_SERVICE_INFO>,
    &Reply<tagBATTERY_KY_INFO_ACK>,
    &Reply<tagBATTERY_KY_DYNAMIC_INFO_ACK>,
    &Reply<tagBATTERY_KY_STATIC_INFO_ACK>,
    &Reply<tagBATTERY_STATIC_INFO_ACK>,
    &Reply<tagPOWER_KY_DYNAMIC_INFO_ACK>,
    &Reply<PERCEIVE_WRITE_RSP>,
};
constexpr size_t kReplyCount = sizeof(kReplies) / sizeof(kReplies[0]);
// The seeds pick their reader by its place in this list (then the push sets, then the wire
// reader): a changed list needs the seeds' first bytes changed with it.
static_assert(kReplyCount == 79, "the seeds' reader numbers follow this list");

// --- pushes -----------------------------------------------------------------------------------

// The sets as a device's plug-in holds them, without a link: whatever they would answer goes
// nowhere. They live for the whole run, as they do for a connected device.
struct Sets
{
    Sets()
    {
        const MODULE_ID host(10, 1);
        const auto hook = [] { return true; };
        general = std::make_unique<ZAVGeneralCommandSet>(host, MODULE_ID(3, 6), nullptr, hook);
        v3General = std::make_unique<ZAVV3GeneralCommandSet>(host, MODULE_ID(8, 1), nullptr, hook);
        controller = std::make_unique<ZAVControllerCommandSet>(host, MODULE_ID(3, 6), nullptr, hook);
        rc = std::make_unique<ZAVRcCommandSet>(host, MODULE_ID(6, 0), nullptr, hook);
        wifi = std::make_unique<ZAVWifiCommandSet>(host, MODULE_ID(7, 0), nullptr, hook);
        dm368 = std::make_unique<ZAVDM368CommandSet>(host, MODULE_ID(8, 0), nullptr, hook);
        camera = std::make_unique<ZAVCameraCommandSet>(host, MODULE_ID(1, 0), nullptr, hook);
        ofdm = std::make_unique<ZAVOfdmCommandSet>(host, MODULE_ID(9, 0), nullptr, hook);
        simulator = std::make_unique<ZAVSimulatorCommandSet>(host, MODULE_ID(3, 6), nullptr, hook);
        ptz = std::make_unique<ZAVPtzCommandSet>(host, MODULE_ID(4, 0), nullptr, hook);
        all = {general.get(), v3General.get(), controller.get(), rc.get(), wifi.get(), dm368.get(),
               camera.get(), ofdm.get(), simulator.get(), ptz.get()};

        // The upgraders answer the register pushes from the endpoints the push carries.
        QObject::connect(general.get(), &ZAVGeneralCommandSet::PushDeviceRegister,
                         [this](std::shared_ptr<ZAVCmdPacker> push) { general->AckDeviceRegister(push); });
        QObject::connect(general.get(), &ZAVGeneralCommandSet::PushTransferRegister,
                         [this](std::shared_ptr<ZAVCmdPacker> push) { general->AckTransferRegister(push); });
        QObject::connect(v3General.get(), &ZAVV3GeneralCommandSet::PushV3DeviceRegister,
                         [this](std::shared_ptr<ZAVCmdPacker> push) { v3General->AckDeviceRegister(push); });
        QObject::connect(v3General.get(), &ZAVV3GeneralCommandSet::PushV3TransferRegister,
                         [this](std::shared_ptr<ZAVCmdPacker> push) { v3General->AckTransferRegister(push); });

        // Listeners of the parsed pushes read what they are given.
        QObject::connect(general.get(), &ZAVGeneralCommandSet::PushUpgradeRebootStatus,
                         [](RebootNotification2 r) { Use(r); });
        QObject::connect(controller.get(), &ZAVControllerCommandSet::PushOsdGeneralData,
                         [](const OSD_GENERAL_DATA &d) { Use(d); });
        QObject::connect(controller.get(), &ZAVControllerCommandSet::PushFlylimitVersionData,
                         [](const FLYLIMIT_VERSION_PUSH &v) { Use(v); });
        QObject::connect(controller.get(), &ZAVControllerCommandSet::PushRPCCtrlData,
                         [](uint16_t, std::vector<char> payload) { (void)payload.size(); });
        QObject::connect(rc.get(), &ZAVRcCommandSet::PushChannelInfo,
                         [](PUSH_RC_PARAM p) { (void)(p.A.Value() + p.GYRO.Value()); });
        QObject::connect(v3General.get(), &ZAVV3GeneralCommandSet::PushFirmwareUpgradeStatus,
                         [](std::vector<char> status) { Check(status.size() >= 5); });
        QObject::connect(general.get(), &ZAVGeneralCommandSet::PushFirmwareUpgradeStatus,
                         [](std::vector<char> status) { Check(status.size() >= 5); });
        QObject::connect(camera.get(), &ZAVCameraCommandSet::sigCameraTypeChanged,
                         [](ZAV_CAMERA_TYPE type) { Check(int(type) >= 0 && int(type) <= 0xFF); });
        QObject::connect(ofdm.get(), &ZAVOfdmCommandSet::PushSdrRoleMode, [](ZAV_SDR_ROLE_MODE mode) { (void)mode; });
        QObject::connect(simulator.get(), &ZAVSimulatorCommandSet::PushFlyDataStatus,
                         [](std::vector<char> data) { (void)data.size(); });
        QObject::connect(ptz.get(), &ZAVPtzCommandSet::PushLoometAttitude,
                         [](const MODULE_ID &, const LOOMET_ATTITUDE_PUSH &a) { Use(a); });
        QObject::connect(ptz.get(), &ZAVPtzCommandSet::PushCailProgress,
                         [](const MODULE_ID &, const LOOMET_CAIL_STATUS_PUSH &p) { Use(p); });
        QObject::connect(ptz.get(), &ZAVPtzCommandSet::PushBravik2CailProgress,
                         [](const MODULE_ID &, const BRAVIK2_CAIL_STATUS_PUSH &p) { Use(p); });
        QObject::connect(ptz.get(), &ZAVPtzCommandSet::PushUserParam,
                         [](std::shared_ptr<ZAVCmdPacker> push) { (void)push->payload.size(); });
        QObject::connect(ptz.get(), &ZAVPtzCommandSet::PushGimbalStatus,
                         [](std::shared_ptr<ZAVCmdPacker> push) { (void)push->payload.size(); });
    }
    std::unique_ptr<ZAVGeneralCommandSet> general;
    std::unique_ptr<ZAVV3GeneralCommandSet> v3General;
    std::unique_ptr<ZAVControllerCommandSet> controller;
    std::unique_ptr<ZAVRcCommandSet> rc;
    std::unique_ptr<ZAVWifiCommandSet> wifi;
    std::unique_ptr<ZAVDM368CommandSet> dm368;
    std::unique_ptr<ZAVCameraCommandSet> camera;
    std::unique_ptr<ZAVOfdmCommandSet> ofdm;
    std::unique_ptr<ZAVSimulatorCommandSet> simulator;
    std::unique_ptr<ZAVPtzCommandSet> ptz;
    std::vector<ZAVCommandBase *> all;
};

Sets &TheSets()
{
    static Sets sets;
    return sets;
}
constexpr size_t kPushCount = 10;

// --- the wire reader --------------------------------------------------------------------------

// Each op byte: bits 0-2 the read, the rest its size. Every read stays inside the bytes and
// the position only moves forward by what was read.
void WireProgram(const uint8_t *ops, size_t opCount, const uint8_t *bytes, size_t size)
{
    ZAVWireReader reader(bytes, size);
    for (size_t i = 0; i < opCount; ++i) {
        const size_t before = reader.Remaining();
        const size_t arg = ops[i] >> 3;
        uint8_t out[32];
        bool ok = false;
        size_t used = 0;
        switch (ops[i] & 7) {
        case 0:
            ok = reader.Copy(out, arg);
            used = arg;
            Check(ok == (used <= before));
            break;
        case 1:
            ok = reader.Skip(arg);
            used = arg;
            Check(ok == (used <= before));
            break;
        case 2: {
            uint32_t v = 0;
            ok = reader.ReadLe(v, arg & 7);
            used = arg & 7;
            Check(!ok || ((arg & 7) == 4 || v < (1u << (8 * (arg & 7)))));
            Check(ok == ((arg & 7) >= 1 && (arg & 7) <= 4 && (arg & 7) <= before));
            break;
        }
        case 3: {
            ZAVWireReader sub = reader.Take(arg);
            Check(sub.Remaining() == std::min(arg, before));
            const QByteArray rest = sub.RestBytes();
            Check(static_cast<size_t>(rest.size()) == std::min(arg, before) && sub.AtEnd());
            ok = true;
            used = std::min(arg, before);
            break;
        }
        case 4: {
            uint16_t v = 0;
            ok = reader.ReadInt(v);
            used = 2;
            Check(ok == (used <= before));
            break;
        }
        case 5: {
            tagFILE_TRANSFER_PARAM r;
            ok = reader.ReadRecord(r);
            used = sizeof(r);
            Check(ok == (used <= before));
            break;
        }
        case 6: {
            const std::vector<char> rest = reader.RestVector();
            Check(rest.size() == before && reader.AtEnd());
            ok = true;
            used = before;
            break;
        }
        default: {
            tagRequestCFGCmdAck2 r;
            ok = tagRequestCFGCmdAck2::ReadWire(reader, r);
            if (ok)
                Check(before - reader.Remaining() == 8 + static_cast<size_t>(r.data.size()));
            else
                Check(reader.Remaining() == before);
            continue;
        }
        }
        // A read that fails moves nothing.
        Check(reader.Remaining() == (ok ? before - used : before));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    TheSets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t pick = data[0] % (kReplyCount + kPushCount + 1);
    const uint8_t flags = data[1];
    const uint8_t *rest = data + 2;
    const size_t n = size - 2;

    if (pick == kReplyCount + kPushCount) {
        // The first half of the rest is the program, the second the bytes it reads.
        WireProgram(rest, n / 2, rest + n / 2, n - n / 2);
        return 0;
    }

    ZAVCommand frame;
    frame.protocolType = (flags & 0x08) ? 4 : 2;
    frame.frame = QByteArray(reinterpret_cast<const char *>(rest), static_cast<int>(n));
    if (pick < kReplyCount) {
        kReplies[pick](frame, flags & 0x07);
        // A reply that is no frame of either version ends the same way whatever it holds.
        ZAVCommand none = frame;
        none.protocolType = (flags & 0x10) ? 0 : 3;
        kReplies[pick](none, flags & 0x07);
    } else {
        TheSets().all[pick - kReplyCount]->OnCommandArrival(frame);
    }
    return 0;
}
