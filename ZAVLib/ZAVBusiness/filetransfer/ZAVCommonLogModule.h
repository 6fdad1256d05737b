#pragma once
#include <QString>

#include <cstdint>

// One module entry of a device's log configuration: a log file or a folder of them on one
// device endpoint. A folder listing fills type, path, time and size and keeps the rest.
struct ZAVCommonLogModule
{
    static constexpr int kFolder = 2;

    int type = 0;
    QString path;
    QString time;
    int64_t size = 0;
    QString moduleName;
    uint8_t deviceType = 0;
    uint8_t deviceIndex = 0;
};
