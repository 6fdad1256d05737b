// A module of the aircraft written over the first-generation V1 dialogue from the front end.
#include "UavJourneyFixture.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace uavtest;
using namespace uavjourney;

namespace {

// A module written over the V1 dialogue from the front end: progress never goes back, one result,
// the image byte for byte in the module, and the new version after the module's reboot, which
// takes the whole aircraft off the line and back on a new terminal while its device object stays.
TEST_F(UavJourneys, ModuleUpgradeOverTheV1DialogueFromTheFrontEnd)
{
    StartService(QStringLiteral("Asia/Kathmandu"));
    Aircraft aircraft(m_service.Link());
    ASSERT_FALSE(Plug(aircraft, {{"upgradable", QJsonArray{QJsonValue(At(kModuleType, kModuleIndex))}},
                                 {"version", 0x01020304}, {"new_version", 0x01020500}}).isEmpty());
    aircraft.Facts("upgrade", kModuleType, kModuleIndex, {{"block_size", 1000}, {"reboot_ms", 20}, {"back_ms", 300}});
    const QByteArray image = Image(96 * 1024 + 17, 5);
    const QString path = WriteImage(image);
    const QByteArray dateSet = "set date time to device 0x0801 success";
    const QByteArray tableRead = "Table: 0, Size:";
    ASSERT_TRUE(m_service.WaitLogLine(tableRead));

    int view = OpenUpgrade();
    Hub().Send(view, UpgradePath(1, path));
    // Mid-run the state is asked again: the run says it is on.
    ASSERT_FALSE(Hub().WaitEventWhere(view, "upgrade_step", [](const QJsonObject &e) {
        return IsStep(e, "data_transmission");
    }).isEmpty()) << Text(Hub().Frames(view)) << Trace(aircraft) << m_service.Diagnose();
    const QJsonObject status = Ask(view, {{"CMD", "get_device_status"}, {"SEQ", 2}});
    EXPECT_EQ(status.value("VALUE").toObject().value("status"), QJsonValue(true)) << Text(status);
    const int datesBefore = m_service.CountLogLines(dateSet);
    const int tablesBefore = m_service.CountLogLines(tableRead);

    // The reboot: the aircraft leaves and comes back under the same key, on a new terminal.
    ASSERT_TRUE(zavtest::WaitFor([&] { return aircraft.Returns() == 1; }, kWaitMs));
    const QJsonObject again = Arrival(++m_arrivals);
    ASSERT_FALSE(again.isEmpty());
    EXPECT_EQ(again.value("FILE").toString(), Key());
    QJsonObject first;
    const int reopened = OpenUpgrade(&first);
    EXPECT_EQ(first.value("IS_DEVICE_UPGRADING"), QJsonValue(true)) << Text(first);
    const QJsonObject finish = Hub().WaitEventWhere(reopened, "upgrade_step", [](const QJsonObject &e) { return IsStep(e, "finish"); });
    ASSERT_FALSE(finish.isEmpty()) << Text(Hub().Frames(reopened)) << Trace(aircraft) << m_service.Diagnose();
    EXPECT_EQ(finish.value("UPGRADE_RESULT").toString(), "success") << Text(finish) << Trace(aircraft) << m_service.Diagnose();
    EXPECT_EQ(finish.value("NEW_VERSION").toObject().value("FIRMWARE").toString(), "01.02.05.00") << Text(finish);
    ASSERT_FALSE(Ask(reopened, {{"CMD", "get_device_status"}, {"SEQ", 3}}).isEmpty());

    // On each view that was open: progress never went back, and at most one result, exactly one
    // on the view that was open at the end.
    for (int v : {view, reopened}) {
        const QList<QJsonObject> steps = Hub().Events(v, "upgrade_step");
        int last = -1;
        int results = 0;
        for (const QJsonObject &e : steps) {
            if (IsStep(e, "data_transmission")) {
                EXPECT_GE(e.value("PROGRESS").toInt(), last) << Text(steps);
                last = e.value("PROGRESS").toInt();
            }
            results += IsStep(e, "finish") ? 1 : 0;
        }
        if (v == reopened) {
            EXPECT_EQ(results, 1) << Text(steps);
        } else {
            EXPECT_LE(results, 1) << Text(steps);
        }
        EXPECT_LE(Hub().Replies(v, 1).size(), 1);
    }
    const QJsonObject held = aircraft.Command({{"cmd", "upgrade_image"}, {"module", At(kModuleType, kModuleIndex)}});
    EXPECT_EQ(QByteArray::fromHex(held.value("hex").toString().toLatin1()), image);
    EXPECT_EQ(aircraft.Leaves(), 1);
    // The kept device's start-up on its return set the clock again and left the table read alone.
    EXPECT_EQ(m_service.CountLogLines(dateSet), datesBefore + 1);
    EXPECT_EQ(m_service.CountLogLines(tableRead), tablesBefore);
}

} // namespace
