#pragma once
#include "MODULE_ID.h"

#include <QObject>

#include <memory>

class ZAVCmdIo;
struct tagDEVICE_ATTRIBUTE;

// The camera calibration of the products that have one. The calibration itself runs in the
// aircraft; the host only keeps this object for the product's lifetime, so it holds the device
// record and nothing else, and has no operations.
class ZAVCameraCalibrationMgr : public QObject
{
    Q_OBJECT
public:
    ZAVCameraCalibrationMgr(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &link,
                            tagDEVICE_ATTRIBUTE &attribute);
    ~ZAVCameraCalibrationMgr() override;

    const tagDEVICE_ATTRIBUTE &Attribute() const { return m_attribute; }

private:
    tagDEVICE_ATTRIBUTE &m_attribute;
};
