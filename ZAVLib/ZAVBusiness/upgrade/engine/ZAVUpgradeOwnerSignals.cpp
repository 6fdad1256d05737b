#include "ZAVUpgradeOwnerSignals.h"
