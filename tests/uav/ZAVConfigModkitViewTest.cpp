// The payload-kit pages behind the service's WebSocket server, reached by front ends in other
// processes on the plug-in's routes, with the aircraft's real payload configurer talking to the
// simulated adapter, payloads and gimbals: each command reaches its operation with the fields of
// its row, every request is answered once with its "SEQ", firmware files are taken only as
// regular files by their canonical path, events reach every open page once, and an aircraft that
// goes ends what waited on it.
#include "FeatureViewFixture.h"

#include "LogRecords.h"
#include "ZAVConfigModkitView.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <map>

using namespace uavtest;

namespace {

const QJsonObject kSuccess{{"ERROR", "success"}};

QJsonObject Value(const QJsonObject &v)
{
    return QJsonObject{{"ERROR", "success"}, {"VALUE", v}};
}

const QStringList kCommands{
    "DoCail", "DoControlParaCali", "DoFineTurning", "DoGimbalAdjust", "DoPtzProductionTest",
    "DoRecoverDefaultParams", "GetPtzCtrlParam", "GetPtzUserParam", "SetProductPhase", "SetPtzAngle",
    "SetPtzCtrlParam", "SetPtzSpeed", "SetPtzUserParam", "SetReturnCenter", "StartSubscribePtzStatus",
    "StopSubscribePtzStatus", "execute_upgrade_action", "get_baylink_firmware_version", "get_baylink_sn",
    "get_kw_baudrate", "get_kw_ms_push_cfg", "get_local_upgrade_file_path", "get_payload_firm_release_note",
    "get_payload_version", "refresh_payload_firm", "set_kw_baudrate", "set_kw_ms_push_cfg",
    "upgrade_mul_payload_local_firm", "upgrade_payload_firm", "upgrade_payload_local_firm"};

class ModkitViewTest : public FeatureViewTest
{
protected:
    FrontEnd &Page()
    {
        Connect(false, QStringLiteral("kit-air"));
        FrontEnd &front = Open("/controller/payload_sdk/k1");
        NextCase();
        return front;
    }
};

} // namespace

// The page's thirty commands, the video page's none, and a key no aircraft holds: every unknown
// command is answered with the list of the route's commands.
TEST_F(ModkitViewTest, CommandTables)
{
    Connect(false);
    server->registHandler("/controller/payload_sdk/none",
                          dll->GetHandlerCreators(tagDEVICE_ATTRIBUTE()).value("/controller/payload_sdk"));
    const struct
    {
        const char *path;
        QStringList names;
    } routes[] = {
        {"/controller/payload_sdk/k1", kCommands},
        {"/controller/payload_sdk_video/k1", {}},
        {"/controller/payload_sdk/none", {}},
    };
    for (const auto &route : routes) {
        SCOPED_TRACE(route.path);
        FrontEnd &front = Open(route.path);
        const QJsonObject reply = front.Ask({{"CMD", "no_such_command"}, {"SEQ", "q"}});
        EXPECT_EQ(reply.keys(), (QStringList{"EXIST_COMMANDS", "SEQ"}));
        EXPECT_EQ(Names(reply), route.names);
        // Not even the payload-kit page's commands run where the list is empty.
        if (route.names.isEmpty()) {
            EXPECT_TRUE(front.Ask({{"CMD", "get_kw_baudrate"}, {"SEQ", 2}}).contains("EXIST_COMMANDS"));
        }
    }
}

// Each forwarded command's "VALUE" reaches its own operation: the endpoint the device frame goes
// to and its bytes are those the row's keys make, and the reply is the configurer's.
TEST_F(ModkitViewTest, EveryCommandReachesItsOperation)
{
    FrontEnd &front = Page();
    ModuleFacts("general", QJsonArray{5, 4}, {{"product_info", "0500534e3132337a7a"}});
    const QJsonObject write{{"position", 0},
                            {"data", QJsonArray{QJsonObject{{"id", 1}, {"type", 5}, {"value", "-3"}},
                                                QJsonObject{{"id", 258}, {"type", 8}, {"value", "1.5"}}}}};
    const QJsonObject read{{"data", QJsonArray{QJsonObject{{"id", 1}, {"type", 5}}, QJsonObject{{"id", 2}, {"type", 8}}}}};
    const QString items = "0102fdff" "02040000c03f";
    const QJsonObject itemsBack = Value({{"data", QJsonArray{QJsonObject{{"id", 1}, {"value", -3.0}},
                                                              QJsonObject{{"id", 2}, {"value", 1.5}}}}});
    struct Case
    {
        const char *cmd;
        QJsonValue value;
        int cmdSet, cmdId;
        QJsonArray receiver;
        QString payload;
        QJsonObject reply;
        QString answer; // the device's reply payload when not its handler's own
    };
    const QString zeros12(24, '0');
    const Case cases[] = {
        {"get_kw_baudrate", QJsonObject{{"type", 1}, {"position", 0}}, 0x3C, 0x15, {5, 3}, "",
         Value({{"channel", 1}, {"baud_rate", 115200}}), ""},
        {"set_kw_baudrate", QJsonObject{{"type", 1}, {"position", 2}, {"channel", 258}, {"baud_rate", 9600}}, 0x3C,
         0x14, {5, 5}, "0280250000" + zeros12, kSuccess, ""},
        {"get_kw_ms_push_cfg", QJsonObject{{"type", 0}, {"position", 1}}, 0x3C, 0x17, {4, 2}, "",
         Value({{"image_band_push_freq", 1}, {"flight_attitude_push_freq", 2}, {"battery_power_push_freq", 3},
                {"gps_data_push_freq", 4}, {"aircraft_status_push_freq", 5}, {"app_time_push_freq", 6},
                {"gps_raw_data_freq", 7}, {"baro_height_freq", 8}, {"rtk_raw_data_freq", 9}}), ""},
        {"set_kw_ms_push_cfg", QJsonObject{{"cfg_type", 2}, {"freq", 10}}, 0x3C, 0x16, {4, 0},
         "04000000" "00000a" + QString(58, '0'), kSuccess, ""},
        {"SetProductPhase", QJsonObject{{"type", 1}, {"position", 1}, {"product_phase", 261}}, 0x3C, 0x34, {5, 4},
         "05", kSuccess, ""},
        {"get_baylink_sn", QJsonObject{{"type", 1}, {"position", 1}}, 0x00, 0x51, {5, 4}, "01",
         Value({{"sn", "SN123"}}), ""},
        {"get_payload_version", QJsonObject{{"type", 2}, {"position", 1}, {"third_party", true}}, 0x00, 0x4F, {19, 2},
         "0400000000ffffffff", Value({{"version", "05.06.07.08"}}), "00" "04000000" "00000000" "08070605"},
        // No object: the operation still runs, on the first payload.
        {"get_kw_baudrate", QJsonValue(5), 0x3C, 0x15, {4, 0}, "", Value({{"channel", 1}, {"baud_rate", 115200}}), ""},
        {"SetPtzAngle", QJsonObject{{"position", 1}, {"yaw", 12.34}, {"roll", -1}, {"pitch", 0.05}}, 0x04, 0x0A,
         {4, 2}, "7b00f6ff00000000a200000000", kSuccess, ""},
        {"SetPtzSpeed", QJsonObject{{"position", 2}, {"yaw", -0.19}, {"pitch", 3}}, 0x04, 0x0C, {4, 4},
         "ffff00001e00d800", kSuccess, ""},
        {"SetReturnCenter", QJsonObject{{"return_center", 257}}, 0x04, 0x4C, {4, 0}, "0001", kSuccess, ""},
        {"DoCail", QJsonObject{{"position", 1}, {"cail_type", 3}}, 0x04, 0x08, {4, 2}, "03", kSuccess, ""},
        {"DoFineTurning", QJsonObject{{"axis_value", 200}, {"axis_type", 6}}, 0x04, 0x07, {4, 0}, "c805", kSuccess, ""},
        {"DoRecoverDefaultParams", QJsonObject{{"position", 1}}, 0x04, 0x13, {4, 2}, "", kSuccess, ""},
        {"StartSubscribePtzStatus", QJsonValue(), 0x04, 0x12, {4, 0}, "6637c01df8ff1f8003", kSuccess, ""},
        {"StopSubscribePtzStatus", QJsonObject(), 0x04, 0x12, {4, 0}, "000000000000000000", kSuccess, ""},
        {"SetPtzUserParam", write, 0x04, 0x0F, {4, 0}, items, itemsBack, "00" + items},
        {"SetPtzCtrlParam", write, 0x04, 0x31, {4, 0}, items, itemsBack, "00" + items},
        {"DoGimbalAdjust", write, 0x04, 0x40, {4, 0}, items, itemsBack, "00" + items},
        {"DoControlParaCali", write, 0x04, 0x6A, {4, 0}, items, itemsBack, "00" + items},
        {"GetPtzUserParam", read, 0x04, 0x10, {4, 0}, "0102", itemsBack, "00" + items},
        {"GetPtzCtrlParam", read, 0x04, 0x32, {4, 0}, "0102", itemsBack, "00" + items},
        {"DoPtzProductionTest",
         QJsonObject{{"position", 1}, {"data", QJsonArray{QJsonObject{{"id", 4}, {"type", 1}, {"value", 300}}}}}, 0x04,
         0x68, {4, 2}, "04022c01", kSuccess, ""},
    };
    int seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        if (!c.answer.isEmpty())
            Answer({{"cmd_set", c.cmdSet}, {"cmd_id", c.cmdId}}, c.answer);
        QJsonObject request{{"CMD", c.cmd}, {"SEQ", ++seq}};
        if (!c.value.isUndefined())
            request.insert("VALUE", c.value);
        EXPECT_EQ(Run(front, request), c.reply);
        const QList<QJsonObject> asked = Requests(c.cmdSet, c.cmdId);
        ASSERT_FALSE(asked.isEmpty());
        EXPECT_EQ(asked[0].value("receiver").toArray(), c.receiver);
        EXPECT_EQ(asked[0].value("payload").toString(), c.payload);
        NextCase();
    }
}

// The four rebuilt objects: named keys with their conversions and defaults, the one renamed key,
// and nothing else of "VALUE".
TEST(ModkitViewObjects, RebuiltFromValue)
{
    using View = ZAVConfigModkitView;
    const struct
    {
        const char *name;
        QJsonObject (*build)(const QJsonObject &);
        QJsonObject value;
        QJsonObject passed;
    } cases[] = {
        {"firmware: pack_version becomes version, extras dropped", &View::FirmwareUpgrade,
         {{"pack_version", "01.02.03.04"}, {"type", 1}, {"position", 0}, {"device_id", 7}},
         {{"version", "01.02.03.04"}, {"type", 1}, {"position", 0}}},
        {"firmware: defaults", &View::FirmwareUpgrade, {{"version", "9"}},
         {{"version", ""}, {"type", 0}, {"position", 0}}},
        {"local: third party true is 1", &View::LocalUpgrade,
         {{"path", "/f/a.bin"}, {"type", 2}, {"position", 1}, {"third_party", true}, {"x", 1}},
         {{"path", "/f/a.bin"}, {"type", 2}, {"position", 1}, {"third_party", 1}}},
        {"local: absent third party is 0", &View::LocalUpgrade, {{"path", "/f/a.bin"}},
         {{"path", "/f/a.bin"}, {"type", 0}, {"position", 0}, {"third_party", 0}}},
        {"local: a path that is no text is empty", &View::LocalUpgrade, {{"path", QJsonArray{"/f/a.bin"}}},
         {{"path", ""}, {"type", 0}, {"position", 0}, {"third_party", 0}}},
        {"series: the array as it is", &View::SeriesUpgrade,
         {{"path", QJsonArray{"/a.bin", "/b.bin"}}, {"third_party", true}, {"upgrade_policy", 2}, {"upgrade_cnt", 3}},
         {{"path", QJsonArray{"/a.bin", "/b.bin"}}, {"type", 0}, {"position", 0}, {"third_party", 1},
          {"upgrade_policy", 2}, {"upgrade_cnt", 3}}},
        {"series: a single text is an empty array", &View::SeriesUpgrade, {{"path", "/a.bin"}},
         {{"path", QJsonArray()}, {"type", 0}, {"position", 0}, {"third_party", 0}, {"upgrade_policy", 0},
          {"upgrade_cnt", 0}}},
        {"action", &View::UpgradeAction, {{"action", 2}, {"path", "/x"}}, {{"action", 2}}},
        {"action: default", &View::UpgradeAction, {}, {{"action", 0}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.build(c.value), c.passed) << c.name;
}

// Local firmware files: a regular file reaches the configurer by its canonical path (a link is
// judged by the file it leads to), anything else is refused before the configurer or the device
// sees it; the third-party flag picks the payload the configurer checks against.
TEST_F(ModkitViewTest, LocalFirmwareFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString good = dir.filePath("Cam-X_V01.00.00.00.bin");
    const QString second = dir.filePath("Cam-X_V01.00.00.01.bin");
    for (const QString &path : {good, second}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("firmware");
    }
    const QString link = dir.filePath("link.bin");
    ASSERT_TRUE(QFile::link(good, link));
    const QString fifo = dir.filePath("Cam-X_V01.00.00.02.bin");
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString folder = dir.filePath("Cam-X_V01.00.00.03.bin");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString missing = dir.filePath("Cam-X_V01.00.00.04.bin");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("sub")));

    // The configurer's own check ends each accepted file here: no payload has told its name.
    const QJsonObject unknownPayload = Failure(1, 26, 0);
    const auto refused = [](const QString &path) {
        return QJsonObject{{"ERROR", "FAILURE"},
                           {"ERROR_MESSAGE", "firmware file not found or not a regular file: " + QFileInfo(path).fileName()}};
    };
    struct Case
    {
        const char *name;
        const char *cmd;
        QJsonObject value;
        QJsonObject reply;
        QString target; // of the interrupt event; empty: no event
    };
    const Case cases[] = {
        {"regular file, third party", "upgrade_payload_local_firm",
         {{"path", good}, {"type", 3}, {"third_party", true}}, unknownPayload, "1301"},
        {"regular file, own payload", "upgrade_payload_local_firm", {{"path", good}, {"type", 3}}, unknownPayload, "0503"},
        {"a link is its file", "upgrade_payload_local_firm", {{"path", link}, {"type", 3}, {"third_party", true}},
         unknownPayload, "1301"},
        {"a path with dots", "upgrade_payload_local_firm",
         {{"path", dir.path() + "/sub/../link.bin"}, {"type", 3}, {"third_party", true}}, unknownPayload, "1301"},
        {"missing", "upgrade_payload_local_firm", {{"path", missing}}, refused(missing), ""},
        {"FIFO", "upgrade_payload_local_firm", {{"path", fifo}}, refused(fifo), ""},
        {"folder", "upgrade_payload_local_firm", {{"path", folder}}, refused(folder), ""},
        {"device", "upgrade_payload_local_firm", {{"path", "/dev/null"}}, refused("/dev/null"), ""},
        {"no file named", "upgrade_payload_local_firm", {{"type", 3}}, Failure(8, 1, 0), "0503"},
        {"series of regular files", "upgrade_mul_payload_local_firm",
         {{"path", QJsonArray{good, second}}, {"type", 3}, {"third_party", true}, {"upgrade_cnt", 2}}, unknownPayload,
         "1301"},
        {"series with a FIFO", "upgrade_mul_payload_local_firm", {{"path", QJsonArray{good, fifo}}}, refused(fifo), ""},
        {"series as one text", "upgrade_mul_payload_local_firm", {{"path", good}, {"type", 3}}, Failure(8, 1, 0), "0503"},
    };
    FrontEnd &front = Page();
    int seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int interrupts = front.Events("upgrade_package_interrupt");
        EXPECT_EQ(Run(front, {{"CMD", c.cmd}, {"SEQ", ++seq}, {"VALUE", c.value}}), c.reply);
        if (c.target.isEmpty()) {
            EXPECT_EQ(front.Events("upgrade_package_interrupt"), interrupts);
            EXPECT_TRUE(DeviceFrames().isEmpty());
        } else {
            ASSERT_EQ(front.Events("upgrade_package_interrupt"), interrupts + 1);
            QString code;
            for (const QJsonObject &line : front.Texts())
                if (line.value("json").toObject().value("EVENT") == "upgrade_package_interrupt")
                    code = line.value("json").toObject().value("ERROR_CODE").toString();
            EXPECT_TRUE(code.startsWith(c.target)) << code.toStdString();
        }
        NextCase();
    }
}

// Every command is answered exactly once with its "SEQ", whatever the work behind it finds: the
// payloads and gimbals answer nothing, no firmware server is there.
TEST_F(ModkitViewTest, EveryRequestIsAnsweredOnce)
{
    FrontEnd &front = Page();
    for (const int set : {0x00, 0x3C, 0x04})
        Silence(QJsonObject{{"cmd_set", set}});
    std::map<QString, QString> seqs;
    for (const QString &cmd : kCommands) {
        seqs[cmd] = "s-" + cmd;
        front.Request({{"CMD", cmd}, {"SEQ", seqs[cmd]},
                       {"VALUE", QJsonObject{{"type", 1}, {"position", 0}, {"pack_version", "01.00.00.00"}}}});
    }
    EXPECT_TRUE(Until([&]() {
        for (const auto &entry : seqs)
            if (front.Replies(entry.second).empty())
                return false;
        return true;
    }));
    Quiet();
    for (const auto &entry : seqs)
        EXPECT_EQ(front.Replies(entry.second).size(), 1u) << entry.first.toStdString();
}

// A gimbal push reaches every open payload-kit page of the aircraft once, none that has closed
// and not the video page; a reply reaches only the page that asked.
TEST_F(ModkitViewTest, EventsReachEveryOpenPageOnce)
{
    Connect(false, QStringLiteral("kit-air"));
    FrontEnd &a = Open("/controller/payload_sdk/k1");
    FrontEnd &b = Open("/controller/payload_sdk/k1");
    FrontEnd &c = Open("/controller/payload_sdk/k1");
    FrontEnd &video = Open("/controller/payload_sdk_video/k1");
    const auto push = [this](const char *progress) {
        sim.Send(QJsonObject{{"version", 1}, {"sender", QJsonArray{4, 2}}, {"receiver", QJsonArray{10, 0}},
                             {"seq", 0x4321}, {"cmd_set", 0x04}, {"cmd_id", 0x30}, {"ack", false},
                             {"payload", progress}});
    };
    const QJsonObject event{{"EVENT", "PushCailStatus"},
                            {"VALUE", QJsonObject{{"progress", 40}, {"status", 1}, {"type", 2}, {"position", 1}}}};
    push("2801");
    ASSERT_TRUE(Until([&]() { return a.Events("PushCailStatus") == 1 && b.Events("PushCailStatus") == 1 && c.Events("PushCailStatus") == 1; }));
    EXPECT_EQ(a.Texts().back().value("json").toObject(), event);

    c.Close();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/controller/payload_sdk/k1") == 2; }, kWaitMs));
    push("2801");
    ASSERT_TRUE(Until([&]() { return a.Events("PushCailStatus") == 2 && b.Events("PushCailStatus") == 2; }));
    EXPECT_EQ(Run(a, {{"CMD", "get_kw_baudrate"}, {"SEQ", 9}}), Value({{"channel", 1}, {"baud_rate", 115200}}));
    EXPECT_TRUE(b.Replies(9).empty());
    EXPECT_EQ(a.Events("PushCailStatus"), 2);
    EXPECT_EQ(b.Events("PushCailStatus"), 2);
    EXPECT_EQ(c.Events("PushCailStatus"), 1);
    EXPECT_TRUE(video.Texts().empty());
}

// A refusal and silence of each kind of module end the request once with the configurer's codes;
// requests still waiting when the aircraft goes end once with a failure, and so does any request
// after it.
TEST_F(ModkitViewTest, RefusalSilenceAndAnAircraftThatGoes)
{
    const auto record = Connect(false, QStringLiteral("kit-air"));
    FrontEnd &a = Open("/controller/payload_sdk/k1");
    FrontEnd &b = Open("/controller/payload_sdk/k1");
    NextCase();
    const struct
    {
        const char *cmd;
        int cmdSet, cmdId;
    } commands[] = {{"get_kw_baudrate", 0x3C, 0x15}, {"get_baylink_sn", 0x00, 0x51}, {"SetPtzAngle", 0x04, 0x0A}};
    int seq = 0;
    for (const auto &command : commands) {
        SCOPED_TRACE(command.cmd);
        const QJsonObject match{{"cmd_set", command.cmdSet}, {"cmd_id", command.cmdId}};
        Answer(match, "21", 1);
        EXPECT_EQ(Run(a, {{"CMD", command.cmd}, {"SEQ", ++seq}}), Failure(1, 0x21, 1));
        NextCase();
        Silence(match);
        EXPECT_EQ(Run(a, {{"CMD", command.cmd}, {"SEQ", ++seq}}), Failure(1, 0, 1));
        EXPECT_GT(Requests(command.cmdSet, command.cmdId).size(), 1);
        NextCase();
    }

    // A third page asks and closes before the aircraft goes: nothing is written to it after.
    FrontEnd &c = Open("/controller/payload_sdk/k1");
    Silence(QJsonObject{{"cmd_set", 0x3C}, {"cmd_id", 0x15}});
    a.Request({{"CMD", "get_kw_baudrate"}, {"SEQ", "a1"}});
    b.Request({{"CMD", "get_kw_baudrate"}, {"SEQ", "b1"}});
    c.Request({{"CMD", "get_kw_baudrate"}, {"SEQ", "c1"}});
    ASSERT_TRUE(Until([&]() { return Requests(0x3C, 0x15).size() >= 3; }));
    c.Close();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/controller/payload_sdk/k1") == 2; }, kWaitMs));
    Remove(record);
    ASSERT_EQ(Device(), nullptr);
    Quiet();
    EXPECT_TRUE(c.Replies("c1").empty());
    ASSERT_TRUE(zavtest::HasLogLine("the aircraft went with 1 request(s) unanswered"));
    EXPECT_TRUE(zavtest::LogLinesWith("sendTextMessage failed", 0).isEmpty());
    EXPECT_EQ(a.Replies("a1"), (std::vector<QJsonObject>{[] { QJsonObject g = Gone(); g.insert("SEQ", "a1"); return g; }()}));
    EXPECT_EQ(b.Replies("b1").size(), 1u);
    EXPECT_EQ(b.Replies("b1").front().value("ERROR"), "FAILURE");
    EXPECT_EQ(Run(a, {{"CMD", "SetPtzAngle"}, {"SEQ", "a2"}}), Gone());
}

// A link that vanishes under a waiting request: the request ends once, as the time-out it is.
TEST_F(ModkitViewTest, VanishedLinkEndsTheRequestOnce)
{
    FrontEnd &front = Page();
    sim.Vanish();
    front.Request({{"CMD", "get_kw_baudrate"}, {"SEQ", 1}});
    // No barrier reaches a vanished device: only the clock and the front end move things on.
    for (int i = 0; i < 120 && front.Replies(1).empty(); ++i) {
        front.Barrier();
        QCoreApplication::processEvents();
        Tick(500);
    }
    for (int i = 0; i < 40; ++i) {
        QCoreApplication::processEvents();
        Tick(1000);
    }
    front.Barrier();
    ASSERT_EQ(front.Replies(1).size(), 1u);
    QJsonObject reply = front.Replies(1).front();
    reply.remove("SEQ");
    EXPECT_EQ(reply, Failure(1, 0, 1));
}
