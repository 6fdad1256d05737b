#pragma once
#include "IProductConfig.h"

// Charging case fo100.
class ZAV_EXPORT FO100ProductConfig : public IProductConfig
{
public:
    FO100ProductConfig();
};
