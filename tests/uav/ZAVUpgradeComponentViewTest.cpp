// The component-upgrade page on its route: the upgrading state before anything else, the events
// of the component upgrader's own upgrade manager (and not the aircraft's main one) on every page,
// the chosen kind shared by every page, the version read beside "CMD" only, and no commands
// without an aircraft.
#include "AircraftViewFixture.h"

#include "ZAVComponentUpgrader.h"
#include "ZAVTestUtil.h"
#include "ZAVUpgradeMgr.h"

#include <gtest/gtest.h>

using namespace uavtest;

namespace {

const char kRoute[] = "/upgrade/component/k1";

using UpgradeComponentViewTest = AircraftViewTest;

TEST_F(UpgradeComponentViewTest, FirstTheUpgradingStateThenItsOwnManagersEvents)
{
    const auto record = ConnectRead();
    for (const bool upgrading : {false, true}) {
        SCOPED_TRACE(upgrading);
        record->is_upgrading = upgrading ? 1 : 0;
        FrontEnd &front = Open(kRoute);
        ASSERT_TRUE(zavtest::WaitFor([&] { return !front.Texts().empty(); }, kWaitMs));
        EXPECT_EQ(front.Texts().front().value("json").toObject(),
                  (QJsonObject{{"EVENT", "device_upgrade_status"}, {"IS_DEVICE_UPGRADING", upgrading}}));
    }
    record->is_upgrading = 0;
    FrontEnd &a = *fronts[0];
    FrontEnd &b = *fronts[1];

    emit Device()->component_upgrader->UpgradeMgr()->PushData({{"EVENT", "component_event"}});
    emit Device()->upgrade_mgr->PushData({{"EVENT", "main_event"}});
    Ask(a, {{"CMD", "no_such"}, {"SEQ", 1}});
    Ask(b, {{"CMD", "no_such"}, {"SEQ", 1}});
    for (FrontEnd *front : {&a, &b}) {
        EXPECT_EQ(EventsOf(*front, "component_event").size(), 1);
        EXPECT_EQ(EventsOf(*front, "main_event").size(), 0);
    }
    EXPECT_EQ(Names(a.Replies(1).front()),
              (QStringList{"get_connect_status", "refresh_upgrade_package_info", "set_upgrade_component", "upgrade_package"}));

    // The kind one page chooses is the kind every page's upgrade acts on; the version is read
    // beside "CMD" only, so a version under "VALUE" is none.
    EXPECT_EQ(Ask(b, {{"CMD", "set_upgrade_component"}, {"SEQ", 2}, {"VALUE", QJsonObject{{"type", 7}}}}),
              (QJsonObject{{"ERROR", "success"}, {"SEQ", 2}}));
    EXPECT_EQ(Device()->component_upgrader->SelectedKind(), 7);
    const QJsonObject upgrade =
        Ask(a, {{"CMD", "upgrade_package"}, {"SEQ", 3}, {"VALUE", QJsonObject{{"PACKAGE_VERSION", "01.02.0000"}}}});
    EXPECT_NE(upgrade.value("ERROR").toString().toLower(), "success");
    RunOut();
    EXPECT_EQ(a.Replies(3).size(), 1u);
    EXPECT_TRUE(b.Replies(3).empty());
}

TEST_F(UpgradeComponentViewTest, WithoutAircraftNoCommandsAndNoEvent)
{
    ConnectRead();
    server->registHandler("/upgrade/component/unknown",
                          dll->GetHandlerCreators(tagDEVICE_ATTRIBUTE()).value("/upgrade/component"));
    FrontEnd &lost = Open("/upgrade/component/unknown");
    const QJsonObject reply = Ask(lost, {{"CMD", "get_connect_status"}, {"SEQ", 1}});
    EXPECT_TRUE(reply.contains("EXIST_COMMANDS"));
    EXPECT_TRUE(Names(reply).isEmpty());
    EXPECT_EQ(EventsOf(lost, "device_upgrade_status").size(), 0);
}

} // namespace
