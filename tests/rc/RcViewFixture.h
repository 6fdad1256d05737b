#pragma once
// The controller plug-in's views behind the service's WebSocket server, with front ends in other
// processes (ws_client.py) on their routes, and the controller on the simulator: requests as the
// browser sends them, the texts each front end received, and a barrier that returns once the
// service has read every frame sent before.
#include "PluginViewFixture.h"
#include "RcDeviceFixture.h"

#include <memory>

namespace rctest {

inline constexpr int kWaitMs = 30000;

using FrontEnd = zavtest::WsFrontEnd;

class RcViewTest : public zavtest::PluginViewFixture<RcDeviceTest>
{
protected:
    // The controller arrives and its routes are registered, as the host does it.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Connect(const QString &name, bool firmPack = false,
                                                 const QString &key = QStringLiteral("k1"))
    {
        const auto record = Record(name, key);
        record->is_firm_pack = firmPack ? 1 : 0;
        RegisterRoutes(*record);
        Arrive(record);
        return record;
    }
};

} // namespace rctest
