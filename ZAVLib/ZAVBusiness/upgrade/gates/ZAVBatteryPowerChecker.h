#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVLifeToken.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class IZAVUpgradeOwner;
class ZAVCmdIo;
class ZAVRcCommandSet;
struct PUSH_RC_BATTERY_INFO;

// The battery gate an upgrader asks before a firmware upgrade starts: answers true (go on) or
// false (refuse) exactly once. The base gate always answers true; gate 1 asks the device for its
// battery level, gate 2 takes the level the remote controller last pushed.
//
// A level that could not be read refuses: a failed or timed-out query, a reply of the wrong
// length and a level of 0 (nothing known yet) all answer false, so an upgrade never starts on a
// battery nobody has seen.
//
// The gate sees its manager as its owner (the device record and the battery switch); the
// manager keeps one gate and outlives it; a check holds what it needs by value, and the manager
// keeps the gate alive until it has answered.
class ZAV_EXPORT ZAVBatteryPowerChecker : public QObject
{
    Q_OBJECT
public:
    using Verdict = std::function<void(bool ok)>;
    static constexpr uint8_t kDefaultThreshold = 50;

    explicit ZAVBatteryPowerChecker(IZAVUpgradeOwner *mgr);
    ~ZAVBatteryPowerChecker() override;

    virtual void CheckBatteryPower(Verdict done);

    uint8_t Threshold() const { return threshold_; }
    void SetThreshold(uint8_t percent) { threshold_ = percent; }

    // The verdict on a level against a threshold, with its log lines: the level must be known
    // (not 0) and at least the threshold.
    static bool Decide(const char *page, uint8_t level, uint8_t threshold);
    // The two lines of a level against the threshold, in the service and the upgrade log.
    static void LogLevel(const char *page, uint8_t level, uint8_t threshold);

protected:
    IZAVUpgradeOwner *mgr_;
    uint8_t threshold_ = kDefaultThreshold;
    ZAVLifeToken m_life;
};

// Asks the device: the battery module (11, 0) for its record, falling back to the flight
// controller's value of the battery parameter by hash; for the product of setting
// "battery_gate_general_product" the general set of module (2, 5) instead.
class ZAV_EXPORT ZAVBatteryPowerChecker1 : public ZAVBatteryPowerChecker
{
    Q_OBJECT
public:
    // A level, or nothing when it could not be read.
    using LevelFn = std::function<void(bool read, uint8_t level)>;

    static constexpr int kTries = 5;
    static constexpr int kTimeoutMs = 800;

    explicit ZAVBatteryPowerChecker1(IZAVUpgradeOwner *mgr);
    ~ZAVBatteryPowerChecker1() override;

    void CheckBatteryPower(Verdict done) override;
    void GetBatteryPower(LevelFn next);
    void GetBatteryPowerByHash(LevelFn next);
};

// Takes the level of the remote controller's battery push; the receiver is (28, 0) for the
// products of setting "battery_gate_rc_relay_products", else the device's own endpoint.
class ZAV_EXPORT ZAVBatteryPowerChecker2 : public ZAVBatteryPowerChecker
{
    Q_OBJECT
public:
    explicit ZAVBatteryPowerChecker2(IZAVUpgradeOwner *mgr);
    ~ZAVBatteryPowerChecker2() override;

    void CheckBatteryPower(Verdict done) override;
    void OnPushBatteryInfo(const PUSH_RC_BATTERY_INFO &info);
    uint8_t LastLevel() const { return last_level_; }

private:
    std::shared_ptr<ZAVRcCommandSet> rc_cmd_set_;
    uint8_t last_level_ = 0;
};
