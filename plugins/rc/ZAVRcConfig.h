#pragma once
#include "ZAVLifeToken.h"
#include "ZAVRcRecords.h"
#include "ZAVTimer.h"

#include "MODULE_ID.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ZAVCmdIo;
class ZAVRcCommandSet;

// The controller-configuration page of one connected remote controller: the control mode read and
// written, the stick-calibration status, a stick calibration from start to confirmation, and the
// live channel values as "push_calibrate_value" events.
//
// A calibration starts with StartCalibrate: one status query, then a poll every 500 ms that asks
// the controller to move through its stages (1 for three polls after a zero status, then 2, until
// it reports 3); the start request is answered when a poll has seen 3. CalibrateOk confirms on its
// own (stage 3, then a query that must read 0). Answers: {"ERROR": "success"[, "VALUE"]} or
// {"ERROR": "failure", "ERROR_TYPE": 1, "ERROR_CODE": 1 (device failure) | 2 (time-out) | 3 (status
// error), "ERROR_MSG": ...}; the device's own code goes to the log only.
//
// Every request is answered at most once: a second start while a run polls waits for that run's
// end like the first (and a failure of its own status query answers it alone); a request still open
// when the object goes is answered with the time-out form. Answers and pushes that come after the
// object is gone do nothing. Main thread only.
class ZAVRcConfig : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject &)>;
    static constexpr int64_t kPollMs = 500;

    ZAVRcConfig(const MODULE_ID &sender, const MODULE_ID &receiver, const std::shared_ptr<ZAVCmdIo> &io);
    ~ZAVRcConfig() override;

    void GetControlMode(Reply reply);
    // "mode" of the value (0 when missing or not a number), its low byte as the record's first byte.
    void SetControlMode(const QJsonObject &value, Reply reply);
    void GetCalibrateStatus(Reply reply);
    void StartCalibrate(Reply reply);
    void CalibrateOk(Reply reply);

    uint8_t CalibrateStatus() const { return calibrateStatus; }
    uint8_t CalibrateStage() const { return calibrateStage; }
    int32_t StageOneCount() const { return stageOneCount; }
    bool IsPolling() const { return pollTimer.IsActive(); }
    // Requests not answered yet.
    size_t OpenRequests() const { return m_open.size(); }

signals:
    void PushData(QJsonObject data);
    void beginCalibrate();

public slots:
    void OnPushRcParam(PUSH_RC_PARAM param);
    void startTimer();

private:
    using Id = uint64_t;
    Id Hold(Reply reply);
    void Answer(Id id, const QJsonObject &answer);
    void onSuccess(const QString &tag, Id id);
    void onFailure(int code, const QString &tag, Id id);
    void onTimeout(const QString &tag, Id id);
    void statusError(Id id);

    void initStatus(Id id);
    void poll();
    void calibrate();
    void calibrateFinish();
    void sendStopCalibrate(Id id);
    void isCalibrateSuccess(Id id);

    std::unique_ptr<ZAVRcCommandSet> m_set;
    uint8_t calibrateStatus = 0;
    uint8_t calibrateStage = 0;
    int32_t stageOneCount = 0;
    ZAVTimer pollTimer{this};
    // The start requests waiting for the running poll's end.
    std::vector<Id> m_starts;
    std::map<Id, Reply> m_open;
    Id m_next = 1;
    ZAVLifeToken m_life;
};
