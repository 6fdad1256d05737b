#pragma once
#include "IProductConfig.h"

// Remote controller jk142.
class ZAV_EXPORT JK142ProductConfig : public IProductConfig
{
public:
    JK142ProductConfig();
};
