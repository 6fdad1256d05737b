/*
 * Declares the iu114 configuration, whose constructor does all the setup.
 */
#pragma once
#include "IProductConfig.h"

// Aircraft iu114.
class ZAV_EXPORT IU114ProductConfig : public IProductConfig
{
public:
    IU114ProductConfig();
};
