#pragma once
#include "IProductConfig.h"

// Product yf100 (device kind "Gl").
class ZAV_EXPORT YF100ProductConfig : public IProductConfig
{
public:
    YF100ProductConfig();
};
