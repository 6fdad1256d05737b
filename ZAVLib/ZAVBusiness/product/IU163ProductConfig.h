/*
 * Declares the iu163 configuration, whose constructor does all the setup.
 */
#pragma once
#include "IProductConfig.h"

// Aircraft iu163.
class ZAV_EXPORT IU163ProductConfig : public IProductConfig
{
public:
    IU163ProductConfig();
};
