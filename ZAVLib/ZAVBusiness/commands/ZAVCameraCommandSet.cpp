/*
 * Sends the sensor id and clock requests and follows one push, from which it picks a single byte
 * that it announces only when it changes. The last value lives in the set, so a new set starts
 * from unknown and announces the first differing push again.
 */
#include "ZAVCameraCommandSet.h"

#include "ZAVLogger.h"

namespace {

constexpr int kTries = 5;
constexpr int kTimeoutMs = 800;
constexpr unsigned int kReturnCodeSize = 1;

constexpr uint16_t kCmdSetDateTime = 0x54;
constexpr uint16_t kCmdGetSensorId = 0xB5;

// Push 0x80 is a 64-byte record of which only the camera type, byte 33, means anything here; a
// push that stops before that byte is dropped.
constexpr uint16_t kPushCameraInfo = 0x80;
constexpr size_t kCameraTypeOffset = 33;

} // namespace

ZAVCameraCommandSet::ZAVCameraCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io,
                                         Hook hook)
    : ZAVCommandBase(sender, receiver, io, std::move(hook), kProtocolV1)
{
    packer->cmdSet = kCmdSet;
    // Registering the type by name lets the signal cross threads through a queued connection; the
    // static makes this happen once, not for each set.
    static const int registered = qRegisterMetaType<ZAV_CAMERA_TYPE>("ZAV_CAMERA_TYPE");
    Q_UNUSED(registered);
}

ZAVCameraCommandSet::~ZAVCameraCommandSet() = default;

void ZAVCameraCommandSet::GetSensorId(const tagCAMERA_GET_SENSOR_ID &request,
                                      const Callbacks<zav_camera_get_sensor_id_rsp> &callbacks, int tries,
                                      int timeoutMs)
{
    SetPayloadRecord(request);
    Request(kCmdGetSensorId, kReturnCodeSize, callbacks, tries, timeoutMs);
}

void ZAVCameraCommandSet::SetDateTime(const tagCAMERA_SET_DATE_TIME &request, const Callbacks<int> &callbacks)
{
    SetPayloadRecord(request);
    // A lone code byte 0 is a success with value 0; a lone nonzero byte is a failure without
    // record, as one byte cannot fill an int.
    Request(kCmdSetDateTime, kReturnCodeSize, callbacks, kTries, kTimeoutMs);
}

void ZAVCameraCommandSet::PushDataArrival(std::shared_ptr<ZAVCmdPacker> push)
{
    if (!push || push->cmdId != kPushCameraInfo)
        return;
    ZAVWireReader reader(push->payload);
    uint8_t type = 0;
    // A payload of 33 bytes passes the skip but leaves nothing to copy, so 34 is the least
    // accepted.
    if (!reader.Skip(kCameraTypeOffset) || !reader.Copy(&type, 1)) {
        ZAV_LOG(Warning) << "push too short, dropped | cmd_id: " << push->cmdId << ", bytes: "
                         << push->payload.size() << ", needs: " << kCameraTypeOffset + 1;
        return;
    }
    if (type == m_cameraType)
        return;
    // Stored before the signal, so a listener that asks reads the new type.
    m_cameraType = type;
    emit sigCameraTypeChanged(static_cast<ZAV_CAMERA_TYPE>(type));
}
