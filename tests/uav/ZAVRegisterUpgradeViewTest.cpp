// Register-protocol upgrades of an aircraft driven from a front end in another process through the
// aircraft plug-in's own upgrade view, as a browser drives them: the device object chooses the
// register upgrader for its product (settings), the simulator plays the connected device and a
// device behind it (registration pushes, the upgrade dialogue, 0x2A receivers, status pushes),
// and the recording server over HTTPS is the firmware server. Every wait moves the manual clock.
#include "RegisterTestRecords.h"
#include "UavViewFixture.h"

#include "UpgradeTestKeys.h"
#include "WebTestServers.h"
#include "ZAVFirmRegisterUpgrader.h"
#include "ZAVUpgradeMgr.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace uavtest;

namespace {

constexpr char kProduct[] = "reg-test-air"; // an invented aircraft served by the register upgrader
const MODULE_ID kMain(1, 0);                // the connected device
const MODULE_ID kPayload(17, 0);            // a device behind it
const QString kVersion = QStringLiteral("01.02.0300");

QString Hex(const QByteArray &b)
{
    return QString::fromLatin1(b.toHex());
}

using registertest::Md5;
using registertest::RegisterRecord;

// A status push (0x42) payload: state, value, no entries.
QString Status(int state, int value)
{
    QByteArray b(3, '\0');
    b[0] = char(state);
    b[1] = char(value);
    return Hex(b);
}

// The signed configuration of the test version with one module.
QByteArray SignedCfg(const QByteArray &module)
{
    return registertest::SignedCfg(kVersion, module);
}

class RegisterUpgradeViewTest : public UavViewTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
        // The register devices and the 0x2A receivers answer beside the general set.
        simArguments = QStringList{"--handlers", "general", "--handlers", "register", "--handlers", "ftreceiver"};
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        UavViewTest::SetUp();
        if (HasFatalFailure())
            return;
        upgradetest::Keys();
        SetList("uav_register_upgrade_products", QString::fromLatin1(kProduct));
        SetList("uav_use_2a_transfer_products", QString::fromLatin1(kProduct));
        SetList("web_ca_certificates_file", webtest::Servers::Get().pki.caFile);
        for (int i = 0; i < 4; ++i)
            SetList(QStringLiteral("firm_register_server_url_%1").arg(i).toLatin1().constData(),
                    webtest::Servers::Get().recorder.Url(QStringLiteral("/s%1").arg(i)));
        webtest::Servers::Get().recorder.ClearRecords();
        record = Connect(true, QString::fromLatin1(kProduct));
        ASSERT_TRUE(Upgrader()) << "the product is served by the register upgrader";
    }
    void TearDown() override
    {
        record.reset();
        UavViewTest::TearDown();
        qunsetenv("XDG_DATA_HOME");
    }

    std::shared_ptr<ZAVFirmRegisterUpgrader> Upgrader() const
    {
        const auto device = Device();
        return device ? device->upgrade_mgr->CurrentUpgrader().As<ZAVFirmRegisterUpgrader>() : nullptr;
    }

    // A push from a device to the host.
    void Push(int cmdId, const MODULE_ID &from, const QByteArray &payload)
    {
        const MODULE_ID host = record->sender;
        sim.Send(QJsonObject{{"version", 1},
                             {"sender", QJsonArray{int(from.type), int(from.index)}},
                             {"receiver", QJsonArray{int(host.type), int(host.index)}},
                             {"seq", frameSeq++},
                             {"cmd_set", 0},
                             {"cmd_id", cmdId},
                             {"ack", false},
                             {"ack_type", 2},
                             {"payload", Hex(payload)}});
    }
    // The devices register, as they keep doing every few seconds.
    void RegisterAll()
    {
        Push(0x81, kMain, RegisterRecord("ac_main"));
        Push(0x82, kMain, RegisterRecord("ac_main", kMain, true));
        Push(0x82, kPayload, RegisterRecord("zi121_p", kPayload));
    }
    void Facts(const MODULE_ID &device, QJsonObject facts)
    {
        facts.insert("cmd", "register");
        facts.insert("module", QJsonArray{int(device.type), int(device.index)});
        ASSERT_FALSE(sim.Command(facts).isEmpty());
    }
    // Both devices registered, both taking files over 0x2A, and the front end on the view has
    // asked for each device's firmware list, as the pack-list page does before an upgrade.
    FrontEnd &Prepare()
    {
        RegisterAll();
        EXPECT_TRUE(Until([&] { return Upgrader()->RegisterDevices().size() == 2; })) << "registered";
        const QJsonArray list{QJsonObject{{"product_version", kVersion}, {"flow", ""}}};
        webtest::Servers::Get().recorder.SetScript(QJsonObject{
            {"/s0/getfile/getallfile", QJsonObject{{"body", QString::fromUtf8(QJsonDocument(list).toJson())}, {"status", 200}}},
            {"/s0/getfile/download", QJsonObject{{"body_hex", Hex(SignedCfg(module))}, {"status", 200}}},
            {"/s0/getfile/firmware", QJsonObject{{"body_hex", Hex(module)}, {"status", 200}}}});
        for (const MODULE_ID &id : {kMain, kPayload})
            EXPECT_FALSE(sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray{int(id.type), int(id.index)}}}).isEmpty());
        FrontEnd &front = Open("/upgrade/k1");
        int asked = 0;
        for (const auto &device : {std::make_pair(kMain, "ac"), std::make_pair(kPayload, "zi121")}) {
            const QJsonValue seq = QStringLiteral("list-%1").arg(++asked);
            RunRequest(front, {{"CMD", "get_device_firm_pack_list"},
                               {"SEQ", seq},
                               {"VALUE", QJsonObject{{"device_id", ZAVFirmRegisterUpgrader::DeviceIdOf(device.first)},
                                                     {"product_id", device.second},
                                                     {"product_name", device.second}}}});
            const std::vector<QJsonObject> replies = front.Replies(seq);
            EXPECT_EQ(replies.size(), 1u) << device.second;
            EXPECT_EQ(replies.empty() ? QString() : replies[0].value("ERROR").toString(), "success")
                << (replies.empty() ? "" : QJsonDocument(replies[0]).toJson().constData());
        }
        return front;
    }
    // Asks and moves the clock (the devices registering as they do) until the request is
    // answered, then a while longer, so a second answer or result would be seen.
    void RunRequest(FrontEnd &front, const QJsonObject &request, int maxClockMs = 300000)
    {
        front.Request(request);
        const QJsonValue seq = request.value("SEQ");
        EXPECT_TRUE(Until(
            [&] {
                RegisterAll();
                return !front.Replies(seq).empty();
            },
            maxClockMs));
        Until([&] {
            RegisterAll();
            return false;
        }, 5000);
    }
    static std::vector<QJsonObject> EventsOf(const FrontEnd &front, const QString &name)
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &t : front.Texts()) {
            const QJsonObject e = t.value("json").toObject();
            if (e.value("EVENT") == name)
                out.push_back(e.value("VALUE").toObject());
        }
        return out;
    }
    QList<QJsonObject> Requests(int cmdId, const MODULE_ID &to) const
    {
        return ZAVSimFixture::Requests(0, cmdId, QJsonArray{int(to.type), int(to.index)});
    }

    QTemporaryDir data;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> record;
    QByteArray module = QByteArray(1500, 'm');
    int frameSeq = 100; // of the pushes the devices send
};

} // namespace

// A one-key online run asked through the view: the firmware is downloaded, sent whole to both
// devices over 0x2A, the connected device alone is started and reports by status pushes; the front
// end sees each stage's progress only rise, one result and one answer with its "SEQ".
TEST_F(RegisterUpgradeViewTest, OneKeyOnlineRunEndsInOneResultAndOneAnswer)
{
    Facts(kMain, {{"pushes", QJsonArray{QJsonObject{{"delay_ms", 5}, {"hex", Status(3, 30)}},
                                        QJsonObject{{"delay_ms", 10}, {"hex", Status(3, 80)}},
                                        QJsonObject{{"delay_ms", 15}, {"hex", Status(4, 1)}}}}});
    FrontEnd &front = Prepare();
    ASSERT_FALSE(HasFailure());
    RunRequest(front, {{"CMD", "upgrade_firm_pack"}, {"SEQ", 7}, {"VALUE", QJsonObject{{"type", 2}, {"upgrade_list", QJsonArray{}}}}});

    const std::vector<QJsonObject> replies = front.Replies(7);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success") << QJsonDocument(replies[0]).toJson().constData();
    const std::vector<QJsonObject> results = EventsOf(front, "push_upgrade_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("status").toString(), "success");
    EXPECT_EQ(EventsOf(front, "push_cmd_received").size(), 1u);
    for (const MODULE_ID &id : {kMain, kPayload}) {
        const QJsonObject state = sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray{int(id.type), int(id.index)}}});
        EXPECT_EQ(state.value("md5").toString(), Md5(module)) << int(id.type);
    }
    EXPECT_EQ(Requests(0x85, kMain).size(), 1);
    EXPECT_TRUE(Requests(0x85, kPayload).isEmpty());
    for (const char *event : {"push_download_progress", "push_transfer_progress", "push_upgrade_progress"}) {
        SCOPED_TRACE(event);
        const std::vector<QJsonObject> shown = EventsOf(front, event);
        ASSERT_FALSE(shown.empty());
        int last = -1;
        for (const QJsonObject &e : shown) {
            const int progress = e.value("progress").toInt();
            EXPECT_GT(progress, last);
            last = progress;
        }
        if (QLatin1String(event) != QLatin1String("push_upgrade_progress")) {
            EXPECT_EQ(last, 100);
        }
    }
    EXPECT_EQ(record->is_upgrading, 0);
}

// Requests that cannot start a run are answered once each with the register upgrader's own
// error record, after one result event, and leave the device free.
TEST_F(RegisterUpgradeViewTest, EarlyFailuresAreAnsweredOnce)
{
    FrontEnd &front = Prepare();
    ASSERT_FALSE(HasFailure());
    const QString notZip = data.filePath("package.zip");
    {
        QFile f(notZip);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a zip");
    }
    const int unregistered = 22 | (3 << 5);
    struct Case
    {
        const char *what;
        QJsonObject value;
        int type;
        int sub;
    };
    const std::vector<Case> cases = {
        {"one-key naming no registered device",
         {{"type", 2}, {"upgrade_list", QJsonArray{QJsonObject{{"device_id", unregistered}, {"version", kVersion}}}}}, 4, 12},
        {"a device that is not registered",
         {{"type", 0}, {"device_id", unregistered}, {"device_name", "nobody"}, {"version", kVersion}}, 4, 12},
        {"offline one-key with a package that is not a zip",
         {{"type", 6}, {"upgrade_list", QJsonArray{QJsonObject{{"device_id", ZAVFirmRegisterUpgrader::DeviceIdOf(kPayload)}}}},
          {"file_path", notZip}}, 6, -52},
    };
    int seq = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t resultsBefore = EventsOf(front, "push_upgrade_result").size();
        RunRequest(front, {{"CMD", "upgrade_firm_pack"}, {"SEQ", ++seq}, {"VALUE", c.value}}, 60000);
        const std::vector<QJsonObject> replies = front.Replies(seq);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].value("ERROR").toString(), "failure");
        const QJsonObject error = replies[0].value("VALUE").toObject();
        EXPECT_EQ(error.value("error_type_code").toInt(), c.type) << QJsonDocument(replies[0]).toJson().constData();
        EXPECT_EQ(error.value("error_sub_code").toInt(), c.sub);
        EXPECT_EQ(EventsOf(front, "push_upgrade_result").size(), resultsBefore + 1);
        EXPECT_EQ(record->is_upgrading, 0);
    }
    EXPECT_TRUE(Requests(0x83, kMain).isEmpty());
    EXPECT_TRUE(Requests(0x83, kPayload).isEmpty());
}

// The aircraft goes away in the middle of a run and does not come back: the request is answered
// once with a failure, the front end hears one result, the device is free again, and nothing
// follows.
class RegisterDeviceGoneTest : public RegisterUpgradeViewTest
{
protected:
    // Data frames (plain and lost-list blocks) that reached either receiver.
    int BlocksTaken()
    {
        int n = 0;
        for (const MODULE_ID &id : {kMain, kPayload}) {
            const QJsonObject state = sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray{int(id.type), int(id.index)}}});
            n += state.value("block_frames").toInt() + state.value("lost_frames").toInt();
        }
        return n;
    }
    void GoneMidRun(bool inTransfer)
    {
        FrontEnd &front = Prepare();
        ASSERT_FALSE(HasFailure());
        // Gone from the line as the host sees it: nothing more is answered from the second block
        // of the files on.
        if (inTransfer) {
            for (const MODULE_ID &id : {kMain, kPayload})
                ASSERT_FALSE(sim.Command({{"cmd", "ftreceiver"}, {"module", QJsonArray{int(id.type), int(id.index)}}, {"silent_from", 1}})
                                 .isEmpty());
        }
        front.Request({{"CMD", "upgrade_firm_pack"}, {"SEQ", 9}, {"VALUE", QJsonObject{{"type", 2}, {"upgrade_list", QJsonArray{}}}}});
        ASSERT_TRUE(Until([&] {
            if (inTransfer && BlocksTaken() > 1)
                return true;
            RegisterAll();
            const auto upgrader = Upgrader();
            return (upgrader && upgrader->WaitPushRunning()) || !front.Replies(9).empty();
        }));
        ASSERT_TRUE(front.Replies(9).empty()) << QJsonDocument(front.Replies(9).front()).toJson().constData();
        EXPECT_EQ(Requests(0x85, kMain).size(), inTransfer ? 0 : 1);
        Remove(record);
        // With the device gone nothing is on the link: the twenty-minute wait for its pushes
        // passes a minute at a time.
        EXPECT_TRUE(Until([&] { return !front.Replies(9).empty(); }, int(ZAVFirmRegisterUpgrader::kWaitPushMs) + 60000,
                          60000));
        RunOut();
        Until([] { return false; }, 5000);
        const std::vector<QJsonObject> replies = front.Replies(9);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].value("ERROR").toString().toLower(), "failure");
        const std::vector<QJsonObject> results = EventsOf(front, "push_upgrade_result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].value("status").toString(), "failure");
        EXPECT_EQ(record->is_upgrading, 0);
    }
};

// Gone while it installs is how a device restarts: the run is kept for its return and ends when
// the wait for the status pushes runs out.
TEST_F(RegisterDeviceGoneTest, WhileItInstalls)
{
    GoneMidRun(false);
}

// The device stops answering under the transfer of the files and the host lets it go.
TEST_F(RegisterDeviceGoneTest, WhileItsFilesAreSent)
{
    GoneMidRun(true);
}
