// An aircraft whose link is lost in the middle of a module transfer and that never comes back:
// the run ends once, as a failure, answered once to the front end, and nothing of it runs on;
// with the run's end the device is gone for good, and its routes with it.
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
    ASSERT_FALSE(Plug(aircraft, {{"upgradable", QJsonArray{QJsonValue(At(kModuleType, kModuleIndex))}}}).isEmpty());
    aircraft.Facts("upgrade", kModuleType, kModuleIndex, {{"block_size", 1000}, {"vanish_at_block", 20}});
    const QString path = WriteImage(Image(64 * 1024, 9));

    const int view = OpenUpgrade();
    Hub().Send(view, UpgradePath(1, path));
    ASSERT_FALSE(Hub().WaitEvent(m_general, "device_removal").isEmpty()) << Trace(aircraft);
    EXPECT_EQ(aircraft.Returns(), 0);

    // The run's own wait for the missing block's answer ends it; the front end hears it on the
    // view it opened, which stayed while the device object was kept for its upgrade.
    const QJsonObject reply = Hub().WaitReply(view, 1);
    ASSERT_FALSE(reply.isEmpty()) << Text(Hub().Frames(view)) << m_service.Diagnose();
    EXPECT_EQ(reply.value("ERROR").toString(), "failure") << Text(reply);

    // The aircraft did not come back before its run ended: it is gone for good. Its routes go,
    // which closes the view, and the plug-in hears of the removal once.
    ASSERT_TRUE(zavtest::WaitFor([&] { return Hub().Closed(view); }, kWaitMs)) << m_service.Diagnose();
    QList<QJsonObject> finishes;
    for (const QJsonObject &e : Hub().Events(view, "upgrade_step"))
        if (IsStep(e, "finish"))
            finishes << e;
    ASSERT_EQ(finishes.size(), 1) << Text(Hub().Frames(view));
    EXPECT_EQ(finishes.first().value("UPGRADE_RESULT").toString(), "failure");
    EXPECT_EQ(Hub().Replies(view, 1).size(), 1);
    // The service writes its log through a thread of its own: a line of what the front end has
    // already seen may still be on its way to the file, so each is waited for before it is
    // counted.
    const QByteArray ends[] = {"upgrade ended: module", "gone for good", "Service Remove : /upgrade/" + Key().toUtf8(),
                               "Service Remove : /controller/upgrade/" + Key().toUtf8()};
    for (const QByteArray &line : ends) {
        SCOPED_TRACE(line.toStdString());
        ASSERT_TRUE(m_service.WaitLogLine(line)) << m_service.Diagnose();
        EXPECT_EQ(m_service.CountLogLines(line), 1) << m_service.Diagnose();
    }

    // A front end that opens the page again gets the upgrade page of a device it does not have,
    // which answers with an empty command list and stays open.
    const int again = m_service.Open(QStringLiteral("/upgrade/") + Key());
    ASSERT_GE(again, 0) << m_service.Diagnose();
    Hub().Send(again, {{"CMD", "get_device_status"}, {"SEQ", 2}});
    EXPECT_EQ(Hub().WaitReply(again, 2), (QJsonObject{{"SEQ", 2}, {"EXIST_COMMANDS", QJsonArray()}}))
        << Text(Hub().Frames(again));
    EXPECT_FALSE(Hub().Closed(again));
    // The general view heard the one removal, and no second result reached anyone.
    EXPECT_EQ(Hub().Events(m_general, "device_removal").size(), 1);
    EXPECT_EQ(m_service.CountLogLines("upgrade ended: module"), 1);
}

} // namespace
