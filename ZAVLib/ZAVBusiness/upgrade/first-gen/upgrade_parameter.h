#pragma once
#include "ZAVExport.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>

// Time-outs, tries and a few behaviours of the V1 upgrade dialogue of one kind of module. The
// dialogue is the same for every module; what differs by device type is held here, one immutable
// object per module kind, made by CreateUpgradeParameter when an upgrader starts on a module.
// Times are in milliseconds.
class ZAV_EXPORT upgrade_parameter
{
public:
    virtual ~upgrade_parameter();

    // Held for the device types that carry them; nothing reads them.
    virtual bool IsReservedOptionA() const { return true; }
    virtual int GetReservedValueA() const { return 5; }

    virtual int GetQueryStatusTimeout() const { return 3500; }    // per 0x0C try (100 tries)
    virtual int GetEnterUpgradeTimeout() const { return 3000; }   // per 0x07 try (10 tries)
    virtual int GetUpgradePrepareTimeout() const { return 3500; } // per 0x08 try (10 tries)
    virtual int GetTransmissionTimeout() const { return 1500; }   // per 0x09 try
    virtual int GetTransmissionRetryTimes() const { return 10; }  // tries of one 0x09 block
    // Pause after block 0 is acknowledged, while the module erases its flash; 0: none.
    virtual int GetEraseFlashWait() const { return 0; }
    virtual int GetUpgradeVerifyTimeout() const { return 3000; }  // per 0x0A try (20 tries)
    virtual int GetRebootTimeout() const { return 1000; }         // per 0x0B try (10 tries)
    // The module may restart before it answers the reboot: no answer then counts as rebooted.
    virtual bool IsIgnoreRebootTimeout() const { return false; }
    virtual int GetReservedValueB() const { return 30; }
    // Pause between the reboot's answer and the first version query.
    virtual int GetQueryVersionDelay() const { return 5000; }
    virtual bool IsReservedOptionB() const { return false; }

    // The image digest of this module kind: MD5 unless the kind says otherwise.
    virtual void CalcChecksum(const QByteArray &data, std::array<uint8_t, 16> &result) const;
};

// The values of device type N; the unlisted types use upgrade_parameter_basic<0>, the defaults.
template <int N>
class upgrade_parameter_basic : public upgrade_parameter
{
};

template <>
class ZAV_EXPORT upgrade_parameter_basic<3> : public upgrade_parameter // controller
{
public:
    int GetReservedValueA() const override { return 20; }
    bool IsIgnoreRebootTimeout() const override { return true; }
};

template <>
class ZAV_EXPORT upgrade_parameter_basic<4> : public upgrade_parameter // gimbal
{
public:
    bool IsIgnoreRebootTimeout() const override { return true; }
};

template <>
class ZAV_EXPORT upgrade_parameter_basic<6> : public upgrade_parameter // remote radio
{
public:
    bool IsReservedOptionB() const override { return true; }
};

template <>
class ZAV_EXPORT upgrade_parameter_basic<9> : public upgrade_parameter // air-side radio MCU
{
public:
    int GetRebootTimeout() const override { return 2000; }
    int GetQueryVersionDelay() const override { return 3500; }
};

template <>
class ZAV_EXPORT upgrade_parameter_basic<11> : public upgrade_parameter // battery
{
public:
    int GetQueryStatusTimeout() const override { return 5000; }
    int GetEnterUpgradeTimeout() const override { return 5000; }
    int GetUpgradePrepareTimeout() const override { return 5000; }
    int GetTransmissionTimeout() const override { return 5000; }
    int GetUpgradeVerifyTimeout() const override { return 5000; }
    int GetRebootTimeout() const override { return 5000; }
};

template <>
class ZAV_EXPORT upgrade_parameter_basic<19> : public upgrade_parameter // air-side radio FPGA
{
public:
    bool IsReservedOptionA() const override { return false; }
    int GetQueryStatusTimeout() const override { return 1500; }
    int GetEnterUpgradeTimeout() const override { return 5000; }
    int GetUpgradePrepareTimeout() const override { return 6500; }
    int GetTransmissionTimeout() const override { return 5500; }
    int GetEraseFlashWait() const override { return 60000; }
    bool IsIgnoreRebootTimeout() const override { return true; }
    // The FPGA loader checks a 16-bit byte sum, little-endian, rest zero.
    void CalcChecksum(const QByteArray &data, std::array<uint8_t, 16> &result) const override;
};

template <>
class ZAV_EXPORT upgrade_parameter_basic<25> : public upgrade_parameter // IMU
{
public:
    int GetTransmissionTimeout() const override { return 200; }
    int GetTransmissionRetryTimes() const override { return 25; }
};

template <>
class ZAV_EXPORT upgrade_parameter_basic<27> : public upgrade_parameter // ground Wi-Fi
{
public:
    int GetQueryStatusTimeout() const override { return 5000; }
    int GetEnterUpgradeTimeout() const override { return 5000; }
    int GetUpgradePrepareTimeout() const override { return 5000; }
    int GetTransmissionTimeout() const override { return 5000; }
    int GetUpgradeVerifyTimeout() const override { return 60000; }
    int GetRebootTimeout() const override { return 5000; }
};

// The parameter set of a module's device type; the defaults for a type without its own set.
// Never empty.
ZAV_EXPORT std::shared_ptr<upgrade_parameter> CreateUpgradeParameter(int deviceType);
