#pragma once
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <map>

// Per-product switches of the installed defaults; each flag 0 or 1.
struct tagPRODUCT_SWITCH
{
    uint8_t upgrade_enable = 0;
    uint8_t logexport_enable = 0;
    uint8_t vision_enable = 0;
};

// The options that the service hands every plug-in. The service fills them once, when its device
// manager starts; the plug-ins only read them and call the callback.
struct tagDLL_OPTIONS
{
    // Pushes an event to the front end; null until the service sets it.
    void (*callback)(const QJsonObject &event) = nullptr;
    // The user's switches, one integer per key.
    QJsonObject options;
    // By product name.
    std::map<QString, tagPRODUCT_SWITCH> product_switches;
};
