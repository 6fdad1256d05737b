#pragma once
#include "IProductConfig.h"

// Charging case fo135.
class ZAV_EXPORT FO135ProductConfig : public IProductConfig
{
public:
    FO135ProductConfig();
};
