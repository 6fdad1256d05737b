// The V3 keep-alive ping of the one product that has it: the aircraft's image-link processor is
// pinged with V3 frames on the device timer while it is there; an answer and a silence are each
// logged, and a silent processor is pinged again on the next tick.
#include "UavJourneyFixture.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

using namespace uavtest;
using namespace uavjourney;

namespace {

int V3Pings(Aircraft &aircraft)
{
    int n = 0;
    for (const QJsonObject &f : aircraft.Sim().Received())
        n += f.value("version").toInt() == 3 && f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == 0 &&
                     f.value("receiver").toArray() == At(8, 1) && !f.value("ack").toBool()
                 ? 1
                 : 0;
    return n;
}

TEST_F(UavJourneys, V3KeepAlivePingIsAnsweredAndItsSilenceLogged)
{
    m_service.SetKey(QStringLiteral("uav_v3_general_products"), QString::fromLatin1(kAircraft));
    StartService(QStringLiteral("America/St_Johns"));
    Aircraft aircraft(m_service.Link());
    ASSERT_FALSE(Plug(aircraft).isEmpty());
    ASSERT_TRUE(m_service.WaitLogLine("Do Ping V3 Test Success!")) << Trace(aircraft) << m_service.Diagnose();
    // The simulator's report of the frame may come after the service's log line.
    EXPECT_TRUE(zavtest::WaitFor([&] { return V3Pings(aircraft) >= 1; }, kWaitMs)) << Trace(aircraft);
    EXPECT_FALSE(m_service.HasLogLine("Do Ping V3 Test Timeout!"));

    // The image-link processor falls silent to V3 pings: each tick's one ping times out.
    aircraft.Sim().Rule({{"version", 3}, {"cmd_id", 0}, {"receiver", At(8, 1)}}, {{"reply", QJsonValue::Null}});
    const int before = V3Pings(aircraft);
    ASSERT_TRUE(m_service.WaitLogLine("Do Ping V3 Test Timeout!")) << Trace(aircraft) << m_service.Diagnose();
    // The next tick pings again whatever became of the last one.
    EXPECT_TRUE(zavtest::WaitFor([&] { return V3Pings(aircraft) >= before + 2; }, kWaitMs)) << Trace(aircraft);
}

} // namespace
