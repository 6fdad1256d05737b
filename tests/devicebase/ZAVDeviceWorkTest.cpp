// The one place of a device that admits, cancels and ends its long work and writes its busy
// fields: firmware work is refused while the device is busy with firmware, a cancel and the
// device going away stop each admitted work once, and firmware work outlives a removal.
#include "ZAVDeviceWork.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    const auto run = work.Admit(Kind::Upgrade);
    work.SetStage(run, ZAVDeviceWork::Stage::Downloading);
    EXPECT_EQ(device.is_upgrading, 1);
    EXPECT_EQ(device.is_downloading, 1);
    work.SetStage(run, ZAVDeviceWork::Stage::Transferring);
    EXPECT_EQ(device.is_downloading, 0);
    EXPECT_EQ(device.is_transferring, 1);
    work.ClearBusy();
    EXPECT_EQ(device.is_upgrading, 0);
    EXPECT_EQ(device.is_transferring, 0);
    // Cleared, the run is still admitted: the device is busy until it ends.
    EXPECT_TRUE(work.IsAdmitted(run));
    EXPECT_TRUE(work.IsBusy());
    work.End(run);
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

// What each kind of firmware work shows on the record, stage by stage, and that nothing of it
// outlives its end: the five busy fields are the record's reading of what it has admitted.
TEST(DeviceWorkTest, FirmwareWorkShowsItsFieldsByStageUntilItEnds)
{
    using Stage = ZAVDeviceWork::Stage;
    struct Shown { uint8_t upgrading, downloading, transferring, module, payload; };
    struct Case { Kind kind; Stage stage; Shown shown; };
    const Case cases[] = {
        {Kind::Upgrade, Stage::Running, {1, 0, 0, 0, 0}},
        {Kind::Upgrade, Stage::Downloading, {1, 1, 0, 0, 0}},
        {Kind::Upgrade, Stage::Transferring, {1, 0, 1, 0, 0}},
        {Kind::Upgrade, Stage::Waiting, {0, 0, 0, 0, 0}},
        {Kind::ModuleUpgrade, Stage::Running, {0, 0, 0, 1, 0}},
        {Kind::ModuleUpgrade, Stage::Transferring, {0, 0, 1, 1, 0}},
        {Kind::ModuleUpgrade, Stage::Waiting, {0, 0, 0, 0, 0}},
        {Kind::PayloadRun, Stage::Running, {1, 0, 0, 0, 1}},
        {Kind::PayloadRun, Stage::Transferring, {1, 0, 1, 0, 1}},
        {Kind::Download, Stage::Running, {0, 1, 0, 0, 0}},
        {Kind::Transfer, Stage::Running, {0, 0, 1, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << int(c.stage));
        tagDEVICE_ATTRIBUTE device;
        ZAVDeviceWork work(&device);
        const ZAVDeviceWork::Ticket ticket = work.Admit(c.kind);
        ASSERT_NE(ticket, 0u);
        EXPECT_EQ(work.FirmwareWork(), ticket);
        work.SetStage(ticket, c.stage);
        EXPECT_EQ(device.is_upgrading, c.shown.upgrading);
        EXPECT_EQ(device.is_downloading, c.shown.downloading);
        EXPECT_EQ(device.is_transferring, c.shown.transferring);
        EXPECT_EQ(device.isModuleUpgrade, c.shown.module);
        EXPECT_EQ(device.payload_push, c.shown.payload);
        EXPECT_EQ(work.UpgradeUnderWay(), c.shown.upgrading || c.shown.module);
        EXPECT_EQ(work.ModuleOwnsPushes(), c.shown.module && !c.shown.upgrading);
        EXPECT_EQ(work.PayloadOwnsPushes(), c.shown.payload != 0);
        // Whatever it shows, admitted firmware work keeps the device busy and refuses more.
        EXPECT_TRUE(work.IsBusy());
        for (Kind other : {Kind::Upgrade, Kind::ModuleUpgrade, Kind::PayloadRun, Kind::Download})
            EXPECT_EQ(work.Admit(other), 0u);
        // Only work that is admitted moves.
        work.SetStage(ticket + 1, Stage::Running);
        work.End(ticket);
        EXPECT_EQ(device.is_upgrading + device.is_downloading + device.is_transferring + device.isModuleUpgrade +
                      device.payload_push,
                  0);
        EXPECT_EQ(work.FirmwareWork(), 0u);
        work.SetStage(ticket, Stage::Running);
        EXPECT_EQ(device.is_upgrading + device.isModuleUpgrade, 0);
    }
}

// Which work is refused beside which: firmware work one at a time and never beside a device that
// shows firmware work of its own; one log export and one data clean per device; the rest beside
// anything. A refusal leaves the first work as it was.
TEST(DeviceWorkTest, EachKindIsRefusedOnlyBesideWhatItExcludes)
{
    const std::vector<Kind> all = {Kind::Upgrade,    Kind::Download,      Kind::Transfer,   Kind::Export,
                                   Kind::TableRead,  Kind::LogExport,     Kind::ModuleUpgrade, Kind::PayloadRun,
                                   Kind::DataClean,  Kind::Upload};
    const std::vector<Kind> firmware = {Kind::Upgrade, Kind::Download, Kind::Transfer, Kind::ModuleUpgrade,
                                        Kind::PayloadRun};
    struct Case { const char *name; Kind first; std::vector<Kind> refused; };
    const Case cases[] = {
        {"upgrade", Kind::Upgrade, firmware},
        {"module upgrade", Kind::ModuleUpgrade, firmware},
        {"payload run", Kind::PayloadRun, firmware},
        {"download", Kind::Download, firmware},
        {"log export", Kind::LogExport, {Kind::LogExport}},
        {"data clean", Kind::DataClean, {Kind::DataClean}},
        {"export", Kind::Export, {}},
        {"table read", Kind::TableRead, {}},
        {"upload", Kind::Upload, {}},
    };
    for (const Case &c : cases) {
        for (Kind second : all) {
            SCOPED_TRACE(testing::Message() << c.name << " then " << int(second));
            tagDEVICE_ATTRIBUTE device;
            ZAVDeviceWork work(&device);
            const ZAVDeviceWork::Ticket first = work.Admit(c.first);
            ASSERT_NE(first, 0u);
            const bool refused = std::find(c.refused.begin(), c.refused.end(), second) != c.refused.end();
            EXPECT_EQ(work.Admit(second) == 0, refused);
            EXPECT_TRUE(work.IsAdmitted(first));
            EXPECT_TRUE(work.Holds(c.first));
        }
    }

    // A device that shows firmware work with nothing admitted here (its own pushes said so)
    // refuses firmware work, and nothing else.
    for (uint8_t tagDEVICE_ATTRIBUTE::*field : {&tagDEVICE_ATTRIBUTE::is_upgrading, &tagDEVICE_ATTRIBUTE::is_downloading,
                                                 &tagDEVICE_ATTRIBUTE::is_transferring,
                                                 &tagDEVICE_ATTRIBUTE::isModuleUpgrade,
                                                 &tagDEVICE_ATTRIBUTE::payload_push}) {
        tagDEVICE_ATTRIBUTE device;
        ZAVDeviceWork work(&device);
        device.*field = 1;
        for (Kind kind : all) {
            const bool isFirmware = std::find(firmware.begin(), firmware.end(), kind) != firmware.end();
            EXPECT_EQ(work.Admit(kind) == 0, isFirmware) << int(kind);
        }
    }
}

// A run on work its owner admitted (a module upgrade served for an upgrade request) shows its
// own kind beside the admitted one, and both go when it gives the work back or the work ends.
TEST(DeviceWorkTest, ARunJoinsTheAdmittedFirmwareWork)
{
    tagDEVICE_ATTRIBUTE device;
    ZAVDeviceWork work(&device);
    EXPECT_EQ(work.Join(Kind::ModuleUpgrade), 0u) << "nothing admitted to join";
    const ZAVDeviceWork::Ticket request = work.Admit(Kind::Upgrade);
    ASSERT_NE(request, 0u);
    ASSERT_NE(work.Admit(Kind::Export), 0u);
    EXPECT_EQ(work.Join(Kind::Export), 0u) << "only a firmware run joins";
    EXPECT_EQ(work.Join(Kind::ModuleUpgrade), request);
    EXPECT_EQ(device.is_upgrading, 1);
    EXPECT_EQ(device.isModuleUpgrade, 1);
    EXPECT_FALSE(work.ModuleOwnsPushes());
    EXPECT_TRUE(work.UpgradeUnderWay());
    work.SetStage(request, ZAVDeviceWork::Stage::Waiting);
    EXPECT_EQ(device.is_upgrading + device.isModuleUpgrade, 0);
    EXPECT_TRUE(work.IsBusy()) << "admitted until its owner ends it";
    EXPECT_EQ(work.Join(Kind::PayloadRun), request);
    EXPECT_EQ(device.payload_push, 1);
    work.End(request);
    EXPECT_EQ(device.is_upgrading + device.isModuleUpgrade + device.payload_push, 0);
}

} // namespace
