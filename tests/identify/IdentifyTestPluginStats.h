#pragma once
#include <QString>

// What the identification tests' plug-in counts; read through its IdentifyTestPluginStatistics
// export.
struct IdentifyTestPluginStats
{
    int arrivals = 0;
    int removals = 0;
    QString lastDeviceName;
    QString lastProductType;
    bool lastHasConfig = false;
};
