// The plug-in object against the simulated device: device objects by key, removals during and
// outside an upgrade (one outside ends what the device had pending, each request answered once),
// and the pages offered to each device, which are its own product's only.
#include "CaseDeviceFixture.h"

#include "ZAVChargeHubSettting.h"
#include "ZAVParamShowMgr.h"

#include <gtest/gtest.h>

using namespace cctest;

// A second arrival of a known key keeps its object (its Init runs again); a removal during an
// upgrade keeps it for the device's return; one outside an upgrade lets it go, and the next arrival
// builds a new one.
TEST_F(CaseDeviceTest, ArrivalsAndRemovalsMakeKeepOrDropTheObject)
{
    auto record = Record(Row::Ky107);
    Arrive(record);
    const ZAVChargingCaseDevice *first = Device().get();
    ASSERT_TRUE(first);
    Arrive(record);
    EXPECT_EQ(Device().get(), first);
    record->is_upgrading = 1;
    Remove(record);
    EXPECT_EQ(Device().get(), first);
    record->is_upgrading = 0;
    Arrive(record);
    EXPECT_EQ(Device().get(), first);
    Remove(record);
    EXPECT_FALSE(Device());
    Arrive(record);
    EXPECT_TRUE(Device());
}

// The device goes while requests of its own and of its managers wait for it: each is answered once,
// at once, with its time-out form (an SD-card entry counts as done: the module leaves the link as it
// becomes a disk); the device's late answers and the link's time-outs reach no one.
TEST_F(CaseDeviceTest, ARemovalEndsEveryPendingRequestOnce)
{
    Silence({{"cmd_set", 0x1D}});
    Silence({{"cmd_set", 0x0D}});
    Silence({{"cmd_set", 0x03}});
    Silence({{"cmd_set", 0x00}, {"cmd_id", 0x0B}});
    auto hubRecord = Record(Row::HubA, "hub");
    auto caseRecord = Record(Row::Ky107, "case");
    Arrive(hubRecord);
    Arrive(caseRecord);
    auto hub = Device("hub");
    auto station = Device("case");
    Answers get, set, readout, enter, leave, format;
    hub->hub_setting->GetWorkParam(3, get.Sink());
    hub->hub_setting->SetWorkParam(3, 7, set.Sink());
    station->param_show_mgr->GetDynamicPowerInfo(readout.Sink());
    station->enter_sdcard(enter.Sink());
    station->leave_fc_sdcard(leave.Sink());
    station->FormatLogfile({}, format.Sink());
    Settle();
    EXPECT_EQ(hub->PendingRequests(), 2u);
    EXPECT_EQ(station->PendingRequests(), 4u);
    const std::weak_ptr<ZAVChargingCaseDevice> goneHub = hub, goneStation = station;
    Remove(hubRecord);
    Remove(caseRecord);
    // Held here a moment longer: the removal itself ended what was pending.
    EXPECT_FALSE(goneHub.expired());
    EXPECT_EQ(hub->PendingRequests(), 0u);
    EXPECT_EQ(station->PendingRequests(), 0u);
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get.at(0), (QJsonObject{{"ERROR", "success"}, {"errorCode", -1}, {"value", -1}}));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set.at(0), (QJsonObject{{"ERROR", "success"}, {"errorCode", -1}}));
    ASSERT_EQ(readout.size(), 1u);
    EXPECT_EQ(readout.at(0), (QJsonObject{{"ERROR", "FAILURE"}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0}}));
    ASSERT_EQ(enter.size(), 1u);
    EXPECT_EQ(enter.at(0), (QJsonObject{{"ERROR", "SUCCESS"}}));
    ASSERT_EQ(leave.size(), 1u);
    EXPECT_EQ(leave.at(0), (QJsonObject{{"ERROR", "FAILURE"}, {"MESSAGE", "Time Out Error"}}));
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format.at(0), (QJsonObject{{"ERROR", "timeout"}, {"ERROR_STEP_CODE", 2}}));
    // The objects go; the device answers after all, and the link's tries run out: nobody hears of
    // it again, and nothing of the objects is touched.
    hub.reset();
    station.reset();
    EXPECT_TRUE(goneHub.expired());
    EXPECT_TRUE(goneStation.expired());
    sim.Command({{"cmd", "clear"}});
    RunOut();
    for (const Answers *a : {&get, &set, &readout, &enter, &leave, &format})
        EXPECT_EQ(a->size(), 1u);
    EXPECT_FALSE(Device("hub") || Device("case"));
}

// Each device is offered its own product's pages only: a hub after a station gets no read-out or
// export page, and the host withdraws exactly the pages it registered. (The pages of an earlier
// device are not kept for later ones.)
TEST_F(CaseDeviceTest, EachDeviceIsOfferedItsOwnPagesOnly)
{
    const QStringList base{"/controller/config/user", "/controller/upgrade", "/upgrade"};
    const auto keys = [this](Row row) {
        QStringList paths = dll->GetHandlerCreators(*Record(row)).keys();
        paths.sort();
        return paths;
    };
    EXPECT_EQ(keys(Row::Kw70), base);
    EXPECT_EQ(keys(Row::Ky100), (QStringList{"/controller/config/user", "/controller/paramshow", "/controller/q7_ext",
                                             "/controller/upgrade", "/upgrade"}));
    EXPECT_EQ(keys(Row::Fo156), (QStringList{"/controller/chargehub_setting", "/controller/config/user",
                                             "/controller/upgrade", "/upgrade"}));
    EXPECT_EQ(keys(Row::Kw70), base);
}
