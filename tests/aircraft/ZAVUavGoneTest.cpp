// An aircraft whose link is lost in the middle of a module transfer and that never comes back:
// the run ends once, as a failure, answered once to the front end, and nothing of it runs on.
#include "UavJourneyFixture.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

using namespace uavtest;
using namespace uavjourney;

namespace {

TEST_F(UavJourneys, LinkLostMidTransferEndsTheRunOnce)
{
    StartService(QStringLiteral("Europe/Berlin"));
    Aircraft aircraft(m_service.Link());
    ASSERT_FALSE(Plug(aircraft, {{"upgradable", QJsonArray{At(kModuleType, kModuleIndex)}}}).isEmpty());
    aircraft.Facts("upgrade", kModuleType, kModuleIndex, {{"block_size", 1000}, {"vanish_at_block", 20}});
    const QString path = WriteImage(Image(64 * 1024, 9));

    const int view = OpenUpgrade();
    Hub().Send(view, UpgradePath(1, path));
    ASSERT_FALSE(Hub().WaitEvent(m_general, "device_removal").isEmpty()) << Trace(aircraft);
    EXPECT_EQ(aircraft.Returns(), 0);

    // The run's own wait for the missing block's answer ends it; the front end hears it on the
    // view it opened, which stays while the device object is kept for its upgrade.
    const QJsonObject reply = Hub().WaitReply(view, 1);
    ASSERT_FALSE(reply.isEmpty()) << Text(Hub().Frames(view)) << m_service.Diagnose();
    EXPECT_EQ(reply.value("ERROR").toString(), "failure") << Text(reply);
    QList<QJsonObject> finishes;
    for (const QJsonObject &e : Hub().Events(view, "upgrade_step"))
        if (IsStep(e, "finish"))
            finishes << e;
    ASSERT_EQ(finishes.size(), 1) << Text(Hub().Frames(view));
    EXPECT_EQ(finishes.first().value("UPGRADE_RESULT").toString(), "failure");

    // Behind a later request nothing more came: no second answer, no second result, no retry
    // written to the lost link.
    const QJsonObject status = Ask(view, {{"CMD", "get_device_status"}, {"SEQ", 2}});
    EXPECT_EQ(status.value("VALUE").toObject().value("status"), QJsonValue(false)) << Text(status);
    EXPECT_EQ(Hub().Replies(view, 1).size(), 1);
    int results = 0;
    for (const QJsonObject &e : Hub().Events(view, "upgrade_step"))
        results += IsStep(e, "finish") ? 1 : 0;
    EXPECT_EQ(results, 1);
    EXPECT_EQ(m_service.CountLogLines("upgrade ended: module"), 1);
}

} // namespace
