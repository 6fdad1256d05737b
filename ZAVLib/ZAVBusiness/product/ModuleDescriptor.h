#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include <QString>
#include <QVariantMap>
#include <cstdint>

// One module of a product's own module list: the endpoint the device-information enumerator
// queries, its display name and the record settings that differ from a new record's.
class ZAV_EXPORT ModuleDescriptor
{
public:
    ModuleDescriptor(const MODULE_ID &module, const QString &name);

    // Tries and time-out of the module's queries, in one step with the switch that applies them.
    void SetTiming(int32_t tries, int32_t timeoutMs);

    MODULE_ID Module;
    MODULE_ID AltModule{0, 0};
    QString Name;
    int32_t Group = 0;
    int32_t Tries = 0;
    int32_t TimeoutMs = 0;
    bool OptionA = true;
    bool Chained = false;
    bool Connected = false;
    bool VersionOnly = true;
    bool QueryStrings = false;
    bool CopyExtraMap = false;
    bool UseAltModule = false;
    bool UseGroup = false;
    bool UseTiming = false;
    QVariantMap ExtraMap;
};
