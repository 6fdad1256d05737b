#pragma once
// The ways a running upgrade can be ended from outside its own steps, for the tests that check
// that each of them ends the run once.
#include "ZAVFirmwareUpgrader.h"

#include <gtest/gtest.h>

namespace runends {

enum class How { Cancel, DeviceGone, EndFromOutside, EndAfterTheEnd };

struct Case
{
    const char *name;
    How how;
    const char *result; // of the one final event
};

// The owner's ends of a running run (each works once), or an EndUpgrade from outside. False for
// EndAfterTheEnd: the device ends that run, in the rig's own way.
inline bool EndFromOwner(ZAVFirmwareUpgrader &upgrader, How how)
{
    switch (how) {
    case How::Cancel:
        EXPECT_TRUE(upgrader.CancelRun());
        EXPECT_FALSE(upgrader.CancelRun()) << "a second cancel ends nothing";
        return true;
    case How::DeviceGone:
        EXPECT_TRUE(upgrader.DeviceGone());
        EXPECT_FALSE(upgrader.DeviceGone());
        return true;
    case How::EndFromOutside:
        upgrader.EndUpgrade(false, "stopped", "stopped", ZAVFirmwareUpgrader::kStageUpgrade);
        return true;
    default:
        return false;
    }
}

// An end from outside once the run has ended: it must report nothing.
inline void LateEnd(ZAVFirmwareUpgrader &upgrader)
{
    upgrader.EndUpgrade(false, "late", "late", ZAVFirmwareUpgrader::kStageUpgrade);
}

} // namespace runends
