/*
 * Keeps only a reference to the device record, which must outlive this object; the other arguments
 * are ignored.
 */
#include "ZAVCameraCalibrationMgr.h"

ZAVCameraCalibrationMgr::ZAVCameraCalibrationMgr(MODULE_ID, MODULE_ID, const std::shared_ptr<ZAVCmdIo> &,
                                                 tagDEVICE_ATTRIBUTE &attribute)
    : QObject(nullptr), m_attribute(attribute)
{
}

ZAVCameraCalibrationMgr::~ZAVCameraCalibrationMgr() = default;
