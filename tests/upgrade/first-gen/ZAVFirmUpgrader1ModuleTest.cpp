// Module runs of the first-generation upgrader against the simulator's upgrading module: one
// module from a file named by the front end, the module's own status and reboot pushes, and the
// list of modules. Events are read back through a real WebSocket client where the front end
// sees them.
#include "FifoPeer.h"
#include "Gen1RunRig.h"
#include "IZAVDeviceInfoOwner.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVKeyOverrides.h"
#include "ZAVKeyStore.h"
#include "ZAVFirmUpgrader1.h"
#include "ZAVGeneralRecords.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

// Held through a shared pointer, so the callback that fills it and the test that reads it own it
// together, whichever lives longer.
struct Replies
{
    std::vector<QJsonObject> got;
};

// Appends instead of overwriting, so an answer given twice shows up as a size of 2.
ZAVFirmwareUpgrader::ReplyCallback Record(const std::shared_ptr<Replies> &r)
{
    return [r](const QJsonObject &reply) { r->got.push_back(reply); };
}

// Each call makes a folder of its own under a new UUID, so files with the same name do not meet.
// Some tests use that folder as well, to name a file that is not there or to pass the folder
// itself as the path.
QString WriteFile(const QByteArray &data)
{
    const QString dir = zavtest::TempRoot() + "/gen1-module-" + QUuid::createUuid().toString(QUuid::Id128);
    QDir().mkpath(dir);
    const QString path = dir + "/module.bin";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
    return path;
}

// The module type travels as text and the index as a number, which is the form UpgradeModule
// reads. Cases that leave out a key build their object by hand.
QJsonObject PathRequest(const QString &module, int index, const QString &path)
{
    return QJsonObject{{"module", module}, {"index", index}, {"firm_path", path}, {"firm_type", 0}};
}

// Returns -999 for a key that is missing or not a number. The codes compared in these tests
// include 0 and -31, so neither 0 nor -1 would serve as a clear mark for "absent".
int Code(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toInt(-999); }

// A 0x42 status payload: status, result, byte 7, failing module, bytes 9-13, device error code.
QString StatusHex(int status, int result, int module = 0, int error = 0)
{
    // Offsets here are 5 less than in the whole push, whose first five bytes are its header: b[2]
    // is byte 7, b[4] to b[8] are bytes 9 to 13 and stay zero. StatusHex(4, 0, 0x25, 0x33) gives
    // 04000025000000000033.
    QByteArray b(10, '\0');
    b[0] = char(status);
    b[1] = char(result);
    b[3] = char(module);
    b[9] = char(error);
    return QString::fromLatin1(b.toHex());
}

} // namespace

// Runs a whole module upgrade twice, for an ordinary module and for the camera module, and
// compares three views of it: the reply to the caller, the state the simulated module ends in and
// the events a WebSocket client received.
TEST(FirmUpgrader1Module, ModuleByPathReportsEveryStepToTheFrontEnd)
{
    struct Case
    {
        MODULE_ID module;
        bool upgradeOk; // the camera module's success also counts as the device's
    };
    const Case cases[] = {{MODULE_ID(5, 1), false}, {MODULE_ID(3, 6), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module.idText.toStdString());
        Gen1RunRig rig;
        ASSERT_TRUE(rig.started);
        // The front end is started before the upgrade, so that its client is there for the first
        // step event.
        ASSERT_TRUE(rig.owner.front_end.Start());
        // Small blocks against a 5000-byte image make for many transfers, which gives a series of
        // shares to check.
        rig.Facts(c.module, {{"block_size", 256}});
        const QByteArray image = TestImage(5000);
        ZAVFirmUpgrader1 upgrader(&rig.owner);
        auto replies = std::make_shared<Replies>();
        upgrader.UpgradeModule(PathRequest(QString::number(c.module.type), int(c.module.index), WriteFile(image)),
                               Record(replies));
        // The flag is already set when UpgradeModule returns and is back to 0 once the reply has
        // come.
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 1);
        ASSERT_TRUE(rig.Drive([&] { return !replies->got.empty(); }));
        // Settling after the first reply gives a second one the chance to arrive before the
        // replies are counted.
        rig.Settle();

        ASSERT_EQ(replies->got.size(), 1u);
        EXPECT_EQ(replies->got[0].value("ERROR").toString(), "success");
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
        EXPECT_EQ(rig.upgrade_ok, c.upgradeOk ? 1 : 0);
        // Passing no facts changes nothing and returns the module's present ones. Its app value
        // 0x01020305 is the same number that the finish event further down shows as 01.02.03.05.
        const QJsonObject module = rig.Facts(c.module, {});
        EXPECT_EQ(module.value("app").toInt(), 0x01020305) << "the module runs the new image";

        // What the front end received: the steps in order, each transfer share once and rising.
        const std::vector<QJsonObject> seen = rig.owner.front_end.WaitEvents("upgrade_step", rig.Events("upgrade_step").size());
        ASSERT_EQ(seen.size(), rig.Events("upgrade_step").size());
        std::vector<QString> named;
        // Starts below zero so that a first share of 0 counts as rising.
        int lastShare = -1;
        for (const QJsonObject &e : seen) {
            EXPECT_EQ(e.value("DEVICE").toString(), QString::number(c.module.type));
            EXPECT_EQ(e.value("DEVICE_INDEX").toInt(), int(c.module.index));
            // Transfer events are checked by their share and kept out of the list of names,
            // because how many there are depends on the image and the block size.
            if (e.value("UPGRADE_STEP").toString() == "data_transmission") {
                EXPECT_GT(e.value("PROGRESS").toInt(), lastShare) << "an equal share is not sent again";
                lastShare = e.value("PROGRESS").toInt();
                continue;
            }
            named.push_back(e.value("UPGRADE_STEP").toString());
        }
        EXPECT_GT(lastShare, 0);
        // The transfer by itself reports at most 95; completion is told by the "finish" event.
        EXPECT_LE(lastShare, 95);
        const std::vector<QString> expected = {"enter_loader", "prepare", "verify", "reboot", "version", "finish"};
        EXPECT_EQ(named, expected);
        const QJsonObject finish = seen.back();
        EXPECT_EQ(finish.value("UPGRADE_RESULT").toString(), "success");
        EXPECT_EQ(finish.value("NEW_VERSION").toObject().value("FIRMWARE").toString(), "01.02.03.05");
        EXPECT_EQ(finish.value("NEW_VERSION").toObject().value("LOADER").toString(), "01.00.00.00");
    }
}

// Covers requests that fail before a device command is sent, then a request that meets a running
// one. One upgrader serves the whole test, so a refused start must leave it free for the next
// request.
TEST(FirmUpgrader1Module, PathRequestsThatCannotStartAreAnsweredOnce)
{
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    const QString folder = QFileInfo(WriteFile("x")).absolutePath();
    struct Case
    {
        const char *name;
        QJsonObject request;
        int subCode;
        int index;
    };
    // The path in the last case fails like the first one; the point there is the index, which
    // falls back to 0 and is reported as such in the event.
    const Case cases[] = {
        {"missing file", PathRequest("5", 1, folder + "/none.bin"), 1, 1},
        {"a folder", PathRequest("5", 1, folder), 1, 1},
        {"no path", QJsonObject{{"module", "5"}, {"index", 2}}, 1, 2},
        {"no index is index 0", QJsonObject{{"module", "5"}, {"firm_path", folder + "/none.bin"}}, 1, 0},
    };
    ZAVFirmUpgrader1 upgrader(&rig.owner);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that events[0] and the count of 1 speak of this request alone.
        rig.owner.events.clear();
        auto replies = std::make_shared<Replies>();
        upgrader.UpgradeModule(c.request, Record(replies));
        // There is no Drive before this check: the answer has to come inside UpgradeModule itself.
        ASSERT_EQ(replies->got.size(), 1u);
        EXPECT_EQ(replies->got[0].value("ERROR").toString(), "failure");
        // The one event is the final "finish"; a request that cannot start announces no earlier
        // step.
        ASSERT_EQ(rig.owner.events.size(), 1);
        const QJsonObject e = rig.owner.events[0];
        EXPECT_EQ(e.value("EVENT").toString(), "upgrade_step");
        EXPECT_EQ(e.value("UPGRADE_STEP").toString(), "finish");
        EXPECT_EQ(e.value("UPGRADE_RESULT").toString(), "failure");
        EXPECT_EQ(e.value("DEVICE_INDEX").toInt(), c.index);
        EXPECT_EQ(Code(e, "error_type_code"), 4);
        EXPECT_EQ(Code(e, "error_sub_code"), c.subCode);
        EXPECT_EQ(Code(e, "error_step_code"), 1);
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
    }
    EXPECT_EQ(rig.sim.ReceivedCount(), 0) << "nothing reached the device";

    // A second request during a run is refused; the first one still gets its own answer.
    rig.owner.events.clear();
    rig.Facts(MODULE_ID(5, 1), {{"block_size", 512}});
    auto first = std::make_shared<Replies>();
    auto second = std::make_shared<Replies>();
    // An image without payload is used for the run that does start, which also shows that a length
    // of 0 is no reason to refuse it.
    const QString path = WriteFile(TestImage(0));
    upgrader.UpgradeModule(PathRequest("5", 1, path), Record(first));
    upgrader.UpgradeModule(PathRequest("5", 1, path), Record(second));
    // The refusal is there before time moves, while the first run has not answered yet.
    ASSERT_EQ(second->got.size(), 1u);
    EXPECT_EQ(second->got[0].value("ERROR").toString(), "failure");
    ASSERT_TRUE(rig.Drive([&] { return !first->got.empty(); }));
    rig.Settle();
    ASSERT_EQ(first->got.size(), 1u);
    EXPECT_EQ(first->got[0].value("ERROR").toString(), "success")
        << "an empty image is written too: " << QJsonDocument(rig.owner.events.back()).toJson().constData();
    // Counted again after the first run's end, to show that this end does not answer the refused
    // request a second time.
    EXPECT_EQ(second->got.size(), 1u);
}

// A FIFO (whose open would wait for a writer for ever), a device that never ends and a file
// larger than the bound are refused at once, and nothing of them is read on the main thread.
TEST(FirmUpgrader1Module, OnlyARegularFileOfABoundedSizeIsRead)
{
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    zavtest::KeyOverrides settings;
    // The bound is lowered to 4096 bytes so that a small file can exceed it.
    settings.Set("upgrade_module_file_max_bytes", "4096");
    // One byte more than the bound, the smallest size that must be refused.
    const QString over = WriteFile(QByteArray(4097, 'x'));
    const QString folder = QFileInfo(over).absolutePath();
    // Made in the folder of the file above, with 100 bytes on offer. That is far below the bound,
    // so the refusal has to come from the kind of file and not from its size.
    FifoPeer fifo(folder + "/pipe.bin", QByteArray(100, 'p'));
    ASSERT_TRUE(fifo.Made());
    struct Case
    {
        const char *name;
        QString path;
        int subCode;
    };
    // Sub code 1 is also what a missing file gets, and 2 stands for a size over the bound. A size
    // check alone would let /dev/zero through, since a character device reports no length.
    const Case cases[] = {
        {"a FIFO", folder + "/pipe.bin", 1},
        {"a device that never ends", QStringLiteral("/dev/zero"), 1},
        {"larger than the bound", over, 2},
    };
    ZAVFirmUpgrader1 upgrader(&rig.owner);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.owner.events.clear();
        auto replies = std::make_shared<Replies>();
        upgrader.UpgradeModule(PathRequest("5", 1, c.path), Record(replies));
        // A blocking open or an endless read would hang in the call above, so reaching this line
        // is part of the test.
        ASSERT_EQ(replies->got.size(), 1u);
        EXPECT_EQ(replies->got[0].value("ERROR").toString(), "failure");
        ASSERT_EQ(rig.owner.events.size(), 1);
        EXPECT_EQ(Code(rig.owner.events[0], "error_sub_code"), c.subCode);
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
    }
    EXPECT_EQ(rig.sim.ReceivedCount(), 0) << "nothing reached the device";
}

// Each case makes the simulated module fail at one point of the dialogue and checks the type, sub
// code and step code of the single "finish" event.
TEST(FirmUpgrader1Module, DeviceFaultsEndTheRunOnceWithTheirCodes)
{
    struct Case
    {
        const char *name;
        QJsonObject facts;
        int type, sub, step;
    };
    // The 0x07 code is reported as a signed byte: 0xE1 is 225, and 225 - 256 = -31. The 0x0A code
    // stays unsigned, so 0xF2 is expected as 242. Silence gives sub code 0. The reboot case ends
    // in the stage wait, whose record has no step code, hence -999.
    const Case cases[] = {
        {"0x07 refused", {{"fail_07", 0xE1}}, 1, -31, 2},
        {"0x07 silent", {{"silent_07", -1}}, 1, 0, 2},
        {"0x08 refused", {{"fail_08", 0x05}}, 1, 5, 4},
        {"0x0A refused", {{"fail_0a", 0xF2}}, 1, 0xF2, 6},
        {"reboot never comes back", {{"back_ms", -1}}, 4, 12, -999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Gen1RunRig rig;
        ASSERT_TRUE(rig.started);
        const MODULE_ID module(5, 1);
        QJsonObject facts = c.facts;
        // Added to the case's own facts, so that the cases differ only in their fault.
        facts.insert("block_size", 512);
        rig.Facts(module, facts);
        ZAVFirmUpgrader1 upgrader(&rig.owner);
        auto replies = std::make_shared<Replies>();
        upgrader.UpgradeModule(PathRequest("5", 1, WriteFile(TestImage(3000))), Record(replies));
        // Some cases end only in their 180 s wait: steps longer than any try keep the settles few.
        ASSERT_TRUE(rig.Drive([&] { return !replies->got.empty(); }, 900000, 5000));
        rig.Settle();
        ASSERT_EQ(replies->got.size(), 1u);
        EXPECT_EQ(replies->got[0].value("ERROR").toString(), "failure");
        // Steps passed before the fault also raise events, so the "finish" events are picked out
        // and counted; a second one would mean that the run ended twice.
        std::vector<QJsonObject> finishes;
        for (const QJsonObject &e : rig.Events("upgrade_step")) {
            if (e.value("UPGRADE_STEP").toString() == "finish")
                finishes.push_back(e);
        }
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(finishes[0].value("UPGRADE_RESULT").toString(), "failure");
        EXPECT_EQ(Code(finishes[0], "error_type_code"), c.type);
        EXPECT_EQ(Code(finishes[0], "error_sub_code"), c.sub);
        EXPECT_EQ(Code(finishes[0], "error_step_code"), c.step);
        EXPECT_EQ(finishes[0].value("DEVICE").toString(), "5");
        EXPECT_EQ(rig.owner.attribute.isModuleUpgrade, 0);
    }
}

// After the verify step the module may report by itself. These cases script such pushes and check
// which of them end the run, which keep it waiting and what is sent in return.
TEST(FirmUpgrader1Module, StatusPushesFinishOrFailTheRun)
{
    const MODULE_ID module(5, 1);
    struct Case
    {
        const char *name;
        QJsonArray pushes;
        bool success;
        // One 0x41 goes out when a final status ends the run, whether it reports success or
        // failure; a run that ends in silence sends none.
        int stopPushes;     // 0x41 sent
        bool versionQuery;  // 0x01 after the pushes
        int reboots;        // "upgrade_package_reboot" events
        int type, sub;      // of a failure
    };
    // Builds one scripted push for the simulator: how long to wait, the command number and the
    // payload as hex text.
    const auto status = [](int delayMs, const QString &hex) {
        return QJsonObject{{"delay_ms", delayMs}, {"cmd_id", 0x42}, {"hex", hex}};
    };
    const QJsonObject reboot{{"delay_ms", 20}, {"cmd_id", 0x47}, {"hex", "010000"}};
    // Status 4 is final, and its result byte decides between success and failure; statuses 1 and 2
    // leave the run waiting. The short push "0401" would read as a finished success if its first
    // two bytes were enough, yet the run times out. The failure with the module's error expects no
    // type or sub code in the event, hence -999.
    const Case cases[] = {
        {"progress, reboot notice, finished", QJsonArray{status(10, StatusHex(1, 0)), reboot, status(30, StatusHex(4, 1))},
         true, 1, true, 1, 0, 0},
        {"finished with the module's error", QJsonArray{status(10, StatusHex(4, 0, 0x25, 0x33))}, false, 1, false, 0,
         -999, -999},
        {"one push, then silence", QJsonArray{status(10, StatusHex(2, 0))}, false, 0, false, 0, 4, 12},
        {"reboot notice, then silence", QJsonArray{reboot}, false, 0, false, 1, 4, 12},
        {"a short push counts for nothing", QJsonArray{status(10, "0401")}, false, 0, false, 0, 4, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator for each case keeps the request counts below from adding up.
        Gen1RunRig rig;
        ASSERT_TRUE(rig.started);
        ASSERT_TRUE(rig.owner.front_end.Start());
        // The module reports by itself after 0xF7; the version it then answers is read back.
        rig.Facts(module, {{"block_size", 512}, {"verify_push", true}, {"pushes", c.pushes}, {"app", 0x01020306}});
        ZAVFirmUpgrader1 upgrader(&rig.owner);
        // The error record keeps what the verify step left (the push names none of its own).
        auto replies = std::make_shared<Replies>();
        upgrader.UpgradeModule(PathRequest("5", 1, WriteFile(TestImage(2000))), Record(replies));
        // Silence after a push ends in the 180 s wait: steps longer than any try keep the settles few.
        ASSERT_TRUE(rig.Drive([&] { return !replies->got.empty(); }, 900000, 5000));
        rig.Settle();
        ASSERT_EQ(replies->got.size(), 1u);
        EXPECT_EQ(replies->got[0].value("ERROR").toString(), c.success ? "success" : "failure");
        EXPECT_EQ(rig.Requests(module, 0x41), c.stopPushes);
        EXPECT_EQ(rig.Requests(module, 0x01) > 0, c.versionQuery);
        // The reboot notice raises an event of its own but does not complete the run: with nothing
        // after it, the stage wait still runs out.
        EXPECT_EQ(int(rig.Events("upgrade_package_reboot").size()), c.reboots);
        const std::vector<QJsonObject> seen = rig.owner.front_end.WaitEvents("upgrade_step", rig.Events("upgrade_step").size());
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().value("UPGRADE_STEP").toString(), "finish");
        EXPECT_EQ(seen.back().value("UPGRADE_RESULT").toString(), c.success ? "success" : "failure");
        if (c.reboots) {
            EXPECT_EQ(rig.owner.front_end.WaitEvents("upgrade_package_reboot", 1).size(), 1u);
        }
        if (c.success) {
            EXPECT_EQ(seen.back().value("NEW_VERSION").toObject().value("FIRMWARE").toString(), "01.02.03.06");
        }
        if (!c.success) {
            EXPECT_EQ(Code(seen.back(), "error_type_code"), c.type);
            EXPECT_EQ(Code(seen.back(), "error_sub_code"), c.sub) << "4/12: the wait after the last push ran out";
        }
    }
}

// Calls both push handlers with no run going. They must neither raise an event nor answer the
// device.
TEST(FirmUpgrader1Module, PushesOutsideAModuleRunChangeNothing)
{
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    ZAVFirmUpgrader1 upgrader(&rig.owner);
    // A whole push this time: five header bytes, then the ten-byte payload. It holds a final
    // failure, the status that would end a run and send 0x41 if one were going.
    const QByteArray status = QByteArray::fromHex("05010a0000" + StatusHex(4, 0, 0x25, 0x33).toLatin1());
    upgrader.OnPushUpgradeStatus(std::vector<char>(status.begin(), status.end()));
    upgrader.OnPushUpgradeRebootStatus(RebootNotification2{});
    rig.Settle();
    EXPECT_TRUE(rig.owner.events.isEmpty());
    EXPECT_EQ(rig.sim.ReceivedCount(), 0);
}

// A list and a path request use the same upgrader, and the list came first. The refusal must not
// disturb the module run in progress, nor the callback that waits for the end of the list.
TEST(FirmUpgrader1Module, PathRequestDuringAListIsRefusedAndTheListStillEnds)
{
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    const MODULE_ID module(5, 1);
    rig.Facts(module, {{"block_size", 512}});
    class ListUpgrader : public ZAVFirmUpgrader1
    {
    public:
        using ZAVFirmUpgrader1::ZAVFirmUpgrader1;
        // Opens the list of the base class to the test, which fills it directly instead of
        // unpacking a package.
        std::vector<tagUPGRADE_FIRM_ITEM> &List() { return upgrade_firm_list_; }
    };
    ListUpgrader upgrader(&rig.owner);
    tagUPGRADE_FIRM_ITEM item;
    item.module = module;
    item.data = TestImage(3000, 1);
    // Parsed before the item goes into the list, because this call takes the header off data and
    // sets the digest.
    item.ParseImageHeader();
    upgrader.List().push_back(item);
    // UpgradeModuleList is called directly here, so the test sets this flag itself.
    rig.owner.attribute.is_upgrading = 1;
    int calls = 0;
    bool ok = false;
    upgrader.UpgradeModuleList(0, "02.00.00.00", [&](bool done, const QJsonObject &) {
        ++calls;
        ok = done;
    });
    // Advances in steps of 500 ms up to the first 0x09 request, so that the path request falls
    // into a run that has begun but is not finished.
    ASSERT_TRUE(rig.Drive([&] { return rig.Requests(module, 0x09) > 0; }, 60000, 500));

    // The list's module run is going: a path request is refused at once and leaves it alone.
    auto replies = std::make_shared<Replies>();
    upgrader.UpgradeModule(PathRequest("5", 2, WriteFile(TestImage(1000))), Record(replies));
    ASSERT_EQ(replies->got.size(), 1u);
    EXPECT_EQ(replies->got[0].value("ERROR").toString(), "failure");
    const std::vector<QJsonObject> refused = rig.Events("upgrade_step");
    // The one step event belongs to the refusal: up to here the list's own run has raised none of
    // this kind.
    ASSERT_EQ(refused.size(), 1u);
    // Sub code 3 means that another run is going; the file checks use 1 and 2.
    EXPECT_EQ(Code(refused[0], "error_sub_code"), 3);

    ASSERT_TRUE(rig.Drive([&] { return calls > 0; }, 900000, 1000));
    rig.Settle();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ok);
    // The refused request named module 5/2, and no 0x07 reached it, not even after the list had
    // ended.
    EXPECT_EQ(rig.Requests(MODULE_ID(5, 2), 0x07), 0);
}

// Three runs with one upgrader: a list of three whose second module fails, a list of one with the
// package form of the progress events, and an empty list.
TEST(FirmUpgrader1Module, ListProgressIsOverallAndTheFirstFailureEndsTheList)
{
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    const MODULE_ID modules[] = {MODULE_ID(5, 1), MODULE_ID(5, 2), MODULE_ID(5, 3)};
    for (const MODULE_ID &m : modules)
        rig.Facts(m, {{"block_size", 512}});
    // The fault sits at 0x0A, so the second module still goes through its earlier steps and adds
    // to the progress before it fails.
    rig.Facts(modules[1], {{"fail_0a", 0xF2}});

    // Reads the list and progress state the pack runs share.
    class ListUpgrader : public ZAVFirmUpgrader1
    {
    public:
        using ZAVFirmUpgrader1::ZAVFirmUpgrader1;
        std::vector<tagUPGRADE_FIRM_ITEM> &List() { return upgrade_firm_list_; }
    };
    ListUpgrader upgrader(&rig.owner);
    for (const MODULE_ID &m : modules) {
        tagUPGRADE_FIRM_ITEM item;
        item.module = m;
        item.data = TestImage(3000, int(m.index));
        item.ParseImageHeader();
        upgrader.List().push_back(item);
    }
    rig.owner.attribute.is_upgrading = 1;
    int calls = 0;
    // Starts as true so that the expected false has to come from the callback.
    bool ok = true;
    QJsonObject result;
    upgrader.UpgradeModuleList(0, "02.00.00.00", [&](bool done, const QJsonObject &r) {
        ++calls;
        ok = done;
        result = r;
    });
    ASSERT_TRUE(rig.Drive([&] { return calls > 0; }, 900000, 1000));
    rig.Settle();
    ASSERT_EQ(calls, 1);
    EXPECT_FALSE(ok);
    // The failed module is named by its type and index with two digits each: type 5, index 2 gives
    // 0502.
    EXPECT_EQ(result.value("target").toString(), "0502");
    EXPECT_EQ(Code(result, "error_type_code"), 1);
    EXPECT_EQ(Code(result, "error_sub_code"), 0xF2);
    EXPECT_EQ(Code(result, "error_step_code"), 6);
    EXPECT_EQ(rig.Requests(modules[2], 0x07), 0) << "the list stops at the failed module";

    // Overall progress: the first module's shares make a third of the way, the second module
    // starts above it, and no value is sent twice.
    int last = -1;
    int firstOfSecond = -1;
    for (const QJsonObject &e : rig.Events("upgrade_package_progress")) {
        EXPECT_EQ(e.value("PACKAGE_VERSION").toString(), "02.00.00.00");
        const int p = e.value("PROGRESS").toInt();
        EXPECT_GT(p, last);
        // The first of three modules can reach at most 100 / 3 = 33 in integer division, so a
        // value above 33 belongs to the second.
        if (p > 33 && firstOfSecond < 0)
            firstOfSecond = p;
        last = p;
    }
    EXPECT_EQ(firstOfSecond, 34) << "(2 + 100) / 3, the second module's prepare: its 0x07 gives 33, which the "
                                    "first module's version step already sent";
    // 196 / 3 is 65. The third module's part of the scale stays unused because the list ended
    // before it.
    EXPECT_EQ(last, (96 + 100) / 3) << "the second module's verify";

    // The package-status form of the same progress.
    rig.owner.events.clear();
    // This flag switches the progress from upgrade_package_progress events to
    // push_upgrade_firm_pack_status ones; the two are not sent side by side.
    rig.owner.attribute.is_firm_pack = 1;
    rig.Facts(modules[1], {{"fail_0a", 0}});
    // With a single module left, overall progress equals that module's own share.
    upgrader.List().resize(1);
    calls = 0;
    upgrader.UpgradeModuleList(0, "02.00.00.01", [&](bool done, const QJsonObject &r) {
        ++calls;
        ok = done;
        result = r;
    });
    ASSERT_TRUE(rig.Drive([&] { return calls > 0; }, 900000, 1000));
    EXPECT_TRUE(ok);
    // The result object is filled for a failure, with target and codes as above, and empty for a
    // success.
    EXPECT_TRUE(result.isEmpty());
    const std::vector<QJsonObject> status = rig.Events("push_upgrade_firm_pack_status");
    ASSERT_FALSE(status.empty());
    EXPECT_TRUE(rig.Events("upgrade_package_progress").empty());
    EXPECT_EQ(status.back().value("VALUE").toObject().value("step").toInt(), 2);
    // Progress stops at 99; the completion itself is told through the callback.
    EXPECT_EQ(status.back().value("VALUE").toObject().value("progress").toInt(), 99);
    EXPECT_EQ(status.back().value("VALUE").toObject().value("version").toString(), "02.00.00.01");

    // An empty list is done at once, with no command.
    const int received = rig.sim.ReceivedCount();
    upgrader.List().clear();
    calls = 0;
    upgrader.UpgradeModuleList(0, "x", [&](bool done, const QJsonObject &r) {
        ++calls;
        ok = done;
        result = r;
    });
    // Checked without a Drive, so the callback runs before UpgradeModuleList returns. Callers must
    // be ready for that.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rig.sim.ReceivedCount(), received);
}

namespace {

// Has no command port to offer: the enumerator serves as a plain list here, filled by hand through
// AddModule.
class EnumeratorOwner : public IZAVDeviceInfoOwner
{
public:
    MODULE_ID HostEndpoint() const override { return MODULE_ID(10, 0); }
    std::shared_ptr<ZAVCmdIo> CmdIo() const override { return nullptr; }
};

} // namespace

// A focus motor of the rule's products enters upgrade mode through the first sibling, in the
// module list's order, whose loader runs; then the motor itself is asked, then its status.
TEST(FirmUpgrader1Module, FocusMotorEntersThroughASiblingWithALoader)
{
    Gen1RunRig rig;
    ASSERT_TRUE(rig.started);
    // The override is taken back in the destructor, so it also goes when a failed ASSERT leaves
    // the test early.
    struct ProductRule
    {
        ProductRule() { ZAVKeyStore::SetOverride(QStringLiteral("upgrade_focus_motor_products"), "test-air-papa"); }
        ~ProductRule() { ZAVKeyStore::SetOverride(QStringLiteral("upgrade_focus_motor_products"), QByteArray()); }
    } rule;
    EnumeratorOwner deviceOwner;
    ZAVDeviceInfoEnumerator enumerator(&deviceOwner);
    // The order of these three calls is the point. 31/4 comes first but has no loader version, so
    // it is passed over; 31/6 is the next and has one; 31/5 is the motor being upgraded, not a
    // sibling.
    enumerator.AddModule(MODULE_ID(31, 4), QString());
    enumerator.AddModule(MODULE_ID(31, 6), QString()).loaderVersion.FromString("01.00.00.01", tagVERSION::kDotted4);
    enumerator.AddModule(MODULE_ID(31, 5), QString()).loaderVersion.FromString("01.00.00.02", tagVERSION::kDotted4);
    rig.owner.enumerator = &enumerator;
    // All of these answer in the simulator, 31/4 included, so the choice of 31/6 cannot come from
    // the others being silent.
    for (int index : {4, 5, 6, 7})
        rig.Facts(MODULE_ID(31, uint32_t(index)), {{"block_size", 512}});

    ZAVFirmUpgrader1 upgrader(&rig.owner);
    auto replies = std::make_shared<Replies>();
    upgrader.UpgradeModule(PathRequest("31", 5, WriteFile(TestImage(1000))), Record(replies));
    ASSERT_TRUE(rig.Drive([&] { return !replies->got.empty(); }, 900000, 1000));
    rig.Settle();
    // The enumerator is a local declared after the rig and is destroyed before it, so the rig's
    // owner must not keep the pointer.
    rig.owner.enumerator = nullptr;
    ASSERT_EQ(replies->got.size(), 1u);

    // The first three requests of the dialogue, with their receivers.
    std::vector<std::string> first;
    // Keeps requests of command set 0 and skips acknowledgements and other sets, which would shift
    // the first three entries.
    for (const QJsonObject &f : rig.sim.Received()) {
        if (f.value("cmd_set").toInt() != 0 || f.value("ack").toBool())
            continue;
        const QJsonArray r = f.value("receiver").toArray();
        // Writes the command as two hex digits and the receiver in decimal: command 0x0c to type
        // 31, index 5 becomes 0c>31.5.
        first.push_back(QStringLiteral("%1>%2.%3").arg(f.value("cmd_id").toInt(), 2, 16, QChar('0')).arg(r[0].toInt()).arg(r[1].toInt()).toStdString());
        if (first.size() == 3)
            break;
    }
    EXPECT_EQ(first, (std::vector<std::string>{"07>31.6", "07>31.5", "0c>31.5"}));
}
