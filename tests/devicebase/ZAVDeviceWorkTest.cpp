// The one place of a device that admits, cancels and ends its long work and writes its busy
// fields: firmware work is refused while the device is busy with firmware, a cancel and the
// device going away stop each admitted work once, and firmware work outlives a removal.
#include "ZAVDeviceWork.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Kind = ZAVDeviceWork::Kind;
using End = ZAVJob::End;

struct Stops
{
    std::vector<End> heard;
    ZAVDeviceWork::StopFn Fn()
    {
        return [this](End why) { heard.push_back(why); };
    }
};

uint8_t Field(const tagDEVICE_ATTRIBUTE &d, Kind kind)
{
    return kind == Kind::Upgrade ? d.is_upgrading : kind == Kind::Download ? d.is_downloading : d.is_transferring;
}

TEST(DeviceWorkTest, FirmwareWorkIsRefusedWhileTheDeviceIsBusyWithFirmware)
{
    for (Kind first : {Kind::Upgrade, Kind::Download, Kind::Transfer}) {
        SCOPED_TRACE(int(first));
        tagDEVICE_ATTRIBUTE device;
        ZAVDeviceWork work(&device);
        const ZAVDeviceWork::Ticket ticket = work.Admit(first);
        ASSERT_NE(ticket, 0u);
        EXPECT_EQ(Field(device, first), 1);
        EXPECT_TRUE(work.IsBusy());
        for (Kind second : {Kind::Upgrade, Kind::Download, Kind::Transfer})
            EXPECT_EQ(work.Admit(second), 0u);
        // Exports and table reads never waited for firmware work.
        EXPECT_NE(work.Admit(Kind::Export), 0u);
        EXPECT_NE(work.Admit(Kind::TableRead), 0u);

        work.End(ticket);
        EXPECT_EQ(Field(device, first), 0);
        EXPECT_FALSE(work.IsBusy());
        EXPECT_FALSE(work.IsAdmitted(ticket));
        EXPECT_NE(work.Admit(Kind::Upgrade), 0u);
    }
}

TEST(DeviceWorkTest, CancelStopsTheWorkOnceAndEndsIt)
{
    tagDEVICE_ATTRIBUTE device;
    ZAVDeviceWork work(&device);
    Stops stops;
    const ZAVDeviceWork::Ticket ticket = work.Admit(Kind::Download, stops.Fn());
    work.Cancel(ticket);
    work.Cancel(ticket);
    work.End(ticket);
    EXPECT_EQ(stops.heard, std::vector<End>{End::Cancelled});
    EXPECT_EQ(device.is_downloading, 0);
    EXPECT_FALSE(work.IsAdmitted(ticket));

    // A work that ended on its own hears nothing of a later cancel.
    Stops ended;
    const ZAVDeviceWork::Ticket done = work.Admit(Kind::Export, ended.Fn());
    work.End(done);
    work.Cancel(done);
    EXPECT_TRUE(ended.heard.empty());
}

TEST(DeviceWorkTest, DeviceGoneStopsEveryAdmittedWorkOnceButFirmwareOutlivesIt)
{
    tagDEVICE_ATTRIBUTE device;
    ZAVDeviceWork work(&device);
    Stops exportStops, tableStops, upgradeStops;
    const auto exported = work.Admit(Kind::Export, exportStops.Fn());
    const auto table = work.Admit(Kind::TableRead, tableStops.Fn());
    const auto upgrade = work.Admit(Kind::Upgrade, upgradeStops.Fn());
    work.DeviceGone();
    work.DeviceGone();
    EXPECT_EQ(exportStops.heard, std::vector<End>{End::DeviceGone});
    EXPECT_EQ(tableStops.heard, std::vector<End>{End::DeviceGone});
    EXPECT_FALSE(work.IsAdmitted(exported));
    EXPECT_FALSE(work.IsAdmitted(table));
    // The device restarts during an upgrade: the upgrade goes on.
    EXPECT_TRUE(upgradeStops.heard.empty());
    EXPECT_TRUE(work.IsAdmitted(upgrade));
    EXPECT_EQ(device.is_upgrading, 1);
}

TEST(DeviceWorkTest, AStopHandlerMayAdmitAndEndOtherWork)
{
    tagDEVICE_ATTRIBUTE device;
    ZAVDeviceWork work(&device);
    ZAVDeviceWork::Ticket other = 0, again = 0;
    int stops = 0;
    other = work.Admit(Kind::TableRead, [&](End) { ++stops; });
    work.Admit(Kind::Export, [&](End) {
        ++stops;
        work.End(other);
        again = work.Admit(Kind::Export);
    });
    work.DeviceGone();
    // Both were taken out before either heard: ending one from the other's handler changes nothing.
    EXPECT_EQ(stops, 2);
    EXPECT_NE(again, 0u);
    EXPECT_TRUE(work.IsAdmitted(again)); // admitted after the device went: not stopped
}

TEST(DeviceWorkTest, StagesWriteTheBusyFieldsAndAResetForgetsTheWork)
{
    tagDEVICE_ATTRIBUTE device;
    ZAVDeviceWork work(&device);
    work.SetUpgrading(true);
    work.SetDownloading(true);
    EXPECT_EQ(device.is_upgrading, 1);
    EXPECT_EQ(device.is_downloading, 1);
    work.SetDownloading(false);
    work.SetTransferring(true);
    EXPECT_EQ(device.is_downloading, 0);
    EXPECT_EQ(device.is_transferring, 1);
    work.ClearBusy();
    EXPECT_FALSE(work.IsBusy());

    Stops stops;
    const auto ticket = work.Admit(Kind::Upgrade, stops.Fn());
    device.Reset();
    EXPECT_FALSE(work.IsBusy());
    EXPECT_FALSE(work.IsAdmitted(ticket));
    work.Cancel(ticket);
    EXPECT_TRUE(stops.heard.empty());

    ZAVDeviceWork none(nullptr);
    EXPECT_EQ(none.Admit(Kind::Export), 0u);
    EXPECT_FALSE(none.IsBusy());
}

// Whoever holds a device on for its firmware work hears once when that work is over, whether it
// ended or was cancelled; other work, a withdrawn wait and a forgotten record are not heard.
TEST(DeviceWorkTest, AWaiterHearsOnceWhenTheFirmwareWorkIsOver)
{
    struct Case { const char *name; bool cancel; bool withdraw; bool forget; int heard; };
    const Case cases[] = {{"ended", false, false, false, 1},
                          {"cancelled", true, false, false, 1},
                          {"withdrawn", false, true, false, 0},
                          {"record reset", false, false, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tagDEVICE_ATTRIBUTE device;
        ZAVDeviceWork work(&device);
        int heard = 0;
        const ZAVDeviceWork::Ticket firmware = work.Admit(Kind::Upgrade);
        const ZAVDeviceWork::Ticket other = work.Admit(Kind::Export);
        ASSERT_NE(firmware, 0u);
        work.WhenFirmwareEnds([&heard] { ++heard; });
        work.End(other);
        EXPECT_EQ(heard, 0);
        if (c.withdraw)
            work.WhenFirmwareEnds({});
        if (c.forget)
            device.Reset();
        if (c.cancel)
            work.Cancel(firmware);
        else
            work.End(firmware);
        EXPECT_EQ(heard, c.heard);
        // Later firmware work of the same record is not heard of again.
        work.End(work.Admit(Kind::Download));
        EXPECT_EQ(heard, c.heard);
    }
}

// A stop handler that admits new firmware work keeps the device busy: the waiter waits on.
TEST(DeviceWorkTest, AWaiterWaitsForFirmwareWorkAdmittedWhileTheLastStops)
{
    tagDEVICE_ATTRIBUTE device;
    ZAVDeviceWork work(&device);
    ZAVDeviceWork::Ticket next = 0;
    const ZAVDeviceWork::Ticket first = work.Admit(Kind::Upgrade, [&](End) { next = work.Admit(Kind::Transfer); });
    int heard = 0;
    work.WhenFirmwareEnds([&heard] { ++heard; });
    work.Cancel(first);
    ASSERT_NE(next, 0u);
    EXPECT_EQ(heard, 0);
    work.End(next);
    EXPECT_EQ(heard, 1);
}

// One log export per device: a second is refused while the first is admitted, whether that one
// ends, is cancelled or goes with the device; other work and other devices are not held up, and
// firmware work does not hold a log export up either.
TEST(DeviceWorkTest, ASecondLogExportIsRefusedUntilTheFirstIsOver)
{
    enum class Over { Ended, Cancelled, DeviceGone };
    for (Over over : {Over::Ended, Over::Cancelled, Over::DeviceGone}) {
        SCOPED_TRACE(int(over));
        tagDEVICE_ATTRIBUTE device, other;
        ZAVDeviceWork work(&device);
        Stops stops;
        ASSERT_NE(work.Admit(Kind::Upgrade), 0u);
        const ZAVDeviceWork::Ticket first = work.Admit(Kind::LogExport, stops.Fn());
        ASSERT_NE(first, 0u);
        EXPECT_EQ(work.Admit(Kind::LogExport), 0u);
        EXPECT_NE(work.Admit(Kind::Export), 0u);
        EXPECT_NE(work.Admit(Kind::TableRead), 0u);
        EXPECT_NE(ZAVDeviceWork(&other).Admit(Kind::LogExport), 0u);
        // A refusal leaves the first admitted and unheard.
        EXPECT_TRUE(work.IsAdmitted(first));
        EXPECT_TRUE(stops.heard.empty());
        if (over == Over::Ended)
            work.End(first);
        else if (over == Over::Cancelled)
            work.Cancel(first);
        else
            work.DeviceGone();
        EXPECT_NE(work.Admit(Kind::LogExport), 0u);
    }
}

} // namespace
