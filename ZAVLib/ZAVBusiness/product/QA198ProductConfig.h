#pragma once
#include "IProductConfig.h"

// Aircraft qa198.
class ZAV_EXPORT QA198ProductConfig : public IProductConfig
{
public:
    QA198ProductConfig();
    // The module list qa198 shares with qa1039.
    static QList<ModuleDescriptor> ModuleList();
};
