// The register-protocol upgrader against the device simulator's register devices on a
// pseudo-terminal (several devices behind one connected device, V1 and V3), the real register
// agent with the recording server as firmware server over HTTPS, and the real pack-list
// refresher. The transfer is a test double: its own steps are tested with their peers elsewhere.
// Every wait runs on the manual clock.
#include "AgentAnswers.h"
#include "SimLinkSettler.h"
#include "TestUpgradeOwner.h"
#include "UpgradeFrontEnd.h"
#include "RegisterTestRecords.h"
#include "UpgradeTestKeys.h"
#include "WebAnswers.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVAppModel.h"
#include "Compress_Pro.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVDeviceDll.h"
#include "ZAVFirmRegisterPackListRefresher.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVFirmRegisterTransfer.h"
#include "ZAVFirmRegisterUpgrader.h"
#include "FtpTestServer.h"
#include "ZAVGeneralFileTransfer.h"
#include "ZAVKeyStore.h"
#include "ZAVOfdmRecords.h"
#include "ZAVTestUtil.h"
#include "ZAVTimer.h"
#include "ZAVUpgradeMgr.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

using namespace upgradetest;
using namespace webtest;

namespace {

// Takes devices from their register pushes through dialogue, transfer and status pushes to the
// single answer of a run. The base fixture ties simulator, manual clock, service agent, refresher
// and upgrader to one owner; derived fixtures put in another transfer or add local packages. A
// test registers devices, scripts their facts, starts a run and drives the clock, then reads the
// replies, the owner's events and the frames received. Registrations expire on that same clock, so
// runs refresh them first. Where work goes on in real time, a hold function keeps the clock from
// overtaking it.
const MODULE_ID kHost(10, 1);     // the host endpoint the devices register to
const MODULE_ID kMain(1, 0);      // the connected device
const MODULE_ID kPayload(17, 0);  // a payload behind it
const MODULE_ID kCamera(8, 2);    // another device behind it
const QString kVersion = QStringLiteral("01.02.0300");

// The transfer as the run sees it: records what it is asked and answers as told.
class TestTransfer : public IZAVRegisterTransfer
{
public:
    // The size handed back is the preset number and has nothing to do with any real file, so a
    // test can tell from the announced size whether the archive or the separate files were
    // planned.
    TarPack GenerateTarPack(const MODULE_ID &id, uint64_t &size) override
    {
        tar_asked.push_back(id);
        size = tar_size;
        return tar_ok ? TarPack::kMade : TarPack::kFailed;
    }
    // The check is answered at once and from within the call, so a run on this double never waits
    // for a network address.
    void CheckFtpAndFinish(const QString &host, const QString &path, const MODULE_ID &, std::function<void()> done) override
    {
        ftp_hosts << host;
        ftp_paths << path;
        done();
    }
    // The whole device order of a run arrives in one call, so the number of entries in orders is
    // the number of transfers begun. The answer is given before the call returns.
    void Transfer(const std::vector<MODULE_ID> &order, ZAVSteps::Next done) override
    {
        orders.push_back(order);
        if (fail)
            done(ZAVFirmRegisterUpgrader::StepFailure("transfer failed", "传输失败", ZAVFirmwareUpgrader::kStageTransfer));
        else
            done(ZAVSteps::Answer::Ok());
    }
    bool tar_ok = true;
    // Chosen to differ from the planned bytes of the separate files, which the tests compare with
    // it.
    uint64_t tar_size = 5000;
    bool fail = false;
    std::vector<MODULE_ID> tar_asked;
    QStringList ftp_hosts;
    QStringList ftp_paths;
    std::vector<std::vector<MODULE_ID>> orders;
};

QString Hex(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex());
}

using registertest::Md5;
using registertest::RegisterRecord;
using registertest::SignedCfg;

class RegisterUpgraderTest : public ::testing::Test
{
protected:
    // The order matters: the servers and settings come first, then the clock, then the link, and
    // only then the objects that use them. The agent and the refresher are put into the owner
    // before the upgrader is made, as the upgrader reaches them through it.
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        Keys();
        // Each firmware server number gets its own path on the recording server. The scripts in
        // this file answer under /s0 only, so a request to another server number finds no scripted
        // answer.
        for (int i = 0; i < 4; ++i)
            ZAVKeyStore::SetOverride(QStringLiteral("firm_register_server_url_%1").arg(i),
                                     Servers::Get().recorder.Url(QStringLiteral("/s%1").arg(i)).toUtf8());
        // Lists are separated by "|", and the order gives each kind a rank. With zi121=1 and
        // ac=100 the payload goes before the connected device in a run that holds both.
        Settings({{"register_modkit_devices", "kit1|kit2"},
                  {"register_ku107_device", "ku107"},
                  {"register_hidden_devices", "hid"},
                  {"register_upgrade_order", "cam=2|zi121=1|ac=100"},
                  {"register_low_power_products", "lowprod"},
                  {"register_v3_product", "prodx"}});
        AppModel().setValue("user_token", "tok-123");
        ZAVDeviceDll::g_DllOptions.options.insert("sn", 1);
        Servers::Get().recorder.ClearRecords();
        clock = std::make_shared<ZAVManualClock>();
        // Installed before the link, the agent and the upgrader exist, so that their timers are on
        // the manual clock from the start.
        ZAVClock::Install(clock);
        // Qt takes the application's data location on Linux from this variable, so archives,
        // unpacked packages and configuration files land in the test's temporary folder.
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        ASSERT_TRUE(sim.Start({"--handlers", "register", "--handlers", "camera", "--handlers", "ftreceiver",
                               "--handlers", "ofdm", "--handlers", "rc"}))
            << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
        owner.attribute.cmd_io = io;
        owner.attribute.sender = kHost;
        owner.attribute.module = kMain;
        owner.attribute.device_name = "prodx";
        owner.attribute.product_type = "Uav";
        owner.firm_cache_folder = data.path() + "/firm_cache/";
        agent = std::make_shared<ZAVFirmRegisterServiceAgent>(&owner);
        owner.firm_cache_folder = data.path() + "/firm_cache/";
        owner.agent = agent;
        refresher = std::make_shared<ZAVFirmRegisterPackListRefresher>(&owner);
        owner.refresher = refresher;
        upgrader = std::make_shared<ZAVFirmRegisterUpgrader>(&owner);
        owner.register_upgrader = upgrader;
        // The double replaces the real transfer for the base tests. Derived fixtures call
        // SetTransfer again with their own.
        transfer = std::make_shared<TestTransfer>();
        upgrader->SetTransfer(transfer);
    }
    // Taken down in the reverse order. The upgrader is held both here and in the owner, so both
    // references must go before it is destroyed, and that has to happen while the link and the
    // clock still exist.
    void TearDown() override
    {
        upgrader.reset();
        owner.register_upgrader.reset();
        refresher.reset();
        owner.refresher = nullptr;
        agent.reset();
        owner.agent = nullptr;
        // An assertion in SetUp can end it before the link was made, and TearDown runs all the
        // same.
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
        // The settings are process-wide, so every name a test overrode through Settings is
        // overridden once more with an empty value.
        for (const auto &s : set_)
            ZAVKeyStore::SetOverride(s, QByteArray());
        for (int i = 0; i < 4; ++i)
            ZAVKeyStore::SetOverride(QStringLiteral("firm_register_server_url_%1").arg(i), QByteArray());
        ZAVDeviceDll::g_DllOptions.options.remove("sn");
    }
    // Names are noted as they are set, so a test may add settings at any point and leave the
    // cleaning up to TearDown. A name set in several rows is noted several times, which does no
    // harm.
    void Settings(const std::vector<std::pair<const char *, const char *>> &pairs)
    {
        for (const auto &p : pairs) {
            ZAVKeyStore::SetOverride(p.first, p.second);
            set_.push_back(p.first);
        }
    }

    // A push from a device to the host, V1 or (with ext) V3.
    void Push(int cmdId, const MODULE_ID &from, const QByteArray &payload, int version = 1, int ext = 0,
              const MODULE_ID &to = kHost)
    {
        // Every frame gets a new sequence number, so a repeated registration is a new push and not
        // a repetition of an earlier frame.
        QJsonObject frame{{"version", version},
                          {"sender", QJsonArray{int(from.type), int(from.index)}},
                          {"receiver", QJsonArray{int(to.type), int(to.index)}},
                          {"seq", seq_++},
                          {"cmd_set", 0},
                          {"cmd_id", cmdId},
                          {"ack", false},
                          {"ack_type", 2},
                          {"payload", Hex(payload)}};
        // Only V3 frames carry an extension for the sender.
        if (version == 3)
            frame.insert("sender_ext", ext);
        sim.Send(frame);
    }
    void RegisterMain(const QString &name = "ac_main")
    {
        // Push 0x81 only says which device is the connected one. It does not put that device into
        // the table of devices to upgrade; its own 0x82 push does, so the tests send both.
        Push(0x81, kMain, RegisterRecord(name.toLatin1()));
    }
    void RegisterDevice(const MODULE_ID &id, const QByteArray &name, bool main = false, int version = 1, int ext = 0)
    {
        // A main record always leaves from the connected device, whatever id was passed, while the
        // record inside still carries the id.
        Push(0x82, main ? kMain : id, RegisterRecord(name, id, main), version, ext);
    }
    void Facts(const MODULE_ID &device, QJsonObject facts)
    {
        // The facts are merged into what the simulated device already holds and stay until they
        // are changed. Loops over several rows therefore have to reset whatever an earlier row
        // scripted.
        facts.insert("cmd", "register");
        facts.insert("module", QJsonArray{int(device.type), int(device.index)});
        ASSERT_FALSE(sim.Command(facts).isEmpty());
    }
    // Requests (not acks) the device received, of one command (of the general set unless told).
    QList<QJsonObject> Requests(int cmdId, const MODULE_ID &to, int cmdSet = 0) const
    {
        QList<QJsonObject> out;
        // Repeated tries are separate frames and are counted one by one, so the size of this list
        // also tells how often a silent device was asked.
        for (const QJsonObject &f : sim.Received()) {
            const QJsonArray r = f.value("receiver").toArray();
            if (f.value("cmd_set").toInt() == cmdSet && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool() &&
                r.at(0).toInt() == int(to.type) && r.at(1).toInt() == int(to.index))
                out << f;
        }
        return out;
    }
    // Acks the host gave to a device's pushes.
    int Acks(int cmdId, const MODULE_ID &to) const
    {
        int n = 0;
        for (const QJsonObject &f : sim.Received()) {
            // The command set is not compared here, unlike in Requests; only the command id and
            // the receiver are.
            const QJsonArray r = f.value("receiver").toArray();
            if (f.value("cmd_id").toInt() == cmdId && f.value("ack").toBool() && r.at(0).toInt() == int(to.type) &&
                r.at(1).toInt() == int(to.index))
                ++n;
        }
        return n;
    }
    bool Drive(const std::function<bool()> &done, int maxClockMs = 20000, int stepMs = 200)
    {
        // The limit and the step are manual-clock time, not real time. hold_clock is passed on at
        // each call, so a fixture can replace it at any moment.
        return settler.Drive(sim, *io, *clock, done, maxClockMs, stepMs, hold_clock);
    }
    // Lets the frames under way arrive and be handled without moving the clock.
    void Settle() { settler.Settle(sim, *io); }
    QList<QJsonObject> Events(const QString &name) const
    {
        // Only the "VALUE" part of each event is returned, in the order sent. Fields that stand
        // beside it have to be read from owner.events.
        QList<QJsonObject> out;
        for (const QJsonObject &e : owner.events)
            if (e.value("EVENT").toString() == name)
                out << e.value("VALUE").toObject();
        return out;
    }
    std::string Trace() const
    {
        std::string out = "frames:";
        for (const QJsonObject &f : sim.Received())
            out += " " + std::to_string(f.value("cmd_id").toInt()) + (f.value("ack").toBool() ? "a" : "");
        out += "\nevents:";
        for (const QJsonObject &e : owner.events)
            out += " " + QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
        return out + "\n";
    }

    // The connected device and the devices behind it registered and known to the agent: the
    // firmware server lists one version of each key with one module.
    void Registered(const std::vector<std::pair<MODULE_ID, QByteArray>> &devices)
    {
        // Remembered so that Refresh can repeat the same registrations before each run.
        registered_ = devices;
        RegisterMain();
        RegisterDevice(kMain, "ac_main", true);
        for (const auto &d : devices)
            RegisterDevice(d.first, d.second);
        // The upgrader and the refresher keep tables of their own, and the refresher's fills only
        // after the version query was answered. Both are awaited; the extra one is the connected
        // device.
        ASSERT_TRUE(Drive([&] { return upgrader->RegisterDevices().size() == devices.size() + 1 &&
                                       refresher->Devices().size() == devices.size() + 1; }))
            << Trace();
        QJsonObject script;
        const QByteArray module = module_bytes;
        // All keys get the same list, the same signed configuration and the same module from
        // server 0. The roles are of use only to the test on support roles; the others ignore
        // them.
        script.insert("/s0/getfile/getallfile",
                      QJsonObject{{"body", QString::fromUtf8(QJsonDocument(QJsonArray{QJsonObject{
                                                                               {"product_version", kVersion},
                                                                               {"flow", ""},
                                                                               {"roles", QJsonArray{"pilot", "Pilot", "hv-pro", "bogus"}}}})
                                                                .toJson())},
                                  {"status", 200}});
        script.insert("/s0/getfile/download", QJsonObject{{"body_hex", Hex(SignedCfg(kVersion, module, module_name))}, {"status", 200}});
        script.insert("/s0/getfile/firmware", QJsonObject{{"body_hex", Hex(module)}, {"status", 200}});
        Servers::Get().recorder.SetScript(script);
        std::vector<QString> names{"ac"};
        for (const auto &d : devices)
            names.push_back(QString::fromLatin1(d.second).section('_', 0, 0).toLower());
        for (const QString &name : names) {
            auto a = std::make_shared<Answers>();
            // A run looks up its versions in the lists the agent has cached. Without these
            // requests a run would end with the missing-list error that a test further down
            // provokes on purpose.
            agent->GetProductConfigInfo({name, 1, 0, ""}, "", Record(a));
            ASSERT_TRUE(WaitAnswer(a, 30000));
            ASSERT_TRUE(a->ok) << name.toStdString();
        }
        // Registering produces events of its own. They are dropped so that a test counts only what
        // its run sends.
        owner.events.clear();
    }

    // The registered devices push again, as they do every few seconds: the table keeps them.
    void Refresh()
    {
        RegisterMain();
        RegisterDevice(kMain, "ac_main", true);
        for (const auto &d : registered_)
            RegisterDevice(d.first, d.second);
        Settle();
    }

    // Starts an upgrade of id and lets it run until it has answered.
    QList<QJsonObject> Upgrade(const MODULE_ID &id, int maxClockMs = 60000, bool onlyTransfer = false)
    {
        Refresh();
        // The reply handler appends to the list and never overwrites, so a second answer to the
        // same request stays visible.
        replies.clear();
        // Counted before the start, because events of an earlier run may still be in the list and
        // must not pass for the transfer stage of this one.
        const int before = Events("push_transfer_progress").size();
        upgrader->UpgradeDeviceFirmPack(id, kVersion, onlyTransfer, [this](const QJsonObject &r) { replies << r; });
        // The firmware comes over HTTP first: the clock moves only for the 100 ms start and
        // then waits for this run's download to have finished.
        clock->AdvanceMs(100);
        zavtest::WaitFor([&] { return !replies.isEmpty() || Events("push_transfer_progress").size() > before; }, 30000);
        RunToEnd(maxClockMs);
        return replies;
    }
    void RunToEnd(int maxClockMs)
    {
        // A run that never answers just uses up the clock limit here; the caller finds out from an
        // empty replies list.
        Drive([&] { return !replies.isEmpty(); }, maxClockMs);
        Settle();
    }
    // Starts an upgrade of id and lets it run until the device has accepted the start and the run
    // waits for its status pushes; false (with the trace) when it ended or stalled before.
    // Starts an upgrade of id and waits until its firmware has come over HTTP (the transfer stage
    // opens) or it has ended; the clock moves only for the 100 ms start.
    ::testing::AssertionResult Start(const MODULE_ID &id)
    {
        Refresh();
        replies.clear();
        const int before = Events("push_transfer_progress").size();
        upgrader->UpgradeDeviceFirmPack(id, kVersion, false, [this](const QJsonObject &r) { replies << r; });
        clock->AdvanceMs(100);
        // A transfer stage of this run, not one of an earlier run still in the events.
        if (!zavtest::WaitFor([&] { return !replies.isEmpty() || Events("push_transfer_progress").size() > before; }, 30000))
            return ::testing::AssertionFailure() << Trace();
        // Success is also returned when the run has already ended, so a caller that needs a living
        // run has to look at replies.
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult RunUntilPushWait(const MODULE_ID &id)
    {
        const ::testing::AssertionResult started = Start(id);
        if (!started)
            return started;
        // An early answer ends the wait at once, so a run that failed is not driven through the
        // whole limit, and it is then turned into a failure together with its trace.
        if (!Drive([&] { return upgrader->WaitPushRunning() || !replies.isEmpty(); }, 60000) || !replies.isEmpty())
            return ::testing::AssertionFailure() << Trace();
        return ::testing::AssertionSuccess();
    }
    QJsonObject Result() const
    {
        const auto results = Events("push_upgrade_result");
        // With no result at all this is an empty object whose fields read as 0 or an empty string.
        // A test that expects a 0 should therefore also count the events.
        return results.isEmpty() ? QJsonObject() : results.last();
    }

    // Declared first and so destroyed last: the objects below may have files in this folder until
    // they are gone.
    QTemporaryDir data;
    TrustTestCa trust;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    SimLinkSettler settler;
    FrontEndOwner owner;
    std::shared_ptr<ZAVFirmRegisterServiceAgent> agent;
    std::shared_ptr<ZAVFirmRegisterPackListRefresher> refresher;
    std::shared_ptr<ZAVFirmRegisterUpgrader> upgrader;
    std::shared_ptr<TestTransfer> transfer;
    QList<QJsonObject> replies;
    // Work off the link that Drive lets end before it moves the clock (see SimLinkSettler::Drive).
    std::function<bool()> hold_clock;
    // The one firmware module the firmware server lists for every device.
    QString module_name = "app.bin";
    // 1500 bytes by default. Both the name and the bytes can be changed before Registered, which
    // signs them into the configuration it scripts.
    QByteArray module_bytes = QByteArray(1500, 'm');

private:
    std::vector<QByteArray> set_;
    std::vector<std::pair<MODULE_ID, QByteArray>> registered_;
    // Starts well away from the sequence number 9 that some tests write into their own frames.
    int seq_ = 100;
};

// ---------------------------------------------------------------------------------------------
// The device table

TEST_F(RegisterUpgraderTest, DevicesRegisteringAtOnceAreAckedTabledAndAskedOnceEach)
{
    // All four pushes go out before anything is driven, so the upgrader has to handle them as they
    // arrive together. The names are sent in mixed case and must come out in lower case, as
    // "AC_main" becomes "ac".
    RegisterMain();
    RegisterDevice(kMain, "AC_main", true);
    RegisterDevice(kPayload, "ZI121_payload");
    RegisterDevice(kCamera, "cam_x", false, 3, 2);
    ASSERT_TRUE(Drive([&] { return refresher->Devices().size() == 3; }))
        << Trace() << upgrader->RegisterDevices().size() << " " << refresher->Devices().size();

    EXPECT_EQ(Acks(0x81, kMain), 1);
    EXPECT_EQ(Acks(0x82, kMain), 1);
    EXPECT_EQ(Acks(0x82, kPayload), 1);
    EXPECT_EQ(Acks(0x82, kCamera), 1);
    ASSERT_TRUE(upgrader->IsMainDeviceRegistered());
    EXPECT_EQ(upgrader->MainDevice().device_name, "ac");
    const auto &table = upgrader->RegisterDevices();
    // The entry is looked up with the name and the extension of the V3 frame, so it shows that the
    // extension was kept with the device.
    MODULE_ID camera = kCamera;
    camera.name = "cam";
    camera.extension = 2;
    ASSERT_EQ(table.count(camera), 1u);
    EXPECT_EQ(table.at(camera).receiver_id, kHost);
    EXPECT_EQ(upgrader->GetRegisteredDevice("zi121"), kPayload);
    EXPECT_EQ(upgrader->FindRegisterDevice(kPayload), kHost);
    // A device that is not in the table gets the default host endpoint (10,1), the one the owner
    // sends from.
    EXPECT_EQ(upgrader->FindRegisterDevice(MODULE_ID(9, 9)), MODULE_ID(10, 1));
    EXPECT_TRUE(refresher->Devices().at(kMain).is_main);

    // One version query each; the V3 device is asked over V3 at its extension.
    EXPECT_EQ(Requests(0x01, kMain).size(), 1);
    EXPECT_EQ(Requests(0x01, kPayload).size(), 1);
    const auto cameraQueries = Requests(0x01, kCamera);
    ASSERT_EQ(cameraQueries.size(), 1);
    EXPECT_EQ(cameraQueries[0].value("version").toInt(), 3);
    EXPECT_EQ(cameraQueries[0].value("receiver_ext").toInt(), 2);

    // The same registration again only refreshes: no new query.
    RegisterDevice(kPayload, "ZI121_payload");
    Settle();
    EXPECT_EQ(Acks(0x82, kPayload), 2);
    EXPECT_EQ(Requests(0x01, kPayload).size(), 1);
    // A new receiver makes it new again.
    Push(0x82, kPayload, RegisterRecord("ZI121_payload", kPayload), 1, 0, MODULE_ID(10, 3));
    ASSERT_TRUE(Drive([&] { return Requests(0x01, kPayload).size() == 2; })) << Trace();
    EXPECT_EQ(upgrader->FindRegisterDevice(kPayload), MODULE_ID(10, 3));
}

TEST_F(RegisterUpgraderTest, MalformedRegisterPushesAreAckedAndChangeNothing)
{
    struct Case
    {
        const char *what;
        QByteArray payload;
    };
    // The record has 64 bytes. The name field takes the first 40, byte 40 holds the index and byte
    // 41 the type of the device.
    QByteArray noNul(64, 'a');
    noNul[40] = static_cast<char>(kPayload.index);
    noNul[41] = static_cast<char>(kPayload.type);
    noNul[44] = 0;
    // Every push gets its acknowledgement, but none of these makes a table entry. "_zi121" has
    // nothing before its underscore, so its kind is empty. One byte less or more than 64 rejects a
    // record whose content is otherwise good.
    const std::vector<Case> rejected = {
        {"63 bytes", RegisterRecord("zi121_p", kPayload, false, 63)},
        {"65 bytes", RegisterRecord("zi121_p", kPayload, false, 65)},
        {"empty name", RegisterRecord("_zi121", kPayload)},
        {"control bytes", RegisterRecord(QByteArray("zi\x01\x02", 4), kPayload)},
        {"high bytes", RegisterRecord(QByteArray("\xff\xfe../x", 6), kPayload)},
        {"hidden kind", RegisterRecord("hid_x", kPayload)},
    };
    int acks = 0;
    for (const Case &c : rejected) {
        Push(0x82, kPayload, c.payload);
        ++acks;
        Settle();
        EXPECT_EQ(Acks(0x82, kPayload), acks) << c.what;
        EXPECT_TRUE(upgrader->RegisterDevices().empty()) << c.what;
    }
    // The 0x81 push follows the same rule: it is acknowledged, but a record of 63 bytes names no
    // connected device. The version query stays unsent, too, since nothing has entered the table.
    Push(0x81, kMain, RegisterRecord("ac", MODULE_ID(), false, 63));
    Settle();
    EXPECT_EQ(Acks(0x81, kMain), 1);
    EXPECT_FALSE(upgrader->MainDevice().valid);
    EXPECT_TRUE(Requests(0x01, kPayload).isEmpty());

    // A name without NUL is read only within its 40-byte field.
    Push(0x82, kPayload, noNul);
    ASSERT_TRUE(Drive([&] { return upgrader->RegisterDevices().size() == 1; })) << Trace();
    EXPECT_EQ(upgrader->RegisterDevices().begin()->second.device_name, QString(40, 'a'));

    // On a product that is not an aircraft only devices its name contains are taken.
    owner.attribute.product_type = "Rc";
    Push(0x82, kCamera, RegisterRecord("cam_x", kCamera));
    Settle();
    EXPECT_EQ(upgrader->RegisterDevices().size(), 1u);
    Push(0x82, kCamera, RegisterRecord("prod_x", kCamera));
    ASSERT_TRUE(Drive([&] { return upgrader->RegisterDevices().size() == 2; })) << Trace();
}

// The answer to the version query decides which firmware server and release state a device's key
// gets. A device that refuses or does not answer must still end up in the table with a definite
// key.
TEST_F(RegisterUpgraderTest, VersionAnswersGiveReleaseStateServerAndSubType)
{
    struct Case
    {
        const char *name;
        QJsonObject facts;
        bool released;
        int server;
        int subType;
    };
    // With bit 31 set the device runs released firmware and belongs to server 0; without it the
    // key gets server 255. Names in register_modkit_devices go to server 0 in any case, and count
    // as released only if they answered. Bits 10 to 12 of 0x1C00 give 0x1C00 >> 10 = 7 as the
    // sub-type, but only for the kind set in register_ku107_device.
    const std::vector<Case> cases = {
        {"dev1_a", {{"flags", int(0x80000000u)}}, true, 0, 0},
        {"dev2_a", {{"flags", 0}}, false, 255, 0},
        {"kit1_a", {{"flags", 0}}, true, 0, 0},
        {"ku107_a", {{"flags", 0x1C00}}, false, 255, 7},
        {"dev3_a", {{"flags", 0x1C00}}, false, 255, 0},
        {"dev4_a", {{"fail_01", 0xE0}}, false, 255, 0},
        {"kit2_a", {{"fail_01", 0xE0}}, false, 0, 0},
        {"dev5_a", {{"silent_01", -1}}, false, 255, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const MODULE_ID id(5, static_cast<uint32_t>(i));
        // Scripted before the registration, because the query follows at once and would otherwise
        // meet the default answer.
        Facts(id, cases[i].facts);
        RegisterDevice(id, cases[i].name);
    }
    // Keeps the devices registered while the silent one's tries run out.
    ASSERT_TRUE(Drive(
        [&] {
            for (size_t i = 0; i < cases.size(); ++i)
                RegisterDevice(MODULE_ID(5, static_cast<uint32_t>(i)), cases[i].name);
            return refresher->Devices().size() == cases.size();
        },
        20000, 1000))
        << Trace();
    for (size_t i = 0; i < cases.size(); ++i) {
        const MODULE_ID id(5, static_cast<uint32_t>(i));
        const FirmPackKey &key = refresher->Devices().at(id).key;
        EXPECT_EQ(key.is_released, cases[i].released ? 1 : 0) << cases[i].name;
        EXPECT_EQ(key.firm_server, cases[i].server) << cases[i].name;
        EXPECT_EQ(upgrader->GetSubProductType(id), cases[i].subType) << cases[i].name;
    }
    // The device was registered over and over while it stayed silent, yet the query was sent only
    // for its first try and the repeats. A repeated registration does not start a new query.
    EXPECT_EQ(Requests(0x01, MODULE_ID(5, 7)).size(), ZAVFirmRegisterUpgrader::kQueryTries + 1)
        << "every try of the silent device";
}

// Counted from the last push, the clock stands at 9 s, 13 s, 58 s, 64 s and 73 s at the checks.
// The payload is gone at 13 s, the connected device at 64 s, and the last stretch shows that
// neither is reported a second time.
TEST_F(RegisterUpgraderTest, SilentDevicesLeaveAtTheirHeartbeatLimitAndAreRemovedOnce)
{
    RegisterMain();
    RegisterDevice(kMain, "ac_main", true);
    RegisterDevice(kPayload, "zi121_p");
    ASSERT_TRUE(Drive([&] { return refresher->Devices().size() == 2; })) << Trace();
    int removals = 0;
    const auto lists = [&] { return Events("push_device_list").size(); };
    // Registration has already sent device lists, so removals are counted from here on.
    const int before = lists();
    // 9 s of silence: everyone stays; 10 s past the last push the payload goes at the next beat.
    settler.Advance(sim, *io, *clock, 9000, 1000);
    EXPECT_EQ(upgrader->RegisterDevices().size(), 2u);
    settler.Advance(sim, *io, *clock, 4000, 1000);
    EXPECT_EQ(upgrader->RegisterDevices().size(), 1u);
    EXPECT_EQ(refresher->Devices().count(kPayload), 0u);
    removals = lists() - before;
    EXPECT_EQ(removals, 1);
    EXPECT_TRUE(upgrader->IsMainDeviceRegistered());
    // The main device's entry and the main device last 60 s.
    settler.Advance(sim, *io, *clock, 45000, 3000);
    EXPECT_TRUE(upgrader->IsMainDeviceRegistered());
    settler.Advance(sim, *io, *clock, 6000, 3000);
    EXPECT_FALSE(upgrader->MainDevice().valid);
    EXPECT_TRUE(upgrader->RegisterDevices().empty());
    settler.Advance(sim, *io, *clock, 9000, 3000);
    EXPECT_EQ(lists() - before, 2) << "each device reported gone once";
}

// ---------------------------------------------------------------------------------------------
// The dialogue

struct DialogueCase
{
    const char *what;
    QJsonObject facts;
    bool success;
    int type, sub, step, stage; // expected error record and stage (on failure)
    const char *reason;
};

TEST_F(RegisterUpgraderTest, EveryDialogueReplyEndsTheRunOnceWithItsRecord)
{
    const auto ok = [](const char *hex) { return QJsonArray{QString::fromLatin1(hex)}; };
    // Type 1 marks a refusal or a silence of the device: the sub-code is its answer code, or 0
    // when no answer came. Type 4 with sub-code 15 marks a reply that cannot be used. The step is
    // 2 for enter, 3 for negotiation and 5 for start. A wait reply needs 0xC7, two mask bytes and
    // eight wait bytes; the short one has only seven of the eight. 0xCC is 204, the low-power
    // refusal, and it needs three more bytes to count as complete.
    const std::vector<DialogueCase> cases = {
        {"enter short", {{"enter", ok("0002")}}, false, 4, 15, 2, 3, "设备返回数据长度异常"},
        {"enter no method", {{"enter", ok("000800")}}, false, 4, 15, 2, 3, "设备未返回支持的传输方式"},
        {"enter wait short", {{"enter", ok("c7020000000000000000")}}, false, 4, 15, 2, 3, "设备返回数据异常"},
        {"enter low power", {{"enter", ok("cc102030")}}, false, 1, 204, 2, 3, "低电量报错"},
        {"enter low power short", {{"enter", ok("cc1020")}}, false, 1, 204, 2, 3, "设备返回错误码"},
        {"enter refused", {{"enter", ok("e3")}}, false, 1, 0xE3, 2, 3, "设备返回错误码"},
        {"enter silent", {{"silent_83", -1}}, false, 1, 0, 2, 3, "设备回复超时"},
        {"negotiate refused", {{"negotiate", ok("e5")}}, false, 1, 0xE5, 3, 3, "设备返回错误码"},
        {"negotiate silent", {{"silent_84", -1}}, false, 1, 0, 3, 3, "设备回复超时"},
        {"ftp info 69 bytes", {{"methods", 1}, {"negotiate", QJsonArray{"00" + QString(138, '0')}}}, false, 4, 15, 3, 3,
         "设备返回数据异常"},
        {"tar block size short", {{"methods", 4}, {"negotiate", ok("0002")}}, false, 4, 15, 3, 3, "设备返回数据异常"},
        {"tar block size 0", {{"methods", 4}, {"negotiate", ok("000000")}}, false, 4, 15, 3, 3, "设备返回数据异常"},
        {"start refused", {{"start", ok("e1")}}, false, 1, 0xE1, 5, 3, "设备返回错误码"},
        {"start low power", {{"start", ok("cc405060")}}, false, 1, 204, 5, 3, "低电量报错"},
        {"start silent", {{"silent_85", -1}}, false, 1, 0, 5, 3, "设备回复超时"},
        {"start done", {{"start", ok("00")}}, true, -1, -1, -1, 3, ""},
        {"asks again for ever", {{"enter", ok("c8")}}, false, 1, 0xC8, 2, 3, "设备返回错误码"},
    };
    Registered({{kPayload, "zi121_p"}});
    for (const DialogueCase &c : cases) {
        SCOPED_TRACE(c.what);
        owner.events.clear();
        sim.ClearReceived();
        QJsonObject facts = c.facts;
        // The simulator keeps its facts between rows, so whatever a row does not set is put back:
        // no scripted replies, no silence and the general transfer as the offered method.
        for (const char *reset : {"enter", "negotiate", "start"})
            if (!facts.contains(reset))
                facts.insert(reset, QJsonArray());
        for (const char *reset : {"silent_83", "silent_84", "silent_85"})
            if (!facts.contains(reset))
                facts.insert(reset, 0);
        if (!facts.contains("methods"))
            facts.insert("methods", 2);
        Facts(kPayload, facts);
        // Silence is given up only after several tries and 0xC8 only after a number of repeats, so
        // the clock may run for 200 s here.
        const auto answers = Upgrade(kPayload, 200000);
        ASSERT_EQ(answers.size(), 1) << Trace();
        EXPECT_EQ(answers[0].value("ERROR").toString(), c.success ? "success" : "failure");
        const QJsonObject result = Result();
        EXPECT_EQ(Events("push_upgrade_result").size(), 1);
        EXPECT_EQ(result.value("status").toString(), c.success ? "success" : "failure");
        EXPECT_EQ(result.value("error_type_code").toInt(), c.type);
        EXPECT_EQ(result.value("error_sub_code").toInt(), c.sub);
        EXPECT_EQ(result.value("error_step_code").toInt(), c.step);
        if (!c.success) {
            EXPECT_EQ(result.value("device_id").toInt(), 17);
            EXPECT_EQ(result.value("stage").toString(), ZAVFirmwareUpgrader::GetUpgradeStageName(c.stage));
        }
        // The firmware code is the refusal in two hex digits followed by the device as type and
        // index. 0xE3 from the payload (17,0) gives "0xe31100". A silence has no code to show, so
        // sub-code 0 is left out.
        if (c.type == 1 && c.sub != 0) {
            EXPECT_EQ(result.value("firm_error_code").toString(),
                      QStringLiteral("0x%1%2").arg(c.sub, 2, 16, QLatin1Char('0')).arg("1100"));
        }
        // The short low-power reply shares the prefix of the complete one, so the expected reason
        // is what tells the rows apart. Without all three bytes there is no limit to report.
        const bool limit = QString(c.what).startsWith("enter low power") && QString(c.reason) == "低电量报错";
        EXPECT_EQ(result.contains("low_power_limit"), limit || QString(c.what) == "start low power");
        if (result.contains("low_power_limit")) {
            // The limit is the second of the three bytes: 0x20 from cc102030 and 0x50 from
            // cc405060.
            EXPECT_TRUE(result.value("low_power_limit").toInt() == 0x20 || result.value("low_power_limit").toInt() == 0x50);
        }
        // Nothing more comes for the ended run.
        settler.Advance(sim, *io, *clock, 5000, 1000);
        EXPECT_EQ(replies.size(), 1);
        EXPECT_EQ(Events("push_upgrade_result").size(), 1);
        EXPECT_FALSE(upgrader->IsRunning());
        EXPECT_EQ(owner.attribute.is_upgrading, 0);
    }
    // The frames were cleared at the start of the last row, so this counts that row only: the
    // first request and its repeats.
    EXPECT_EQ(Requests(0x83, kPayload).size(), 1 + ZAVFirmRegisterUpgrader::kMaxAskAgain)
        << "the last case asks again a bounded number of times";
}

TEST_F(RegisterUpgraderTest, NegotiationFollowsTheOfferedMethodAndItsParameters)
{
    Settings({{"register_block_ack_devices", "cam"}});
    Registered({{kPayload, "zi121_p"}, {kCamera, "cam_x"}});
    struct Case
    {
        const char *what;
        QJsonObject facts;
        int method;
        int option;
        uint64_t announced;
    };
    // When several methods are offered, the lowest bit wins: 0x0005 gives FTP and 0x0006 the
    // general transfer. "00020003" is result 0, mask 0x0002 and option 3, which asks for one
    // archive. The option is read only when it is the last of exactly four bytes, so "0002000300"
    // falls back to option 1. In "0100000000000000" "0004" a wait of 1 s is followed by the block
    // size, low byte first: 0x0400 is 1024.
    const std::vector<Case> cases = {
        {"ftp and file transfer offered: ftp", {{"methods", 0x0005}, {"ftp_ip", "127.0.0.1"}, {"ftp_path", "/up/dir"}}, 0, 1, 0},
        {"file transfer and tar offered: file transfer", {{"methods", 0x0006}}, 1, 1, 0},
        {"tar", {{"methods", 0x0004}, {"block_size", 512}}, 2, 1, 0},
        {"option 3 sends one archive", {{"enter", QJsonArray{"00020003"}}}, 1, 3, 5000},
        {"option byte only in a 3-byte answer", {{"enter", QJsonArray{"0002000300"}}}, 1, 1, 0},
        {"wait of 2 s", {{"enter", QJsonArray{"c70200020000000000000000"}}}, 1, 0, 0},
        {"asked again three times", {{"enter", QJsonArray{"c8", "c8", "c8", "000200"}}}, 1, 0, 0},
        {"negotiation waits", {{"methods", 0x0004}, {"negotiate", QJsonArray{"c7" "0100000000000000" "0004"}}}, 2, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        owner.events.clear();
        sim.ClearReceived();
        QJsonObject facts = c.facts;
        for (const char *reset : {"enter", "negotiate", "start"})
            if (!facts.contains(reset))
                facts.insert(reset, QJsonArray());
        if (!facts.contains("methods"))
            facts.insert("methods", 2);
        Facts(kPayload, facts);
        // The device accepts the start and then reports nothing: the run's tables are looked at
        // while it waits for the status pushes.
        ASSERT_TRUE(RunUntilPushWait(kPayload));
        EXPECT_EQ(upgrader->TransferMethods().at(kPayload), c.method);
        // An option of 0 in a row means that it is not checked.
        if (c.option) {
            EXPECT_EQ(upgrader->EnterOptions().at(kPayload), c.option);
        }
        // A reply that only asks for a wait does not cause a second request, so the last
        // negotiation is looked at and not a fixed number of them.
        const auto negotiations = Requests(0x84, kPayload);
        ASSERT_GE(negotiations.size(), 1);
        const QByteArray request = QByteArray::fromHex(negotiations.last().value("payload").toString().toLatin1());
        ASSERT_EQ(request.size(), 12);
        uint64_t size = 0;
        // The size takes the eight bytes from offset 1, low byte first. The loop starts at offset
        // 8 and shifts each lower byte in behind it.
        for (int i = 7; i >= 0; --i)
            size = (size << 8) | uint8_t(request[1 + i]);
        // Bytes 9 and 10 name the chosen method as a mask: method 2 is sent as 1 << 2 = 4.
        EXPECT_EQ(uint8_t(request[9]) | uint8_t(request[10]) << 8, 1 << c.method);
        // Only the archive row announces the double's 5000 bytes. The others announce the planned
        // bytes, which hold the 1500 of the module and the configuration on top.
        if (c.announced)
            EXPECT_EQ(size, c.announced);
        else
            EXPECT_EQ(size, upgrader->Files().at(kPayload).bytes);
        EXPECT_GT(upgrader->Files().at(kPayload).bytes, 1500u);
        if (c.method == 0) {
            EXPECT_EQ(transfer->ftp_hosts.last(), "127.0.0.1");
            EXPECT_EQ(transfer->ftp_paths.last(), "/up/dir");
        }
        if (c.method == 1) {
            EXPECT_EQ(upgrader->LostListTransfers().count(kPayload), 1u);
        }
        if (c.method == 2) {
            EXPECT_EQ(upgrader->BlockSizes().at(kPayload), QString(c.what) == "tar" ? 512 : 1024);
            EXPECT_EQ(upgrader->DeviceCommandSets().count(kPayload), 1u);
        }
        EXPECT_EQ(Requests(0x85, kPayload).size(), 1);
        // The run still waits for its pushes. It has to be ended here, or the next row would be
        // refused as a second run.
        EXPECT_TRUE(upgrader->CancelRun());
        EXPECT_EQ(replies.size(), 1);
        EXPECT_TRUE(upgrader->LostListTransfers().empty()) << "the end lets the transfer objects go";
    }

    // The payload's address from the sub-device table (the first position with a host name
    // "UP...M") replaces the one it announced.
    SubDeviceInfo first;
    // Every address stands for one way to go wrong: .7 is the record without the final M, .8
    // belongs to a later position, and .5 is what the device announces itself. Only .9 is right.
    first.comm_infos["UPa1"] = {kPayload, kHost, 0, "127.0.0.7"};
    first.comm_infos["UPa1M"] = {kPayload, kHost, 0, "127.0.0.9"};
    SubDeviceInfo second;
    second.comm_infos["UPb2M"] = {kPayload, kHost, 0, "127.0.0.8"};
    owner.attribute.sub_devices[1] = first;
    owner.attribute.sub_devices[2] = second;
    // The table was filled directly, so the signal is needed for the upgrader to read it again.
    emit owner.owner_signals.SubDeviceChanged();
    Facts(kPayload, {{"methods", 1}, {"enter", QJsonArray()}, {"negotiate", QJsonArray()}, {"ftp_ip", "127.0.0.5"}});
    ASSERT_TRUE(RunUntilPushWait(kPayload));
    EXPECT_EQ(transfer->ftp_hosts.last(), "127.0.0.9");
    EXPECT_TRUE(upgrader->CancelRun());
}

TEST_F(RegisterUpgraderTest, AWaitBeyondAnHourIsCutToAnHour)
{
    Registered({{kPayload, "zi121_p"}});
    // After 0xC7 and the mask come eight wait bytes, low byte first. The first reply is the
    // largest number they can hold; the second is 2 to the power of 60 seconds, which no longer
    // fits 64 bits once it is turned into milliseconds.
    for (const char *reply : {"c70200ffffffffffffffff", "c702000000000000000010"}) {
        SCOPED_TRACE(reply);
        sim.ClearReceived();
        Facts(kPayload, {{"enter", QJsonArray{reply}}});
        ASSERT_TRUE(Start(kPayload));
        // The wait is counted from the enter reply, so the request has to be out and answered
        // before the clock is moved in long steps.
        ASSERT_TRUE(Drive([&] { return Requests(0x83, kPayload).size() == 1; }, 1000, 100)) << Trace();
        Settle();
        // An hour less a minute is 3,540,000 ms, which is six steps of 590,000. Nothing may have
        // been negotiated by then. The next two minutes pass the hour, and exactly one negotiation
        // must follow.
        settler.Advance(sim, *io, *clock, ZAVFirmRegisterUpgrader::kMaxWaitSeconds * 1000 - 60000, 590000);
        EXPECT_TRUE(Requests(0x84, kPayload).isEmpty());
        settler.Advance(sim, *io, *clock, 120000, 60000);
        EXPECT_EQ(Requests(0x84, kPayload).size(), 1);
        EXPECT_TRUE(upgrader->CancelRun());
        owner.events.clear();
    }
}

// An id left empty and the connected device's own id have to lead to the same run: one device in
// the order, one enter and one start, and nothing sent to the payload that is registered too.
TEST_F(RegisterUpgraderTest, NoDeviceNamedUpgradesTheConnectedDevice)
{
    Registered({{kPayload, "zi121_p"}});
    // The start reply 00 means that the device is done at once, so the run ends without status
    // pushes.
    Facts(kMain, {{"start", QJsonArray{"00"}}});
    for (const MODULE_ID &id : {MODULE_ID(), kMain}) {
        owner.events.clear();
        sim.ClearReceived();
        transfer->orders.clear();
        const auto answers = Upgrade(id);
        ASSERT_EQ(answers.size(), 1) << Trace();
        EXPECT_EQ(answers[0].value("ERROR").toString(), "success");
        ASSERT_EQ(transfer->orders.size(), 1u);
        EXPECT_EQ(transfer->orders[0], std::vector<MODULE_ID>{kMain});
        EXPECT_EQ(Requests(0x83, kMain).size(), 1);
        EXPECT_EQ(Requests(0x85, kMain).size(), 1);
        EXPECT_TRUE(Requests(0x83, kPayload).isEmpty());
        // Download, then transfer from 0, then the result: each stage's progress starts at 0.
        EXPECT_EQ(Events("push_download_progress").first().value("progress").toInt(), 0);
        EXPECT_EQ(Events("push_transfer_progress").first().value("progress").toInt(), 0);
        EXPECT_EQ(Result().value("error_type_code").toInt(), -1);
    }
    // Transfer only is announced to the device as enter value 5.
    sim.ClearReceived();
    ASSERT_EQ(Upgrade(kMain, 60000, true).size(), 1);
    ASSERT_EQ(Requests(0x83, kMain).size(), 1);
    EXPECT_EQ(Requests(0x83, kMain)[0].value("payload").toString(), "05");

    // The order of device kinds: listed ranks first, unlisted ones after every listed one.
    EXPECT_EQ(ZAVFirmRegisterUpgrader::OrderOf("zi121"), 1);
    EXPECT_EQ(ZAVFirmRegisterUpgrader::OrderOf("cam"), 2);
    EXPECT_EQ(ZAVFirmRegisterUpgrader::OrderOf("ac"), 100);
    EXPECT_EQ(ZAVFirmRegisterUpgrader::OrderOf("nothing"), ZAVFirmRegisterUpgrader::kDefaultOrder);
}

// The role is switched back only if the link has reported mode 1 and the connected device is
// listed in register_sdr_products. Both conditions are tried, as is a link that accepts the switch
// but never reports it.
TEST_F(RegisterUpgraderTest, TheEndSwitchesTheImageLinkRoleBackOnlyWhenItWasSwitched)
{
    const MODULE_ID link(14, 0);
    struct Case
    {
        const char *what;
        const char *sdrProducts;
        int pushedMode;
        bool rolePush;
        bool restored;
    };
    const std::vector<Case> cases = {
        {"switched on a listed main device", "ac", 1, true, true},
        {"the link never reports back", "ac", 1, false, true},
        {"not switched", "ac", 0, true, false},
        {"main device not listed", "other", 1, true, false},
    };
    Registered({{kPayload, "zi121_p"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Settings({{"register_sdr_products", c.sdrProducts}});
        ASSERT_FALSE(sim.Command({{"cmd", "ofdm"}, {"module", QJsonArray{14, 0}}, {"role_push", c.rolePush}}).isEmpty());
        // The link (14,0) reports its role by push 0x43 of command set 9. It has to be known
        // before the run begins, because the end of the run decides by the last mode reported.
        sim.Send(QJsonObject{{"version", 1}, {"sender", QJsonArray{14, 0}}, {"receiver", QJsonArray{10, 1}},
                             {"seq", 9}, {"cmd_set", 9}, {"cmd_id", 0x43}, {"ack", false}, {"ack_type", 0},
                             {"payload", c.pushedMode ? "01" : "00"}});
        ASSERT_TRUE(Drive([&] { return upgrader->SdrRoleMode() == c.pushedMode; }, 1000)) << Trace();
        sim.ClearReceived();
        Facts(kMain, {{"start", QJsonArray{"00"}}});
        ASSERT_EQ(Upgrade(kMain).size(), 1) << Trace();
        // For a row that expects no switch this wait is over at once. The run has ended by then,
        // so the count of 0 below is taken after the point where a switch would have been sent.
        ASSERT_TRUE(Drive([&] { return !c.restored || Requests(0x44, link, 9).size() == 1; }, 20000)) << Trace();
        EXPECT_EQ(Requests(0x44, link, 9).size(), c.restored ? 1 : 0);
        if (c.restored) {
            EXPECT_EQ(Requests(0x44, link, 9)[0].value("payload").toString(), "00");
            // The end does not wait for the role: a link that never reports leaves the waiter to
            // give up on its own after 35 s, and nothing else happens.
            settler.Advance(sim, *io, *clock, ZAVFirmRegisterUpgrader::kSdrWaitMs + 1000, 1000);
            EXPECT_FALSE(upgrader->ConditionWaiter().IsRunning());
            // The mode kept by the upgrader follows the link's reports and not its own commands: a
            // link that reports nothing leaves it at 1 even after the switch was sent.
            EXPECT_EQ(upgrader->SdrRoleMode(), c.rolePush ? 0 : 1);
        }
        EXPECT_EQ(replies.size(), 1);
        EXPECT_EQ(Events("push_upgrade_result").size(), 1);
        owner.events.clear();
    }
}

TEST_F(RegisterUpgraderTest, AcceptedStartWritesTheSupportRolesAndTheirOutcomeNeverEndsTheRun)
{
    const MODULE_ID controller(2, 4);
    Settings({{"register_support_role_product", "prodx"}});
    Registered({{kPayload, "zi121_p"}});
    // The controller accepts the roles, refuses them, or stays silent. The run must not care
    // which.
    for (const QJsonObject &facts : {QJsonObject{}, QJsonObject{{"fail_80", 0xE1}}, QJsonObject{{"silent_80", -1}}}) {
        SCOPED_TRACE(QJsonDocument(facts).toJson(QJsonDocument::Compact).toStdString());
        sim.ClearReceived();
        QJsonObject rc = facts;
        rc.insert("cmd", "rc");
        rc.insert("module", QJsonArray{2, 4});
        ASSERT_FALSE(sim.Command(rc).isEmpty());
        ASSERT_TRUE(RunUntilPushWait(kPayload));
        ASSERT_TRUE(Drive([&] { return Requests(0x80, controller, 6).size() > 0; }, 2000)) << Trace();
        // Roles known by name only, exactly as written: "Pilot" and "bogus" are not.
        EXPECT_EQ(Requests(0x80, controller, 6)[0].value("payload").toString(), "01020201" "06");
        // 20 s of clock see the silent controller's tries out. The run must still be open after
        // them, with its wait for pushes running.
        settler.Advance(sim, *io, *clock, 20000, 1000);
        EXPECT_TRUE(replies.isEmpty()) << "the run still waits for the status pushes";
        EXPECT_TRUE(upgrader->WaitPushRunning());
        EXPECT_TRUE(upgrader->CancelRun());
        owner.events.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Status pushes and the end

QString Status(int state, int value, std::vector<std::array<int, 2>> entries = {}, int count = -1)
{
    // The push is the state, the value and the number of entries, followed by eight bytes for each
    // entry with the module at byte 0 and its state at byte 6. Status(4, 0x20, {{0x31, 1}}) gives
    // "042001" and "3100000000000100". A count passed in overrides the real number, which makes a
    // push that promises more than it carries.
    QByteArray b;
    b.append(char(state));
    b.append(char(value));
    b.append(char(count < 0 ? int(entries.size()) : count));
    for (const auto &e : entries) {
        QByteArray entry(8, '\0');
        entry[0] = char(e[0]);
        entry[6] = char(e[1]);
        b.append(entry);
    }
    return Hex(b);
}

TEST_F(RegisterUpgraderTest, StatusPushesDriveRisingProgressAndTheFinish)
{
    ASSERT_TRUE(owner.front_end.Start());
    Registered({{kPayload, "zi121_p"}});
    // Six pushes leave two progress events. The repeated 10 adds nothing, the pushes with states 8
    // and 5 are not shown as progress, and 60 follows even with a module entry behind it. State 4
    // with value 25 is a successful finish.
    Facts(kPayload, {{"methods", 2},
                     {"pushes", QJsonArray{QJsonObject{{"delay_ms", 5}, {"hex", Status(3, 10)}},
                                           QJsonObject{{"delay_ms", 10}, {"hex", Status(3, 10)}},
                                           QJsonObject{{"delay_ms", 15}, {"hex", Status(8, 5)}},
                                           QJsonObject{{"delay_ms", 20}, {"hex", Status(5, 70)}},
                                           QJsonObject{{"delay_ms", 25}, {"hex", Status(3, 60, {{0x31, 1}})}},
                                           QJsonObject{{"delay_ms", 30}, {"hex", Status(4, 25)}}}}});
    const auto answers = Upgrade(kPayload);
    ASSERT_EQ(answers.size(), 1) << Trace();
    EXPECT_EQ(answers[0].value("ERROR").toString(), "success");
    QList<int> progress;
    for (const QJsonObject &e : Events("push_upgrade_progress"))
        progress << e.value("progress").toInt();
    EXPECT_EQ(progress, (QList<int>{10, 60}));
    // The front end reads the same over its WebSocket: rising progress, one result.
    const auto shown = owner.front_end.WaitEvents("push_upgrade_progress", 2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].value("VALUE").toObject().value("progress").toInt(), 10);
    EXPECT_EQ(shown[1].value("VALUE").toObject().value("progress").toInt(), 60);
    const auto results = owner.front_end.WaitEvents("push_upgrade_result", 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("VALUE").toObject().value("status").toString(), "success");
    EXPECT_EQ(Requests(0x41, kPayload).size(), 1) << "stop-push sent once";
    // The new version is read after the finish, and the answer has to reach the owner's attribute.
    // One query is enough for it.
    ASSERT_TRUE(Drive([&] { return owner.attribute.version.text == "01.02.0304"; }, 5000)) << Trace();
    EXPECT_EQ(Requests(0x4F, kPayload).size(), 1);
    EXPECT_FALSE(upgrader->WaitPushRunning());
    EXPECT_EQ(owner.attribute.is_upgrading, 0);
}

TEST_F(RegisterUpgraderTest, FailedFinishNamesTheFailingModule)
{
    struct Case
    {
        const char *what;
        QString push;
        QString target;
        QString firm;
    };
    // The firmware code joins the push's value with the failing entry's module and state: 0x20,
    // 0x46 and 52, which is 0x34, give "0x204634". Zeros stand in when no entry failed; state 1 is
    // no failure, 3 is one. The target is the module of the last entry carried, where 0x46 is type
    // 6 and index 2, so "0602"; without entries it is the device itself, "1100". A count of 9 with
    // one entry is read only as far as the bytes go.
    const std::vector<Case> cases = {
        {"failing module", Status(4, 0x20, {{0x31, 1}, {0x46, 52}}), "0602", "0x204634"},
        {"state 3 fails", Status(4, 0x21, {{0x46, 3}, {0x31, 1}}), "1101", "0x214603"},
        {"no failing module", Status(4, 0x22, {{0x31, 1}}), "1101", "0x220000"},
        {"no module at all", Status(4, 0x23), "1100", "0x230000"},
        {"more announced than carried", Status(4, 0x24, {{0x46, 60}}, 9), "0602", "0x24463c"},
    };
    Registered({{kPayload, "zi121_p"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        owner.events.clear();
        Facts(kPayload, {{"methods", 2}, {"pushes", QJsonArray{QJsonObject{{"delay_ms", 5}, {"hex", c.push}}}}});
        const auto answers = Upgrade(kPayload);
        ASSERT_EQ(answers.size(), 1) << Trace();
        const QJsonObject result = Result();
        EXPECT_EQ(result.value("status").toString(), "failure");
        EXPECT_EQ(result.value("error_type_code").toInt(), 1);
        EXPECT_EQ(result.value("error_step_code").toInt(), 6);
        EXPECT_EQ(result.value("target").toString(), c.target);
        EXPECT_EQ(result.value("firm_error_code").toString(), c.firm);
    }
}

TEST_F(RegisterUpgraderTest, PushesFromOutsideTheRunAreIgnoredAndSilenceEndsItOnce)
{
    Registered({{kPayload, "zi121_p"}, {kCamera, "cam_x"}});
    // Before any run, and from a device or to an endpoint that is not the run's: nothing.
    Push(0x42, kPayload, QByteArray::fromHex(Status(4, 1).toLatin1()));
    Settle();
    Facts(kPayload, {{"methods", 2}});
    ASSERT_TRUE(Start(kPayload));
    ASSERT_TRUE(Drive([&] { return upgrader->WaitPushRunning(); })) << Trace();
    // One pair has the wrong sender, the other the right sender but an endpoint the device did not
    // register to.
    for (const auto &bad : std::vector<std::pair<MODULE_ID, MODULE_ID>>{{kCamera, kHost}, {kPayload, MODULE_ID(10, 7)}}) {
        // Each pair sends a finish and a progress push. The first would end the run if it were
        // taken and the second would give an event, so either mistake shows.
        Push(0x42, bad.first, QByteArray::fromHex(Status(4, 1).toLatin1()), 1, 0, bad.second);
        Push(0x42, bad.first, QByteArray::fromHex(Status(3, 40).toLatin1()), 1, 0, bad.second);
    }
    // Too short to hold a progress.
    Push(0x42, kPayload, QByteArray::fromHex("03"));
    Settle();
    EXPECT_TRUE(replies.isEmpty());
    EXPECT_TRUE(Events("push_upgrade_progress").isEmpty());

    // The watchdog started with the start reply; it keeps its 20 minutes.
    settler.Advance(sim, *io, *clock, ZAVFirmRegisterUpgrader::kWaitPushMs - 60000, 60000);
    EXPECT_TRUE(replies.isEmpty());
    settler.Advance(sim, *io, *clock, 120000, 60000);
    ASSERT_EQ(replies.size(), 1);
    const QJsonObject result = Result();
    EXPECT_EQ(result.value("error_type_code").toInt(), 1);
    EXPECT_EQ(result.value("error_sub_code").toInt(), 0);
    EXPECT_EQ(result.value("error_step_code").toInt(), 6);
    // A push after the end does nothing.
    Push(0x42, kPayload, QByteArray::fromHex(Status(4, 1).toLatin1()));
    Settle();
    EXPECT_EQ(replies.size(), 1);
    EXPECT_EQ(Events("push_upgrade_result").size(), 1);
    EXPECT_EQ(owner.attribute.is_upgrading, 0);
}

TEST_F(RegisterUpgraderTest, GoneDeviceAndCancelEndEveryPendingStepOnce)
{
    Registered({{kPayload, "zi121_p"}});
    struct Case
    {
        const char *what;
        QJsonObject facts;
        std::function<bool()> ready;
        bool gone;
    };
    // Each row waits for its own moment: the request that gets no answer, a wait of 16 s asked for
    // by the device (0x10, low byte first), or the wait for status pushes.
    const std::vector<Case> cases = {
        {"gone during enter", {{"silent_83", -1}}, [&] { return Requests(0x83, kPayload).size() > 0; }, true},
        {"cancelled during enter", {{"silent_83", -1}}, [&] { return Requests(0x83, kPayload).size() > 0; }, false},
        {"cancelled during a wait",
         {{"silent_83", 0}, {"enter", QJsonArray{"c70200100000000000000000"}}},
         [&] { return Requests(0x83, kPayload).size() > 0; },
         false},
        {"gone waiting for pushes", {{"enter", QJsonArray()}}, [&] { return upgrader->WaitPushRunning(); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        owner.events.clear();
        sim.ClearReceived();
        Facts(kPayload, c.facts);
        ASSERT_TRUE(Start(kPayload));
        ASSERT_TRUE(Drive(c.ready, 1000, 100)) << Trace();
        Settle();
        // A local payload run's flag left behind would make every later status push ignored.
        owner.attribute.payload_push = 1;
        // Both ways of ending return true when they ended a run. The second call finds none and
        // returns false, so the end is not reported twice.
        EXPECT_TRUE(c.gone ? upgrader->DeviceGone() : upgrader->CancelRun());
        EXPECT_FALSE(upgrader->DeviceGone()) << "ended once";
        EXPECT_EQ(owner.attribute.payload_push, 0);
        Settle();
        const int enters = Requests(0x83, kPayload).size();
        // 40 s reach beyond the 16 s wait and beyond the repeats of an unanswered enter request,
        // so a step that survived the end would send its frame in this time.
        settler.Advance(sim, *io, *clock, 40000, 2000);
        EXPECT_EQ(replies.size(), 1);
        EXPECT_EQ(Events("push_upgrade_result").size(), 1);
        // The row that waits for pushes has long sent its negotiation, so the check leaves out the
        // rows in which the device went.
        EXPECT_TRUE(Requests(0x84, kPayload).isEmpty() || c.gone) << "nothing of the run goes on";
        // A silent device is asked no more: an answer after the end would leave it in its
        // upgrade mode with nobody following.
        EXPECT_EQ(Requests(0x83, kPayload).size(), enters) << "no enter request after the end";
        EXPECT_EQ(owner.attribute.is_upgrading, 0);
    }
}

TEST_F(RegisterUpgraderTest, RequestsForNoDeviceOrOnLowBatteryAnswerOnce)
{
    Registered({{kPayload, "zi121_p"}});
    struct Case
    {
        const char *what;
        MODULE_ID id;
        bool battery;
        const char *product;
        int sub;
        const char *reason;
        bool cmdReceived;
    };
    // The two refusals differ in when they come. The unregistered device is noticed after the
    // command was confirmed to the front end, the low battery before it, so only the first gives
    // push_cmd_received.
    const std::vector<Case> cases = {
        {"unregistered device", MODULE_ID(22, 3), true, "prodx", 12, "can't find device to upgrade", true},
        {"low battery on a gated product", kPayload, false, "lowprod", 204, "low power", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        owner.events.clear();
        // The battery verdict counts only for products listed in register_low_power_products,
        // which SetUp sets to "lowprod".
        owner.battery_ok = c.battery;
        owner.attribute.device_name = c.product;
        Refresh();
        replies.clear();
        upgrader->UpgradeDeviceFirmPack(c.id, kVersion, false, [this](const QJsonObject &r) { replies << r; });
        Settle();
        ASSERT_EQ(replies.size(), 1);
        EXPECT_EQ(replies[0].value("ERROR").toString(), "failure");
        EXPECT_EQ(replies[0].value("VALUE").toObject().value("error_sub_code").toInt(), c.sub);
        EXPECT_EQ(Events("push_cmd_received").size(), c.cmdReceived ? 1 : 0);
        EXPECT_EQ(Events("push_upgrade_result").size(), 1);
    }
    // A false verdict on a product outside the list goes on.
    owner.battery_ok = false;
    owner.attribute.device_name = "prodx";
    owner.events.clear();
    Facts(kPayload, {{"start", QJsonArray{"00"}}});
    const auto answers = Upgrade(kPayload);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].value("ERROR").toString(), "success");
}

// ---------------------------------------------------------------------------------------------
// Release notes and consistency requests

TEST_F(RegisterUpgraderTest, ReleaseNotesRefuseAnInvalidServerWithoutAsking)
{
    // With no flags in its version answer the payload's key gets server 255, for which no notes
    // can be asked. Scripted before Registered, as the query is sent during the registration.
    Facts(kPayload, {{"flags", 0}});
    Registered({{kPayload, "zi121_p"}});
    Servers::Get().recorder.ClearRecords();
    QList<QJsonObject> notes;
    upgrader->GetFirmPackReleaseNote(kPayload, kVersion, "en", [&](const QJsonObject &r) { notes << r; });
    // Nothing is driven in between, so the refusal has to be given from within the call.
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0], QJsonObject({{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10},
                                     {"ERROR_STEP_CODE", 0}}));
    upgrader->GetFirmPackReleaseNote(MODULE_ID(20, 1), kVersion, "en", [&](const QJsonObject &r) { notes << r; });
    // A device that is not registered has no key at all. Its answer carries no codes, only the
    // failure.
    ASSERT_EQ(notes.size(), 2);
    EXPECT_EQ(notes[1], QJsonObject({{"ERROR", "failure"}}));
    EXPECT_TRUE(Servers::Get().recorder.Records().isEmpty());

    // The second column is the code with the flag off, the third with it on. They differ only for
    // Korean, which becomes "kr" in one form and stays as it was written in the other.
    const std::vector<std::tuple<const char *, const char *, const char *>> languages = {
        {"ZH", "zh_cn", "zh_cn"}, {"zh_TW", "zh_tw", "zh_tw"}, {"jp", "ja", "ja"},
        {"en", "en", "en"},       {"Ko", "kr", "Ko"},          {"de", "de", "de"}};
    for (const auto &l : languages) {
        EXPECT_EQ(ZAVFirmRegisterUpgrader::LanguageCode(std::get<0>(l), false), std::get<1>(l));
        EXPECT_EQ(ZAVFirmRegisterUpgrader::LanguageCode(std::get<0>(l), true), std::get<2>(l));
    }
}

TEST_F(RegisterUpgraderTest, ConsistencyRequestsReachTheFrontEndAndAreAnswered)
{
    // The connected device asks by push 0x0F whether its parts should be brought to the same
    // version. The helper is used in every phase below, so only the moment of the request changes.
    const auto request = [&] {
        Push(0x0F, kMain, QByteArray::fromHex("01"));
        Settle();
    };
    const auto shown = [&] { return Events("upgrade_package_consistency").size(); };
    request();
    ASSERT_EQ(shown(), 1) << Trace();
    QList<QJsonObject> answers;
    upgrader->DoConsisUpgrade(1, [&](const QJsonObject &r) { answers << r; });
    Settle();
    ASSERT_EQ(answers.size(), 1);
    QList<QJsonObject> acks;
    // The acknowledgement is sent by DoConsisUpgrade and not when the push arrives. Its payload is
    // a result byte 0 followed by the 1 that was passed in.
    for (const QJsonObject &f : sim.Received())
        if (f.value("cmd_id").toInt() == 0x0F && f.value("ack").toBool())
            acks << f;
    ASSERT_EQ(acks.size(), 1);
    EXPECT_EQ(acks[0].value("payload").toString(), "0001");
    EXPECT_EQ(acks[0].value("receiver").toArray(), QJsonArray({int(kMain.type), int(kMain.index)}));
    EXPECT_EQ(acks[0].value("sender").toArray(), QJsonArray({int(kHost.type), int(kHost.index)}));
    EXPECT_EQ(Events("push_upgrade_progress").size(), 1);
    // Within a second of the answer another request is not shown; after it, it is.
    settler.Advance(sim, *io, *clock, 500, 500);
    request();
    EXPECT_EQ(shown(), 1);
    settler.Advance(sim, *io, *clock, 1000, 500);
    request();
    EXPECT_EQ(shown(), 2);
    // Nor while an upgrade runs.
    Registered({{kPayload, "zi121_p"}});
    ASSERT_TRUE(RunUntilPushWait(kPayload));
    request();
    // Registered has cleared the events, so a count of 0 here means that the request during the
    // run was not shown.
    EXPECT_EQ(Events("upgrade_package_consistency").size(), 0);
    EXPECT_TRUE(upgrader->CancelRun());
}

// ---------------------------------------------------------------------------------------------
// The camera calibration file

TEST_F(RegisterUpgraderTest, CalibrationFileGoesFromTheServiceToTheCameraAndIsAnsweredOnce)
{
    Settings({{"register_calibration_products", "prodx"}});
    auto &recorder = Servers::Get().recorder;
    ZAVKeyStore::SetOverride("calibration_base_url", recorder.Url("").toUtf8());
    // A new upgrader is made once the product list and the service address are set, so that it
    // works with both from its beginning.
    upgrader = std::make_shared<ZAVFirmRegisterUpgrader>(&owner);
    owner.register_upgrader = upgrader;
    const QString source = MakeRandomFile(Servers::Get().filesFolder, "cam.cali", 70000);
    const auto signedAnswer = [](const QString &body) {
        return QJsonObject{{"body", body},
                           {"status", 200},
                           {"wk", QJsonObject{{"key", QString::fromUtf8(ZAVKeyStore::Key("calibration_sign_key"))},
                                              {"secret_id", QString::fromUtf8(ZAVKeyStore::Key("calibration_secret_id"))}}}};
    };
    const QString address = Servers::Get().nginx.Url("/files/cam.cali");
    struct Case
    {
        const char *what;
        QJsonObject cameraFacts;
        QString service;  // the service's answer body
        int notice;       // the camera's verdict after the upload (4 applied), 0 none
        int step;         // the failure's step code, 0 for success
        bool asked;       // the service was asked
        QJsonObject receiverFacts = {};  // the camera's file receiver
    };
    const QString found = QStringLiteral("{\"code\":0,\"result\":{\"url\":\"%1\"}}").arg(address);
    const QString missing = QStringLiteral("{\"code\":0,\"result\":{\"url\":\"%1\"}}")
                                .arg(Servers::Get().nginx.Url("/files/no-such.cali"));
    // The step codes follow the way of the file: 1 for the serial number, 2 for a query without
    // answer, 3 for the address, 4 for the download, 5 for the camera's file check, 6 for the
    // transfer and 7 for the camera's verdict. The serial becomes a file name, so "../../x" is
    // refused before the service is asked.
    const std::vector<Case> cases = {
        {"applied", {{"sensor_id", "CAM0042"}}, found, 4, 0, true},
        {"not applied", {{"sensor_id", "CAM0043"}}, found, 5, 7, true},
        {"serial leaving the folder", {{"sensor_id", "../../x"}}, found, 0, 1, false},
        {"serial query refused", {{"sensor_id", "CAM0044"}, {"fail_b5", 0xE0}}, found, 0, 1, false},
        {"serial query unanswered", {{"sensor_id", "CAM0044"}, {"fail_b5", 0}, {"silent_b5", -1}}, found, 0, 2, false},
        {"no address", {{"sensor_id", "CAM0045"}, {"silent_b5", 0}}, "{\"code\":7}", 0, 3, true},
        {"file not at its address", {{"sensor_id", "CAM0046"}}, missing, 0, 4, true},
        {"file check refused by the camera", {{"sensor_id", "CAM0047"}}, found, 0, 5, true, {{"check_refusals", 1}}},
        {"transfer refused by the camera", {{"sensor_id", "CAM0048"}}, found, 0, 6, true,
         {{"answer_from", QJsonArray{0, "01"}}}},
    };
    // The file crosses the link in real time, a few hundred frames a try and up to three tries: on
    // a loaded machine that takes well over half a minute. The bound only ends a run that hangs.
    constexpr int kLinkWorkMs = 180000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        owner.events.clear();
        recorder.ClearRecords();
        recorder.SetScript({{"/calibration/v1/calibration/geturl", signedAnswer(c.service)}});
        // The camera's receiver sends its verdict after the file check, as the camera does.
        QJsonObject receiver{{"cmd", "ftreceiver"}, {"module", QJsonArray{8, 2}}, {"check_refusals", 0},
                             {"answer_from", QJsonValue()}};
        for (auto it = c.receiverFacts.begin(); it != c.receiverFacts.end(); ++it)
            receiver.insert(it.key(), it.value());
        if (c.notice)
            receiver.insert("notice", c.notice);
        ASSERT_FALSE(sim.Command(receiver).isEmpty());
        QJsonObject facts = c.cameraFacts;
        facts.insert("cmd", "camera");
        facts.insert("module", QJsonArray{1, 0});
        ASSERT_FALSE(sim.Command(facts).isEmpty());
        QList<QJsonObject> answers;
        upgrader->UpgradeCalibrationFile([&](bool, const QJsonObject &r) { answers << r; });
        // Three ways to wait. A verdict needs the clock after the upload, a silent camera needs
        // nothing but the clock, and the other rows end by real work on the link and the web.
        if (c.notice) {
            // Serial, address, download and upload; then the camera's verdict, which is told 3 s on.
            ASSERT_TRUE(zavtest::WaitFor(
                [&] {
                    Settle();
                    for (const QJsonObject &e : Events("push_upgrade_progress"))
                        if (e.value("progress").toInt() == 50)
                            return true;
                    return !answers.isEmpty();
                },
                kLinkWorkMs))
                << Trace();
            // At 50 the upload is done, but the answer must wait until the clock has moved,
            // whatever verdict the camera has already sent.
            ASSERT_TRUE(answers.isEmpty()) << Trace();
            Settle();
            const QJsonObject state = sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray{8, 2}}});
            EXPECT_EQ(state.value("md5").toString(), Md5OfFile(source));
            // The downloaded file stays in the data location under the camera's serial number.
            const QString kept = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/" +
                                 c.cameraFacts.value("sensor_id").toString() + ".cali";
            EXPECT_EQ(Md5OfFile(kept), Md5OfFile(source));
            settler.Advance(sim, *io, *clock, ZAVFirmRegisterUpgrader::kCalibrationResultMs + 500, 500);
        } else if (c.step == 2) {
            // The camera stays silent: only the clock ends the request's tries.
            ASSERT_TRUE(Drive([&] { return !answers.isEmpty(); }, 10000)) << Trace();
        } else {
            ASSERT_TRUE(zavtest::WaitFor(
                [&] {
                    Settle();
                    return !answers.isEmpty();
                },
                kLinkWorkMs))
                << Trace();
        }
        ASSERT_EQ(answers.size(), 1) << Trace();
        QList<int> progress;
        for (const QJsonObject &e : Events("push_upgrade_progress"))
            progress << e.value("progress").toInt();
        if (c.step == 0) {
            EXPECT_EQ(answers[0].value("ERROR").toString(), "success");
            EXPECT_EQ(progress, (QList<int>{0, 50, 99, 100}));
            ASSERT_EQ(Events("push_upgrade_result").size(), 1);
            EXPECT_EQ(Events("push_upgrade_result")[0].value("is_camera_calibration").toInt(), 1);
        } else {
            EXPECT_EQ(answers[0].value("ERROR").toString(), "failure");
            // A verdict against the file is reported like an upgrade result, inside "VALUE" with
            // names in lower case. The earlier failures carry their codes at the top level in
            // capitals.
            const QJsonObject record = c.step == 7 ? answers[0].value("VALUE").toObject() : answers[0];
            EXPECT_EQ(record.value(c.step == 7 ? "error_step_code" : "ERROR_STEP_CODE").toInt(), c.step);
        }
        EXPECT_EQ(!recorder.Records().isEmpty(), c.asked);
        // Nothing more comes for the request.
        settler.Advance(sim, *io, *clock, 5000, 1000);
        EXPECT_EQ(answers.size(), 1);
    }
    // This key was not set through Settings, so TearDown does not know of it.
    ZAVKeyStore::SetOverride("calibration_base_url", QByteArray());
}

// ---------------------------------------------------------------------------------------------
// The condition poller

TEST_F(RegisterUpgraderTest, ConditionWaiterAnswersOnceFromTheEventLoopAndRefusesASecondWait)
{
    WaitForCondition &waiter = upgrader->ConditionWaiter();
    QList<bool> results;
    bool condition = true;
    ASSERT_TRUE(waiter.Start(35000, [&] { return condition; }, [&](bool r) { results << r; }));
    EXPECT_TRUE(results.isEmpty()) << "never from inside Start";
    // While one wait is open a second is refused, and its handler must never be called. It would
    // add a false to the results, which the comparison after the next wait would show.
    EXPECT_FALSE(waiter.Start(10, [] { return true; }, [&](bool) { results << false; }));
    ASSERT_TRUE(zavtest::WaitFor([&] { return !results.isEmpty(); }, 5000));
    EXPECT_EQ(results, QList<bool>{true});

    condition = false;
    ASSERT_TRUE(waiter.Start(35000, [&] { return condition; }, [&](bool r) { results << r; }));
    // 349 steps of 100 ms make 34.9 s, just under the limit of 35 s. The 200 ms after the loop
    // pass it, and the wait must end with false.
    for (int i = 0; i < 349; ++i) {
        clock->AdvanceMs(100);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(results.size(), 1);
    clock->AdvanceMs(200);
    ASSERT_TRUE(zavtest::WaitFor([&] { return results.size() == 2; }, 5000));
    EXPECT_EQ(results.last(), false);

    // The role push the wait is for answers it at once, with the clock standing still: the
    // condition is looked at on the event, not on a poll.
    ASSERT_TRUE(waiter.Start(35000, [&] { return upgrader->SdrRoleMode() == 1; }, [&](bool r) { results << r; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(results.size(), 2);
    upgrader->OnPushSdrRoleMode(ZAV_SDR_ROLE_MODE_TRANSFER);
    EXPECT_EQ(results.size(), 2) << "never from inside the event";
    ASSERT_TRUE(zavtest::WaitFor([&] { return results.size() == 3; }, 5000));
    EXPECT_EQ(results.last(), true);
}

// ---------------------------------------------------------------------------------------------
// Entry points, bookkeeping and one-key runs

// The transfer double that first reports the bytes it was given, as a transfer does.
class CountingTransfer : public TestTransfer
{
public:
    // The base double finishes from within its call, so this hook is the only moment at which a
    // test can look at the run, or report bytes to it, while its files are prepared and its
    // transfer is open.
    void Transfer(const std::vector<MODULE_ID> &order, ZAVSteps::Next done) override
    {
        if (during)
            during(order);
        TestTransfer::Transfer(order, done);
    }
    std::function<void(const std::vector<MODULE_ID> &)> during;
};

// Writes a zip archive with Python's zipfile: entry name to bytes, in order.
bool MakeZip(const QString &path, const std::vector<std::pair<QString, QByteArray>> &entries)
{
    // The contents go to Python as hex and the names as they are given. That allows names which
    // lead out of the folder, as the tests on refused packages need them.
    QStringList args{"-c",
                     "import sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                     "    for i in range(2, len(sys.argv), 2):\n"
                     "        z.writestr(sys.argv[i], bytes.fromhex(sys.argv[i + 1]))\n",
                     path};
    for (const auto &e : entries)
        args << e.first << Hex(e.second);
    return zavtest::RunProgram("python3", args) == 0;
}

class RegisterRunsTest : public RegisterUpgraderTest
{
protected:
    void SetUp() override
    {
        RegisterUpgraderTest::SetUp();
        // transfer and counting are the same object, so what the base fixture reaches through
        // transfer is still the one in use.
        counting = std::make_shared<CountingTransfer>();
        transfer = counting;
        upgrader->SetTransfer(counting);
        // Kept for the comparison after a run: an offline run puts its own folder in place of the
        // cache folder and has to give it back.
        cacheFolder = owner.firm_cache_folder;
        dataLocation = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    }
    void TearDown() override
    {
        Settings({{"register_download_config_folder", ""}});
        RegisterUpgraderTest::TearDown();
    }
    // One request to its one answer; web answers arrive before the clock moves.
    QList<QJsonObject> Run(const std::function<void(ZAVFirmwareUpgrader::ReplyCallback)> &request,
                           int maxClockMs = 120000)
    {
        // Everything a test counts is cleared before the request, so the figures belong to this
        // run alone. The registrations are renewed first, because they may have aged during an
        // earlier run.
        Refresh();
        replies.clear();
        owner.events.clear();
        sim.ClearReceived();
        Servers::Get().recorder.ClearRecords();
        counting->orders.clear();
        request([this](const QJsonObject &r) { replies << r; });
        settler.Drive(sim, *io, *clock, [&] { return !replies.isEmpty(); }, maxClockMs, 200,
                      [] { return AwaitWebAnswers() || AwaitUnpack(); });
        // Nothing more comes after the answer.
        settler.Advance(sim, *io, *clock, 5000, 500);
        return replies;
    }
    // An unpack under way on its worker thread ends before the clock moves: its time is not the
    // clock's. True when it had to wait.
    static bool AwaitUnpack()
    {
        if (!Compress_Pro::GetInstance()->IsBusy())
            return false;
        zavtest::WaitFor([] { return !Compress_Pro::GetInstance()->IsBusy(); }, 120000);
        return true;
    }
    QList<QJsonObject> OneKey(const QJsonArray &list, bool onlyTransfer = false)
    {
        return Run([&](ZAVFirmwareUpgrader::ReplyCallback reply) {
            upgrader->UpgradeOneKey(list, onlyTransfer ? 1 : 0, reply);
        });
    }
    QList<QJsonObject> Offline(const QJsonArray &list, const QString &package)
    {
        return Run([&](ZAVFirmwareUpgrader::ReplyCallback reply) { upgrader->UpgradeOneKeyOffline(list, package, reply); });
    }
    int FirmwareDownloads() const
    {
        int n = 0;
        // Counted by the end of the path, so a download from any of the server numbers is
        // included.
        for (const QJsonValue &r : Servers::Get().recorder.Records())
            n += r.toObject().value("path").toString().endsWith("/getfile/firmware") ? 1 : 0;
        return n;
    }
    QList<int> Progress(const QString &event) const
    {
        QList<int> out;
        for (const QJsonObject &e : Events(event))
            out << e.value("progress").toInt();
        return out;
    }
    static bool Rising(const QList<int> &values)
    {
        // Strictly rising: the same value twice fails as well. An empty list passes, so the
        // callers check for that separately.
        for (int i = 1; i < values.size(); ++i)
            if (values[i] <= values[i - 1])
                return false;
        return true;
    }
    // The 0x83 enter value each device was sent ("" for none).
    QString Entered(const MODULE_ID &id) const
    {
        const auto requests = Requests(0x83, id);
        return requests.isEmpty() ? QString() : requests.last().value("payload").toString();
    }
    // Nothing of an offline run is left: its folder, the cache folder it stood in for.
    void ExpectUnpackCleared() const
    {
        // The folder's name, the cache folder in the owner and the folder on disk are checked one
        // by one, since each can be left behind without the others.
        EXPECT_TRUE(upgrader->UnpackFolder().isEmpty());
        EXPECT_EQ(owner.firm_cache_folder, cacheFolder);
        EXPECT_TRUE(QDir(dataLocation).entryList({"offline_pack_*"}, QDir::AllEntries | QDir::Hidden).isEmpty())
            << QDir(dataLocation).entryList().join(",").toStdString();
    }
    // The firmware server's answers for every key, as Registered gives them, with the module's
    // download answered by firmware.
    void ScriptFirmware(const QJsonObject &firmware)
    {
        // The answer for the module is left to the caller, which lets a test make the download
        // fail or change from one request to the next.
        const QJsonArray list{QJsonObject{{"product_version", kVersion}, {"flow", ""}}};
        Servers::Get().recorder.SetScript(QJsonObject{
            {"/s0/getfile/getallfile", QJsonObject{{"body", QString::fromUtf8(QJsonDocument(list).toJson())}, {"status", 200}}},
            {"/s0/getfile/download", QJsonObject{{"body_hex", Hex(SignedCfg(kVersion, module_bytes))}, {"status", 200}}},
            {"/s0/getfile/firmware", firmware}});
    }
    // The firmware server lists two versions of the connected device's key.
    void ListTwoVersions()
    {
        const QJsonArray list{QJsonObject{{"product_version", "01.00.0000"}, {"flow", ""}},
                              QJsonObject{{"product_version", "02.00.0000"}, {"flow", ""}}};
        // The configuration is chosen by the product_version in the query, so each version gets a
        // configuration signed for that version.
        QJsonObject byVersion;
        for (const char *v : {"01.00.0000", "02.00.0000"})
            byVersion.insert(v, QJsonObject{{"body_hex", Hex(SignedCfg(v, module_bytes))}, {"status", 200}});
        Servers::Get().recorder.SetScript(QJsonObject{
            {"/s0/getfile/getallfile", QJsonObject{{"body", QString::fromUtf8(QJsonDocument(list).toJson())}, {"status", 200}}},
            {"/s0/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", byVersion}}}}},
            {"/s0/getfile/firmware", QJsonObject{{"body_hex", Hex(module_bytes)}, {"status", 200}}}});
        // Asking the agent again replaces the cached list of the connected device. The lists of
        // the other devices stay as they were.
        auto a = std::make_shared<Answers>();
        agent->GetProductConfigInfo({"ac", 1, 0, ""}, "", Record(a));
        ASSERT_TRUE(WaitAnswer(a, 30000));
        ASSERT_TRUE(a->ok);
    }

    std::shared_ptr<CountingTransfer> counting;
    QString cacheFolder;
    QString dataLocation;
};

TEST_F(RegisterRunsTest, OneKeyFillsTheListFromTheFirmwareListsOrTheSelectionAndAnswersOnce)
{
    // The camera answers its release query as engineering firmware: another firmware server.
    Facts(kCamera, {{"flags", 0}});
    Registered({{kPayload, "zi121_p"}, {kCamera, "cam_c"}});
    Facts(kMain, {{"start", QJsonArray{"00"}}});
    // A device id holds the type in its low five bits and the index above them, so (17,0) is 17.
    // The 22 | (3 << 5) in the table below is 118, a device that never registered.
    const int payload = ZAVFirmRegisterUpgrader::DeviceIdOf(kPayload);
    struct Case
    {
        const char *what;
        QJsonArray list;
        bool onlyTransfer;
        const char *main;    // enter value sent to the connected device
        const char *payload; // and to the payload
        std::vector<MODULE_ID> order;
    };
    // The connected device takes part in every run, with enter value 03 when it is not upgraded
    // itself; 04 is an upgrade and 05 a transfer only. The payload comes first in the order
    // because its rank 1 is below the 100 of "ac".
    const std::vector<Case> cases = {
        {"nothing chosen: every listed device", {}, false, "04", "04", {kPayload, kMain}},
        {"the payload chosen", {QJsonObject{{"device_id", payload}, {"version", kVersion}}}, false, "03", "04", {kPayload}},
        {"transfer only", {QJsonObject{{"device_id", payload}, {"version", kVersion}}}, true, "03", "05", {kPayload}},
        {"a repeated device keeps its first version",
         {QJsonObject{{"device_id", payload}, {"version", kVersion}}, QJsonObject{{"device_id", payload}, {"version", "09.09.0009"}}},
         false, "03", "04", {kPayload}},
        {"no registered device chosen", {QJsonObject{{"device_id", 22 | (3 << 5)}, {"version", kVersion}}}, false, "", "", {}},
        {"only a device of another server chosen",
         {QJsonObject{{"device_id", ZAVFirmRegisterUpgrader::DeviceIdOf(kCamera)}, {"version", kVersion}}}, false, "", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto answers = OneKey(c.list, c.onlyTransfer);
        ASSERT_EQ(answers.size(), 1) << Trace();
        const bool ok = !c.order.empty();
        EXPECT_EQ(answers[0].value("ERROR").toString(), ok ? "success" : "failure");
        ASSERT_FALSE(owner.events.isEmpty());
        EXPECT_EQ(owner.events.first().value("EVENT").toString(), "push_cmd_received") << "before any check";
        // Refused runs give a result event too, so both kinds are held to exactly one.
        EXPECT_EQ(Events("push_upgrade_result").size(), 1);
        EXPECT_EQ(Entered(kMain), c.main);
        EXPECT_EQ(Entered(kPayload), c.payload);
        EXPECT_EQ(Entered(kCamera), "") << "never part of a one-key run";
        EXPECT_FALSE(upgrader->UpgradeDevicesTable().count(kCamera));
        if (ok) {
            ASSERT_EQ(counting->orders.size(), 1u);
            EXPECT_EQ(counting->orders[0], c.order);
            // The start goes to the connected device, whoever an earlier request named.
            EXPECT_EQ(Requests(0x85, kMain).size(), 1);
            EXPECT_TRUE(Requests(0x85, kPayload).isEmpty());
        } else {
            // Nothing to upgrade gives type 4 with sub-code 12. No single device is to blame,
            // hence the id -1.
            const QJsonObject value = answers[0].value("VALUE").toObject();
            EXPECT_EQ(value.value("error_type_code").toInt(), 4);
            EXPECT_EQ(value.value("error_sub_code").toInt(), 12);
            EXPECT_EQ(value.value("error_step_code").toInt(), 0);
            EXPECT_EQ(value.value("device_id").toInt(), -1);
            EXPECT_EQ(Result().value("stage").toString(), ZAVFirmwareUpgrader::GetUpgradeStageName(1));
            EXPECT_TRUE(counting->orders.empty());
        }
    }
    // An earlier request for the payload leaves nothing behind for a one-key run.
    Facts(kPayload, {{"start", QJsonArray{"00"}}});
    // The single-device run before sends its start to the payload. If the one-key run kept that
    // target, the next two checks would find the start at the wrong device.
    ASSERT_EQ(Upgrade(kPayload).size(), 1);
    ASSERT_EQ(OneKey({}).size(), 1) << Trace();
    EXPECT_EQ(Requests(0x85, kMain).size(), 1);
    EXPECT_TRUE(Requests(0x85, kPayload).isEmpty());

    // With nothing chosen the newest listed version is the target.
    ListTwoVersions();
    // The list names 01.00.0000 and 02.00.0000, and the higher one has to become the target.
    ASSERT_EQ(OneKey({}).size(), 1) << Trace();
    EXPECT_EQ(upgrader->UpgradeDevicesTable().at(kMain).target_version, "02.00.0000");
}

TEST_F(RegisterRunsTest, DevicesSharingAPackCountItOnceAndProgressOnlyRisesToAHundred)
{
    // Both devices behind the connected one are of kind "zi121" and so share one key, one list and
    // one pack.
    Registered({{kPayload, "zi121_p"}, {kCamera, "zi121_q"}});
    Facts(kMain, {{"start", QJsonArray{"00"}}});
    // Each device's bytes as a transfer with retries reports them: half, a retry from the start,
    // all, and a count beyond the planned size.
    counting->during = [this](const std::vector<MODULE_ID> &order) {
        for (const MODULE_ID &id : order) {
            const double bytes = static_cast<double>(upgrader->Files().at(id).bytes);
            // The falls from 0.5 to 0.1 and the 3.0 past the planned size would show as a progress
            // that goes back or passes 100, if the reports were added up as they come.
            for (double share : {0.5, 0.1, 0.5, 1.0, 3.0})
                upgrader->UpdateTransmitSize(id, bytes * share);
        }
    };
    int64_t planned = -1;
    const auto answers = Run([&](ZAVFirmwareUpgrader::ReplyCallback reply) {
        upgrader->UpgradeOneKey(QJsonArray{}, 0, reply);
        // Read right after the request, while the run still exists; the total belongs to the run.
        planned = upgrader->DownloadTotal();
    });
    ASSERT_EQ(answers.size(), 1) << Trace();
    EXPECT_EQ(answers[0].value("ERROR").toString(), "success");
    // Two packs for three devices: the connected device's and the one both others share.
    EXPECT_EQ(planned, 2 * module_bytes.size());
    for (const char *event : {"push_download_progress", "push_transfer_progress"}) {
        SCOPED_TRACE(event);
        const QList<int> progress = Progress(event);
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.first(), 0);
        EXPECT_EQ(progress.last(), 100);
        EXPECT_TRUE(Rising(progress)) << Trace();
    }
}

TEST_F(RegisterRunsTest, BookkeepingWithoutARunReportsNothing)
{
    Registered({{kPayload, "zi121_p"}});
    // These are the calls a transfer or a download makes while it works. A late one that comes
    // without a run must give no progress event.
    upgrader->UpdateTransmitSize(kPayload, 1000);
    upgrader->UpdateDownloadSize(FirmPackKey{"zi121", 1, 0, ""}, kVersion, 1000);
    upgrader->UpdateUpgradeStatus();
    EXPECT_TRUE(owner.events.isEmpty());
}

TEST_F(RegisterRunsTest, AMissingListOrVersionEndsTheRunNamingTheDevice)
{
    Registered({{kPayload, "zi121_p"}});
    // A device the firmware server has no list of.
    RegisterDevice(kCamera, "nolist_c");
    ASSERT_TRUE(Drive([&] { return upgrader->RegisterDevices().count(kCamera) == 1; })) << Trace();
    struct Case
    {
        const char *what;
        MODULE_ID id;
        QString version;
        int sub;
    };
    // A version missing from a list that exists gives 17, a list that is missing altogether 16. In
    // both cases the answer names the device, and nothing was downloaded or sent to it.
    const std::vector<Case> cases = {
        {"version not listed", kPayload, "09.09.0009", 17},
        {"no list", kCamera, kVersion, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto answers = Run([&](ZAVFirmwareUpgrader::ReplyCallback reply) {
            // Run renews only the devices given to Registered. This one has to push again itself,
            // or it could have left the table before its row comes.
            RegisterDevice(kCamera, "nolist_c");
            upgrader->UpgradeDeviceFirmPack(c.id, c.version, false, reply);
        });
        ASSERT_EQ(answers.size(), 1) << Trace();
        const QJsonObject value = answers[0].value("VALUE").toObject();
        EXPECT_EQ(value.value("error_type_code").toInt(), 4);
        EXPECT_EQ(value.value("error_sub_code").toInt(), c.sub);
        EXPECT_EQ(value.value("error_step_code").toInt(), 0);
        EXPECT_EQ(value.value("device_id").toInt(), ZAVFirmRegisterUpgrader::DeviceIdOf(c.id));
        EXPECT_EQ(Result().value("stage").toString(), ZAVFirmwareUpgrader::GetUpgradeStageName(0));
        EXPECT_EQ(FirmwareDownloads(), 0);
        EXPECT_TRUE(Requests(0x83, c.id).isEmpty());
    }
}

TEST_F(RegisterRunsTest, TestDownloadSeriesRunsOnlyBehindItsSettingAndAnswersAfterItsLastRun)
{
    Registered({{kPayload, "zi121_p"}});
    Facts(kPayload, {{"start", QJsonArray{"00"}}});
    QTemporaryDir folder;
    struct Case
    {
        const char *what;
        bool setting;
        QByteArray file;
        QJsonArray firmware; // the server's answers in turn (empty: always the module)
        int testRuns;        // 0: an ordinary run
        bool ok;
    };
    const QJsonObject good{{"body_hex", Hex(module_bytes)}, {"status", 200}};
    const QJsonObject bad{{"body", "no"}, {"status", 500}};
    // The file counts only if the setting names its folder and it can be read as JSON with
    // test_download true. Otherwise the request is an ordinary run that goes on to the device.
    // Without a number of runs there is one. In the last row the second of three downloads fails,
    // yet the third still runs and the series reports one error.
    const std::vector<Case> cases = {
        {"the file without the setting", false, R"({"test_download": true, "download_times": 3})", {}, 0, true},
        {"three runs", true, R"({"test_download": true, "download_times": 3})", {}, 3, true},
        {"no number of runs", true, R"({"test_download": true})", {}, 1, true},
        {"switched off", true, R"({"test_download": false, "download_times": 3})", {}, 0, true},
        {"malformed", true, R"({"test_download": tru)", {}, 0, true},
        {"a failed run fails the series", true, R"({"test_download": true, "download_times": 3})", {good, bad, good}, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Settings({{"register_download_config_folder", c.setting ? folder.path().toUtf8().constData() : ""}});
        QFile file(folder.filePath("test_download.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.file);
        file.close();
        // A sequence gives the server's answers one after the other, which puts the failure into a
        // chosen run of the series.
        ScriptFirmware(c.firmware.isEmpty() ? good : QJsonObject{{"sequence", c.firmware}});
        const auto answers = Run([&](ZAVFirmwareUpgrader::ReplyCallback reply) {
            upgrader->UpgradeDeviceFirmPack(kPayload, kVersion, false, reply);
        });
        ASSERT_EQ(answers.size(), 1) << Trace();
        EXPECT_EQ(answers[0].value("ERROR").toString(), c.ok ? "success" : "failure");
        const auto results = Events("push_upgrade_result");
        EXPECT_EQ(upgrader->TestDownload(), false) << "a series ends with its last run";
        // An ordinary run enters the device's upgrade and carries no mark of a test. The checks on
        // the series do not apply to it.
        if (c.testRuns == 0) {
            EXPECT_EQ(results.size(), 1);
            EXPECT_FALSE(results.last().contains("test_download"));
            EXPECT_EQ(Requests(0x83, kPayload).size(), 1);
            continue;
        }
        // Every run downloads again and ends after its downloads, reported as a test.
        ASSERT_EQ(results.size(), c.testRuns) << Trace();
        EXPECT_EQ(FirmwareDownloads(), c.testRuns);
        EXPECT_TRUE(Requests(0x83, kPayload).isEmpty()) << "no device enters its upgrade";
        for (int i = 0; i < c.testRuns; ++i) {
            EXPECT_TRUE(results[i].value("test_download").toBool());
            // Only the last result of the series carries the mark that it is the last.
            EXPECT_EQ(results[i].value("test_download_last").toBool(), i + 1 == c.testRuns);
        }
        const QJsonObject value = answers[0].value("VALUE").toObject();
        // The answer counts all the runs made, failed ones included, and gives the number of
        // errors beside them.
        EXPECT_EQ(value.value("test_download_times").toInt(), c.testRuns);
        EXPECT_EQ(value.value("test_download_errors").toInt(), c.ok ? 0 : 1);
    }
    // A request that fails before its first download starts no series.
    const auto answers = OneKey({QJsonObject{{"device_id", 22 | (3 << 5)}, {"version", kVersion}}});
    ASSERT_EQ(answers.size(), 1) << Trace();
    EXPECT_EQ(answers[0].value("ERROR").toString(), "failure");
    ASSERT_EQ(Events("push_upgrade_result").size(), 1) << Trace();
    EXPECT_FALSE(Result().contains("test_download"));
    EXPECT_EQ(FirmwareDownloads(), 0);
}

TEST_F(RegisterRunsTest, DeferredStepsGoWithTheUpgrader)
{
    Registered({{kPayload, "zi121_p"}});
    QTemporaryDir folder;
    QFile file(folder.filePath("test_download.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"test_download": true, "download_times": 3})");
    file.close();
    Settings({{"register_download_config_folder", folder.path().toUtf8().constData()}});
    ScriptFirmware(QJsonObject{{"body_hex", Hex(module_bytes)}, {"status", 200}});
    struct Case
    {
        const char *what;
        int resultsFirst; // results of the series to wait for before the upgrader goes
    };
    // In the first row the wait is over at once, so the upgrader goes before the 100 ms start is
    // due. In the second it goes after the first of three runs, while the next is still to come.
    for (const Case &c : {Case{"before the download starts", 0}, Case{"between two runs of a series", 1}}) {
        SCOPED_TRACE(c.what);
        Refresh();
        owner.events.clear();
        Servers::Get().recorder.ClearRecords();
        upgrader->UpgradeDeviceFirmPack(kPayload, kVersion, false, [this](const QJsonObject &r) { replies << r; });
        ASSERT_TRUE(settler.Drive(sim, *io, *clock, [&] { return Events("push_upgrade_result").size() >= c.resultsFirst; },
                                  60000, 50, [] { return AwaitWebAnswers(); }))
            << Trace();
        const int downloads = FirmwareDownloads();
        // Both references have to go, as either alone would keep the upgrader and its pending
        // steps alive.
        upgrader.reset();
        owner.register_upgrader.reset();
        // Any step that outlived the upgrader would fall due within these 5 s and show as another
        // result or download.
        settler.Advance(sim, *io, *clock, 5000, 100);
        EXPECT_EQ(Events("push_upgrade_result").size(), c.resultsFirst);
        EXPECT_EQ(FirmwareDownloads(), downloads);
        // Put back with its transfer, so that the next row, and TearDown after the last, find a
        // complete fixture.
        upgrader = std::make_shared<ZAVFirmRegisterUpgrader>(&owner);
        owner.register_upgrader = upgrader;
        upgrader->SetTransfer(counting);
    }
}

TEST_F(RegisterRunsTest, OfflineOneKeyUnpacksIntoAFolderOfItsOwnAndSendsThePackagesFiles)
{
    Registered({{kPayload, "zi121_p"}});
    Facts(kMain, {{"start", QJsonArray{"00"}}});
    QTemporaryDir user;
    // Something of the user's beside each package: never touched.
    QFile mine(user.filePath("keep.txt"));
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("mine");
    mine.close();
    const QByteArray firmware = module_bytes;
    // One configuration for each kind, named after it, and one module which both refer to.
    const std::vector<std::pair<QString, QByteArray>> entries = {
        {"ac.cfg.sig", SignedCfg("01.05.0000", firmware)},
        {"zi121.cfg.sig", SignedCfg("01.05.0000", firmware)},
        {"app.bin", firmware}};
    // What the transfer of each device found in the package's folder.
    QStringList read;
    // Read during the transfer because the folder is removed with the end of the run. The files
    // must come from the unpacked package and not from the cache.
    counting->during = [&](const std::vector<MODULE_ID> &order) {
        for (const MODULE_ID &id : order) {
            const QString path = upgrader->RunFilePath(upgrader->UpgradeDevicesTable().at(id), "app.bin");
            EXPECT_TRUE(path.startsWith(upgrader->UnpackFolder() + "/")) << path.toStdString();
            QFile f(path);
            read << (f.open(QIODevice::ReadOnly) && f.readAll() == firmware ? "same" : "different");
        }
    };
    struct Case
    {
        const char *what;
        const char *package;
        QJsonArray list;
        const char *main;
        const char *payload;
    };
    // The ids select who gets enter value 04; with an empty list every registered device does. The
    // last row's id is 1, the connected device (1,0), so the payload is only told 03. Its package
    // is called ".zip", which an offline run takes.
    const std::vector<Case> cases = {
        {"the payload chosen", "one.zip", {QJsonObject{{"device_id", ZAVFirmRegisterUpgrader::DeviceIdOf(kPayload)}}}, "03", "04"},
        {"nothing chosen: every registered device", "all.zip", {}, "04", "04"},
        {"a package named only its suffix", ".zip", {QJsonObject{{"device_id", 0 | (0 << 5) | 1}}}, "04", "03"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString package = user.filePath(c.package);
        ASSERT_TRUE(MakeZip(package, entries));
        read.clear();
        const auto answers = Offline(c.list, package);
        ASSERT_EQ(answers.size(), 1) << Trace();
        EXPECT_EQ(answers[0].value("ERROR").toString(), "success") << Trace();
        EXPECT_EQ(owner.events.first().value("EVENT").toString(), "push_cmd_received");
        const QList<int> unpacked = Progress("push_decompress_status");
        ASSERT_GE(unpacked.size(), 2);
        EXPECT_EQ(unpacked.first(), 0);
        EXPECT_EQ(unpacked.last(), 100);
        // Equal values in a row are allowed here, falling ones are not.
        EXPECT_TRUE(std::is_sorted(unpacked.begin(), unpacked.end())) << "never goes back";
        EXPECT_EQ(Entered(kMain), c.main);
        EXPECT_EQ(Entered(kPayload), c.payload);
        EXPECT_EQ(FirmwareDownloads(), 0) << "nothing is downloaded";
        // Every file that was read had to be the same as the one in the package; the next check
        // makes sure that at least one was read at all.
        EXPECT_EQ(read.count("same"), read.size());
        EXPECT_FALSE(read.isEmpty());
        EXPECT_EQ(Requests(0x85, kMain).size(), 1);
        ExpectUnpackCleared();
        EXPECT_TRUE(QFile::exists(package));
        EXPECT_TRUE(QFile::exists(user.filePath("keep.txt")));
    }
}

TEST_F(RegisterRunsTest, OfflinePackagesThatCannotServeAreAnsweredOnceAndLeaveNothing)
{
    Registered({{kPayload, "zi121_p"}});
    QTemporaryDir user;
    const QByteArray cfg = SignedCfg("01.05.0000", module_bytes);
    const QString absolute = data.filePath("absolute.bin");
    std::vector<std::pair<QString, QByteArray>> many;
    // Counting up to and including the limit makes one entry more than a package may hold.
    for (int i = 0; i <= Compress_Pro::kMaxEntries; ++i)
        many.push_back({QStringLiteral("f%1").arg(i), QByteArray()});
    const QJsonArray payload{QJsonObject{{"device_id", ZAVFirmRegisterUpgrader::DeviceIdOf(kPayload)}}};
    struct Case
    {
        const char *what;
        std::vector<std::pair<QString, QByteArray>> entries; // empty: not a zip at all
        QJsonArray list;
        int type;
        int sub;
        const char *message;
    };
    // Trouble with the package gives type 6. Its sub-code comes from the extractor when unpacking
    // fails and is 1 when no configuration fits the device. A chosen device that is not registered
    // gives type 4 with 12, as it does in an online run.
    const std::vector<Case> cases = {
        {"an entry leaving the folder", {{"zi121.cfg.sig", cfg}, {"../escaped.bin", "x"}}, payload, 6,
         Compress_Pro::kEntriesRefused, "decompress files error"},
        {"an absolute entry", {{"zi121.cfg.sig", cfg}, {absolute, "x"}}, payload, 6, Compress_Pro::kEntriesRefused,
         "decompress files error"},
        {"more entries than a package holds", many, payload, 6, -54, "decompress files error"},
        {"not a zip", {}, payload, 6, -52, "decompress files error"},
        {"no configuration for the device", {{"app.bin", module_bytes}}, payload, 6, 1, "get cfg file error"},
        {"a chosen device that is not registered", {{"zi121.cfg.sig", cfg}},
         {QJsonObject{{"device_id", 22 | (3 << 5)}}}, 4, 12, "no upgrade device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString package = user.filePath("package.zip");
        QFile::remove(package);
        if (c.entries.empty()) {
            QFile f(package);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("not a zip");
        } else {
            ASSERT_TRUE(MakeZip(package, c.entries));
        }
        const auto answers = Offline(c.list, package);
        ASSERT_EQ(answers.size(), 1) << Trace();
        EXPECT_EQ(answers[0].value("ERROR").toString(), "failure");
        EXPECT_EQ(Events("push_upgrade_result").size(), 1);
        const QJsonObject value = answers[0].value("VALUE").toObject();
        EXPECT_EQ(value.value("error_type_code").toInt(), c.type);
        EXPECT_EQ(value.value("error_sub_code").toInt(), c.sub);
        EXPECT_EQ(value.value("error_step_code").toInt(), 0);
        EXPECT_EQ(Result().value("stage").toString(), ZAVFirmwareUpgrader::GetUpgradeStageName(3));
        EXPECT_TRUE(Requests(0x83, kPayload).isEmpty());
        EXPECT_TRUE(Requests(0x83, kMain).isEmpty());
        // An entry that left its folder could land at the absolute path it names, in the data
        // location above the unpack folder, or beside the package. All three places are looked at.
        EXPECT_FALSE(QFile::exists(absolute));
        EXPECT_FALSE(QFile::exists(QDir(dataLocation).filePath("escaped.bin")));
        EXPECT_FALSE(QFile::exists(user.filePath("escaped.bin")));
        ExpectUnpackCleared();
        EXPECT_TRUE(QFile::exists(package));
    }
}

TEST_F(RegisterUpgraderTest, ConditionWaiterWithNoTimeLeftAndGoneBeforeItsAnswer)
{
    QList<bool> results;
    WaitForCondition &waiter = upgrader->ConditionWaiter();
    // A limit of 0 still evaluates once while the clock stands still, and then gives up.
    ASSERT_TRUE(waiter.Start(0, [] { return true; }, [&](bool r) { results << r; }));
    ASSERT_TRUE(zavtest::WaitFor([&] { return results.size() == 1; }, 5000));
    int checks = 0;
    // The condition would hold at its second evaluation. With no time left there must be no second
    // one: the first is made while the clock stands, and a single millisecond then ends the wait.
    ASSERT_TRUE(waiter.Start(0, [&] { return ++checks > 1; }, [&](bool r) { results << r; }));
    QCoreApplication::processEvents();
    clock->AdvanceMs(1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return results.size() == 2; }, 5000));
    EXPECT_EQ(results, (QList<bool>{true, false}));
    EXPECT_EQ(checks, 1);

    // A waiter that goes before its answer was delivered answers nothing.
    bool heard = false;
    // The answer is delivered through the event loop and not from within Start, so the waiter can
    // be destroyed in between. The rounds of events below would deliver an answer that had
    // survived it.
    auto gone = std::make_unique<WaitForCondition>();
    ASSERT_TRUE(gone->Start(1000, [] { return true; }, [&](bool) { heard = true; }));
    gone.reset();
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(heard);
}

TEST_F(RegisterUpgraderTest, DeviceActionsContinueWithTheDevicesVerdict)
{
    Registered({{kPayload, "zi121_p"}});
    struct Case
    {
        const char *what;
        QJsonObject facts;
        bool verdict;
        int writes;
    };
    // Silence is given every try before it counts.
    const std::vector<Case> cases = {
        {"accepted", {{"fail_94", 0}, {"silent_94", 0}}, true, 1},
        {"refused", {{"fail_94", 0xE1}}, false, 1},
        {"silent", {{"fail_94", 0}, {"silent_94", -1}}, false, ZAVFirmRegisterUpgrader::kActionTries + 1},
    };
    using Action = void (ZAVFirmRegisterUpgrader::*)(const MODULE_ID &, std::function<void(bool)>);
    // Both actions write command 0x94 and differ in one byte, 01 for the one and 02 for the other.
    // The member pointers let the same rows run through both.
    for (const auto &action : {std::make_pair(Action(&ZAVFirmRegisterUpgrader::DoDualPartitionAction), "01"),
                               std::make_pair(Action(&ZAVFirmRegisterUpgrader::DoUpgradeToolsAction), "02")}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + action.second);
            Facts(kPayload, c.facts);
            sim.ClearReceived();
            QList<bool> verdicts;
            (upgrader.get()->*action.first)(kPayload, [&](bool ok) { verdicts << ok; });
            ASSERT_TRUE(Drive([&] { return !verdicts.isEmpty(); }, 60000)) << Trace();
            Settle();
            // Silence and refusal both arrive as false, and the handler is called exactly once in
            // each case.
            EXPECT_EQ(verdicts, QList<bool>{c.verdict});
            const auto sent = Requests(0x94, kPayload);
            ASSERT_FALSE(sent.isEmpty());
            EXPECT_EQ(sent[0].value("payload").toString(), QStringLiteral("0001000101") + action.second + "01");
            EXPECT_EQ(sent.size(), c.writes);
        }
    }
}

// The firmware-pack page's command on a real view: every request answered through the view's safe
// writer with its own "SEQ", as the product's upgrade view routes it to the manager.
class FirmPackTestView : public ZAVWebSocketHandler
{
public:
    // The manager is kept as a bare pointer, so it has to outlive every request this view may
    // still get.
    FirmPackTestView(QWebSocket *socket, QObject *parent, ZAVUpgradeMgr *mgr) : ZAVWebSocketHandler(socket, parent)
    {
        SetWebCmdHandler("upgrade_firm_pack", [this, mgr](const QJsonObject &request) {
            mgr->UpgradeFirmPackRequest(request, GetSafeWriter(request));
        });
    }
};

// A one-key run from a front end in another process through a real view and the real manager of
// upgrade type 4: the register devices of the simulator, their firmware from the firmware server,
// the files over the general file transfer to the simulator's receivers, the start to the
// connected device and its status pushes.
TEST_F(RegisterRunsTest, OneKeyFromAFrontEndRisesToOneResult)
{
    UpgradeFrontEnd front; // outlives the manager, which writes to it
    // Only the manager's upgrader answers the devices.
    upgrader.reset();
    owner.register_upgrader.reset();
    // The manager's flags are read from this object during the test, and it is declared before the
    // manager so that it is destroyed after it.
    tagDEVICE_ATTRIBUTE attribute;
    attribute.cmd_io = io;
    attribute.sender = kHost;
    attribute.module = kMain;
    attribute.device_name = "prodx";
    attribute.product_type = "Uav";
    attribute.is_firm_pack = 1;
    auto mgr = std::make_unique<ZAVUpgradeMgr>(attribute);
    mgr->SetUpgradeType(UpgradeGeneration::RegisterProtocol);
    const auto registerUpgrader = mgr->CurrentUpgrader().As<ZAVFirmRegisterUpgrader>();
    const auto registerAgent = mgr->RegisterAgent();
    ASSERT_TRUE(registerUpgrader && registerAgent);
    ZAVUpgradeMgr *m = mgr.get();
    ASSERT_TRUE(front.Start([m](QWebSocket *socket, QObject *parent) -> std::unique_ptr<ZAVWebSocketHandler> {
        return std::make_unique<FirmPackTestView>(socket, parent, m);
    }));
    QObject::connect(mgr.get(), &ZAVUpgradeMgr::PushData, [&front](const QJsonObject &e) { front.Send(e); });

    const auto registerAll = [&] {
        RegisterMain();
        RegisterDevice(kMain, "ac_main", true);
        RegisterDevice(kPayload, "zi121_p");
    };
    registerAll();
    ASSERT_TRUE(Drive([&] { return registerUpgrader->RegisterDevices().size() == 2; })) << Trace();
    // The firmware lists as the pack-list page leaves them in the agent's cache.
    ScriptFirmware(QJsonObject{{"body_hex", Hex(module_bytes)}, {"status", 200}});
    // The manager has an agent of its own, which knows nothing of the lists the fixture's agent
    // has cached.
    for (const char *name : {"ac", "zi121"}) {
        auto a = std::make_shared<Answers>();
        registerAgent->GetProductConfigInfo({name, 1, 0, ""}, "", Record(a));
        ASSERT_TRUE(WaitAnswer(a, 30000));
        ASSERT_TRUE(a->ok) << name;
    }
    // Both devices take their files by the general transfer, so each needs a file receiver and has
    // to offer method mask 2.
    for (const MODULE_ID &id : {kMain, kPayload}) {
        ASSERT_FALSE(sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray{int(id.type), int(id.index)}}}).isEmpty());
        Facts(id, {{"methods", 2}});
    }
    // Only the connected device is given pushes, because a one-key run sends its start to that
    // device alone.
    Facts(kMain, {{"pushes", QJsonArray{QJsonObject{{"delay_ms", 5}, {"hex", Status(3, 30)}},
                                        QJsonObject{{"delay_ms", 10}, {"hex", Status(3, 80)}},
                                        QJsonObject{{"delay_ms", 15}, {"hex", Status(4, 1)}}}}});

    registerAll();
    Settle();
    front.Request({{"CMD", "upgrade_firm_pack"}, {"SEQ", 7}, {"VALUE", QJsonObject{{"type", 2}, {"upgrade_list", QJsonArray{}}}}});
    const auto reply = [&front] {
        QList<QJsonObject> out;
        for (const QJsonObject &r : front.Replies())
            if (r.value("SEQ").toInt() == 7)
                out << r;
        return out;
    };
    // The devices keep registering as they do while the run goes on.
    ASSERT_TRUE(settler.Drive(
        sim, *io, *clock,
        [&] {
            // The condition is evaluated over and over while the clock moves, which makes it the
            // place where the devices can keep registering during a run of up to 180 s.
            registerAll();
            return !reply().isEmpty();
        },
        180000, 500, [] { return AwaitWebAnswers(); }))
        << Trace();
    const auto results = front.WaitEvents("push_upgrade_result", 1);
    ASSERT_EQ(results.size(), 1u) << Trace();
    EXPECT_EQ(results[0].value("VALUE").toObject().value("status").toString(), "success");
    ASSERT_EQ(reply().size(), 1);
    EXPECT_EQ(reply()[0].value("ERROR").toString(), "success");
    // Both devices received their files whole, and only the connected device was started.
    for (const MODULE_ID &id : {kMain, kPayload}) {
        const QJsonObject state = sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray{int(id.type), int(id.index)}}});
        EXPECT_EQ(state.value("md5").toString(), Md5(module_bytes)) << int(id.type);
    }
    EXPECT_EQ(Requests(0x85, kMain).size(), 1);
    EXPECT_TRUE(Requests(0x85, kPayload).isEmpty());
    // What the front end saw of each stage only rose, to 100 where the stage ends there.
    for (const char *event : {"push_download_progress", "push_transfer_progress", "push_upgrade_progress"}) {
        SCOPED_TRACE(event);
        const auto shown = front.WaitEvents(event, 1);
        ASSERT_FALSE(shown.empty());
        // Starting from -1 lets a first progress of 0 count as a rise.
        int last = -1;
        for (const QJsonObject &e : shown) {
            const int progress = e.value("VALUE").toObject().value("progress").toInt();
            EXPECT_GT(progress, last);
            last = progress;
        }
        // The upgrade stage ends with the finish push. Its last progress here is the 80 the device
        // reported, so 100 is demanded of the other two stages only.
        if (QLatin1String(event) != QLatin1String("push_upgrade_progress")) {
            EXPECT_EQ(last, 100);
        }
    }
    EXPECT_EQ(front.WaitEvents("push_cmd_received", 1).size(), 1u);
    EXPECT_EQ(front.WaitEvents("push_upgrade_result", 1).size(), 1u);
    // Destroyed here by hand, while the link, the clock and the front end it writes to are all
    // still in place.
    mgr.reset();
}

// The manager of upgrade type 4 hands both one-key requests to the register upgrader, which
// answers each once; the device is free for the next request after each answer.
TEST_F(RegisterRunsTest, TheManagerRoutesBothOneKeyRequestsAndEachIsAnsweredOnce)
{
    // Without this the fixture's upgrader would handle the same pushes on the same link as the
    // manager's.
    upgrader.reset();
    owner.register_upgrader.reset();
    tagDEVICE_ATTRIBUTE attribute;
    attribute.cmd_io = io;
    attribute.sender = kHost;
    attribute.module = kMain;
    attribute.device_name = "prodx";
    attribute.is_firm_pack = 1;
    auto mgr = std::make_unique<ZAVUpgradeMgr>(attribute);
    mgr->SetUpgradeType(UpgradeGeneration::RegisterProtocol);
    // None of the requests can succeed: no device has registered with this manager, and the
    // package of the second row does not exist. What counts is who answers.
    const std::vector<QJsonObject> requests = {
        {{"type", 2}, {"upgrade_list", QJsonArray{QJsonObject{{"device_id", 17}, {"version", kVersion}}}}},
        {{"type", 6}, {"upgrade_list", QJsonArray{QJsonObject{{"device_id", 17}}}}, {"file_path", data.filePath("none.zip")}},
        {{"type", 2}, {"upgrade_list", QJsonArray{}}, {"only_transfer", 1}},
    };
    for (const QJsonObject &value : requests) {
        SCOPED_TRACE(QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString());
        QList<QJsonObject> answers;
        mgr->UpgradeFirmPackRequest({{"VALUE", value}}, [&](const QJsonObject &r) { answers << r; });
        ASSERT_TRUE(Drive([&] { return !answers.isEmpty(); }, 20000)) << Trace();
        settler.Advance(sim, *io, *clock, 5000, 500);
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].value("ERROR").toString(), "failure");
        // The register upgrader's own answer, not the manager's refusal.
        EXPECT_TRUE(answers[0].value("VALUE").toObject().contains("error_type_code"))
            << QJsonDocument(answers[0]).toJson().toStdString();
        // The next row's request is admitted only if the flag has fallen.
        EXPECT_EQ(attribute.is_upgrading, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The manager

TEST(RegisterUpgraderManagerTest, TypeFourMakesTheUpgraderAndAnswersEveryRequestOnce)
{
    tagDEVICE_ATTRIBUTE attribute;
    attribute.device_name = "prodx";
    auto mgr = std::make_unique<ZAVUpgradeMgr>(attribute);
    mgr->SetUpgradeType(UpgradeGeneration::RegisterProtocol);
    ASSERT_TRUE(mgr->CurrentUpgrader().As<ZAVFirmRegisterUpgrader>());
    EXPECT_EQ(mgr->RegisterUpgrader(),
              std::shared_ptr<IZAVRegisterUpgrader>(mgr->CurrentUpgrader().As<ZAVFirmRegisterUpgrader>()));
    QList<QJsonObject> answers;
    mgr->UpgradeFirmPack(QJsonObject{{"device_id", 17}, {"version", kVersion}}, [&](const QJsonObject &r) { answers << r; });
    // An answer may be posted to the event loop, so a few rounds are run. No link and no manual
    // clock are needed for this refusal.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0].value("ERROR").toString(), "failure");
    EXPECT_EQ(attribute.is_upgrading, 0);
    QList<QJsonObject> notes;
    mgr->GetFirmPackReleaseNote(QJsonObject{{"device_id", 0}, {"version", kVersion}, {"language", "en"}},
                                [&](const QJsonObject &r) { notes << r; });
    ASSERT_EQ(notes.size(), 1);
    EXPECT_EQ(notes[0].value("ERROR").toString(), "failure");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The transfer of the upgrade files

namespace {

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives an empty array, so a comparison proves something only
    // when the expected bytes are not empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What GNU tar makes of an archive: its entry names, and the entries extracted into folder.
QStringList TarList(const QString &archive, const QString &folder)
{
    QProcess list;
    list.start("tar", {"-tf", archive});
    // The marker stands for an archive tar will not read and can never equal a list of real entry
    // names.
    if (!list.waitForFinished(30000) || list.exitCode() != 0)
        return {"<tar refused the archive>"};
    // Extracted by the same tool that listed it, so the tests can compare contents as well as
    // names. The folder has to exist already.
    QProcess extract;
    extract.start("tar", {"-xf", archive, "-C", folder});
    extract.waitForFinished(30000);
    return QString::fromUtf8(list.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

class RegisterTransferTest : public RegisterUpgraderTest
{
protected:
    void SetUp() override
    {
        RegisterUpgraderTest::SetUp();
        // The transfer works on this one upgrader, which it is given by reference.
        real = std::make_shared<ZAVFirmRegisterTransfer>(*upgrader);
        // The device's address is answered as the script says, later, as a ping would be.
        real->SetReachProbe([this](const QString &host, std::function<void(bool)> done) {
            probed << host;
            // Answers are taken from the list in turn, and once it is empty every address answers.
            // A test therefore scripts only the failures it wants.
            const bool answer = reachable.isEmpty() ? true : reachable.takeFirst();
            QTimer::singleShot(0, [done, answer] { done(answer); });
        });
        upgrader->SetTransfer(real);
        upgrader->SetFtpUserInfo("dev", "devpw");
        // While the run talks to the FTP server the clock moves only to the short waits that are
        // due (results posted, a reconnection): a slow machine never runs a guard out first.
        hold_clock = [this] {
            if (!real->FtpInFlight())
                return false;
            const int64_t due = ZAVTimerService::Instance().NextDueInMs();
            if (due >= 0 && due <= kShortWaitMs) {
                clock->AdvanceMs(std::max<int64_t>(due, 1));
                io->OnCheckTimerOut();
            }
            return true;
        };
    }
    // Long enough for posted results and a reconnection, far shorter than the guard on a put.
    static constexpr int64_t kShortWaitMs = 500;
    // The device's FTP server, where it says it is (the loopback address).
    void FtpDevice()
    {
        // The server uses the same user as the upgrader was given in SetUp, and a port of its own
        // which the transfer has to be told.
        ASSERT_TRUE(ftp.Start("serve", ftp_root.path(), "dev", "devpw"));
        real->SetFtpPort(ftp.Port());
        Facts(kPayload, {{"methods", 1}, {"ftp_ip", "127.0.0.1"}, {"ftp_path", "/"}, {"enter", QJsonArray()},
                         {"negotiate", QJsonArray()}, {"start", QJsonArray()}});
    }
    QList<int> TransferProgress() const
    {
        QList<int> out;
        for (const QJsonObject &e : Events("push_transfer_progress"))
            out << e.value("progress").toInt();
        return out;
    }

    std::shared_ptr<ZAVFirmRegisterTransfer> real;
    QStringList probed;
    QList<bool> reachable;
    QTemporaryDir ftp_root;
    FtpTestServer ftp;
};

TEST_F(RegisterTransferTest, IsPlainEntryNameTakesOnlyPlainShortNames)
{
    // A name of 99 characters is taken and one of 100 is not: the name field of a tar header has
    // 100 bytes, and one is left for the closing NUL. The last name has a NUL inside and is three
    // characters long, so cutting it at the NUL would make it look harmless.
    const std::vector<std::pair<QString, bool>> cases = {
        {"app.bin", true}, {"zi121_p.cfg.sig", true}, {"a-b_c.1", true}, {QString(99, 'a'), true},
        {QString(100, 'a'), false}, {"", false}, {".", false}, {"..", false}, {"../app.bin", false},
        {"dir/app.bin", false}, {"dir\\app.bin", false}, {"c:app.bin", false}, {"app bin", false},
        {QString::fromUtf8("ä.bin"), false}, {QString::fromLatin1("a\0b", 3), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZAVFirmRegisterTransfer::IsPlainEntryName(c.first), c.second) << c.first.toStdString();
    // The type and the index are both in the file's name, so two devices never share an archive.
    EXPECT_TRUE(ZAVFirmRegisterTransfer::TarPath(MODULE_ID(0x11, 0)).endsWith("upgrade0x1100.tar"));
}

TEST_F(RegisterTransferTest, FtpDeliversTheCfgAndTheFirmwareByteIdentical)
{
    module_bytes = QByteArray(300000, 'x');
    // Writing the position into every seventh byte makes the parts of the file differ, so parts
    // that are swapped or repeated would be noticed.
    for (int i = 0; i < module_bytes.size(); i += 7)
        module_bytes[i] = char(i);
    Registered({{kPayload, "zi121_p"}});
    FtpDevice();
    ASSERT_TRUE(RunUntilPushWait(kPayload)) << Trace();
    const QByteArray cfg = upgrader->Files().at(kPayload).cfg->cfg_data;
    EXPECT_EQ(probed, QStringList{"127.0.0.1"});
    // On the server the configuration gets the name of the device, while the module keeps the name
    // it has in the configuration.
    const QString name = upgrader->UpgradeDevicesTable().at(kPayload).device_name;
    EXPECT_EQ(ReadAll(ftp_root.path() + "/" + name + ".cfg.sig"), cfg);
    EXPECT_EQ(ReadAll(ftp_root.path() + "/app.bin"), module_bytes);
    const QList<int> progress = TransferProgress();
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "progress never goes back";
    EXPECT_EQ(Requests(0x85, kPayload).size(), 1) << "the start follows the transfer";
    EXPECT_TRUE(upgrader->CancelRun());
    EXPECT_EQ(replies.size(), 1);
}

TEST_F(RegisterTransferTest, AFileRefusedOnceGoesAgainOnANewConnection)
{
    // The test server chooses its fault by the name of the file. This one is refused the first
    // time and taken the second.
    module_name = "flaky.bin";
    Registered({{kPayload, "zi121_p"}});
    FtpDevice();
    ASSERT_TRUE(RunUntilPushWait(kPayload)) << Trace();
    EXPECT_EQ(ftp.CountLines("FAIL STOR flaky.bin"), 1);
    EXPECT_EQ(ReadAll(ftp_root.path() + "/flaky.bin"), module_bytes);
    const QList<int> progress = TransferProgress();
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.last(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "a retry does not take the progress back";
    EXPECT_TRUE(upgrader->CancelRun());
}

TEST_F(RegisterTransferTest, AFileRefusedThreeTimesEndsTheRunOnce)
{
    module_name = "fail.bin";
    Registered({{kPayload, "zi121_p"}});
    FtpDevice();
    const auto answers = Upgrade(kPayload, 200000);
    ASSERT_EQ(answers.size(), 1) << Trace();
    EXPECT_EQ(answers[0].value("ERROR").toString(), "failure");
    // The first try and every allowed retry were refused. The run then ends with type 5 at step 4,
    // and no start is sent for a device whose file is missing.
    EXPECT_EQ(ftp.CountLines("FAIL STOR fail.bin"), 1 + ZAVFirmRegisterTransfer::kFtpRetryLimit);
    const QJsonObject result = Result();
    EXPECT_EQ(Events("push_upgrade_result").size(), 1);
    EXPECT_EQ(result.value("error_type_code").toInt(), 5);
    EXPECT_EQ(result.value("error_step_code").toInt(), 4);
    EXPECT_EQ(result.value("device_id").toInt(), 17);
    EXPECT_EQ(result.value("stage").toString(), ZAVFirmwareUpgrader::GetUpgradeStageName(ZAVFirmwareUpgrader::kStageTransfer));
    EXPECT_EQ(Requests(0x85, kPayload).size(), 0);
    settler.Advance(sim, *io, *clock, 5000, 1000);
    EXPECT_EQ(replies.size(), 1);
}

TEST_F(RegisterTransferTest, StalledAndDroppedPutsGoAgainOnNewConnectionsAndEndTheRunOnceWhenTheyKeepFailing)
{
    struct Case
    {
        const char *what;
        const char *file;  // the firmware file's name chooses the server's fault
        bool success;
        int sub;           // the error record's sub-code of a failure, -1 for any
    };
    const std::vector<Case> cases = {
        {"dropped once", "droponce.bin", true, 0},
        {"dropped every time", "drop.bin", false, -1},
        // The put watchdog gives up on a put that moves nothing.
        {"stalled every time", "stall.bin", false, 2},
    };
    Registered({{kPayload, "zi121_p"}});
    FtpDevice();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        module_name = c.file;
        // Registered again in each row, because the server's configuration has to name the new
        // file.
        Registered({{kPayload, "zi121_p"}});
        sim.ClearReceived();
        // A stalled put ends only by the client's watchdog and so needs the clock. A dropped
        // connection is noticed at once and goes through the ordinary Drive below.
        const bool stall = QString(c.file).startsWith("stall");
        const QString line = (stall ? "STALL STOR " : "DROP STOR ") + QString(c.file);
        ASSERT_TRUE(Start(kPayload)) << Trace();
        const int attempts = c.success ? 1 : 1 + ZAVFirmRegisterTransfer::kFtpRetryLimit;
        // Until the server holds the put the clock moves only to the short waits that are due
        // (the getter's result posts, the reconnection's 100 ms), never towards the put watchdog;
        // then past the watchdog.
        for (int k = 1; stall && k <= attempts; ++k) {
            ASSERT_TRUE(zavtest::WaitFor(
                [&] {
                    Settle();
                    if (ftp.CountLines(line) >= k)
                        return true;
                    hold_clock();
                    return false;
                },
                60000))
                << Trace();
            // The server sees the put before its bytes leave the client, and the last progress
            // report of them restarts the watchdog at whatever time the clock shows when it is
            // handled: on a loaded machine that can be after the clock has moved on. So: few
            // settles up to just short of the watchdog (the server drops a stalled connection
            // after its own real-time time-outs, and a settle for each second of clock took
            // longer than that on a loaded machine), then a second at a time until the watchdog
            // has given the put up: its retry has begun a new connection, or the run has ended.
            const int begun = real->FtpConnectionsBegun();
            settler.Advance(sim, *io, *clock, ZAVFirmRegisterTransfer::kFtpPutTimeoutMs - 5000, 5000);
            ASSERT_TRUE(settler.Drive(
                sim, *io, *clock, [&] { return real->FtpConnectionsBegun() > begun || !replies.isEmpty(); },
                2 * ZAVFirmRegisterTransfer::kFtpPutTimeoutMs, 1000))
                << Trace();
        }
        ASSERT_TRUE(Drive([&] { return upgrader->WaitPushRunning() || !replies.isEmpty(); }, 60000))
            << Trace() << ftp.Lines("").join('|').toStdString();
        // One line in the server's log for each faulty put. The row that is dropped once has a
        // single such line, since its second put went through.
        EXPECT_EQ(ftp.CountLines(line), attempts);
        if (c.success) {
            ASSERT_TRUE(replies.isEmpty()) << Trace();
            EXPECT_EQ(ReadAll(ftp_root.path() + "/" + c.file), module_bytes);
            const QList<int> progress = TransferProgress();
            ASSERT_FALSE(progress.isEmpty());
            EXPECT_EQ(progress.last(), 100);
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "the retry does not take it back";
            EXPECT_TRUE(upgrader->CancelRun());
        } else {
            ASSERT_EQ(replies.size(), 1) << Trace();
            const QJsonObject result = Result();
            EXPECT_EQ(Events("push_upgrade_result").size(), 1);
            EXPECT_EQ(result.value("error_type_code").toInt(), 5);
            if (c.sub != -1) {
                EXPECT_EQ(result.value("error_sub_code").toInt(), c.sub);
            }
            EXPECT_EQ(result.value("error_step_code").toInt(), 4);
            EXPECT_EQ(result.value("device_id").toInt(), 17);
            EXPECT_EQ(Requests(0x85, kPayload).size(), 0);
            // Whatever part of the file reached the server, it must not pass for the whole.
            EXPECT_NE(ReadAll(ftp_root.path() + "/" + c.file), module_bytes);
        }
        // Nothing more comes of the run.
        settler.Advance(sim, *io, *clock, 5000, 1000);
        EXPECT_EQ(replies.size(), 1);
    }
}

TEST_F(RegisterTransferTest, TheDownloadConfigurationsFtpHostsCountOnlyBehindTheSettingAndMakeTheRunATest)
{
    Registered({{kPayload, "zi121_p"}});
    FtpDevice();
    // The device names an address where no server is; the configuration file names ours.
    Facts(kPayload, {{"ftp_ip", "127.0.0.9"}});
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/download_config";
    QDir().mkpath(folder);
    QFile file(folder + "/test_download.json");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QString main = upgrader->MainDevice().device_name;
    // The hosts are listed under the connected device's name, and within that by the id text of
    // the device they are for. Only the payload's entry matters to this run.
    file.write(QJsonDocument(QJsonObject{{"ftp_hosts", QJsonObject{{main, QJsonObject{{kPayload.idText, "127.0.0.1"},
                                                                                      {"0x0800", "host.example"}}}}}})
                   .toJson());
    file.close();
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "allowed" : "not allowed");
        // The same file lies in place for both rounds. Only the setting decides whether it counts.
        Settings({{"register_download_config_folder", allowed ? folder.toUtf8().constData() : ""}});
        probed.clear();
        owner.events.clear();
        // Where no server answers, the run ends after its probes.
        reachable = {false, false, false};
        // The three refusals are what the round without the setting uses up: the address the
        // device named is probed three times and the run ends. The other round clears them and
        // goes through to the server.
        ASSERT_TRUE(Start(kPayload));
        if (allowed) {
            reachable.clear();
            ASSERT_TRUE(Drive([&] { return upgrader->WaitPushRunning() || !replies.isEmpty(); }, 60000)) << Trace();
            EXPECT_EQ(ReadAll(ftp_root.path() + "/app.bin"), module_bytes);
            EXPECT_TRUE(upgrader->CancelRun());
        } else {
            ASSERT_TRUE(Drive([&] { return !replies.isEmpty(); }, 70000, 5000)) << Trace();
        }
        ASSERT_EQ(replies.size(), 1) << Trace();
        ASSERT_FALSE(probed.isEmpty());
        EXPECT_EQ(probed.first(), allowed ? "127.0.0.1" : "127.0.0.9");
        EXPECT_EQ(Result().value("test").toBool(), allowed) << "a run on the file's hosts is reported as a test";
        EXPECT_FALSE(upgrader->RunUsesTestHosts()) << "the mark goes with the run";
    }
}

TEST_F(RegisterTransferTest, AnAddressAnsweringAtTheSecondProbeIsUsed)
{
    Registered({{kPayload, "zi121_p"}});
    FtpDevice();
    // One refusal and one answer. The run has to go on with the same address and send each file
    // once, without starting over.
    reachable = {false, true};
    ASSERT_TRUE(RunUntilPushWait(kPayload)) << Trace();
    EXPECT_EQ(probed, (QStringList{"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(ftp.CountLines("STOR app.bin"), 1);
    EXPECT_TRUE(upgrader->CancelRun());
}

TEST_F(RegisterTransferTest, AnAddressThatNeverAnswersEndsTheRunAfterThreeProbes)
{
    Registered({{kPayload, "zi121_p"}});
    // The fourth answer would be a good one, so a run that probed once too often would go on and
    // not fail.
    reachable = {false, false, false, true};
    Facts(kPayload, {{"methods", 1}, {"ftp_ip", "127.0.0.1"}, {"ftp_path", "/"}, {"enter", QJsonArray()},
                     {"negotiate", QJsonArray()}, {"start", QJsonArray()}});
    ASSERT_TRUE(Start(kPayload));
    // The clock moves in long steps: the two 30 s waits are all that is left to pass.
    ASSERT_TRUE(Drive([&] { return !replies.isEmpty(); }, 70000, 5000)) << Trace();
    ASSERT_EQ(replies.size(), 1) << Trace();
    EXPECT_EQ(probed.size(), ZAVFirmRegisterTransfer::kPingAttempts);
    const QJsonObject result = Result();
    EXPECT_EQ(result.value("error_type_code").toInt(), 5);
    EXPECT_EQ(result.value("error_sub_code").toInt(), 100);
    EXPECT_EQ(result.value("error_step_code").toInt(), 4);
    EXPECT_EQ(result.value("device_id").toInt(), 17);
    EXPECT_EQ(Requests(0x85, kPayload).size(), 0);
}

TEST_F(RegisterTransferTest, TheArchiveHoldsTheCfgAndTheCheckedFirmwareAsGnuTarReadsIt)
{
    // No block is ever acknowledged, so the run stays at its first block and the archive can be
    // read as it was made, before a finished transfer would remove it.
    Registered({{kPayload, "zi121_p"}});
    // The device takes no block: the archive stays as the negotiation made it.
    Facts(kPayload, {{"methods", 4}, {"block_size", 512}, {"enter", QJsonArray()}, {"negotiate", QJsonArray()},
                     {"silent_09", -1}});
    ASSERT_TRUE(Start(kPayload));
    ASSERT_TRUE(Drive([&] { return !Requests(0x09, kPayload).isEmpty(); }, 60000)) << Trace();
    Settle();
    const QString archive = ZAVFirmRegisterTransfer::TarPath(kPayload);
    ASSERT_TRUE(QFileInfo(archive).isFile()) << archive.toStdString();
    // The transfer still holds its file for this device as long as the run is open.
    ASSERT_NE(real->TransferFile(kPayload), nullptr);
    const QByteArray cfg = upgrader->Files().at(kPayload).cfg->cfg_data;
    EXPECT_EQ(upgrader->Files().at(kPayload).bytes, uint64_t(QFileInfo(archive).size()))
        << "the device's planned bytes become the archive's size";
    QTemporaryDir out;
    const QString cfgName = upgrader->UpgradeDevicesTable().at(kPayload).device_name + ".cfg.sig";
    EXPECT_EQ(TarList(archive, out.path()), (QStringList{cfgName, "app.bin"}));
    EXPECT_EQ(ReadAll(out.path() + "/" + cfgName), cfg);
    EXPECT_EQ(ReadAll(out.path() + "/app.bin"), module_bytes);
    upgrader->CancelRun();
}

TEST_F(RegisterTransferTest, GeneralTransferSendsTheCfgThenTheFilesOrOneArchiveAndResendsOnce)
{
    Registered({{kPayload, "zi121_p"}});
    struct Case
    {
        const char *what;
        QJsonArray enter;  // the enter reply: its option byte 3 asks for the archive
        int refusals;      // file checks the device refuses first
        bool success;
        int requests;      // files the device is asked to receive
    };
    // Each refused check costs one more request for the same file. The configuration and the
    // module take two, three with one refusal. An archive takes one, or two with a refusal. Two
    // refusals of one file end the run, so the module is never offered when the configuration
    // fails.
    const std::vector<Case> cases = {
        {"cfg then firmware", {}, 0, true, 2},
        {"cfg refused once goes again", {}, 1, true, 3},
        {"archive", {"00020003"}, 0, true, 1},
        {"archive refused once goes again", {"00020003"}, 1, true, 2},
        {"archive refused twice ends the run", {"00020003"}, 2, false, 2},
        {"cfg refused twice ends the run", {}, 2, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        owner.events.clear();
        sim.ClearReceived();
        QJsonObject receiver{{"cmd", "ftreceiver"}, {"module", QJsonArray{int(kPayload.type), int(kPayload.index)}},
                             {"check_refusals", c.refusals}};
        ASSERT_FALSE(sim.Command(receiver).isEmpty());
        Facts(kPayload, {{"methods", 2}, {"enter", c.enter}, {"negotiate", QJsonArray()}, {"start", QJsonArray()}});
        ASSERT_TRUE(Start(kPayload));
        ASSERT_TRUE(Drive([&] { return upgrader->WaitPushRunning() || !replies.isEmpty(); }, 120000)) << Trace();
        Settle();
        const QJsonObject state =
            sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray{int(kPayload.type), int(kPayload.index)}}});
        EXPECT_EQ(state.value("requests").toArray().size(), c.requests) << QJsonDocument(state).toJson().toStdString();
        if (c.success) {
            ASSERT_TRUE(replies.isEmpty()) << Trace();
            const bool archive = !c.enter.isEmpty();
            // The receiver keeps the digest of the last file only, which is the archive or,
            // without one, the module that follows the configuration.
            const QByteArray last = archive ? ReadAll(ZAVFirmRegisterTransfer::TarPath(kPayload)) : module_bytes;
            EXPECT_EQ(state.value("md5").toString(), Md5(last));
            const QList<int> progress = TransferProgress();
            ASSERT_FALSE(progress.isEmpty());
            EXPECT_EQ(progress.last(), 100);
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
            EXPECT_TRUE(upgrader->CancelRun());
        } else {
            ASSERT_EQ(replies.size(), 1) << Trace();
            // A file refused twice is reported as type 4 with sub-code 15 at step 4, the same type
            // and sub-code as an unusable reply in the dialogue.
            const QJsonObject result = Result();
            EXPECT_EQ(result.value("error_type_code").toInt(), 4);
            EXPECT_EQ(result.value("error_sub_code").toInt(), 15);
            EXPECT_EQ(result.value("error_step_code").toInt(), 4);
            EXPECT_EQ(Requests(0x85, kPayload).size(), 0);
        }
    }
}

TEST_F(RegisterTransferTest, TheArchiveGoesInV1BlocksResumingWhereTheDeviceAsks)
{
    Registered({{kPayload, "zi121_p"}});
    struct Case
    {
        const char *what;
        QJsonObject facts;
        bool success;
        int sub;     // the refusal's code in the error record
        int blocks;  // blocks the device received when the run failed; -1: not counted
        int resent;  // blocks sent once more than the archive holds, on a success
    };
    const int kResumes = ZAVFirmRegisterTransfer::kMaxV1Resumes;
    const std::vector<Case> cases = {
        {"acknowledged block by block", {}, true, 0, -1, 0},
        // Going on after block 1 sends blocks 2 and 3 a second time.
        {"asked to go on after block 1 when block 3 came", {{"resume_at", QJsonArray{3, 1}}}, true, 0, -1, 2},
        // An acknowledgement naming a block not sent yet has the block sent go again; the blocks
        // between are never taken as delivered.
        {"block 1 acknowledged as block 3", {{"ack_as", QJsonArray{1, 3}}}, true, 0, -1, 1},
        {"block 0 acknowledged as block 100, past the end", {{"ack_as", QJsonArray{0, 100}}}, true, 0, -1, 1},
        {"refused", {{"fail_09", 0xE3}}, false, 0xE3, 1, 0},
        {"silent", {{"silent_09", -1}}, false, 0, -1, 0},
        // Block 0, then block 1 until the device has sent it back once too often.
        {"sent back to block 0 for ever", {{"resume_back", 0}}, false, 0xF0, 2 + kResumes, 0},
        // Block 0 and then again until a device that never acknowledges it has had its chances.
        {"every block acknowledged as one not sent yet", {{"ack_ahead", 2}}, false, 0xF0, 1 + kResumes, 0},
        // A resume that names no block of the archive goes nowhere: the run ends at that reply.
        {"asked to resume by a reply too short to say where", {{"resume_at", QJsonArray{1}}}, false, 0xF0, 2, 0},
        {"asked to go on past the archive's end", {{"resume_at", QJsonArray{1, 99}}}, false, 0xF0, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        owner.events.clear();
        sim.ClearReceived();
        // Every fact a row can set is given its neutral value first, an empty store for the
        // received blocks among them, and the row's own are laid over it.
        QJsonObject facts{{"methods", 4}, {"block_size", 512}, {"enter", QJsonArray()}, {"negotiate", QJsonArray()},
                          {"start", QJsonArray()}, {"v1_store", QJsonObject()}, {"resume_at", QJsonValue()},
                          {"fail_09", 0}, {"silent_09", 0}, {"resume_back", QJsonValue()},
                          {"ack_as", QJsonValue()}, {"ack_ahead", QJsonValue()}};
        for (auto it = c.facts.begin(); it != c.facts.end(); ++it)
            facts.insert(it.key(), it.value());
        Facts(kPayload, facts);
        ASSERT_TRUE(Start(kPayload));
        ASSERT_TRUE(Drive([&] { return upgrader->WaitPushRunning() || !replies.isEmpty(); }, 120000)) << Trace();
        Settle();
        // Every block sent holds bytes of the archive: none lies past its end.
        for (const QJsonObject &block : Requests(0x09, kPayload)) {
            const QByteArray payload = QByteArray::fromHex(block.value("payload").toString().toLatin1());
            // A block's frame has at least seven bytes before its data. Bytes 1 and 2 are the
            // block number and bytes 5 and 6 the length, each low byte first.
            ASSERT_GE(payload.size(), 7);
            EXPECT_GT(uint8_t(payload[5]) | uint8_t(payload[6]) << 8, 0)
                << "block " << (uint8_t(payload[1]) | uint8_t(payload[2]) << 8);
        }
        if (!c.success) {
            ASSERT_EQ(replies.size(), 1) << Trace();
            const QJsonObject result = Result();
            // Failures of the block transfer are laid to the device: type 1 at step 5, with its
            // refusal code, 0 for silence, or 0xF0 when its resume requests or acknowledgements
            // lead nowhere.
            EXPECT_EQ(result.value("error_type_code").toInt(), 1);
            EXPECT_EQ(result.value("error_sub_code").toInt(), c.sub);
            EXPECT_EQ(result.value("error_step_code").toInt(), 5);
            EXPECT_EQ(Requests(0x85, kPayload).size(), 0);
            if (c.blocks >= 0) {
                EXPECT_EQ(Requests(0x09, kPayload).size(), c.blocks);
            }
            continue;
        }
        ASSERT_TRUE(replies.isEmpty()) << Trace();
        EXPECT_FALSE(QFileInfo::exists(ZAVFirmRegisterTransfer::TarPath(kPayload))) << "a delivered archive is removed";
        // The blocks the device holds make the archive again, as GNU tar reads it.
        const QJsonObject held = sim.Command({{"cmd", "register"}, {"module", QJsonArray{17, 0}}})
                                     .value("module").toObject().value("v1_store").toObject();
        QByteArray whole;
        // Blocks are joined from 0 up to the first number that is missing. A gap would shorten the
        // archive, which the listing by tar and the comparison of the module would then show.
        for (int i = 0; held.contains(QString::number(i)); ++i)
            whole += QByteArray::fromHex(held.value(QString::number(i)).toString().toLatin1());
        QTemporaryDir out;
        const QString rebuilt = out.path() + "/rebuilt.tar";
        QFile f(rebuilt);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(whole);
        f.close();
        EXPECT_EQ(whole.size() % 512, 0);
        // The device holds each block once, so what was sent beyond that number is exactly what
        // the row expects to be repeated.
        EXPECT_EQ(Requests(0x09, kPayload).size(), held.size() + c.resent);
        const QString cfgName = upgrader->UpgradeDevicesTable().at(kPayload).device_name + ".cfg.sig";
        EXPECT_EQ(TarList(rebuilt, out.path()), (QStringList{cfgName, "app.bin"}));
        EXPECT_EQ(ReadAll(out.path() + "/app.bin"), module_bytes);
        const QList<int> progress = TransferProgress();
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.last(), 100);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_TRUE(upgrader->CancelRun());
    }
}

// Sending to a device behind the connected one needs the image link in its transfer role. The run
// switches it before the first block and back after the last, and waits for the link's own report
// before it sends.
TEST_F(RegisterTransferTest, TheImageLinkRoleIsSwitchedAroundTheTransferOfAnotherDevice)
{
    const MODULE_ID link(14, 0);
    struct Case
    {
        const char *what;
        const char *sdrProducts;
        bool rolePush;
        int switches;  // role commands the link receives
        bool success;
    };
    const std::vector<Case> cases = {
        {"switched and back", "ac", true, 2, true},
        {"the link never reports the role", "ac", false, 1, false},
        {"main device not listed", "other", true, 0, true},
    };
    Registered({{kPayload, "zi121_p"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        owner.events.clear();
        Settings({{"register_sdr_products", c.sdrProducts}});
        ASSERT_FALSE(sim.Command({{"cmd", "ofdm"}, {"module", QJsonArray{14, 0}}, {"role_push", c.rolePush}}).isEmpty());
        // The link reports mode 0 first, so that each row begins unswitched whatever the row
        // before has left.
        sim.Send(QJsonObject{{"version", 1}, {"sender", QJsonArray{14, 0}}, {"receiver", QJsonArray{10, 1}},
                             {"seq", 9}, {"cmd_set", 9}, {"cmd_id", 0x43}, {"ack", false}, {"ack_type", 0},
                             {"payload", "00"}});
        ASSERT_TRUE(Drive([&] { return upgrader->SdrRoleMode() == 0; }, 1000)) << Trace();
        sim.ClearReceived();
        Facts(kPayload, {{"methods", 4}, {"block_size", 512}, {"enter", QJsonArray()}, {"negotiate", QJsonArray()},
                         {"start", QJsonArray()}, {"resume_at", QJsonValue()}, {"fail_09", 0}, {"silent_09", 0}});
        ASSERT_TRUE(Start(kPayload));
        // Steps of one second, because a link that never reports holds the run until its wait for
        // the role is over.
        ASSERT_TRUE(Drive([&] { return upgrader->WaitPushRunning() || !replies.isEmpty(); }, 120000, 1000)) << Trace();
        Settle();
        const auto roles = Requests(0x44, link, 9);
        ASSERT_EQ(roles.size(), c.switches) << Trace();
        // The first command sets role 01 and the second 00, so the order of the two is checked and
        // not only their number.
        if (c.switches > 0) {
            EXPECT_EQ(roles[0].value("payload").toString(), "01");
        }
        if (c.switches > 1) {
            EXPECT_EQ(roles[1].value("payload").toString(), "00");
        }
        if (c.success) {
            ASSERT_TRUE(replies.isEmpty()) << Trace();
            EXPECT_FALSE(Requests(0x09, kPayload).isEmpty());
            EXPECT_EQ(upgrader->SdrRoleMode(), 0);
            EXPECT_TRUE(upgrader->CancelRun());
        } else {
            ASSERT_EQ(replies.size(), 1) << Trace();
            const QJsonObject result = Result();
            EXPECT_EQ(result.value("error_type_code").toInt(), 4);
            EXPECT_EQ(result.value("error_sub_code").toInt(), 13);
            EXPECT_EQ(result.value("error_step_code").toInt(), 4);
            // The failure must come before the first block.
            EXPECT_TRUE(Requests(0x09, kPayload).isEmpty()) << "nothing is sent without the role";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Upgrades from a local package: zip packages made by Python's zipfile, the real extractor, the
// agent reading the package's signed cfg, and the real transfer to the simulator's 0x2A receiver.

class RegisterLocalPackageTest : public RegisterTransferTest
{
protected:
    void SetUp() override
    {
        RegisterTransferTest::SetUp();
        ASSERT_TRUE(packages.isValid());
        QDir().mkpath(packages.path() + "/src");
        // The package is unpacked on a worker in real time: the clock stands until it is done, or
        // on a loaded machine the devices' registrations would run out before the run begins.
        hold_clock = [] { return Compress_Pro::GetInstance()->IsBusy(); };
    }
    QString Source(const QString &name, const QByteArray &bytes)
    {
        const QString path = packages.path() + "/src/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // A second call with the same name replaces the file. The package is made later from its
        // path, so two different contents for one package need two names.
        f.write(bytes);
        return path;
    }
    // A package in the packages folder, the way a user would have one.
    QString Package(const QString &name, const QStringList &args)
    {
        const QString out = packages.path() + "/" + name;
        QByteArray err;
        // The script's own error output is shown when it fails. Without that a broken package
        // would only be seen as a refusal by the upgrader.
        EXPECT_EQ(zavtest::RunPython("upgrade/make_package.py", QStringList{"--out", out} + args, nullptr, &err), 0)
            << err.constData();
        return out;
    }
    // The entries of a good package: its signed cfg and the firmware it names.
    QStringList Good(const QString &cfgName = kCfgName)
    {
        return {"--file", cfgName + "=" + Source("cfg", SignedCfg(kVersion, module_bytes, "app.bin")), "--file",
                "app.bin=" + Source("fw", module_bytes)};
    }
    void Local(const MODULE_ID &id, const QString &zip)
    {
        // This only starts the request. Unpacking goes on in the background, so the caller has to
        // wait or drive.
        Refresh();
        replies.clear();
        owner.events.clear();
        sim.ClearReceived();
        upgrader->UpgradeFirmPackFromLocalFile(id, zip, false, [this](const QJsonObject &r) { replies << r; });
    }
    // Both devices take the general file transfer.
    void GeneralTransfer()
    {
        // A local package goes to every registered device, whichever one the request names, so
        // both need a receiver.
        for (const MODULE_ID &id : {kMain, kPayload}) {
            Facts(id, {{"methods", 2}, {"enter", QJsonArray()}, {"negotiate", QJsonArray()}, {"start", QJsonArray()}});
            ASSERT_FALSE(sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray{int(id.type), int(id.index)}},
                                      {"check_refusals", 0}})
                             .isEmpty());
        }
    }
    QStringList Unpacked() const
    {
        return QDir(ZAVFirmRegisterUpgrader::LocalPackageRoot()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QStringList PackagesFolder() const
    {
        return QDir(packages.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    QList<int> UnpackProgress() const
    {
        QList<int> out;
        for (const QJsonObject &e : Events("push_decompress_status"))
            out << e.value("progress").toInt();
        return out;
    }

    static const QString kCfgName;
    QTemporaryDir packages;
};

// The third field between underscores holds the version, here 01.02.0300. The run has no firmware
// list to take it from.
const QString RegisterLocalPackageTest::kCfgName = "pkg_all_v01.02.0300_rel.pro.cfg.sig";

TEST_F(RegisterLocalPackageTest, EveryRegisteredDeviceTakesThePackageFromAFreshFolderWithNothingDownloaded)
{
    Registered({{kPayload, "zi121_p"}});
    GeneralTransfer();
    const QString cache = owner.firm_cache_folder;
    QStringList args = Good();
    // A link entry is added beside the good files. It must neither stop the package nor turn into
    // a link on disk.
    args << "--link" << "notes.txt=/etc/passwd";
    // The suffix is matched without regard to case.
    const QString zip = Package("Package.ZIP", args);
    const QStringList beside = PackagesFolder();
    Servers::Get().recorder.ClearRecords();
    Local(kPayload, zip);
    ASSERT_TRUE(Drive([&] { return upgrader->WaitPushRunning() || !replies.isEmpty(); }, 120000)) << Trace();
    ASSERT_TRUE(replies.isEmpty()) << Trace();
    EXPECT_EQ(Events("push_cmd_received").size(), 1);
    const QList<int> unpack = UnpackProgress();
    ASSERT_FALSE(unpack.isEmpty());
    EXPECT_EQ(unpack.last(), 100);
    EXPECT_TRUE(std::is_sorted(unpack.begin(), unpack.end()));
    // Together with the check for order this means strictly rising.
    EXPECT_EQ(std::adjacent_find(unpack.begin(), unpack.end()), unpack.end()) << "each percent once";
    EXPECT_TRUE(Servers::Get().recorder.Records().isEmpty()) << "nothing is downloaded";
    for (const MODULE_ID &id : {kMain, kPayload}) {
        SCOPED_TRACE(id.idText.toStdString());
        const auto enter = Requests(0x83, id);
        ASSERT_EQ(enter.size(), 1);
        EXPECT_EQ(enter[0].value("payload").toString(), "04") << "entered for a local file";
        const QJsonObject state =
            sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray{int(id.type), int(id.index)}}});
        const QJsonArray files = state.value("requests").toArray();
        // Two files for each device, the configuration and then the module, so the second request
        // is the one with the module's name.
        ASSERT_EQ(files.size(), 2) << QJsonDocument(state).toJson().toStdString();
        EXPECT_EQ(files[1].toObject().value("name").toString(), "app.bin");
        EXPECT_EQ(state.value("md5").toString(), Md5(module_bytes));
    }
    // The start goes to the device the request named, unlike in a one-key run, where the connected
    // device gets it.
    EXPECT_EQ(Requests(0x85, kPayload).size(), 1);
    // Unpacked into one fresh folder of the data location; nothing beside the package.
    const QStringList unpacked = Unpacked();
    ASSERT_EQ(unpacked.size(), 1);
    const QString folder = ZAVFirmRegisterUpgrader::LocalPackageRoot() + "/" + unpacked[0];
    EXPECT_TRUE(QFileInfo(folder + "/app.bin").isFile());
    EXPECT_FALSE(QFileInfo(folder + "/notes.txt").isSymLink()) << "a link entry is never made a link";
    EXPECT_EQ(PackagesFolder(), beside);
    EXPECT_TRUE(upgrader->CancelRun());
    ASSERT_EQ(replies.size(), 1);
    const QJsonObject result = Result();
    EXPECT_EQ(result.value("version").toString(), "01.02.0300");
    // During the run the owner's cache folder points at the unpacked package. The end has to put
    // the old one back, or later downloads would go into the package's folder.
    EXPECT_EQ(owner.firm_cache_folder, cache) << "the cache folder is given back";
    EXPECT_TRUE(upgrader->PackageFolder().isEmpty());
}

TEST_F(RegisterLocalPackageTest, PackagesRefusedBeforeTheRunAreAnsweredOnceAndLeaveNothing)
{
    Registered({{kPayload, "zi121_p"}});
    const QString cfg = Source("cfg", SignedCfg(kVersion, module_bytes, "app.bin"));
    const QString outside = packages.path() + "/escaped.bin";
    struct Case
    {
        const char *what;
        QString name;
        QStringList args;  // no package is made without them
        int sub;
    };
    // The sub-code tells how far the package came: 251 for a name that does not end in a zip
    // suffix or is nothing else, 252 for one that cannot be unpacked, 248 for a number of
    // configurations other than one. An offline run takes a package called ".zip", a local package
    // does not.
    const std::vector<Case> cases = {
        {"suffix after the zip", "pkg.zip.bak", Good(), 251},
        {"named only .zip", ".zip", Good(), 251},
        {"not there", "absent.zip", {}, 252},
        {"entry leaving the folder", "up.zip", Good() + QStringList{"--text", "../escaped.bin=x"}, 252},
        {"absolute entry", "abs.zip", Good() + QStringList{"--text", outside + "=x"}, 252},
        {"more entries than a package holds", "many.zip", Good() + QStringList{"--many", "10001"}, 252},
        {"no cfg", "nocfg.zip", {"--file", "app.bin=" + Source("fw", module_bytes)}, 248},
        {"two cfgs", "twocfg.zip", Good() + QStringList{"--file", "b_c_v01.02.0300.pro.cfg.sig=" + cfg}, 248},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString zip = c.args.isEmpty() ? packages.path() + "/" + c.name : Package(c.name, c.args);
        const QStringList beside = PackagesFolder();
        Local(kPayload, zip);
        // The refusal needs no clock, only the worker's real time, so this waits without driving.
        ASSERT_TRUE(zavtest::WaitFor([&] { Settle(); return !replies.isEmpty(); }, 60000)) << Trace();
        settler.Advance(sim, *io, *clock, 3000, 1000);
        ASSERT_EQ(replies.size(), 1) << Trace();
        EXPECT_EQ(replies[0].value("ERROR").toString(), "failure");
        const QJsonObject value = replies[0].value("VALUE").toObject();
        EXPECT_EQ(value.value("error_type_code").toInt(), 2);
        EXPECT_EQ(value.value("error_sub_code").toInt(), c.sub);
        EXPECT_EQ(value.value("error_step_code").toInt(), 1);
        ASSERT_EQ(Events("push_upgrade_result").size(), 1);
        EXPECT_EQ(Events("push_upgrade_result")[0].value("status").toString(), "failure");
        EXPECT_EQ(Events("push_upgrade_result")[0].value("error_sub_code").toInt(), c.sub);
        // These requests fail before a run exists, so the front end is not told that the command
        // was taken.
        EXPECT_TRUE(Events("push_cmd_received").isEmpty());
        EXPECT_TRUE(Requests(0x83, kPayload).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(outside));
        EXPECT_EQ(PackagesFolder(), beside) << "nothing written or removed beside the package";
        // Only a package that unpacked keeps its folder (until the next request).
        EXPECT_EQ(Unpacked().size(), c.sub == 248 ? 1 : 0) << Unpacked().join(' ').toStdString();
        EXPECT_TRUE(upgrader->PackageFolder().isEmpty());
    }
}

TEST_F(RegisterLocalPackageTest, RunsEndOnceForAnUnreadableCfgTheVersionLimitOrAnUnregisteredDevice)
{
    Registered({{kPayload, "zi121_p"}});
    GeneralTransfer();
    const QString cache = owner.firm_cache_folder;
    const QString name = upgrader->RegisterDevices().at(kPayload).device_name;
    struct Case
    {
        const char *what;
        QStringList args;
        MODULE_ID device;
        const char *country;
        std::array<int, 3> record;
        int stage;
    };
    // The package unpacks in all three rows. It is then refused for its configuration, for the
    // version limit of a listed product in the country "us", or for a device that is not in the
    // table. Rows one and three use "cn", where the limit must not come first.
    const std::vector<Case> cases = {
        {"cfg not signed", {"--text", RegisterLocalPackageTest::kCfgName + "=junk"}, kPayload, "cn", {6, 2, 0},
         ZAVFirmwareUpgrader::kStageUpgrade},
        {"below the limit in the US", Good(), kPayload, "us", {7, 1, 0}, ZAVFirmwareUpgrader::kStageVerify},
        {"device not registered", Good(), MODULE_ID(9, 1), "cn", {4, 12, 0}, ZAVFirmwareUpgrader::kStageUpgrade},
    };
    // Settings notes the key for TearDown. The real value needs the device's name, which is known
    // only at run time, so it is set directly after.
    Settings({{"register_version_limit_products", "other"}});
    ZAVKeyStore::SetOverride("register_version_limit_products", ("other|" + name).toUtf8());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AppModel().setValue("country_type", c.country);
        const QString zip = Package("run.zip", c.args);
        const QStringList before = Unpacked();
        Local(c.device, zip);
        ASSERT_TRUE(zavtest::WaitFor([&] { Settle(); return !replies.isEmpty(); }, 60000)) << Trace();
        settler.Advance(sim, *io, *clock, 3000, 1000);
        ASSERT_EQ(replies.size(), 1) << Trace();
        EXPECT_EQ(Events("push_cmd_received").size(), 1);
        const QJsonObject result = Result();
        EXPECT_EQ(Events("push_upgrade_result").size(), 1);
        EXPECT_EQ(result.value("error_type_code").toInt(), c.record[0]);
        EXPECT_EQ(result.value("error_sub_code").toInt(), c.record[1]);
        EXPECT_EQ(result.value("error_step_code").toInt(), c.record[2]);
        EXPECT_EQ(result.value("stage").toString(), ZAVFirmwareUpgrader::GetUpgradeStageName(c.stage));
        EXPECT_TRUE(Requests(0x83, kPayload).isEmpty());
        EXPECT_EQ(owner.firm_cache_folder, cache);
        EXPECT_TRUE(upgrader->PackageFolder().isEmpty());
        // The next request removes this one's folder first.
        EXPECT_EQ(Unpacked().size(), 1);
        // Every request unpacks into a folder with a new name, and the one before is gone.
        EXPECT_NE(Unpacked(), before);
        QFile::remove(zip);
    }
    AppModel().setValue("country_type", "");
}

// A package whose firmware is not the file its cfg names (same size, other bytes): whichever way
// the device takes its files, the run ends before the file goes out, at the verify stage.
TEST_F(RegisterLocalPackageTest, AModuleThatDiffersFromItsCfgEndsTheRunAtTheVerifyStage)
{
    Registered({{kPayload, "zi121_p"}});
    QByteArray other = module_bytes;
    // One byte is changed and the size stays, so only a comparison of the content can find the
    // difference.
    other[700] = char(other[700] ^ 0x5A);
    const QString zip = Package("differs.zip", {"--file", kCfgName + "=" + Source("cfg", SignedCfg(kVersion, module_bytes, "app.bin")),
                                                "--file", "app.bin=" + Source("fw", other)});
    ASSERT_TRUE(ftp.Start("serve", ftp_root.path(), "dev", "devpw"));
    real->SetFtpPort(ftp.Port());
    struct Case
    {
        const char *what;
        QJsonObject facts;
    };
    // The four ways a file can take to the device. Each has its own code to read the module, and
    // each has to check it against the configuration before anything is sent.
    const std::vector<Case> cases = {
        {"general file transfer", {{"methods", 2}}},
        {"one archive over the general file transfer", {{"methods", 2}, {"enter", QJsonArray{"00020003"}}}},
        {"archive in V1 blocks", {{"methods", 4}, {"block_size", 512}}},
        {"ftp", {{"methods", 1}, {"ftp_ip", "127.0.0.1"}, {"ftp_path", "/"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const MODULE_ID &id : {kMain, kPayload}) {
            QJsonObject facts = c.facts;
            for (const char *reset : {"enter", "negotiate", "start"})
                if (!facts.contains(reset))
                    facts.insert(reset, QJsonArray());
            Facts(id, facts);
            ASSERT_FALSE(sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray{int(id.type), int(id.index)}},
                                      {"check_refusals", 0}})
                             .isEmpty());
        }
        Local(kPayload, zip);
        ASSERT_TRUE(Drive([&] { return !replies.isEmpty(); }, 120000)) << Trace();
        Settle();
        ASSERT_EQ(replies.size(), 1) << Trace();
        EXPECT_EQ(replies[0].value("ERROR").toString(), "failure");
        const QJsonObject result = Result();
        EXPECT_EQ(Events("push_upgrade_result").size(), 1);
        EXPECT_EQ(result.value("error_type_code").toInt(), 4);
        EXPECT_EQ(result.value("error_sub_code").toInt(), 8);
        EXPECT_EQ(result.value("error_step_code").toInt(), 4);
        const int device = result.value("device_id").toInt();
        // Both devices get the same bad module, so the one whose file is checked first is named.
        EXPECT_TRUE(device == ZAVFirmRegisterUpgrader::DeviceIdOf(kMain) ||
                    device == ZAVFirmRegisterUpgrader::DeviceIdOf(kPayload))
            << device;
        EXPECT_EQ(result.value("stage").toString(),
                  ZAVFirmwareUpgrader::GetUpgradeStageName(ZAVFirmwareUpgrader::kStageVerify));
        // The file never went out, by any road.
        for (const MODULE_ID &id : {kMain, kPayload}) {
            const QJsonObject state =
                sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray{int(id.type), int(id.index)}}});
            for (const QJsonValue &request : state.value("requests").toArray())
                EXPECT_NE(request.toObject().value("name").toString(), "app.bin");
            EXPECT_TRUE(Requests(0x09, id).isEmpty());
            EXPECT_TRUE(Requests(0x85, id).isEmpty());
        }
        // The server's folder and its log are both checked: a put that was begun and broken off
        // would leave at least a line.
        EXPECT_FALSE(QFileInfo::exists(ftp_root.path() + "/app.bin"));
        EXPECT_EQ(ftp.CountLines("STOR app.bin"), 0);
    }
}

// A pack-list refresh still under way when a run from a package on disk begins (nothing refuses a
// run beside a refresh) keeps to the firmware cache folder: it neither takes a list the package
// happens to hold, nor leaves its own list in the run's folder, nor clears what was unpacked there.
TEST_F(RegisterLocalPackageTest, ARefreshBesideARunFromAPackageKeepsToTheCacheFolder)
{
    Registered({{kPayload, "zi121_p"}});
    GeneralTransfer();
    const QString cache = owner.firm_cache_folder;
    const QString name = upgrader->RegisterDevices().at(kPayload).device_name;
    const QByteArray packageList =
        QJsonDocument(QJsonArray{QJsonObject{{"product_version", "09.09.0909"}, {"flow", ""}}}).toJson();
    // Web answers and the unpacking end before the clock moves.
    hold_clock = [] {
        if (AwaitWebAnswers())
            return true;
        if (!Compress_Pro::GetInstance()->IsBusy())
            return false;
        zavtest::WaitFor([] { return !Compress_Pro::GetInstance()->IsBusy(); }, 120000);
        return true;
    };
    struct Case
    {
        const char *what;
        bool offline;   // an offline one-key run, else a run from a local package
        bool holdsList; // the package holds a file named as the list the refresh keeps
    };
    const std::vector<Case> cases = {
        {"local package holding a pack list", false, true},
        {"local package", false, false},
        {"offline package holding a pack list", true, true},
        {"offline package", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // "left.sig.cache" looks like a download that was broken off. A refresh that cleaned up in
        // the wrong folder would remove it, and the comparison of the file list would show that.
        std::map<QString, QByteArray> entries{{"app.bin", module_bytes}, {"left.sig.cache", "unfinished"}};
        if (c.offline) {
            entries["ac.cfg.sig"] = SignedCfg("01.05.0000", module_bytes);
            entries["zi121.cfg.sig"] = SignedCfg("01.05.0000", module_bytes);
        } else {
            entries[kCfgName] = SignedCfg(kVersion, module_bytes, "app.bin");
        }
        // A list with version 09.09.0909 lies in the package under the name the refresh uses for
        // its own. Had the refresh taken it, the server would not have been asked.
        if (c.holdsList)
            entries["pack.list"] = packageList;
        const QString zip = packages.path() + "/beside.zip";
        QFile::remove(zip);
        ASSERT_TRUE(MakeZip(zip, std::vector<std::pair<QString, QByteArray>>(entries.begin(), entries.end())));
        // With no list of its own kept, the refresh has to ask the firmware server.
        for (const QString &kept : QDir(cache).entryList({"*.cache"}, QDir::Files | QDir::Hidden))
            QFile::remove(cache + kept);
        Servers::Get().recorder.ClearRecords();

        // The device leaves the refresh's first read of its configuration unanswered: the rest of
        // the refresh comes after the run has begun.
        Facts(kPayload, {{"silent_4f", 1}});
        QList<QJsonObject> refreshed;
        refresher->RefreshFirmPackList(name, [&](const QJsonObject &r) { refreshed << r; });
        if (c.offline) {
            Refresh();
            replies.clear();
            owner.events.clear();
            upgrader->UpgradeOneKeyOffline(QJsonArray(), zip, [this](const QJsonObject &r) { replies << r; });
        } else {
            Local(kPayload, zip);
        }
        owner.is_upgrading = 1; // as the manager reports the run it admitted
        // Both have to be reached: the refresh answered, and the run waiting for its pushes. Only
        // then have the two really been at work side by side.
        ASSERT_TRUE(Drive([&] { return !refreshed.isEmpty() && (upgrader->WaitPushRunning() || !replies.isEmpty()); },
                          120000))
            << Trace();
        ASSERT_TRUE(replies.isEmpty()) << "the run goes on" << Trace();
        ASSERT_EQ(refreshed.size(), 1);
        EXPECT_EQ(refreshed[0].value("ERROR").toString(), "success") << Trace();

        const QString folder =
            c.offline ? upgrader->UnpackFolder() : ZAVFirmRegisterUpgrader::LocalPackageRoot() + "/" + Unpacked().value(0);
        ASSERT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
        const QDir run(folder);
        QStringList expected;
        for (const auto &entry : entries)
            expected << entry.first;
        // Both lists are sorted before they are compared, as the folder's order and the map's need
        // not be the same.
        QStringList found = run.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        found.sort();
        expected.sort();
        EXPECT_EQ(found.join(' ').toStdString(), expected.join(' ').toStdString())
            << "the run's folder holds the package, nothing more or less";
        // The names alone would not show a file that was overwritten in place, so every content is
        // compared as well.
        for (const auto &entry : entries) {
            QFile file(run.filePath(entry.first));
            EXPECT_TRUE(file.open(QIODevice::ReadOnly) && file.readAll() == entry.second) << entry.first.toStdString();
        }
        bool asked = false;
        for (const QJsonValue &r : Servers::Get().recorder.Records())
            asked = asked || r.toObject().value("path").toString().endsWith("/getfile/getallfile");
        EXPECT_TRUE(asked) << "the refresh took its list from the server";

        EXPECT_TRUE(upgrader->CancelRun());
        Settle();
        ASSERT_EQ(replies.size(), 1) << Trace();
        owner.is_upgrading = 0;
        // With the run over, the owner's cache folder is the one from before, and the list the
        // refresh has written lies in it and not in the package.
        EXPECT_EQ(owner.firm_cache_folder, cache);
        const QString keptList = agent->GetCacheFilePath(refresher->Devices().at(kPayload).key, QString(), "pack.list");
        EXPECT_TRUE(keptList.startsWith(cache)) << keptList.toStdString();
        EXPECT_TRUE(QFileInfo(keptList).isFile()) << "the refresh kept its list in the cache folder";
    }
}

TEST(RegisterLocalPackageVersionTest, TheThirdFieldOfTheCfgNameWithoutItsVIsTheVersion)
{
    // Fields are separated by underscores and the third one counts. "short_v1.pro.cfg.sig" has
    // only two, which gives the zero version. Every v is taken out and not just the first, so
    // "v1v2" becomes "12".
    const std::vector<std::pair<QString, QString>> cases = {
        {"pkg_all_v01.02.0300_rel.pro.cfg.sig", "01.02.0300"},
        {"a_b_01.00.0001", "01.00.0001"},
        {"short_v1.pro.cfg.sig", "00.00.0000"},
        {"nofield.pro.cfg.sig", "00.00.0000"},
        {"a_b_v1v2_c", "12"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZAVFirmRegisterUpgrader::LocalPackageVersion(c.first), c.second) << c.first.toStdString();
}

TEST(RegisterLocalPackageManagerTest, TheManagersLocalPackageRequestReachesTheUpgraderAndIsAnsweredOnce)
{
    tagDEVICE_ATTRIBUTE attribute;
    attribute.device_name = "prodx";
    attribute.is_firm_pack = 1;
    auto mgr = std::make_unique<ZAVUpgradeMgr>(attribute);
    mgr->SetUpgradeType(UpgradeGeneration::RegisterProtocol);
    // Two rounds with the same request: if the first refusal left the manager busy, the second
    // would be answered without the sub-code 251.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QList<QJsonObject> answers;
        const QJsonObject value{{"type", 8}, {"device_id", 1}, {"firmware_dir_path", "/nowhere/package.txt"},
                                {"only_transfer", 0}};
        mgr->UpgradeFirmPackRequest(QJsonObject{{"VALUE", value}}, [&](const QJsonObject &r) { answers << r; });
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers[0].value("ERROR").toString(), "failure");
        EXPECT_EQ(answers[0].value("VALUE").toObject().value("error_sub_code").toInt(), 251);
        // The refusal ended the admission: the next request is taken, not refused as busy.
        EXPECT_EQ(attribute.is_upgrading, 0);
    }
}
