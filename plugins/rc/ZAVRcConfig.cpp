/*
 * Carries the requests of the remote-controller page to ZAVRcCommandSet and turns the callbacks
 * into JSON answers. Hold stores a reply under an id, the callbacks carry that id, and Answer
 * looks it up, removes it and calls it. A calibration is a small state machine: initStatus reads
 * the status and starts the timer, poll picks a stage from the last status, and calibrate sends it
 * or finishes the run. The callbacks and the timer share calibrateStatus and stageOneCount without
 * a lock, so all of it must stay on one thread.
 */
#include "ZAVRcConfig.h"

#include "ZAVRcCommandSet.h"

#include "ZAVLogger.h"

#include <algorithm>

namespace {

const QString kError = QStringLiteral("ERROR");

// ERROR_TYPE is the same for all failures; the code tells them apart: 1 for a device failure, 2
// for a time-out, 3 for an unexpected status.
QJsonObject FailureForm(int code, const QString &message)
{
    return QJsonObject{{kError, QStringLiteral("failure")},
                       {QStringLiteral("ERROR_TYPE"), 1},
                       {QStringLiteral("ERROR_CODE"), code},
                       {QStringLiteral("ERROR_MSG"), message}};
}

} // namespace

ZAVRcConfig::ZAVRcConfig(const MODULE_ID &sender, const MODULE_ID &receiver, const std::shared_ptr<ZAVCmdIo> &io)
{
    // Its answers run only while this object lives.
    m_set = std::make_unique<ZAVRcCommandSet>(sender, receiver, io, m_life.Watch().Hook());
    connect(m_set.get(), &ZAVRcCommandSet::PushChannelInfo, this, &ZAVRcConfig::OnPushRcParam);
    // The timer is started through a signal, which initStatus emits once the first status is
    // known.
    connect(this, &ZAVRcConfig::beginCalibrate, this, &ZAVRcConfig::startTimer);
}

ZAVRcConfig::~ZAVRcConfig()
{
    // Revoking comes first, because the callbacks given to m_set capture this and must not run
    // once the members start to go.
    m_life.Revoke();
    pollTimer.Stop();
    // What the controller can no longer answer is answered as not answered.
    std::map<Id, Reply> open;
    // The replies run from a local map, so one that calls back into this object finds no open
    // requests and cannot disturb the loop.
    open.swap(m_open);
    if (!open.empty())
        ZAV_LOG(Info) << QStringLiteral("%1 requests still open as the controller goes: answered as timed out").arg(open.size());
    for (auto &entry : open)
        if (entry.second)
            entry.second(FailureForm(2, QStringLiteral("[device removed] timeout")));
}

// Ids count up from 1 and are not reused, so a late callback cannot answer a newer request by
// mistake.
ZAVRcConfig::Id ZAVRcConfig::Hold(Reply reply)
{
    const Id id = m_next++;
    m_open[id] = std::move(reply);
    return id;
}

void ZAVRcConfig::Answer(Id id, const QJsonObject &answer)
{
    // An id that is no longer open was answered before. Returning here is what keeps a second
    // callback for the same request from calling the reply again.
    const auto it = m_open.find(id);
    if (it == m_open.end())
        return;
    const Reply reply = std::move(it->second);
    // The entry is removed before the reply is called, since the reply may issue new requests that
    // change m_open. The id also leaves m_starts, so a start that failed early is not answered
    // again when the run finishes.
    m_open.erase(it);
    m_starts.erase(std::remove(m_starts.begin(), m_starts.end(), id), m_starts.end());
    if (reply)
        reply(answer);
}

void ZAVRcConfig::onSuccess(const QString &tag, Id id)
{
    Answer(id, QJsonObject{{kError, QStringLiteral("success")}});
    ZAV_LOG(Info) << QStringLiteral("%1 success").arg(tag);
}

void ZAVRcConfig::onFailure(int code, const QString &tag, Id id)
{
    Answer(id, FailureForm(1, QStringLiteral("%1 failure").arg(tag)));
    ZAV_LOG(Error) << QStringLiteral("%1 failure!!!, error code: %2").arg(tag).arg(code);
}

void ZAVRcConfig::onTimeout(const QString &tag, Id id)
{
    Answer(id, FailureForm(2, QStringLiteral("%1 timeout").arg(tag)));
    ZAV_LOG(Error) << QStringLiteral("%1 timeout!!!").arg(tag);
}

void ZAVRcConfig::statusError(Id id)
{
    Answer(id, FailureForm(3, QStringLiteral("status error!!!")));
}

void ZAVRcConfig::GetControlMode(Reply reply)
{
    const Id id = Hold(std::move(reply));
    const QString tag = QStringLiteral("[get rc mode]");
    Callbacks<tagGET_CONTROL_MODE_ACK> callbacks;
    callbacks.success = [this, id](const tagGET_CONTROL_MODE_ACK &ack) {
        Answer(id, QJsonObject{{kError, QStringLiteral("success")},
                               {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("mode"), int(ack.mode)}}}});
        ZAV_LOG(Info) << QStringLiteral("[get rc mode] mode = %1").arg(int(ack.mode));
    };
    callbacks.failure = [this, tag, id](int code, const tagGET_CONTROL_MODE_ACK *) { onFailure(code, tag, id); };
    callbacks.timeout = [this, tag, id]() { onTimeout(tag, id); };
    m_set->GetControlMode(callbacks);
}

void ZAVRcConfig::SetControlMode(const QJsonObject &value, Reply reply)
{
    const Id id = Hold(std::move(reply));
    const QString tag = QStringLiteral("[set rc mode]");
    // Only the low byte is kept: 257 becomes 1, and -1 becomes 255.
    const uint8_t mode = uint8_t(value.value(QStringLiteral("mode")).toInt(0) & 0xFF);
    Callbacks<char> callbacks;
    callbacks.success = [this, tag, id](const char &) { onSuccess(tag, id); };
    callbacks.failure = [this, tag, id](int code, const char *) { onFailure(code, tag, id); };
    callbacks.timeout = [this, tag, id]() { onTimeout(tag, id); };
    m_set->SetControlMode(tagGET_CONTROL_MODE_ACK::Make(mode), callbacks);
}

void ZAVRcConfig::GetCalibrateStatus(Reply reply)
{
    const Id id = Hold(std::move(reply));
    const QString tag = QStringLiteral("[get calibrate status]");
    Callbacks<uint8_t> callbacks;
    callbacks.success = [this, id](const uint8_t &status) {
        // This is the field poll reads, so a status query from the page during a run also affects
        // the next tick.
        calibrateStatus = status;
        // A controller already past its start steers a running poll straight to stage 2.
        if (status != 0)
            stageOneCount = 3;
        ZAV_LOG(Info) << QStringLiteral("[get calibrate status] calibrate status = %1").arg(int(status));
        Answer(id, QJsonObject{{kError, QStringLiteral("success")},
                               {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("status"), int(status)}}}});
    };
    callbacks.failure = [this, tag, id](int code, const uint8_t *) { onFailure(code, tag, id); };
    callbacks.timeout = [this, tag, id]() { onTimeout(tag, id); };
    m_set->GetCalibrateStatus(0, callbacks);
}

void ZAVRcConfig::StartCalibrate(Reply reply)
{
    ZAV_LOG(Info) << "calibrate start!!!";
    const Id id = Hold(std::move(reply));
    // Listed before the query goes out, so that Answer can take the id off again if that query
    // fails. On success the request stays open until calibrateFinish.
    m_starts.push_back(id);
    initStatus(id);
}

void ZAVRcConfig::initStatus(Id id)
{
    // The count is shared, so a second start resets it for a poll that is already running too.
    stageOneCount = 0;
    const QString tag = QStringLiteral("[initStatus]");
    Callbacks<uint8_t> callbacks;
    callbacks.success = [this](const uint8_t &status) {
        // The fresh status is stored before the signal starts the timer; otherwise a 3 left from
        // the last run could end the new one on its first tick.
        calibrateStatus = status;
        if (status != 0)
            stageOneCount = 3;
        ZAV_LOG(Info) << QStringLiteral("[initStatus] current status = %1").arg(int(status));
        emit beginCalibrate();
    };
    // The failure answers this request alone; a poll already running goes on for the others.
    callbacks.failure = [this, tag, id](int code, const uint8_t *) { onFailure(code, tag, id); };
    callbacks.timeout = [this, tag, id]() { onTimeout(tag, id); };
    m_set->GetCalibrateStatus(0, callbacks);
}

void ZAVRcConfig::startTimer()
{
    // A second start joins the running poll instead of starting another timer.
    if (pollTimer.IsActive())
        return;
    pollTimer.StartRepeating(kPollMs, [this] { poll(); });
    ZAV_LOG(Info) << "start timer";
}

// Example: the first status is 0 and the controller then reports 1. Ticks one to three send stage
// 1 and raise stageOneCount to 3; tick four finds 3 < 3 false and sends stage 2. If the first
// status is already 1, the count starts at 3 and the first tick sends stage 2. A status of 3
// finishes within the tick that sees it.
void ZAVRcConfig::poll()
{
    switch (calibrateStatus) {
    case 0:
        calibrateStage = 1;
        break;
    case 1:
        calibrateStage = stageOneCount < 3 ? 1 : 2;
        break;
    case 2:
        calibrateStage = 2;
        break;
    case 3:
        calibrateStage = 3;
        break;
    default:
        // A status the controller should not report leaves the stage as it was.
        break;
    }
    calibrate();
}

void ZAVRcConfig::calibrate()
{
    if (calibrateStage == 3) {
        calibrateFinish();
        return;
    }
    if (calibrateStage == 1)
        ++stageOneCount;
    Callbacks<uint8_t> callbacks;
    // The answer is just recorded; the next tick acts on it. A failed or timed-out poll leaves the
    // old status in place, and the timer keeps asking.
    callbacks.success = [this](const uint8_t &status) {
        calibrateStatus = status;
        ZAV_LOG(Info) << QStringLiteral("[calibrating...] calibrate status = %1").arg(int(status));
    };
    callbacks.failure = [](int, const uint8_t *) { ZAV_LOG(Error) << "[calibrating...] get calibrate  status failure "; };
    callbacks.timeout = []() { ZAV_LOG(Error) << "[calibrating...] get calibrate  status timeout "; };
    // Each tick asks without waiting for the tick before.
    m_set->GetCalibrateStatus(calibrateStage, callbacks);
}

void ZAVRcConfig::calibrateFinish()
{
    ZAV_LOG(Info) << "calibrate finish";
    if (pollTimer.IsActive()) {
        ZAV_LOG(Info) << "stop timer";
        pollTimer.Stop();
    }
    // A copy is needed because Answer erases from m_starts while this loop runs.
    const std::vector<Id> starts = m_starts;
    for (Id id : starts)
        Answer(id, QJsonObject{{kError, QStringLiteral("success")}});
}

void ZAVRcConfig::CalibrateOk(Reply reply)
{
    sendStopCalibrate(Hold(std::move(reply)));
}

// Sends stage 3 and, if the controller reports 3, hands the same id to isCalibrateSuccess. The
// request stays open between the two queries, so the destructor still answers it if the object
// goes in between. Neither query touches calibrateStatus or the poll.
void ZAVRcConfig::sendStopCalibrate(Id id)
{
    const QString tag = QStringLiteral("[sendStopCalibrate] get calibrate status");
    Callbacks<uint8_t> callbacks;
    callbacks.success = [this, id](const uint8_t &status) {
        ZAV_LOG(Info) << QStringLiteral("[Calibrate finish] current status = %1").arg(int(status));
        if (status == 3)
            isCalibrateSuccess(id);
        else
            statusError(id);
    };
    callbacks.failure = [this, tag, id](int code, const uint8_t *) { onFailure(code, tag, id); };
    callbacks.timeout = [this, tag, id]() { onTimeout(tag, id); };
    m_set->GetCalibrateStatus(3, callbacks);
}

void ZAVRcConfig::isCalibrateSuccess(Id id)
{
    const QString tag = QStringLiteral("[isCalibrateSuccess] get calibrate status");
    Callbacks<uint8_t> callbacks;
    callbacks.success = [this, id](const uint8_t &status) {
        ZAV_LOG(Info) << QStringLiteral("[isCalibrateSuccess] current status = %1").arg(int(status));
        // The controller must have returned to 0 here; a second 3, for instance, is answered as a
        // status error with code 3.
        if (status == 0)
            onSuccess(QStringLiteral("[isCalibrateSuccess]"), id);
        else
            statusError(id);
    };
    callbacks.failure = [this, tag, id](int code, const uint8_t *) { onFailure(code, tag, id); };
    callbacks.timeout = [this, tag, id]() { onTimeout(tag, id); };
    m_set->GetCalibrateStatus(0, callbacks);
}

void ZAVRcConfig::OnPushRcParam(PUSH_RC_PARAM param)
{
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("push_calibrate_value")},
                              {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("A"), int(param.A.Value())},
                                                                    {QStringLiteral("E"), int(param.E.Value())},
                                                                    {QStringLiteral("T"), int(param.T.Value())},
                                                                    {QStringLiteral("R"), int(param.R.Value())},
                                                                    {QStringLiteral("GYRO"), int(param.GYRO.Value())}}}});
}
