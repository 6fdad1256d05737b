#pragma once
#include <QString>

// What a test plug-in counts; read by the tests through the plug-in's TestPluginStatistics export.
struct TestPluginStats
{
    int supportedInfoCalls = 0;
    int instCalls = 0;
    int objectsMade = 0;
    int objectsDestroyed = 0;
    int devicesMade = 0;
    int devicesDestroyed = 0;
    int inits = 0;
    int uninits = 0;
    int arrivals = 0;
    int removals = 0;
    int viewsMade = 0;
    QString lastArrivalName;
    QString lastArrivalFile;
    QString lastArrivalKey;
};
