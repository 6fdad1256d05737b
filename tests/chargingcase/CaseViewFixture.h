#pragma once
// The charging-case plug-in's views behind the service's WebSocket server, with front ends in
// other processes (ws_client.py) on their routes, and the device on the simulator.
#include "CaseDeviceFixture.h"
#include "PluginViewFixture.h"

#include <memory>

namespace cctest {

using FrontEnd = zavtest::WsFrontEnd;

class CaseViewTest : public zavtest::PluginViewFixture<CaseDeviceTest>
{
protected:
    // The device arrives and its routes are registered, as the host does it.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Connect(const QString &name, const QString &key = QStringLiteral("k1"))
    {
        const auto record = Record(name, key);
        RegisterRoutes(*record);
        Arrive(record);
        return record;
    }
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Connect(Row row, const QString &key = QStringLiteral("k1"))
    {
        return Connect(NameOf(row), key);
    }
};

} // namespace cctest
