// The second identifier against a simulated device over a pseudo-terminal: the questions it asks
// in their order, what it makes of the answers, and that every identification ends in exactly one
// report, whatever the device does.
#include "IProductConfig.h"
#include "IdentifyTestSupport.h"
#include "ZAVDeviceDll.h"
#include "ZAVGeneralRecords.h"
#include "ZAVSecondIdentifier.h"
#include "ZAVTestUtil.h"

#include <QDomDocument>

// GoogleTest finds this overload by argument-dependent lookup. QString lives in the global
// namespace, so the function has to stand here and not inside the unnamed namespace below. It
// makes a failed comparison show the text in quotes.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace idtest;

namespace {

// Builds the product_info fact as the device sends it: a two-byte length, low byte first, then the
// text, all as hex. "AB123" becomes "0500" followed by "4142313233".
QString ProductInfoHex(const QByteArray &text)
{
    QByteArray out;
    out.append(char(text.size() & 0xFF)).append(char(text.size() >> 8)).append(text);
    return QString::fromLatin1(out.toHex());
}

// Adds the identifier under test to the simulated device. The fixture holds the identifier, so it
// lives through the asynchronous questions, and a test can let go of it in the middle of a run by
// resetting the member.
class SecondIdentifier : public SimDevice
{
protected:
    // Identifies the device and waits for the report.
    std::shared_ptr<Outcome> Run()
    {
        // A new identifier for each run, since several tests call Run() once per table row. The
        // attribute record is not renewed here: what one row leaves in it is there for the next
        // unless the test resets it.
        identifier = std::make_shared<ZAVSecondIdentifier>();
        const auto outcome = Start(*identifier);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The outcome is returned even when no report came.
        EXPECT_TRUE(WaitReport(outcome)) << "no report";
        // A second report would show up by now.
        RunOut();
        EXPECT_EQ(outcome->reports, 1);
        return outcome;
    }

public:
    // Public because the table rows' lambdas call it through a SecondIdentifier reference; a test
    // class derived from the fixture may not reach protected members that way. It returns the
    // hardware id found in the simulator's answer.
    QString Device(const QJsonArray &at, const QString &hardwareId)
    {
        return General(at, {{"hardware_id", hardwareId}}).value("hardware_id").toString();
    }

protected:
    std::shared_ptr<ZAVSecondIdentifier> identifier;
};

// The full chain for one product. Each module gets different facts, so a value read from the wrong
// module shows up in the record, and the frames are then compared one by one with the expected
// order.
TEST_F(SecondIdentifier, AircraftIsAskedInTurnAndItsRecordFilled)
{
    Device(At(31, 0), "tiu uav 01");
    // Adds to the facts already set for this module; the hardware id from the line above stays.
    // 0x00000C00 is 3 shifted left by 10 bits, which is where board_flag2 gets its 3, and the
    // clear bit 31 gives eng_type 1.
    General(At(31, 0), {{"app", 0x02030405}, {"loader", 0x01000203}, {"flags", 0x00000C00}});
    General(At(3, 0), {{"hardware_id", "FC-BOARD-7"}, {"app", 0x01020304}});
    General(At(8, 1), {{"product_info", ProductInfoHex("AB123")}});
    General(At(8, 3), {{"product_info", ProductInfoHex("AB-12_cd")}});
    General(At(8, 2), {{"payload_version", 0x01020304}});

    const auto outcome = Run();
    EXPECT_TRUE(outcome->success);
    const tagDEVICE_ATTRIBUTE &a = *attribute;
    EXPECT_EQ(a.hardware_id, "tiu uav 01");
    EXPECT_EQ(a.device_name, "tiu");
    EXPECT_EQ(a.product_type, "Uav");
    EXPECT_EQ(a.sender, MODULE_ID(10, 1));
    EXPECT_EQ(a.module, MODULE_ID(8, 1));
    // The same number, 0x01020304, is shown in two forms: the package version joins its last two
    // bytes to "0304", while the flight controller's version keeps four separate pairs. The
    // 0x02030405 that module (31, 0) reports as app does not end up in this field.
    EXPECT_EQ(a.version.text, "01.02.0304");
    EXPECT_EQ(a.fc_version.text, "01.02.03.04");
    EXPECT_EQ(a.fc_hardware_id, "FC-BOARD-7");
    EXPECT_EQ(a.sn, "AB123");
    // The production serial loses its '-' and '_' on the way into the record, while the ordinary
    // serial number is checked as it was sent.
    EXPECT_EQ(a.production_sn, "AB12cd");
    EXPECT_EQ(a.production_sn_module, MODULE_ID(8, 3));
    // Empty because this product is not asked at (1, 4), the module whose hardware id supplies the
    // subtype of the "tshot" product further down.
    EXPECT_EQ(a.device_subtype, "");
    // Flag word: a development device (bit 31 clear), sub-product 3.
    EXPECT_EQ(a.aux_flag, 0);
    EXPECT_EQ(a.eng_type, 1);
    EXPECT_EQ(a.board_flag2, 3);
    ASSERT_TRUE(a.product_config);
    EXPECT_EQ(a.product_config->GetProductIdentity().ProductName, "tiu");

    // Version to any module, then the flight controller, serial, production serial, and the
    // package version through the product's query modules; nothing else.
    const QList<QJsonObject> rx = DeviceFrames();
    // Fatal on purpose: the loop below uses the same index for both lists, and a sixth frame would
    // read past the end of the expected ones.
    ASSERT_EQ(rx.size(), 5);
    // Sender, receiver, command id and payload of each question. The 0x4F payload is laid out like
    // the chunk reads further down: a type byte, here 04 where those have 01, then a four-byte
    // offset of 0 and a four-byte length with every bit set.
    const QList<std::tuple<QJsonArray, QJsonArray, int, QString>> expected = {
        {At(10, 1), At(31, 0), 0x01, ""},
        {At(10, 1), At(3, 0), 0x01, ""},
        {At(10, 1), At(8, 1), 0x51, "01"},
        {At(10, 1), At(8, 3), 0x51, "04"},
        {At(10, 1), At(8, 2), 0x4F, "0400000000ffffffff"},
    };
    for (int i = 0; i < rx.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rx[i].value("sender").toArray(), std::get<0>(expected[i]));
        EXPECT_EQ(rx[i].value("receiver").toArray(), std::get<1>(expected[i]));
        EXPECT_EQ(rx[i].value("cmd_set").toInt(), 0);
        EXPECT_EQ(rx[i].value("cmd_id").toInt(), std::get<2>(expected[i]));
        EXPECT_EQ(rx[i].value("payload").toString(), std::get<3>(expected[i]));
    }
    // The comma and the colon in this text are full-width characters. Replacing them with the
    // ASCII ones would make the search miss the line.
    EXPECT_TRUE(HasLogLine("recognize device info，hardware_id：tiu uav 01"));
    EXPECT_TRUE(HasLogLine("pack info is:01.02.0304"));
}

TEST_F(SecondIdentifier, DeviceThatDoesNotTellWhatItIsIsNotIdentified)
{
    struct Row
    {
        const char *name;
        std::function<void(SecondIdentifier &)> arrange;
        QByteArray logLine;
    };
    // Each row breaks the identification at or right after the version answer, so the run has to
    // end in a failed report. Error codes are logged in decimal here: the answer "05" appears as
    // 5, and a device in loader mode as 225, which is 0xE1.
    const Row rows[] = {
        {"silent", [](SecondIdentifier &t) { t.Silence({{"cmd_id", 1}}); }, "GetDeviceVersion time out!)"},
        {"error", [](SecondIdentifier &t) { t.Answer({{"cmd_id", 1}}, "05"); }, " GetDeviceVersion Error! ErrorId : 5"},
        {"loader", [](SecondIdentifier &t) { t.General(At(31, 0), {{"loader_mode", true}}); },
         " GetDeviceVersion Error! ErrorId : 225"},
        {"unknown kind", [](SecondIdentifier &t) { t.Device(At(31, 0), "tzz qq 1"); }, "Not support device: tzz qq 1"},
        {"one word", [](SecondIdentifier &t) { t.Device(At(31, 0), "tzz"); }, "Not support device: tzz"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim.Command({{"cmd", "clear"}});
        // Puts both facts back by hand, so that the loader row does not decide how the rows after
        // it answer.
        General(At(31, 0), {{"loader_mode", false}, {"hardware_id", "SIM-1F00"}});
        row.arrange(*this);
        // The received frames are not cleared between rows, because the count after the loop needs
        // those of the silent row. The position is noted instead, and the check below looks at the
        // frames that came after it.
        const int before = DeviceFrames().size();
        const auto outcome = Run();
        EXPECT_FALSE(outcome->success);
        EXPECT_TRUE(HasLogLine(row.logLine));
        // Nothing but version questions was sent.
        for (const QJsonObject &frame : DeviceFrames().mid(before))
            EXPECT_EQ(frame.value("cmd_id").toInt(), 1);
    }
    // Twenty tries: the silent device was asked 21 times.
    EXPECT_GE(Requests(0, 1).size(), 21);
}

// Once the version answer has named a known product, a failed query costs its own field and
// nothing more. Four queries fail here, each in its own module, and the report is still a success.
TEST_F(SecondIdentifier, FailingQueriesAfterTheVersionDoNotStopTheChain)
{
    Device(At(31, 0), "tshot uav 1");
    Answer({{"receiver", At(1, 4)}}, "e1");
    Answer({{"receiver", At(3, 0)}}, "05");
    Answer({{"receiver", At(8, 1)}, {"cmd_id", 0x51}}, "05");
    // Return code 0 with no data after it. This counts as an answered question, so it is logged as
    // a success of size 0 and not as an error code.
    Answer({{"receiver", At(8, 3)}, {"cmd_id", 0x51}}, "00");

    const auto outcome = Run();
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(attribute->version.text, "00.00.0000");
    EXPECT_EQ(attribute->sn, "");
    EXPECT_EQ(attribute->device_subtype, "");
    EXPECT_TRUE(HasLogLine("get shot version failed!!! Error Code: 225"));
    EXPECT_TRUE(HasLogLine("get fc version failed!!! Error Code: 5"));
    EXPECT_TRUE(HasLogLine("GetSerialNumber failed!!! Error Code: 0x05"));
    EXPECT_TRUE(HasLogLine("GetProductionSn success!!! but data size is 0"));
    // No package version route for this product: nothing asked for it.
    EXPECT_TRUE(Requests(0, 0x4F).isEmpty());
}

// "AbC1 xyz" is cut at the space and put in lower case, which gives "abc1". The digit belongs to
// the name.
TEST_F(SecondIdentifier, ShortNameIsTheLowerCaseNameUpToTheFirstOtherByte)
{
    Device(At(31, 0), "tshot uav 1");
    General(At(1, 4), {{"hardware_id", "AbC1 xyz"}});
    EXPECT_TRUE(Run()->success);
    EXPECT_EQ(attribute->device_subtype, "abc1");
    ASSERT_FALSE(Requests(0, 1).isEmpty());
    // Index 1 is the second version question; the first one went to (31, 0) to learn the product.
    // The subtype module is thus asked directly after the product is known.
    EXPECT_EQ(Requests(0, 1).at(1).value("receiver").toArray(), At(1, 4));
}

TEST_F(SecondIdentifier, ControllerProbeNamesTheVariant)
{
    struct Row
    {
        const char *name;
        std::function<void(SecondIdentifier &)> arrange;
        QString deviceName;
    };
    // The probe can change the name but cannot fail the identification. An answer of 0x3E selects
    // the variant name; another value, an empty answer and silence leave the plain one.
    const Row rows[] = {
        {"variant", [](SecondIdentifier &t) { t.Fc(At(3, 6), {{"power_level", 0x3E}}); }, "tprobe-v2"},
        {"other answer", [](SecondIdentifier &t) { t.Fc(At(3, 6), {{"power_level", 1}}); }, "tprobe"},
        {"empty answer", [](SecondIdentifier &t) { t.Answer({{"cmd_set", 3}}, ""); }, "tprobe"},
        {"no answer", [](SecondIdentifier &t) { t.Silence({{"cmd_set", 3}}); }, "tprobe"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim.Command({{"cmd", "clear"}});
        Device(At(31, 0), "tprobe uav 1");
        row.arrange(*this);
        const auto outcome = Run();
        EXPECT_TRUE(outcome->success);
        EXPECT_EQ(attribute->device_name, row.deviceName);
        const QList<QJsonObject> probes = Requests(3, 0xFD);
        ASSERT_FALSE(probes.isEmpty());
        // The probe goes out from (10, 0), unlike the version chain of the aircraft test, whose
        // frames come from (10, 1). The last probe is looked at because those of earlier rows are
        // still in the list.
        EXPECT_EQ(probes.last().value("sender").toArray(), At(10, 0));
        EXPECT_EQ(probes.last().value("receiver").toArray(), At(3, 6));
        // The record is shared by the rows. Three of them expect the same name, so without this a
        // run that set no name at all would pass on the one left by the row before.
        attribute->device_name.clear();
    }
}

TEST_F(SecondIdentifier, DiskModeIsReadFromTheMainModule)
{
    struct Row
    {
        const char *name;
        std::function<void(SecondIdentifier &)> arrange;
        int diskMode;
        QByteArray logLine;
    };
    const Row rows[] = {
        {"disk", [](SecondIdentifier &t) { t.General(At(8, 1), {{"power_level", 3}}); }, 1, " in disk mode:1"},
        {"no disk", [](SecondIdentifier &t) { t.General(At(8, 1), {{"power_level", 2}}); }, 0, " in disk mode:0"},
        {"error", [](SecondIdentifier &t) { t.Answer({{"cmd_id", 0x44}}, "07"); }, 0, " GetPowerLevel Error!ErrorId : 7"},
        {"silent", [](SecondIdentifier &t) { t.Silence({{"cmd_id", 0x44}}); }, 0, " GetPowerLevel Timeout!"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim.Command({{"cmd", "clear"}});
        Device(At(31, 0), "tdiskb uav 1");
        // Starts from the opposite of the expected value, so the field has to be written by the
        // run. In the error and silent rows it goes from 1 to 0: a failed query means no disk
        // mode, not an unchanged field.
        attribute->disk_mode = 1 - row.diskMode;
        row.arrange(*this);
        EXPECT_TRUE(Run()->success);
        EXPECT_EQ(attribute->disk_mode, row.diskMode);
        EXPECT_TRUE(HasLogLine(row.logLine));
        const QList<QJsonObject> asked = Requests(0, 0x44);
        ASSERT_FALSE(asked.isEmpty());
        EXPECT_EQ(asked.last().value("receiver").toArray(), At(8, 1));
        EXPECT_EQ(asked.last().value("payload").toString(), "850108");
    }
}

TEST_F(SecondIdentifier, PackConfigurationIsReadInChunksAndItsVersionTaken)
{
    // Glasses whose product reads its configuration from (28, 5), 2500 bytes in chunks of 1000.
    const QByteArray signedCfg = SignedPackCfg("03.05.0100", 2300);
    // Three reads of 1000 bytes need more than 2000 and at most 3000 bytes. If the helper's output
    // left this range, the chunk count and offsets below would no longer fit.
    ASSERT_GT(signedCfg.size(), 2000);
    ASSERT_LE(signedCfg.size(), 3000);
    Device(At(31, 0), "tcfgm2 gl 1");
    General(At(28, 5), {{"package_info", QString::fromLatin1(signedCfg.toHex())}, {"chunk", 1000}});
    General(At(8, 3), {{"product_info", ProductInfoHex("GL-77")}});

    EXPECT_TRUE(Run()->success);
    EXPECT_EQ(attribute->product_type, "Gl");
    EXPECT_EQ(attribute->device_name, "tcfgm2_gl");
    EXPECT_EQ(attribute->production_sn, "GL77");
    EXPECT_EQ(attribute->version.text, "03.05.0100");
    const QList<QJsonObject> chunks = Requests(0, 0x4F);
    ASSERT_EQ(chunks.size(), 3);
    // Type byte 01, then offset and length as four-byte numbers with the low byte first. e8030000
    // is 0x3E8, or 1000, and d0070000 is 0x7D0, or 2000, so the offsets are 0, 1000 and 2000 with
    // 1000 bytes asked for each time.
    const char *offsets[] = {"0100000000e8030000", "01e8030000e8030000", "01d0070000e8030000"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(chunks[i].value("receiver").toArray(), At(28, 5));
        EXPECT_EQ(chunks[i].value("payload").toString(), offsets[i]);
    }
    EXPECT_TRUE(HasLogLine("GetProductionSn ret: 1, SN: GL77"));
}

TEST_F(SecondIdentifier, PackConfigurationReadsThatGoWrongEndOnceWithTheEmptyVersion)
{
    const QByteArray good = SignedPackCfg("03.05.0100", 1500);
    const QByteArray rogue = SignedPackCfg("03.05.0100", 1500, true);
    struct Row
    {
        const char *name;
        std::function<void(SecondIdentifier &)> arrange;
        QByteArray logLine;
        int chunks;
    };
    // The counts show where each read stops. A foreign signature is noticed after both chunks are
    // in. The time-out row has one good chunk plus three sends of the second; its rule matches on
    // the start of the payload, type 01 and offset 1000. The last row answers with return code 0,
    // data length 0 and a remaining count of 1, and is not asked again.
    const Row rows[] = {
        {"foreign signature",
         [&](SecondIdentifier &t) { t.General(At(28, 5), {{"package_info", QString::fromLatin1(rogue.toHex())}}); },
         "IsFileSignCheckOk failed!!!", 2},
        {"time-out on the second chunk",
         [&](SecondIdentifier &t) {
             t.General(At(28, 5), {{"package_info", QString::fromLatin1(good.toHex())}});
             t.Silence({{"cmd_id", 0x4F}, {"payload", "01e8030000"}});
         },
         "GetDevFirmPackCfgInfo timeout!!!", 4},
        {"error code",
         [](SecondIdentifier &t) { t.Answer({{"cmd_id", 0x4F}}, "05"); }, "GetDevFirmPackCfgInfo failed!!! retcode: 0x05", 1},
        // More data announced, none sent: asking again at the same offset would never end.
        {"empty chunk announcing more",
         [](SecondIdentifier &t) { t.Answer({{"cmd_id", 0x4F}}, "00" "00000000" "01000000" "00"); },
         "GetDevFirmPackCfgInfo failed!!! more data announced but none sent", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        sim.Command({{"cmd", "clear"}});
        General(At(28, 5), {{"package_info", ""}, {"chunk", 1000}});
        // The number of 0x4F requests is compared exactly at the end of the row, so the frames of
        // the rows before must be gone.
        sim.Command({{"cmd", "rx"}, {"clear", true}});
        sim.ClearReceived();
        Device(At(31, 0), "tcfgm3 gl 1");
        // A version that none of the rows can produce. The expected "00.00.0000" then proves that
        // the failed read cleared the field and did not merely leave it alone.
        attribute->version.FromNumber(0x09090909, tagVERSION::kBuild16);
        row.arrange(*this);
        EXPECT_TRUE(Run()->success);
        EXPECT_EQ(attribute->version.text, "00.00.0000");
        EXPECT_TRUE(HasLogLine(row.logLine));
        EXPECT_EQ(Requests(0, 0x4F).size(), row.chunks);
        attribute->device_name.clear();
    }
}

TEST_F(SecondIdentifier, ControllerWithItsConfigurationOnTheMainModuleIsRenamedFromVersion3)
{
    struct Row
    {
        const char *version;
        QString deviceName;
    };
    // The version read from the configuration decides the name: 03.01.0002 gives the special one,
    // and 04.00.0001 keeps the first two words joined by an underscore. A higher major version
    // than 3 is therefore not renamed here.
    const Row rows[] = {{"03.01.0002", "tctl3-new"}, {"04.00.0001", "tctl3_rc"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.version);
        const QByteArray cfg = SignedPackCfg(row.version);
        sim.Command({{"cmd", "clear"}});
        Device(At(31, 0), "tctl3 rc 1");
        // Set before the run because the identification does not fill the module for a plain "rc"
        // controller; "tr rc 1" in the next test ends with (0, 0). The configuration is then asked
        // from the module already in the record.
        attribute->module = MODULE_ID(6, 0);
        General(At(6, 0), {{"package_info", QString::fromLatin1(cfg.toHex())}, {"chunk", 1000}});
        EXPECT_TRUE(Run()->success);
        EXPECT_EQ(attribute->product_type, "Rc");
        EXPECT_EQ(attribute->device_name, row.deviceName);
        EXPECT_EQ(attribute->version.text, row.version);
        EXPECT_EQ(Requests(0, 0x4F).last().value("receiver").toArray(), At(6, 0));
        attribute->device_name.clear();
    }
}

TEST_F(SecondIdentifier, KindsThatAreKnownAfterTheirVersion)
{
    struct Row
    {
        const char *hardwareId;
        QString productType;
        QString deviceName;
        MODULE_ID sender, module;
        int requests; // frames sent in all
    };
    const MODULE_ID host(10, 0), none(0, 0);
    // The second word of the hardware id does not settle the result alone: "tglass uav" becomes a
    // YfGlass, and "tb bs" gets a joined name while "tx vtx" keeps its first word. Rows with the
    // host sender and no module are kinds that leave these endpoints as they were.
    const Row rows[] = {
        {"tglass uav 1", "YfGlass", "tglass", MODULE_ID(10, 1), MODULE_ID(8, 1), 1},
        {"tquick ac2 1", "Uav", "tquick", MODULE_ID(10, 1), MODULE_ID(8, 1), 1},
        {"tb bs 1", "Bs", "tb_bs", host, none, 1},
        {"tv vta 1", "Vta", "tv_vta", host, none, 1},
        {"tr rc 1", "Rc", "tr_rc", host, none, 1},
        {"tx vtx 1", "Vtx", "tx", host, none, 1},
        {"tc cb 1", "Center_board", "tc", MODULE_ID(10, 1), MODULE_ID(5, 6), 1},
        {"tq ds 1", "Ds", "tq", MODULE_ID(10, 1), MODULE_ID(13, 2), 1},
        // A controller of the "rc Ver.B" form, any case.
        {"TVBX RC VER.B", "Rc", "tvbx-ctl", MODULE_ID(10, 1), MODULE_ID(13, 1), 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.hardwareId);
        sim.ClearReceived();
        // Some kinds do not touch the sender, so it must start from (10, 0) each time. Otherwise
        // "tb bs 1" would be judged by the (10, 1) of the row before it.
        attribute->sender = host;
        attribute->Reset();
        Device(At(31, 0), row.hardwareId);
        EXPECT_TRUE(Run()->success);
        EXPECT_EQ(attribute->product_type, row.productType);
        EXPECT_EQ(attribute->device_name, row.deviceName);
        EXPECT_EQ(attribute->sender, row.sender);
        EXPECT_EQ(attribute->module, row.module);
        EXPECT_EQ(DeviceFrames().size(), row.requests);
    }
}

TEST_F(SecondIdentifier, StationsAndTransmittersReadTheirConfigurationWhereTheirProductSays)
{
    const QByteArray cfg = SignedPackCfg("02.01.0003");
    struct Row
    {
        const char *hardwareId;
        QJsonArray from;
        MODULE_ID active;
    };
    // The module to read from differs by product even within one kind: tds1 is read from (31, 0),
    // tds2 from (13, 2). Of these products, tds1 alone also gets an active module.
    const Row rows[] = {
        {"tds1 ds 1", At(31, 0), MODULE_ID(13, 4)},
        {"tds2 ds 1", At(13, 2), MODULE_ID(0, 0)},
        {"ttx2 vtx 1", At(15, 2), MODULE_ID(0, 0)},
        {"trx1 vrx 1", At(16, 2), MODULE_ID(0, 0)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.hardwareId);
        sim.ClearReceived();
        // Without the reset, the active module (13, 4) of the first row would still be in the
        // record when the second row expects (0, 0).
        attribute->Reset();
        Device(At(31, 0), row.hardwareId);
        General(row.from, {{"package_info", QString::fromLatin1(cfg.toHex())}, {"chunk", 1000}});
        EXPECT_TRUE(Run()->success);
        EXPECT_EQ(attribute->version.text, "02.01.0003");
        EXPECT_EQ(attribute->active_module, row.active);
        const QList<QJsonObject> chunks = Requests(0, 0x4F);
        ASSERT_EQ(chunks.size(), 1);
        EXPECT_EQ(chunks[0].value("receiver").toArray(), row.from);
    }
}

TEST_F(SecondIdentifier, PackageVersionRoutesByProduct)
{
    struct Row
    {
        const char *hardwareId;
        QJsonArray from, to;
        // 64 bits wide because 0xFFFFFFFF does not fit a signed 32-bit int and has to reach the
        // JSON as a positive number.
        qint64 packed;
        const char *text;
    };
    // The top byte comes first: 0x04030201 reads "04.03." followed by "02" and "01" joined. Bytes
    // are padded to two digits, not three, so 0x0102FF00 ends in "255" and "00", which is 25500.
    const Row rows[] = {
        {"tpk4 uav 1", At(10, 1), At(8, 2), 0x04030201, "04.03.0201"},
        {"twifi uav 1", At(10, 1), At(7, 2), 0x04030201, "04.03.0201"},
        // Bytes of 100 and more give three digits each: the joined last two (255255, 100100)
        // outgrow the 16-bit build, and the shown version is still the device's.
        {"tpk4 uav 1", At(10, 1), At(8, 2), 0xFFFFFFFF, "255.255.255255"},
        {"tpk4 uav 1", At(10, 1), At(8, 2), 0x01026464, "01.02.100100"},
        {"tpk4 uav 1", At(10, 1), At(8, 2), 0x0102FF00, "01.02.25500"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        sim.ClearReceived();
        Device(At(31, 0), row.hardwareId);
        General(row.to, {{"payload_version", row.packed}});
        EXPECT_TRUE(Run()->success);
        EXPECT_EQ(attribute->version.text, row.text);
        const QList<QJsonObject> asked = Requests(0, 0x4F);
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked[0].value("sender").toArray(), row.from);
        EXPECT_EQ(asked[0].value("receiver").toArray(), row.to);
    }

    // The product that keeps its package version in the pack configuration of the main module.
    sim.ClearReceived();
    Device(At(31, 0), "tpcfg uav 1");
    General(At(8, 1), {{"package_info", QString::fromLatin1(SignedPackCfg("05.06.0007").toHex())}, {"chunk", 1000}});
    EXPECT_TRUE(Run()->success);
    EXPECT_EQ(attribute->version.text, "05.06.0007");
    // Type 01 is the pack configuration read; the direct package version question used by the rows
    // above starts with 04.
    EXPECT_EQ(Requests(0, 0x4F).last().value("payload").toString().left(2), "01");

    // A failing package version leaves the placeholder and the identification goes on.
    sim.ClearReceived();
    Device(At(31, 0), "tpk1 uav 1");
    Answer({{"cmd_id", 0x4F}}, "09");
    EXPECT_TRUE(Run()->success);
    EXPECT_EQ(attribute->version.text, "00.00.0000");
    EXPECT_TRUE(HasLogLine("GetPackageVersion failed!!! retcode: 0x09"));
}

TEST_F(SecondIdentifier, DeviceUnderUpgradeIsAskedOnlyAfterTheDelay)
{
    Device(At(31, 0), "tglass uav 1");
    attribute->is_upgrading = 1;
    timing.upgradeDelayMs = 1000;
    // Started by hand and not through Run(), which would wait for the report and leave no moment
    // to look at the link during the delay.
    identifier = std::make_shared<ZAVSecondIdentifier>();
    const auto outcome = Start(*identifier);
    // Nothing is asked before the delay is over, to its last millisecond.
    Tick(999);
    // A question sent too early could still be on its way to the simulator, and the empty list
    // would then prove nothing.
    Barrier();
    EXPECT_TRUE(DeviceFrames().isEmpty());
    Tick(1);
    ASSERT_TRUE(WaitReport(outcome));
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(DeviceFrames().size(), 1);
    EXPECT_TRUE(HasLogLine("is upgrading, delay 1000ms"));
}

TEST_F(SecondIdentifier, IdentifierReleasedDuringTheDelayAsksNothing)
{
    attribute->is_upgrading = 1;
    timing.upgradeDelayMs = 200;
    identifier = std::make_shared<ZAVSecondIdentifier>();
    const auto outcome = Start(*identifier);
    // Drops the fixture's reference while the delay is pending. The delay must not keep the
    // identifier alive or act for it: when its 200 ms have run out, no question is sent and no
    // report is made.
    identifier.reset();
    RunOut();
    Barrier();
    EXPECT_TRUE(DeviceFrames().isEmpty());
    EXPECT_EQ(outcome->reports, 0);
}

TEST_F(SecondIdentifier, AnswersAndTimeOutsAfterTheReleaseTouchNothing)
{
    // The answer to the version question comes after the release: the identifier is gone before
    // the event loop can deliver it.
    Device(At(31, 0), "tiu uav 1");
    identifier = std::make_shared<ZAVSecondIdentifier>();
    auto outcome = Start(*identifier);
    identifier.reset();
    ASSERT_TRUE(sim.WaitForReceived(1));
    ASSERT_TRUE(AnswerBarrier());
    RunOut();
    EXPECT_EQ(outcome->reports, 0);
    // The version questions alone: the chain went no further.
    for (const QJsonObject &frame : DeviceFrames())
        EXPECT_EQ(frame.value("receiver").toArray(), At(31, 0));

    // Released while the flight controller's question is being resent.
    sim.Command({{"cmd", "clear"}});
    sim.ClearReceived();
    // Keeps the chain at its second question: the version is answered, and the flight controller's
    // question is repeated until its tries are used up. The release below falls into that time.
    Silence({{"receiver", At(3, 0)}});
    identifier = std::make_shared<ZAVSecondIdentifier>();
    outcome = Start(*identifier);
    ASSERT_GE(sim.WaitForFrame([](const QJsonObject &f) { return f.value("receiver").toArray() == At(3, 0); }), 0);
    identifier.reset();
    RunOut();
    Barrier();
    EXPECT_EQ(outcome->reports, 0);
    // (8, 1) is asked next after the flight controller, as the aircraft test shows. A frame to it
    // would mean that a time-out had carried the chain on after the release.
    for (const QJsonObject &frame : DeviceFrames())
        EXPECT_NE(frame.value("receiver").toArray(), At(8, 1));
}

TEST_F(SecondIdentifier, DescribedDeviceTakesItsEndpointsFromItsModuleList)
{
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(QByteArray(
        "<Device Name=\"tmod_ds\" Type=\"Ds\"><Node Name=\"Identifier\">"
        "<Item Name=\"Sender\" Id=\"1\" Type=\"10\"/>"
        "<Item Name=\"Module\" Id=\"2\" Type=\"13\"/>"
        "<Item Name=\"Active_module\" Id=\"4\" Type=\"13\"/>"
        "<Item Name=\"Countrycode_module\" Id=\"0\" Type=\"7\"/>"
        "<Item Name=\"Deviceclass\">Ds</Item>"
        "</Node></Device>")));
    cfgDEVICECOM description;
    description.type = "Ds";
    description.nodes["Identifier"] = doc.documentElement().firstChildElement();
    // The key is the first two words of the hardware id joined by an underscore, so "tmod ds 1"
    // finds this entry. The list is static and shared with other tests, which is why the entry is
    // taken out straight after the run.
    ZAVDeviceDll::cfg_List["tmod_ds"] = description;

    Device(At(31, 0), "tmod ds 1");
    EXPECT_TRUE(Run()->success);
    ZAVDeviceDll::cfg_List.erase("tmod_ds");
    EXPECT_EQ(attribute->product_type, "Ds");
    EXPECT_EQ(attribute->device_name, "tmod_ds");
    EXPECT_EQ(attribute->sender, MODULE_ID(10, 1));
    // The text form is the type and the id as two hex digits each: type 10 is 0a and id 1 is 01.
    EXPECT_EQ(attribute->sender.idText, "0x0a01");
    EXPECT_EQ(attribute->module, MODULE_ID(13, 2));
    EXPECT_EQ(attribute->active_module, MODULE_ID(13, 4));
    EXPECT_EQ(attribute->countrycode_module, MODULE_ID(7, 0));
    // The list is all: no pack configuration of the "ds" kind is asked for.
    EXPECT_EQ(DeviceFrames().size(), 1);
}

TEST(SecondIdentifierModuleList, EntriesAreAppliedInOrderAndOthersIgnored)
{
    struct Row
    {
        const char *name;
        const char *entries;
        QString productType, deviceName;
        MODULE_ID sender, module;
    };
    // Each Deviceclass entry sets the type and appends the given word to the name, so two of them
    // leave "Two" and "tmod_ds_ds". A missing or non-numeric attribute counts as 0: Id "x" with
    // Type 13 gives (13, 0), and Id 3 without a Type gives (0, 3). Names are matched with their
    // letter case.
    const Row rows[] = {
        {"no entries", "", "", "tmod", MODULE_ID(10, 0), MODULE_ID(0, 0)},
        {"letter case differs", "<a Name=\"sender\" Id=\"1\" Type=\"10\"/><a Name=\"DeviceClass\">X</a>", "", "tmod",
         MODULE_ID(10, 0), MODULE_ID(0, 0)},
        {"two classes", "<a Name=\"Deviceclass\">One</a><b Name=\"Deviceclass\">Two</b>", "Two", "tmod_ds_ds",
         MODULE_ID(10, 0), MODULE_ID(0, 0)},
        {"not numbers", "<a Name=\"Module\" Id=\"x\" Type=\"13\"/><a Name=\"Sender\" Id=\"3\"/>", "", "tmod",
         MODULE_ID(0, 3), MODULE_ID(13, 0)},
        {"later wins", "<a Name=\"Module\" Id=\"1\" Type=\"8\"/><!-- c --><a Name=\"Module\" Id=\"2\" Type=\"9\"/>text",
         "", "tmod", MODULE_ID(10, 0), MODULE_ID(9, 2)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDomDocument doc;
        ASSERT_TRUE(doc.setContent("<Node Name=\"Identifier\">" + QByteArray(row.entries) + "</Node>"));
        tagDEVICE_ATTRIBUTE a;
        a.device_name = "tmod";
        // Takes the first child and walks on from there, so comments and text between the entries
        // must be stepped over. With no entries the node is null and the record stays as it was.
        ZAVSecondIdentifier::ApplyModuleList(doc.documentElement().firstChild(), a, "ds");
        EXPECT_EQ(a.product_type, row.productType);
        EXPECT_EQ(a.device_name, row.deviceName);
        EXPECT_EQ(a.sender, row.sender);
        EXPECT_EQ(a.module, row.module);
        EXPECT_EQ(a.module.idText, row.module.idText);
    }
}

TEST(SecondIdentifierWords, ControllerOfTheVerBForm)
{
    tagIDENTIFY_PRODUCTS products;
    // The keys are in lower case, yet "TVBX" below is found, so the first word is lowered before
    // the lookup. All three words must fit; otherwise the record is left untouched, as the name
    // "before" shows.
    products.rcVerB.insert("tvbx", "tvbx-ctl");
    products.rcVerB.insert("tvby", "tvby-ctl");
    struct Row
    {
        const char *w1, *w2, *w3;
        bool match;
        QString deviceName;
    };
    const Row rows[] = {
        {"tvby", "RC", "ver.b", true, "tvby-ctl"},
        {"TVBX", "rc", "Ver.B", true, "tvbx-ctl"},
        {"tvbx", "rc", "Ver.A", false, "before"},
        {"tvbx", "uav", "Ver.B", false, "before"},
        {"tvbz", "rc", "Ver.B", false, "before"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE((row.w1 + QByteArray(" ") + row.w2 + " " + row.w3).constData());
        tagDEVICE_ATTRIBUTE a;
        a.device_name = "before";
        EXPECT_EQ(ZAVSecondIdentifier::MatchRcVerB(a, row.w1, row.w2, row.w3, products), row.match);
        EXPECT_EQ(a.device_name, row.deviceName);
        EXPECT_EQ(a.product_type, row.match ? "Rc" : "");
        EXPECT_EQ(a.module, row.match ? MODULE_ID(13, 1) : MODULE_ID(0, 0));
    }
}

TEST(SecondIdentifierReplies, TextsAreCutFromTheBytesThatCame)
{
    auto vec = [](const QByteArray &hex) {
        const QByteArray b = QByteArray::fromHex(hex);
        return std::vector<char>(b.begin(), b.end());
    };
    EXPECT_EQ(ZAVSecondIdentifier::ProductInfoText(vec("0500" + QByteArray("AB123").toHex())), "AB123");
    // A length beyond the reply takes what came; a reply too short for its length field, nothing.
    EXPECT_EQ(ZAVSecondIdentifier::ProductInfoText(vec("ff00" + QByteArray("AB").toHex())), "AB");
    EXPECT_EQ(ZAVSecondIdentifier::ProductInfoText(vec("05")), "");
    EXPECT_EQ(ZAVSecondIdentifier::ProductionSnText(vec("0800" + QByteArray("AB-12_cd").toHex())), "AB12cd");
    // The bytes c3 a9 are one accented letter in UTF-8. They are dropped like punctuation, so the
    // serial keeps ASCII letters and digits.
    EXPECT_EQ(ZAVSecondIdentifier::ProductionSnText(vec("0300" + QByteArray("\xc3\xa9Z").toHex())), "Z");

    // Reads a reply from its wire form: a four-byte data length, four more bytes, then the data.
    // Reading succeeds even when fewer data bytes follow than the length announces, so
    // PackageVersionText has to check that itself.
    auto reply = [](const QByteArray &hex) {
        const QByteArray b = QByteArray::fromHex(hex);
        ZAVWireReader reader(b);
        tagRequestCFGCmdAck2 r;
        EXPECT_TRUE(tagRequestCFGCmdAck2::ReadWire(reader, r));
        return r;
    };
    // The data is a number with the low byte first, so 04 03 02 01 is shown from its end as
    // "01.02.0304". Four bytes are needed, and further ones are ignored: in the longer reply
    // below, the length 0x0106 counts as 6, and 0a 0b 0c 0d gives "13.12.1110".
    EXPECT_EQ(ZAVSecondIdentifier::PackageVersionText(reply("04000000" "00000000" "04030201")), "01.02.0304");
    EXPECT_EQ(ZAVSecondIdentifier::PackageVersionText(reply("03000000" "00000000" "040302")), "");
    // The data length's low byte counts; the data must be there.
    EXPECT_EQ(ZAVSecondIdentifier::PackageVersionText(reply("06010000" "00000000" "0a0b0c0d0e0f")), "13.12.1110");
    // The length promises four bytes but two came, so the result is empty and not a version padded
    // out from missing data.
    EXPECT_EQ(ZAVSecondIdentifier::PackageVersionText(reply("04000000" "00000000" "0403")), "");
}

} // namespace
