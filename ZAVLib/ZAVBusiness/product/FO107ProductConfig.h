#pragma once
#include "IProductConfig.h"

// Charging case fo107.
class ZAV_EXPORT FO107ProductConfig : public IProductConfig
{
public:
    FO107ProductConfig();
};
