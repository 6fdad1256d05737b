/*
 * Sends calibration and fine-tuning commands to one gimbal through its own command set, whose
 * receiver is fixed at construction. Calibration and fine tuning answer through callbacks tied to
 * the life token, while the erase is answered as soon as it is sent.
 */
#include "ZAVPtzConfiger.h"

#include "ZAVFeatureReplies.h"
#include "ZAVPtzCommandSet.h"
#include "ZAVPtzRecords.h"

using ZAVFeatureReplies::Failure;
using ZAVFeatureReplies::Success;

namespace {

// The reply is called without a check, so it must not be empty. A timeout is a failure with code
// 0.
template <typename T>
Callbacks<T> Answering(const ZAVLifeWatch &watch, const ZAVPtzConfiger::Reply &reply)
{
    Callbacks<T> cb;
    cb.success = watch.Guard([reply](const T &) { reply(Success()); });
    cb.failure = watch.Guard([reply](int code, const T *) { reply(Failure(1, code, 1)); });
    cb.timeout = watch.Guard([reply]() { reply(Failure(1, 0, 1)); });
    return cb;
}

} // namespace

ZAVPtzConfiger::ZAVPtzConfiger(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io)
    : m_ptzSet(std::make_shared<ZAVPtzCommandSet>(sender, receiver, io, [] { return true; }))
{
}

ZAVPtzConfiger::~ZAVPtzConfiger()
{
    // Revoked first, while the members still exist.
    m_life.Revoke();
}

void ZAVPtzConfiger::DoCail(Reply reply)
{
    m_ptzSet->DoCail(1, Answering<int>(m_life.Watch(), reply));
}

void ZAVPtzConfiger::EraseCailData(Reply reply)
{
    m_ptzSet->EraseCailData();
    reply(Success());
}

void ZAVPtzConfiger::DoFineTurning(const QJsonObject &request, Reply reply)
{
    const auto record =
        tagPTZ_FINE_TUNING::Make(static_cast<uint8_t>(request.value(QStringLiteral("ctrl_type")).toInt(0) & 0xFF),
                                 request.value(QStringLiteral("axis_type")).toInt(0));
    m_ptzSet->DoFineTurning(record, Answering<std::vector<char>>(m_life.Watch(), reply));
}
