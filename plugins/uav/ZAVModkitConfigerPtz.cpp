// The gimbal side of the payload configurer: moves, settings, calibrations and parameter items
// of the gimbal at a payload position.
#include "ZAVFeatureReplies.h"
#include "ZAVLogger.h"
#include "ZAVModkitConfiger.h"
#include "ZAVCmdPacker.h"
#include "ZAVPtzCommandSet.h"
#include "ZAVPtzRecords.h"
#include "ZAVWireReader.h"
#include "value_wrapper.h"

#include <QJsonArray>

using ZAVFeatureReplies::Failure;
using ZAVFeatureReplies::Success;

namespace {

// Every failure in this code passes it first, then the device's error code (0 for a timeout), then
// the step that failed, which is 1 since each of these commands has a single step.
constexpr int kTypeDevice = 1;

// The end of a gimbal command that failed, under the configurer's name.
void LogEnd(bool errorLevel, const QString &text)
{
    // The log macro takes its level as a bare word, so a level chosen at run time needs two
    // branches.
    if (errorLevel)
        ZAV_LOG_AS("ZAVModkitConfiger", Error) << text;
    else
        ZAV_LOG_AS("ZAVModkitConfiger", Info) << text;
}

// A missing key gives 0, and so does a value QJsonValue does not count as an int: the text "2" or
// the number 1.5 both read as 0.
int IntOf(const QJsonObject &request, const char *key)
{
    return request.value(QLatin1String(key)).toInt(0);
}

} // namespace

// Points the one shared command set at the gimbal of the request's position and returns it, so the
// command can be chained on. Positions 0, 1 and 2 become MODULE_ID(4, 0), (4, 2) and (4, 4);
// GetBaylinkPositionByPtz does the reverse. The receiver stays set until the next call, so a
// command that skips this step goes to whichever gimbal was addressed last.
ZAVPtzCommandSet &ZAVModkitConfiger::AimPtz(const QJsonObject &request)
{
    m_ptzSet->SetReceiver(MODULE_ID(4, 2u * static_cast<uint32_t>(IntOf(request, "position"))));
    return *m_ptzSet;
}

// Builds the three ends of a command whose answer carries nothing for the page. The reply may be
// empty; the failed ends are logged all the same. The name and failText pointers are kept until
// the command ends, so they must be string literals or live as long.
Callbacks<int> ZAVModkitConfiger::PlainReply(const Reply &reply, const char *name, bool errorLevel,
                                             const char *failText)
{
    // The callbacks run later, so each is guarded by a watch on m_life, the configurer's own life
    // token.
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<int> cb;
    cb.success = watch.Guard([reply](const int &) {
        if (reply)
            reply(Success());
    });
    cb.failure = watch.Guard([reply, name, errorLevel, failText](int code, const int *) {
        if (reply)
            reply(Failure(kTypeDevice, code, 1));
        // Only the failure line uses failText; the timeout line keeps the plain name. A failed
        // SetReturnCenter is thus logged as "SetWorkModeAndReturnCenter failed!!!", and an
        // unanswered one as "SetReturnCenter timeout!!!".
        LogEnd(errorLevel, QStringLiteral("%1 failed!!! Error Code: %2").arg(failText ? failText : name).arg(code));
    });
    cb.timeout = watch.Guard([reply, name, errorLevel]() {
        if (reply)
            reply(Failure(kTypeDevice, 0, 1));
        LogEnd(errorLevel, QStringLiteral("%1 timeout!!!").arg(name));
    });
    return cb;
}

// Like PlainReply, but for commands answered with parameter items. The answer carries ids and
// lengths but no types, so it is decoded against the holders that FillItems put in the same table
// before sending.
Callbacks<std::vector<char>> ZAVModkitConfiger::DecodedReply(const Reply &reply, Table table, const char *name,
                                                             const char *codeText)
{
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<std::vector<char>> cb;
    cb.success = watch.Guard([this, reply, table](const std::vector<char> &bytes) {
        QJsonObject value;
        // An empty answer is still a success, but without a "data" key. An answer with bytes of
        // which no item fits gives "data" as an empty array.
        if (!bytes.empty())
            value.insert(QStringLiteral("data"), ReplyItems(bytes, TableOf(table)));
        if (reply)
            reply(Success(value));
    });
    // Every parameter operation logs its failed ends as errors.
    cb.failure = watch.Guard([reply, name, codeText](int code, const std::vector<char> *) {
        if (reply)
            reply(Failure(kTypeDevice, code, 1));
        // The two texts are filled in by one arg call and the number by a second, which takes the
        // lowest marker left, %3.
        LogEnd(true, QStringLiteral("%1 failed!!! %2: %3").arg(name, codeText).arg(code));
    });
    cb.timeout = watch.Guard([reply, name]() {
        if (reply)
            reply(Failure(kTypeDevice, 0, 1));
        LogEnd(true, QStringLiteral("%1 timeout!!!").arg(name));
    });
    return cb;
}

// Turns the request's "data" array into the command's payload and remembers a typed holder for
// each id in the table. Without values an item is just its id, so ids 5 and 9 give the bytes 05
// 09. With values it is id, size and value bytes, so a two-byte item 5 gives 05 02 and then its
// two bytes.
std::vector<char> ZAVModkitConfiger::FillItems(const QJsonObject &request, Table table, bool withValues)
{
    ItemTable &items = TableOf(table);
    std::vector<char> payload;
    for (const QJsonValue &element : request.value(QStringLiteral("data")).toArray()) {
        const QJsonObject item = element.toObject();
        // Cut to one byte because that is all the payload has room for: 261 becomes 5. The same
        // cut value is the table key, so the id byte of the answer finds this entry again.
        const auto id = static_cast<uint8_t>(item.value(QStringLiteral("id")).toInt(0) & 0xFF);
        std::shared_ptr<value_wrapper> holder =
            make_value_wrapper(static_cast<unsigned int>(item.value(QStringLiteral("type")).toInt(0)));
        // If an id occurs twice in a request, both items are sent, but the table keeps the later
        // holder.
        items[id] = holder;
        payload.push_back(static_cast<char>(id));
        // For a read only the holder's type matters here; ReplyItems fills in its value from the
        // answer.
        if (!withValues)
            continue;
        // The text must be assigned before the size and the bytes are taken, so that both describe
        // the new value.
        holder->assign_text(item.value(QStringLiteral("value")).toString());
        const int size = holder->byte_size();
        payload.push_back(static_cast<char>(size & 0xFF));
        const auto *bytes = static_cast<const char *>(holder->data());
        payload.insert(payload.end(), bytes, bytes + size);
    }
    return payload;
}

void ZAVModkitConfiger::StartSubscribePtzStatus(const QJsonObject &request, Reply reply)
{
    AimPtz(request).SubscribePtzStatus(tagPTZ_SUBSCRIBE_STATUS::Start(),
                                       PlainReply(reply, "StartSubscribePtzStatus", false));
}

// Stopping is the same command as starting with another record, so both go through
// SubscribePtzStatus.
void ZAVModkitConfiger::StopSubscribePtzStatus(const QJsonObject &request, Reply reply)
{
    AimPtz(request).SubscribePtzStatus(tagPTZ_SUBSCRIBE_STATUS::Stop(),
                                       PlainReply(reply, "StopSubscribePtzStatus", false));
}

// The three angles travel in one record. An axis missing from the request is passed on as 0, not
// left out, so a caller that means to move one axis must also give the other two.
void ZAVModkitConfiger::SetPtzAngle(const QJsonObject &request, Reply reply)
{
    const tagPTZ_SET_ANGLE angle = tagPTZ_SET_ANGLE::Make(request.value(QStringLiteral("yaw")).toDouble(),
                                                          request.value(QStringLiteral("roll")).toDouble(),
                                                          request.value(QStringLiteral("pitch")).toDouble());
    AimPtz(request).SetPtzAngle(angle, PlainReply(reply, "SetPtzAngle", false));
}

// As with the angles, an axis that the request leaves out is passed on as speed 0.
void ZAVModkitConfiger::SetPtzSpeed(const QJsonObject &request, Reply reply)
{
    const tagPTZ_SET_SPEED speed = tagPTZ_SET_SPEED::Make(request.value(QStringLiteral("yaw")).toDouble(),
                                                          request.value(QStringLiteral("roll")).toDouble(),
                                                          request.value(QStringLiteral("pitch")).toDouble());
    AimPtz(request).SetPtzSpeed(speed, PlainReply(reply, "SetPtzSpeed", false));
}

// The request value is cut to its low byte for the mode record. This command and DoCail log their
// failed ends as errors, while the moves and subscriptions log theirs as information.
void ZAVModkitConfiger::SetReturnCenter(const QJsonObject &request, Reply reply)
{
    const auto mode = tagPTZ_WORK_MODE::Make(static_cast<uint8_t>(IntOf(request, "return_center") & 0xFF));
    AimPtz(request).SetWorkModeAndReturnCenter(mode, PlainReply(reply, "SetReturnCenter", true,
                                                                "SetWorkModeAndReturnCenter"));
}

// The calibration type comes from the request here, whereas ZAVPtzConfiger::DoCail sends a fixed
// 1.
void ZAVModkitConfiger::DoCail(const QJsonObject &request, Reply reply)
{
    AimPtz(request).DoCail(static_cast<uint8_t>(IntOf(request, "cail_type") & 0xFF),
                           PlainReply(reply, "DoCail", true));
}

// The command answers with bytes, so PlainReply, which builds callbacks for an int, does not fit
// and the ends are written out here. The bytes are ignored: the page learns only whether the step
// succeeded.
void ZAVModkitConfiger::DoFineTurning(const QJsonObject &request, Reply reply)
{
    // A negative step survives the cut as its two's complement byte: -1 is sent as 255.
    const auto record = tagPTZ_FINE_TUNING::Make(static_cast<uint8_t>(IntOf(request, "axis_value") & 0xFF),
                                                 IntOf(request, "axis_type"));
    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<std::vector<char>> cb;
    cb.success = watch.Guard([reply](const std::vector<char> &) {
        if (reply)
            reply(Success());
    });
    // The fine tuning is nudged repeatedly from a slider: its failures are not logged.
    cb.failure = watch.Guard([reply](int code, const std::vector<char> *) {
        if (reply)
            reply(Failure(kTypeDevice, code, 1));
    });
    cb.timeout = watch.Guard([reply]() {
        if (reply)
            reply(Failure(kTypeDevice, 0, 1));
    });
    AimPtz(request).DoFineTurning(record, cb);
}

void ZAVModkitConfiger::DoRecoverDefaultParams(const QJsonObject &request, Reply reply)
{
    AimPtz(request).DoRecoverDefaultParams(PlainReply(reply, "DoRecoverDefaultParams", false));
}

// The common path of the six parameter operations: prepare the table, build the payload, aim the
// command set, then send through the given member function. The table must be the same for filling
// and decoding, which is why one argument serves both.
void ZAVModkitConfiger::SendItems(const QJsonObject &request, const Reply &reply, Table table, bool withValues,
                                  ItemCommand command, const char *name, const char *codeText)
{
    // The request table holds the items of the latest of its operations only.
    if (table == Table::Request)
        m_requestItems.clear();
    // Filled in a statement of its own, so the holders are in the table before the command can be
    // answered.
    const std::vector<char> items = FillItems(request, table, withValues);
    (AimPtz(request).*command)(items, DecodedReply(reply, table, name, codeText));
}

void ZAVModkitConfiger::GetPtzUserParam(const QJsonObject &request, Reply reply)
{
    SendItems(request, reply, Table::Request, false, &ZAVPtzCommandSet::GetPtzUserParam, "GetPtzUserParam", "error code");
}

// The control table is not cleared between operations: entries of earlier requests stay, and a new
// request replaces only the ids it names.
void ZAVModkitConfiger::GetPtzCtrlParam(const QJsonObject &request, Reply reply)
{
    SendItems(request, reply, Table::Control, false, &ZAVPtzCommandSet::GetPtzCtrlParam, "GetPtzCtrlParam", "error code");
}

// The answer to a write is decoded as well, so items that the gimbal sends back reach the page
// under "data".
void ZAVModkitConfiger::SetPtzUserParam(const QJsonObject &request, Reply reply)
{
    SendItems(request, reply, Table::Request, true, &ZAVPtzCommandSet::SetPtzUserParam, "SetPtzUserParam", "Error Code");
}

void ZAVModkitConfiger::SetPtzCtrlParam(const QJsonObject &request, Reply reply)
{
    SendItems(request, reply, Table::Control, true, &ZAVPtzCommandSet::SetPtzCtrlParam, "SetPtzCtrlParam", "Error Code");
}

void ZAVModkitConfiger::DoGimbalAdjust(const QJsonObject &request, Reply reply)
{
    SendItems(request, reply, Table::Request, true, &ZAVPtzCommandSet::DoGimbalAdjust, "DoGimbalAdjust", "Error Code");
}

void ZAVModkitConfiger::DoControlParaCali(const QJsonObject &request, Reply reply)
{
    SendItems(request, reply, Table::Request, true, &ZAVPtzCommandSet::DoControlParaCali, "DoControlParaCali",
              "Error Code");
}

// Builds the same id, size and value layout as FillItems, but takes the values as numbers instead
// of text and leaves both tables alone, since no answer is decoded.
void ZAVModkitConfiger::DoPtzProductionTest(const QJsonObject &request, Reply reply)
{
    std::vector<char> items;
    for (const QJsonValue &element : request.value(QStringLiteral("data")).toArray()) {
        const QJsonObject item = element.toObject();
        std::shared_ptr<value_wrapper> holder =
            make_value_wrapper(static_cast<unsigned int>(item.value(QStringLiteral("type")).toInt(0)));
        holder->set(static_cast<int32_t>(item.value(QStringLiteral("value")).toInt(0)));
        const int size = holder->byte_size();
        items.push_back(static_cast<char>(item.value(QStringLiteral("id")).toInt(0) & 0xFF));
        items.push_back(static_cast<char>(size & 0xFF));
        const auto *bytes = static_cast<const char *>(holder->data());
        items.insert(items.end(), bytes, bytes + size);
    }
    // The command is sent without callbacks, so this success says only that the request was taken.
    // Aiming comes after the reply, so a command started from within the reply cannot leave the
    // receiver on another gimbal.
    if (reply)
        reply(Success());
    AimPtz(request).DoPtzProductionTest(items);
}

// Compares the sender with the three endpoints AimPtz can produce for positions 0 to 2. Any other
// sender is logged and reported as position 0.
uint8_t ZAVModkitConfiger::GetBaylinkPositionByPtz(const MODULE_ID &endpoint) const
{
    for (uint8_t position = 0; position < 3; ++position)
        if (endpoint == MODULE_ID(4, 2u * position))
            return position;
    ZAV_LOG(Info) << "GetBaylinkPositionByPtz not in range, module id: " << endpoint.type << " " << endpoint.index;
    return 0;
}

// Walks the answer as a run of id, length and value bytes. With 05 02 and two bytes, then 07 01
// and nothing more, item 5 is returned and the walk ends at the incomplete item 7.
QJsonArray ZAVModkitConfiger::ReplyItems(const std::vector<char> &bytes, const ItemTable &items)
{
    QJsonArray data;
    ZAVWireReader reader(bytes);
    uint8_t id = 0, length = 0;
    // Items are read only as far as the reply holds them; an item not asked for, or of another
    // size than its type, is stepped over by its own length.
    while (reader.ReadInt(id) && reader.ReadInt(length)) {
        QByteArray chunk(length, '\0');
        if (!reader.Copy(chunk.data(), length))
            break;
        const auto it = items.find(id);
        // assign_bytes gets a pointer without a length, so the sizes must be compared first;
        // otherwise a holder could read past the end of the chunk.
        if (it == items.end() || it->second->byte_size() != length)
            continue;
        // The holder is shared with the table, so the table keeps the received value after this
        // call too.
        it->second->assign_bytes(chunk.constData());
        data.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("value"), it->second->to_double()}});
    }
    return data;
}

// Wraps a pushed item list in the event envelope, with the position derived from the sender.
void ZAVModkitConfiger::EmitItemPush(const char *event, const ZAVCmdPacker &packer, bool isSigned)
{
    // An item needs at least an id and a length byte; a shorter payload gives no event at all.
    if (packer.payload.size() < 2)
        return;
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QLatin1String(event)},
                              {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("data"), PushItems(packer.payload, isSigned)},
                                                                    {QStringLiteral("type"), 2},
                                                                    {QStringLiteral("position"),
                                                                     GetBaylinkPositionByPtz(packer.sender)}}}});
}

// Pushes are not answers to a request, so no table tells the types. The length alone decides: one
// to four bytes are a little-endian integer, anything else is passed on as an array of bytes. The
// caller says whether the integers are signed.
QJsonArray ZAVModkitConfiger::PushItems(const std::vector<uint8_t> &payload, bool isSigned)
{
    QJsonArray data;
    ZAVWireReader reader(payload);
    uint8_t id = 0, length = 0;
    while (reader.ReadInt(id) && reader.ReadInt(length)) {
        QByteArray chunk(length, '\0');
        if (!reader.Copy(chunk.data(), length))
            break;
        QJsonValue value;
        // Length 0 must stay out of this branch, since the sign test would shift by -1; it ends up
        // as an empty array instead.
        if (length >= 1 && length <= 4) {
            uint64_t u = 0;
            // Each char goes through uint8_t first, as a signed char of 0x80 or more would
            // otherwise spread ones over the higher bytes.
            for (int i = 0; i < length; ++i)
                u |= static_cast<uint64_t>(static_cast<uint8_t>(chunk[i])) << (8 * i);
            // A set top bit means negative, so two to the power of the bit width is subtracted.
            // The bytes FE FF give 65534, and signed that is 65534 - 65536 = -2. The 64-bit
            // arithmetic leaves room for the 2^32 needed at four bytes.
            if (isSigned && (u >> (8 * length - 1)) & 1u)
                value = static_cast<double>(static_cast<int64_t>(u) - (int64_t(1) << (8 * length)));
            else
                value = static_cast<double>(u);
        } else {
            // Longer values have no number type here: they travel as their bytes.
            QJsonArray bytes;
            for (const char c : chunk)
                bytes.append(static_cast<uint8_t>(c));
            value = bytes;
        }
        data.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("value"), value}});
    }
    return data;
}

// The one item push read as signed: a single byte FF is -1 here and 255 in the two calibration
// pushes below.
void ZAVModkitConfiger::OnPushPtzStatus(std::shared_ptr<ZAVCmdPacker> packer)
{
    if (packer)
        EmitItemPush("PushPtzStatus", *packer, true);
}

void ZAVModkitConfiger::OnPushControlParaCaliStatus(std::shared_ptr<ZAVCmdPacker> packer)
{
    if (packer)
        EmitItemPush("PushControlParaCaliStatus", *packer, false);
}

void ZAVModkitConfiger::OnPushGimbalAdjustStatus(std::shared_ptr<ZAVCmdPacker> packer)
{
    if (packer)
        EmitItemPush("PushGimbalAdjustStatus", *packer, false);
}

// This push arrives as a decoded record, so it skips PushItems and fills the same envelope by
// hand.
void ZAVModkitConfiger::OnPushCailStatus(MODULE_ID sender, LOOMET_CAIL_STATUS_PUSH status)
{
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("PushCailStatus")},
                              {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("progress"), status.progress},
                                                                    {QStringLiteral("status"), status.status},
                                                                    {QStringLiteral("type"), 2},
                                                                    {QStringLiteral("position"),
                                                                     GetBaylinkPositionByPtz(sender)}}}});
}

void ZAVModkitConfiger::OnPushPtzAngle(MODULE_ID sender, LOOMET_ATTITUDE_PUSH attitude)
{
    // The raw angles and trims count tenths, so 123 becomes 12.3. The division is done in float
    // and then widened, so the event carries the float's value, about 12.30000019.
    const auto tenth = [](int raw) { return static_cast<double>(static_cast<float>(raw) / 10.0f); };
    emit PushData(QJsonObject{
        {QStringLiteral("EVENT"), QStringLiteral("PushPtzAngle")},
        {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("pitch"), tenth(attitude.pitch.Value())},
                                              {QStringLiteral("roll"), tenth(attitude.roll.Value())},
                                              {QStringLiteral("yaw"), tenth(attitude.yaw.Value())},
                                              {QStringLiteral("roll_trim_val"), tenth(attitude.roll_trim_val)},
                                              {QStringLiteral("pitch_trim_val"), tenth(attitude.pitch_trim_val)},
                                              {QStringLiteral("yaw_trim_val"), tenth(attitude.yaw_trim_val)},
                                              {QStringLiteral("type"), 2},
                                              {QStringLiteral("position"), GetBaylinkPositionByPtz(sender)}}}});
}

// The roll is passed on as the raw number, not divided by ten as in OnPushPtzAngle, and the event
// names no position.
void ZAVModkitConfiger::OnPushOsdRoll(OSD_GENERAL_DATA data)
{
    emit PushData(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("push_osd_roll")},
                              {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("osd_roll"), data.roll.Value()}}}});
}
