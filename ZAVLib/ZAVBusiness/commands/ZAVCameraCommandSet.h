#pragma once
#include "Callbacks.h"
#include "ZAVCameraRecords.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"

#include <cstdint>
#include <memory>

// The camera's command set (0x02, always V1 frames): the camera's sensor id (the serial under
// which its calibration file is kept) and its clock; and the camera-type push, of which the set
// keeps the last value reported.
//
// Callers build a set for one request and drop it once the method returns: the engine holds the
// request with copies of the callbacks and of the hook, so the reply still reaches them.
class ZAV_EXPORT ZAVCameraCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x02;

    ZAVCameraCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVCameraCommandSet() override;

    void GetSensorId(const tagCAMERA_GET_SENSOR_ID &request, const Callbacks<zav_camera_get_sensor_id_rsp> &callbacks,
                     int tries, int timeoutMs);                                                         // 0xB5
    // The request is the host's clock as tagCAMERA_SET_DATE_TIME::Now() reads it.
    void SetDateTime(const tagCAMERA_SET_DATE_TIME &request, const Callbacks<int> &callbacks);        // 0x54

    // The camera type last reported; ZAV_CAMERA_TYPE_UNKNOWN until a report differs from it.
    uint32_t GetCameraType() const { return m_cameraType; }

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    // Declared for the calibration-file users; no path of this set raises it.
    void sigCalibrationFileNeedUpgrade();
    void sigCameraTypeChanged(ZAV_CAMERA_TYPE camera_type);

private:
    uint32_t m_cameraType = ZAV_CAMERA_TYPE_UNKNOWN;
};
