#pragma once
#include "IProductConfig.h"

// Aircraft qa1039: qa198's settings with its own name, block size and no-fly-zone product id.
class ZAV_EXPORT QA1039ProductConfig : public IProductConfig
{
public:
    QA1039ProductConfig();
};
