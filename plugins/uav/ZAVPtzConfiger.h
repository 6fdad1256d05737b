#pragma once
#include "MODULE_ID.h"
#include "ZAVLifeToken.h"

#include <QJsonObject>
#include <QObject>

#include <functional>
#include <memory>

class ZAVCmdIo;
class ZAVPtzCommandSet;

// The gimbal debug page's three operations on one fixed gimbal: start a calibration, erase the
// calibration data, fine-tune one axis. Each answers once; nothing runs once it is gone.
class ZAVPtzConfiger : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(QJsonObject)>;

    ZAVPtzConfiger(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io);
    ~ZAVPtzConfiger() override;

    void DoCail(Reply reply);
    // Answered at once: the erase goes without acknowledgement.
    void EraseCailData(Reply reply);
    // Request keys "ctrl_type" and "axis_type".
    void DoFineTurning(const QJsonObject &request, Reply reply);

private:
    std::shared_ptr<ZAVPtzCommandSet> m_ptzSet;
    ZAVLifeToken m_life;
};
