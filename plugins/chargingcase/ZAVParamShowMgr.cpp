/*
 * Turns each read-out into one request to the battery or the station and one JSON answer. The
 * caller's reply is first put on hold in m_pending, then ReadOut wires success, failure and
 * time-out to that held reply and sends the request through a command set of its own. On success a
 * static converter builds the "VALUE" from the record. Whichever end comes first answers; the held
 * reply ignores what follows, so a late device reply after EndPending does no harm.
 */
#include "ZAVParamShowMgr.h"

#include "ZAVBatteryCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "ZAVLogger.h"

#include <utility>

namespace {

const MODULE_ID kHost(10, 1);
const MODULE_ID kBattery(11, 0);
const MODULE_ID kStation(11, 5);

QJsonObject Success()
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")}};
}

QJsonObject Success(const QJsonObject &value)
{
    QJsonObject answer = Success();
    answer.insert(QStringLiteral("VALUE"), value);
    return answer;
}

// The type code is 1 for every failure built here, so only the sub code tells cases apart. A
// time-out and a request ended by EndPending both carry 0 and look the same to the page.
QJsonObject Failure(int code)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                       {QStringLiteral("ERROR_TYPE_CODE"), 1},
                       {QStringLiteral("ERROR_SUB_CODE"), code}};
}

// One read-out: the record of type T asked with the request record, answered from what the device
// sent. operation names it in the lines; value turns a record into the answer.
template <typename T, typename Request, typename Send>
void ReadOut(const char *operation, const Request &request, const MODULE_ID &receiver,
             const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute, const ZAVLifeWatch &life,
             const std::function<QJsonObject(const T &)> &value, const ZAVParamShowMgr::Reply &answer, Send send)
{
    const QString name = QString::fromLatin1(operation);
    Callbacks<T> callbacks;
    // The callbacks run after ReadOut has returned, so they capture the held reply, the converter
    // and the name by value. A reference to any of the parameters would dangle by then.
    callbacks.success = [answer, value](const T &record) { answer(value(record)); };
    callbacks.failure = [answer, name](int code, const T *) {
        ZAV_LOG_AS("ZAVParamShowMgr", Error) << QStringLiteral("%1 failed, error code: %2").arg(name).arg(code);
        answer(Failure(code));
    };
    callbacks.timeout = [answer, name]() {
        ZAV_LOG_AS("ZAVParamShowMgr", Error) << QStringLiteral("%1 timeout").arg(name);
        answer(Failure(0));
    };
    // The set lives only until ReadOut returns, while the callbacks outlast it. cmd_io is read
    // from the attribute on each request, so the attribute must not be null, and a channel
    // replaced in between is used from the next request on. The hook comes from the manager's life
    // token, which the destructor revokes.
    ZAVBatteryCommandSet set(kHost, receiver, attribute->cmd_io, life.Hook());
    send(set, request, callbacks);
}

} // namespace

ZAVParamShowMgr::ZAVParamShowMgr(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute) : m_attribute(std::move(attribute))
{
}

ZAVParamShowMgr::~ZAVParamShowMgr()
{
    // Open requests are answered before the token is revoked. A request that one of these answers
    // starts anew is ended in its turn by the destructor of m_pending, which runs after this body.
    EndPending();
    m_life.Revoke();
}

void ZAVParamShowMgr::EndPending()
{
    m_pending.EndAll();
}

QJsonObject ZAVParamShowMgr::BatteryDynamicValue(const tagBATTERY_KY_DYNAMIC_INFO_ACK &record)
{
    // Voltage, current and temperature come through the record's own accessors; soc goes out as
    // the plain integer it holds.
    return QJsonObject{{QStringLiteral("batvoltage"), record.Voltage()},
                       {QStringLiteral("current_current"), record.Current()},
                       {QStringLiteral("temperature"), record.Temperature()},
                       {QStringLiteral("soc"), int(record.soc)}};
}

QJsonObject ZAVParamShowMgr::MachineValue(const tagBATTERY_STATIC_INFO_ACK &record)
{
    return QJsonObject{{QStringLiteral("main_board_version"), record.MainBoardVersion()},
                       {QStringLiteral("production_date"), record.ProductionDate()}};
}

QJsonObject ZAVParamShowMgr::PowerValue(const tagPOWER_KY_DYNAMIC_INFO_ACK &record)
{
    // The raw fields are thousandths of the unit shown. Dividing by 1000.0 rather than 1000 keeps
    // the fraction: a vol of 12500 gives 12.5, and one of 999 gives 0.999 instead of 0.
    const auto ac = [](const tagPOWER_AC_PORT &port) {
        return QJsonObject{{QStringLiteral("status"), int(port.status)},
                           {QStringLiteral("vol"), port.vol.Value() / 1000.0},
                           {QStringLiteral("cur"), port.cur.Value() / 1000.0},
                           {QStringLiteral("rpwr"), port.rpwr.Value() / 1000.0},
                           {QStringLiteral("freq"), port.freq.Value() / 1000.0}};
    };
    // A DC port has no freq entry, and its rpwr is taken from Power() instead of being scaled here
    // like the AC one.
    const auto dc = [](const tagPOWER_DC_PORT &port) {
        return QJsonObject{{QStringLiteral("status"), int(port.status)},
                           {QStringLiteral("vol"), port.vol.Value() / 1000.0},
                           {QStringLiteral("cur"), port.cur.Value() / 1000.0},
                           {QStringLiteral("rpwr"), port.Power()}};
    };
    // Dcout carries a status alone, yet is wrapped in an object so that the page reads "status"
    // the same way for each port.
    return QJsonObject{{QStringLiteral("AcIn"), ac(record.AcIn)},
                       {QStringLiteral("Acout"), ac(record.Acout)},
                       {QStringLiteral("A1out"), dc(record.A1out)},
                       {QStringLiteral("A2out"), dc(record.A2out)},
                       {QStringLiteral("C1out"), dc(record.C1out)},
                       {QStringLiteral("C2out"), dc(record.C2out)},
                       {QStringLiteral("Dcout"), QJsonObject{{QStringLiteral("status"), int(record.Dcout_status)}}}};
}

void ZAVParamShowMgr::GetBatteryStaticInfo(Reply reply)
{
    // The answer has no "VALUE": the converter ignores the record, so success tells the page only
    // that the battery replied with one.
    ReadOut<tagBATTERY_KY_STATIC_INFO_ACK>(
        "GetBatteryStaticInfo", tagBATTERY_STATIC_INFO_REQ{}, kBattery, m_attribute, m_life.Watch(),
        [](const tagBATTERY_KY_STATIC_INFO_ACK &) { return Success(); }, m_pending.Hold(std::move(reply), Failure(0)),
        [](ZAVBatteryCommandSet &set, const tagBATTERY_STATIC_INFO_REQ &r, const Callbacks<tagBATTERY_KY_STATIC_INFO_ACK> &c) {
            set.GetBatteryKyStaticInfo(r, c);
        });
}

void ZAVParamShowMgr::GetBatteryDynamicInfo(Reply reply)
{
    ReadOut<tagBATTERY_KY_DYNAMIC_INFO_ACK>(
        "GetBatteryDynamicInfo", tagBATTERY_INFO_REQ{}, kBattery, m_attribute, m_life.Watch(),
        [](const tagBATTERY_KY_DYNAMIC_INFO_ACK &r) { return Success(BatteryDynamicValue(r)); },
        m_pending.Hold(std::move(reply), Failure(0)),
        [](ZAVBatteryCommandSet &set, const tagBATTERY_INFO_REQ &r, const Callbacks<tagBATTERY_KY_DYNAMIC_INFO_ACK> &c) {
            set.GetBatteryKyDynamicInfo(r, c);
        });
}

void ZAVParamShowMgr::GetMachineInformation(Reply reply)
{
    // The request record is the same type as for the battery's static read-out; the receiver and
    // the set's method make the difference, here the station and the plain static record instead
    // of the KY one.
    ReadOut<tagBATTERY_STATIC_INFO_ACK>(
        "GetMachineInformation", tagBATTERY_STATIC_INFO_REQ{}, kStation, m_attribute, m_life.Watch(),
        [](const tagBATTERY_STATIC_INFO_ACK &r) { return Success(MachineValue(r)); },
        m_pending.Hold(std::move(reply), Failure(0)),
        [](ZAVBatteryCommandSet &set, const tagBATTERY_STATIC_INFO_REQ &r, const Callbacks<tagBATTERY_STATIC_INFO_ACK> &c) {
            set.GetBatteryStaticInfo(r, c);
        });
}

void ZAVParamShowMgr::GetDynamicPowerInfo(Reply reply)
{
    // Shares its request type with the battery's dynamic read-out, but goes to the station and is
    // read as the record of its power ports.
    ReadOut<tagPOWER_KY_DYNAMIC_INFO_ACK>(
        "GetDynamicPowerInfo", tagBATTERY_INFO_REQ{}, kStation, m_attribute, m_life.Watch(),
        [](const tagPOWER_KY_DYNAMIC_INFO_ACK &r) { return Success(PowerValue(r)); },
        m_pending.Hold(std::move(reply), Failure(0)),
        [](ZAVBatteryCommandSet &set, const tagBATTERY_INFO_REQ &r, const Callbacks<tagPOWER_KY_DYNAMIC_INFO_ACK> &c) {
            set.GetPowerKyDynamicInfo(r, c);
        });
}
