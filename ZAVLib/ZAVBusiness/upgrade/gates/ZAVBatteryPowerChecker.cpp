/*
 * Decides whether an upgrade may start, from a battery level and a threshold. Gate 1 queries the
 * device asynchronously and passes the result through LevelFn callbacks to Decide; gate 2 keeps
 * the level of the latest push in last_level_ and answers within the call. With the manager's
 * battery_check off, both gates answer true. In gate 1 a level that cannot be read travels as read
 * == false and ends in a refusal.
 */
#include "ZAVBatteryPowerChecker.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVBatteryCommandSet.h"
#include "ZAVBatteryRecords.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVHostIdentity.h"
#include "ZAVLogger.h"
#include "ZAVRcCommandSet.h"
#include "ZAVRcRecords.h"
#include "ZAVUpgradeSettings.h"
#include "tagDEVICE_ATTRIBUTE.h"

namespace {

const MODULE_ID kGateSender(10, 1);
const MODULE_ID kGeneralBattery(2, 5);
const MODULE_ID kBatteryModule(11, 0);
const MODULE_ID kFlightController(3, 0);
const MODULE_ID kRcRelay(28, 0);

// The one-request sets below answer into callbacks that hold only values, so they need no
// owner's life: the request engine keeps the callbacks until one of them has run.
bool Always() { return true; }

// The flight controller's value of the battery parameter: the last byte of a five-byte reply.
void QueryByHash(const std::shared_ptr<ZAVCmdIo> &io, const ZAVBatteryPowerChecker1::LevelFn &next)
{
    // The parameter is addressed by the hash of its name, sent least significant byte first:
    // 0x12345678 goes out as 78 56 34 12.
    const QByteArray name = ZAVUpgradeSettings::Text("battery_gate_hash_param").toUtf8();
    const uint32_t hash = StringHash(name.constData());
    std::vector<char> request(4);
    for (int i = 0; i < 4; ++i)
        request[i] = static_cast<char>((hash >> (8 * i)) & 0xFF);
    auto set = std::make_shared<ZAVControllerCommandSet>(kGateSender, kFlightController, io, Always);
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = [next](const std::vector<char> &reply) {
        // The length is checked before reply[4] is read; a shorter reply would be read past its
        // end.
        if (reply.size() != 5) {
            ZAV_LOG_AS("ZAVBatteryPowerChecker1", Error)
                << "GetValueByHash reply of " << reply.size() << " bytes, no battery level";
            next(false, 0);
            return;
        }
        next(true, static_cast<uint8_t>(reply[4]));
    };
    callbacks.failure = [next](int code, const std::vector<char> *) {
        ZAV_LOG_AS("ZAVBatteryPowerChecker1", Error) << "GetValueByHash failed, error code: " << code;
        next(false, 0);
    };
    callbacks.timeout = [next]() {
        ZAV_LOG_AS("ZAVBatteryPowerChecker1", Error) << "GetValueByHash timeout";
        next(false, 0);
    };
    set->GetValueByHash(request, callbacks);
}

} // namespace

// --- base ------------------------------------------------------------------------------------

ZAVBatteryPowerChecker::ZAVBatteryPowerChecker(IZAVUpgradeOwner *mgr) : mgr_(mgr) {}
ZAVBatteryPowerChecker::~ZAVBatteryPowerChecker() = default;

void ZAVBatteryPowerChecker::CheckBatteryPower(Verdict done)
{
    if (done)
        done(true);
}

void ZAVBatteryPowerChecker::LogLevel(const char *page, uint8_t level, uint8_t threshold)
{
    ZAV_LOG_AS(page, Info) << " Battery Power " << int(level) << " Battery Power need to be greater than: "
                           << int(threshold);
    ZAV_LOG_TO(page, "upgrade", Debug) << QString::fromUtf8(" 电池电量： ") << int(level)
                                       << QString::fromUtf8(" 电池电量需大于设定阈值： ") << int(threshold);
}

// The comparison is inclusive: with a threshold of 50, level 50 passes and 49 is refused with a
// message for the user. It is static, so gate 1's pending callback can call it without holding the
// gate.
bool ZAVBatteryPowerChecker::Decide(const char *page, uint8_t level, uint8_t threshold)
{
    LogLevel(page, level, threshold);
    if (level < threshold)
        ZAV_LOG_TO(page, "upgrade", UiError) << QString::fromUtf8(" 电池电量低于设定阈值：") << int(threshold)
                                             << QString::fromUtf8("  请充电后升级！");
    // Needed apart from the comparison below, because with a threshold of 0 a level of 0 would
    // pass as 0 >= 0.
    if (level == 0) {
        // Nothing has been read: an upgrade on an unseen battery is not started.
        ZAV_LOG_AS(page, Error) << "battery level unknown, upgrade refused";
        return false;
    }
    return level >= threshold;
}

// --- gate 1 ----------------------------------------------------------------------------------

ZAVBatteryPowerChecker1::ZAVBatteryPowerChecker1(IZAVUpgradeOwner *mgr) : ZAVBatteryPowerChecker(mgr) {}
ZAVBatteryPowerChecker1::~ZAVBatteryPowerChecker1() = default;

void ZAVBatteryPowerChecker1::CheckBatteryPower(Verdict done)
{
    // Without a receiver for the verdict, no request is sent to the device.
    if (!done)
        return;
    if (!mgr_->battery_check) {
        done(true);
        return;
    }
    // Copied so that the pending check keeps the threshold it started with; a SetThreshold made
    // meanwhile counts from the next check on.
    const uint8_t threshold = threshold_;
    GetBatteryPower([done, threshold](bool read, uint8_t level) {
        if (!read) {
            ZAV_LOG_AS("ZAVBatteryPowerChecker1", Error) << "battery level not read, upgrade refused";
            done(false);
            return;
        }
        done(Decide("ZAVBatteryPowerChecker1", level, threshold));
    });
}

// Chooses one of two queries by device name. The general set has no second source, so its failure
// or timeout is final; the battery module's failure or timeout leads on to QueryByHash. next is
// called without a null test, so it must be set.
void ZAVBatteryPowerChecker1::GetBatteryPower(LevelFn next)
{
    tagDEVICE_ATTRIBUTE *device = mgr_->DeviceAttribute();
    const std::shared_ptr<ZAVCmdIo> io = device->cmd_io;
    if (ZAVUpgradeSettings::Has("battery_gate_general_product", device->device_name)) {
        auto set = std::make_shared<ZAVGeneralCommandSet>(kGateSender, kGeneralBattery, io, Always);
        Callbacks<uint8_t> callbacks;
        callbacks.success = [next](const uint8_t &level) { next(true, level); };
        callbacks.failure = [next](int code, const uint8_t *) {
            ZAV_LOG_AS("ZAVBatteryPowerChecker1", Error) << "GetBatteryInfo failed, error code: " << code;
            next(false, 0);
        };
        callbacks.timeout = [next]() {
            ZAV_LOG_AS("ZAVBatteryPowerChecker1", Error) << "GetBatteryInfo timeout";
            next(false, 0);
        };
        set->GetBatteryInfo(callbacks);
        return;
    }
    auto set = std::make_shared<ZAVBatteryCommandSet>(kGateSender, kBatteryModule, io, Always);
    Callbacks<tagBATTERY_KY_INFO_ACK> callbacks;
    // A successful reply ends the query even when soc is 0: the hash query is not tried then, and
    // Decide refuses the level.
    callbacks.success = [next](const tagBATTERY_KY_INFO_ACK &info) { next(true, info.soc); };
    callbacks.failure = [next, io](int code, const tagBATTERY_KY_INFO_ACK *) {
        ZAV_LOG_AS("ZAVBatteryPowerChecker1", Error) << "GetBatteryInfo failed, error code: " << code;
        // io was captured for this second request, so the fallback reads neither the gate nor the
        // device record. next is handed on rather than called here, which leaves the single answer
        // to QueryByHash.
        QueryByHash(io, next);
    };
    callbacks.timeout = [next, io]() {
        ZAV_LOG_AS("ZAVBatteryPowerChecker1", Error) << "GetBatteryInfo timeout";
        QueryByHash(io, next);
    };
    set->GetBatteryInfo(tagBATTERY_INFO_REQ::Gate(), callbacks);
}

// Goes straight to the flight controller's value, with the same answers as the fallback of
// GetBatteryPower.
void ZAVBatteryPowerChecker1::GetBatteryPowerByHash(LevelFn next) { QueryByHash(mgr_->DeviceAttribute()->cmd_io, next); }

// --- gate 2 ----------------------------------------------------------------------------------

ZAVBatteryPowerChecker2::ZAVBatteryPowerChecker2(IZAVUpgradeOwner *mgr) : ZAVBatteryPowerChecker(mgr)
{
    tagDEVICE_ATTRIBUTE *device = mgr->DeviceAttribute();
    const MODULE_ID receiver =
        ZAVUpgradeSettings::Has("battery_gate_rc_relay_products", device->device_name) ? kRcRelay : device->module;
    rc_cmd_set_ = std::make_shared<ZAVRcCommandSet>(device->sender, receiver, device->cmd_io, m_life.Watch().Hook());
    // With this as the context object, Qt drops the connection when the gate is destroyed, so the
    // lambda is not run on a dead gate.
    connect(rc_cmd_set_.get(), &ZAVRcCommandSet::PushBatteryInfo, this,
            [this](PUSH_RC_BATTERY_INFO info) { OnPushBatteryInfo(info); });
}

ZAVBatteryPowerChecker2::~ZAVBatteryPowerChecker2() = default;

// The newest push replaces the level without any record of its age.
void ZAVBatteryPowerChecker2::OnPushBatteryInfo(const PUSH_RC_BATTERY_INFO &info) { last_level_ = info.charge; }

void ZAVBatteryPowerChecker2::CheckBatteryPower(Verdict done)
{
    if (!done)
        return;
    // The level is still logged when the check is off, and may then be 0 if no push has arrived.
    if (!mgr_->battery_check) {
        LogLevel("ZAVBatteryPowerChecker2", last_level_, threshold_);
        done(true);
        return;
    }
    // Before the first push last_level_ is 0, so the answer is a refusal, not a wait for a push.
    done(Decide("ZAVBatteryPowerChecker2", last_level_, threshold_));
}
