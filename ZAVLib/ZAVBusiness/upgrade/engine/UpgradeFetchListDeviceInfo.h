#pragma once
#include <QString>

// The device facts sent to the firmware server with a pack-list request. The upgrade manager makes
// them for the connected device and shares them with its refresher and agent.
struct UpgradeFetchListDeviceInfo
{
    // Device kinds of `category`; other values match none of them.
    enum Category { kAircraft = 0, kRemoteController = 1, kGoggles = 2, kBattery = 3 };
    // What a refresher without stored facts reports.
    static constexpr int kUnknownCategory = 0xffff;

    QString sn;
    QString firm_version;
    int category = kAircraft;
};
