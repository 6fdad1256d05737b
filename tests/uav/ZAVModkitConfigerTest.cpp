// The payload configurer's adapter operations against the simulated payloads and adapter
// (devsim_general.py, devsim_modkit.py): the endpoint each request reaches, its bytes, its one
// reply for a good answer, an error code and silence; the adapter status push with the
// upgrade-service question answered, refused and unanswered.
#include "FeatureFixture.h"
#include "ZAVKeyStore.h"
#include "ZAVModkitConfiger.h"
#include "ZAVUpgradeMgr.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>

namespace {

using Op = void (ZAVModkitConfiger::*)(const QJsonObject &, ZAVModkitConfiger::Reply);

// Builds the whole failure reply, so comparing against it also fails on a missing or extra key. In
// the cases below, type 1 marks a request the device refused or left unanswered, with the device's
// code (or 0 for silence) as the sub code. Type 4 marks a failure found on the configurer's own
// side, such as a reply of the wrong length.
QJsonObject Failure(int type, int sub, int step)
{
    return QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", type}, {"ERROR_SUB_CODE", sub}, {"ERROR_STEP_CODE", step}};
}
const QJsonObject kSuccess{{"ERROR", "success"}};
QJsonObject Value(const QJsonObject &v)
{
    return QJsonObject{{"ERROR", "success"}, {"VALUE", v}};
}

// A status record: connected, type, SDK ready, the name and the product phase.
QByteArray KwStatus(bool connected, int type, bool sdkReady, const QByteArray &name, int phase = 7)
{
    // The record is 64 bytes, zero-filled, so a name shorter than its field is followed by zeros.
    QByteArray data(64, '\0');
    // Bit 0 is the connection, the type starts at bit 1, bit 5 is always set and bit 6 is SDK
    // ready. A connected type 3 gives 1 | 6 | 0x20 = 0x27, the same kit when ready 0x67, and when
    // detached 0x26. A type above 15 would spill into bit 5.
    data[0] = static_cast<char>((connected ? 1 : 0) | (type << 1) | (1 << 5) | (sdkReady ? 0x40 : 0));
    // The name takes bytes 1 to 33; the bound keeps a longer one from running into the phase at
    // byte 34.
    for (int i = 0; i < name.size() && i < 33; ++i)
        data[1 + i] = name[i];
    data[34] = static_cast<char>(phase);
    return data.toHex();
}

// Holds one configurer wired to the simulator, with its pushed events collected in the base
// fixture's list. Tests either run an operation and compare its reply, or push a status and
// compare the events.
class ModkitConfigerTest : public FeatureFixture
{
protected:
    void SetUp() override
    {
        StartSim({"general", "modkit"});
        attribute = std::make_unique<tagDEVICE_ATTRIBUTE>();
        attribute->cmd_io = io;
        attribute->sender = MODULE_ID(10, 1);
        attribute->device_name = "Air-One";
        // The overrides are in place before Make, so it does not matter whether the configurer
        // reads them when built or later. The product list is separated by "|", and the default
        // aircraft "Air-One" is its second entry.
        ZAVKeyStore::SetOverride("modkit_status_products", "Air-Zero|Air-One");
        ZAVKeyStore::SetOverride("modkit_fourth_port_products", "Air-Four");
        ZAVKeyStore::SetOverride("modkit_status_ignore_marker", "INTERNAL");
        Make();
    }
    void TearDown() override
    {
        // The configurer goes first because it still uses the attribute, and through it the
        // command channel that the base fixture takes down.
        configer.reset();
        // Overrides are set through a static call and do not end with the fixture, so a key added
        // in SetUp has to be added here too.
        for (const char *k : {"modkit_status_products", "modkit_fourth_port_products", "modkit_status_ignore_marker"})
            ZAVKeyStore::SetOverride(k, QByteArray());
        FeatureFixture::TearDown();
    }
    // Also called within a test to start over with a configurer that has learnt nothing. The
    // connection belongs to the old object and ends with it, so events are not recorded twice.
    void Make()
    {
        configer = std::make_unique<ZAVModkitConfiger>(*attribute);
        QObject::connect(configer.get(), &ZAVModkitConfiger::PushData, [this](QJsonObject e) { events << e; });
    }
    QJsonObject Run(Op op, const QJsonObject &request) { return RunOp(*configer, op, request); }

    // Declared before the configurer so that it is destroyed after it; the configurer keeps
    // reading it, as the change of device name in the position test shows.
    std::unique_ptr<tagDEVICE_ATTRIBUTE> attribute;
    std::unique_ptr<ZAVModkitConfiger> configer;
};

TEST_F(ModkitConfigerTest, PositionsMapToEndpointsAndBack)
{
    struct Case
    {
        int type, position;
        bool third;
        MODULE_ID id;
    };
    // Own payloads (third false) map to type 5 with index position + 3, so position 2 gives {5,
    // 5}. Third-party ones map to type 19 with index position + 1, except position 3, which is
    // {10, 6}. Type 0 ignores the third-party flag and knows only {4, 0} and {4, 2}. Anything out
    // of range falls back to {4, 0}.
    const Case cases[] = {
        {0, 0, false, {4, 0}},  {0, 1, true, {4, 2}},   {0, 2, false, {4, 0}},  {1, 0, false, {5, 3}},
        {7, 2, false, {5, 5}},  {1, 3, false, {4, 0}},  {2, 0, true, {19, 1}},  {2, 2, true, {19, 3}},
        {3, 3, true, {10, 6}},  {3, 4, true, {4, 0}},   {15, 200, false, {4, 0}},
    };
    for (const Case &c : cases) {
        const MODULE_ID id = configer->GetModuleIdByPosition(c.type, c.position, c.third);
        EXPECT_TRUE(id == c.id) << c.type << "/" << c.position << "/" << c.third << " -> " << id.type << "," << id.index;
    }
    struct Back
    {
        MODULE_ID id;
        int position;
    };
    // The way back is not a strict inverse: {10, 6} reads as position 2 on this aircraft, though
    // position 3 led to it. Unknown endpoints such as {3, 0} and {19, 4} read as 0.
    const Back backs[] = {{{4, 0}, 0}, {{5, 3}, 0}, {{19, 1}, 0}, {{4, 2}, 1}, {{5, 4}, 1}, {{19, 2}, 1},
                          {{5, 5}, 2}, {{19, 3}, 2}, {{10, 6}, 2}, {{3, 0}, 0}, {{19, 4}, 0}};
    for (const Back &b : backs)
        EXPECT_EQ(configer->GetBaylinkPosition(b.id), b.position) << b.id.type << "," << b.id.index;
    // Only the attribute changes and the configurer is not rebuilt, so the fourth-port list has to
    // be checked against the current device name on each call.
    attribute->device_name = "Air-Four";
    EXPECT_EQ(configer->GetBaylinkPosition(MODULE_ID(10, 6)), 3);
}

// Each adapter operation: the endpoint it asks, the bytes it sends and the reply of a good answer.
TEST_F(ModkitConfigerTest, OperationsAskTheAddressedPayload)
{
    // The first two bytes are a little-endian length of 5, then come "SN123" and two surplus bytes
    // "zz" that must not show up in the serial number.
    ModuleFacts("general", QJsonArray{5, 4}, {{"product_info", "0500534e3132337a7a"}});
    struct Case
    {
        const char *name;
        Op op;
        QJsonObject request;
        int cmdSet, cmdId;
        QJsonArray receiver;
        QString payload;
        QJsonObject reply;
    };
    const QString zeros12(24, '0');
    // Numbers go out little-endian and are cut to their field: channel 258 (0x102) becomes 02,
    // frequency 266 (0x10A) becomes 0a, phase 261 (0x105) becomes 05, and baud rate 9600 (0x2580)
    // becomes 80250000. The push configuration is a 4-byte mask and 32 frequency bytes: type 2
    // sets mask bit 2 (04000000) and byte 2, while types 9 and 31 set their byte but no mask bit.
    // Requests without type and position go to {4, 0}.
    const Case cases[] = {
        {"GetKwBaudrate", &ZAVModkitConfiger::GetKwBaudrate, {{"type", 1}, {"position", 0}}, 0x3C, 0x15, {5, 3}, "",
         Value({{"channel", 1}, {"baud_rate", 115200}})},
        {"SetKwBaudrate", &ZAVModkitConfiger::SetKwBaudrate,
         {{"type", 1}, {"position", 2}, {"channel", 258}, {"baud_rate", 9600}}, 0x3C, 0x14, {5, 5},
         "0280250000" + zeros12, kSuccess},
        {"GetKwMsPushCfg", &ZAVModkitConfiger::GetKwMsPushCfg, {{"type", 0}, {"position", 1}}, 0x3C, 0x17, {4, 2}, "",
         Value({{"image_band_push_freq", 1}, {"flight_attitude_push_freq", 2}, {"battery_power_push_freq", 3},
                {"gps_data_push_freq", 4}, {"aircraft_status_push_freq", 5}, {"app_time_push_freq", 6},
                {"gps_raw_data_freq", 7}, {"baro_height_freq", 8}, {"rtk_raw_data_freq", 9}})},
        {"SetKwMsPushCfg bit 2", &ZAVModkitConfiger::SetKwMsPushCfg, {{"cfg_type", 2}, {"freq", 10}}, 0x3C, 0x16,
         {4, 0}, "04000000" "00000a" + QString(58, '0'), kSuccess},
        {"SetKwMsPushCfg past the mask", &ZAVModkitConfiger::SetKwMsPushCfg, {{"cfg_type", 9}, {"freq", 10}}, 0x3C,
         0x16, {4, 0}, "00000000" + QString(18, '0') + "0a" + QString(44, '0'), kSuccess},
        {"SetKwMsPushCfg last byte", &ZAVModkitConfiger::SetKwMsPushCfg, {{"cfg_type", 31}, {"freq", 266}}, 0x3C,
         0x16, {4, 0}, "00000000" + QString(62, '0') + "0a", kSuccess},
        {"SetProductPhase", &ZAVModkitConfiger::SetProductPhase, {{"type", 1}, {"position", 1}, {"product_phase", 261}},
         0x3C, 0x34, {5, 4}, "05", kSuccess},
        {"GetBaylinkSn", &ZAVModkitConfiger::GetBaylinkSn, {{"type", 1}, {"position", 1}}, 0x00, 0x51, {5, 4}, "01",
         Value({{"sn", "SN123"}})},
        {"GetBaylinkFirmwareVersion", &ZAVModkitConfiger::GetBaylinkFirmwareVersion, {{"type", 0}, {"position", 0}},
         0x00, 0x01, {4, 0}, "", Value({{"version", "01.02.03.04"}})},
        {"GetPayloadVersion", &ZAVModkitConfiger::GetPayloadVersion,
         {{"type", 2}, {"position", 1}, {"third_party", true}}, 0x00, 0x4F, {19, 2}, "0400000000ffffffff",
         Value({{"version", "01.02.03.04"}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.op, c.request), c.reply);
        const QList<QJsonObject> asked = Requests(c.cmdSet, c.cmdId);
        // A good answer must cost exactly one request; the check is fatal because the next lines
        // index the list.
        ASSERT_EQ(asked.size(), 1);
        EXPECT_EQ(asked[0].value("receiver").toArray(), c.receiver);
        EXPECT_EQ(asked[0].value("payload").toString(), c.payload);
        NextCase();
    }
    // The payload version's question leaves the general set aimed where it was.
    EXPECT_TRUE(configer->GeneralReceiver() == MODULE_ID(4, 0));
}

TEST_F(ModkitConfigerTest, ErrorsAndSilenceAnswerOnceWithTheirCodes)
{
    struct Case
    {
        const char *name;
        Op op;
        const char *handler;
        int cmdSet, cmdId;
    };
    const Case cases[] = {
        {"GetKwBaudrate", &ZAVModkitConfiger::GetKwBaudrate, "modkit", 0x3C, 0x15},
        {"SetKwBaudrate", &ZAVModkitConfiger::SetKwBaudrate, "modkit", 0x3C, 0x14},
        {"GetKwMsPushCfg", &ZAVModkitConfiger::GetKwMsPushCfg, "modkit", 0x3C, 0x17},
        {"SetKwMsPushCfg", &ZAVModkitConfiger::SetKwMsPushCfg, "modkit", 0x3C, 0x16},
        {"SetProductPhase", &ZAVModkitConfiger::SetProductPhase, "modkit", 0x3C, 0x34},
        {"GetBaylinkSn", &ZAVModkitConfiger::GetBaylinkSn, "general", 0x00, 0x51},
        {"GetBaylinkFirmwareVersion", &ZAVModkitConfiger::GetBaylinkFirmwareVersion, "general", 0x00, 0x01},
        {"GetPayloadVersion", &ZAVModkitConfiger::GetPayloadVersion, "general", 0x00, 0x4F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An error code: the answer with only the code.
        Answer({{"cmd_set", c.cmdSet}, {"cmd_id", c.cmdId}}, "21", 1);
        // The request is empty, so every operation must also cope with missing fields. The
        // device's code 0x21 comes back as the sub code.
        EXPECT_EQ(Run(c.op, QJsonObject()), Failure(1, 0x21, 1));
        NextCase();
        Silence({{"cmd_set", c.cmdSet}, {"cmd_id", c.cmdId}});
        // Silence has the same type and step as an error code; only the sub code 0 tells them
        // apart.
        EXPECT_EQ(Run(c.op, QJsonObject()), Failure(1, 0, 1));
        // The request is repeated while unanswered, yet the caller still gets a single failure.
        EXPECT_GT(Requests(c.cmdSet, c.cmdId).size(), 1);
        NextCase();
    }
}

TEST_F(ModkitConfigerTest, RepliesThatCannotBeUsed)
{
    // A payload version of another length than a 32-bit word.
    ModuleFacts("general", QJsonArray{4, 0}, {{"payload_version_length", 2}});
    EXPECT_EQ(Run(&ZAVModkitConfiger::GetPayloadVersion, QJsonObject()), Failure(4, 15, 1));
    NextCase();
    // A serial number reply without data, and one whose length runs past its bytes.
    for (const auto &row : {std::make_pair(QString(""), QString("")), std::make_pair(QString("0900414243"), QString("ABC"))}) {
        ModuleFacts("general", QJsonArray{4, 0}, {{"product_info", row.first}});
        // Both are successes: no data gives an empty serial number, and a claimed length of 9 over
        // three bytes is cut to "ABC".
        EXPECT_EQ(Run(&ZAVModkitConfiger::GetBaylinkSn, QJsonObject()), Value({{"sn", row.second}}));
        NextCase();
    }
    // A frequency type past the request's 32 bytes is refused with nothing sent.
    configer->SetKwMsPushCfg({{"cfg_type", 32}, {"freq", 1}}, Recorder());
    // Checked straight after the call, so the refusal has to be delivered before SetKwMsPushCfg
    // returns. Type 31, accepted above, is the last valid one.
    EXPECT_EQ(replies, QList<QJsonObject>{Failure(4, 0, 1)});
    // Without this wait, an empty request list could merely mean that a frame was still on its
    // way.
    Barrier();
    EXPECT_TRUE(Requests(0x3C).isEmpty());
}

// Forwarding and asking are separate decisions. A status is forwarded when the aircraft is in the
// product list; the question is asked when the kit is connected and not SDK ready, whatever the
// aircraft. The marker in the name stops both. Only a payload that was asked and did not say no is
// announced and has its name kept.
TEST_F(ModkitConfigerTest, AdapterStatusPushIsForwardedAndAsksForLocalUpgrade)
{
    const QJsonArray adapter{19, 2};
    struct Case
    {
        const char *name;
        QString product;
        QByteArray status;
        const char *service;   // the payload's 0x45 answer: "80", "00" or nullptr for silence
        bool forwarded;
        bool asked;
        bool named;
    };
    const Case cases[] = {
        {"supported", "Air-One", KwStatus(true, 3, false, "Cam-X"), "80", true, true, true},
        {"not supported", "Air-One", KwStatus(true, 3, false, "Cam-X"), "00", true, true, false},
        {"no answer counts as yes", "Air-One", KwStatus(true, 3, false, "Cam-X"), nullptr, true, true, true},
        {"other aircraft still asks", "Air-Nine", KwStatus(true, 3, false, "Cam-X"), "80", false, true, true},
        {"ready kit", "Air-One", KwStatus(true, 3, true, "Cam-X"), "80", true, false, false},
        {"detached", "Air-One", KwStatus(false, 3, false, "Cam-X"), "80", true, false, false},
        {"marker in name", "Air-One", KwStatus(true, 3, false, "Cam-INTERNAL-1"), "80", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh configurer for each case, or a name learnt in an earlier one would still be
        // found by GetProductName.
        Make();
        attribute->device_name = c.product;
        const QJsonObject match{{"cmd_set", 0x3C}, {"cmd_id", 0x45}};
        if (c.service)
            Answer(match, QStringLiteral("00") + c.service);
        else
            Silence(match);
        // The answer has to be set up before this, since the push itself sets off the question.
        Push(0x3C, 0x10, c.status, adapter);
        Settle();
        RunOut();
        // The list fixes the order too: the forwarded status comes before the upgrade
        // announcement. The connection bit is taken from the record's first hex byte, 0x27 & 1 = 1
        // or 0x26 & 1 = 0. Endpoint {19, 2} is reported as position 1.
        QList<QJsonObject> expected;
        if (c.forwarded)
            expected << QJsonObject{{"EVENT", "push_kw_status"},
                                    {"VALUE", QJsonObject{{"is_connected", c.status.left(2).toInt(nullptr, 16) & 1},
                                                          {"type", 3}, {"upgrade_style", 1}, {"product_phase", 7},
                                                          {"sdk_ready", c.name == std::string("ready kit") ? 1 : 0},
                                                          {"name", c.name == std::string("marker in name") ? "" : "Cam-X"},
                                                          {"position", 1}}}};
        if (c.named)
            expected << QJsonObject{{"EVENT", "push_payload_upgrade_status"},
                                    {"VALUE", QJsonObject{{"type", 3}, {"name", "Cam-X"}, {"position", 1}, {"third_party", 1}}}};
        EXPECT_EQ(events, expected);
        const QList<QJsonObject> asked = Requests(0x3C, 0x45);
        // Only whether it was asked is compared, not how often, because an unanswered question may
        // be repeated.
        EXPECT_EQ(!asked.isEmpty(), c.asked);
        if (!asked.isEmpty()) {
            EXPECT_EQ(asked[0].value("receiver").toArray(), adapter);
        }
        bool found = false;
        QString name;
        // The callback writes to locals that are read on the next lines, so it must run before
        // GetProductName returns.
        configer->GetProductName(MODULE_ID(19, 2), [&](bool f, QString n) {
            found = f;
            name = n;
        });
        EXPECT_EQ(found, c.named);
        EXPECT_EQ(name, c.named ? "Cam-X" : "");
        // The question leaves the set aimed where it was.
        EXPECT_TRUE(configer->ModkitReceiver() == MODULE_ID(4, 0));
        NextCase();
    }
}

TEST_F(ModkitConfigerTest, NothingRunsAfterTheConfigurerIsGone)
{
    // Both the baud rate request and the question set off by the push stay unanswered, so each is
    // still pending when the configurer is destroyed.
    Silence({{"cmd_set", 0x3C}, {"cmd_id", 0x15}});
    Silence({{"cmd_set", 0x3C}, {"cmd_id", 0x45}});
    configer->GetKwBaudrate(QJsonObject(), Recorder());
    Push(0x3C, 0x10, KwStatus(true, 1, false, "Cam"), QJsonArray{19, 1});
    configer.reset();
    // Lets the time for repeats and timeouts pass; a callback that outlived the configurer would
    // show up as a recorded reply.
    RunOut();
    EXPECT_TRUE(replies.isEmpty());
    EXPECT_EQ(events.size(), 1);    // the forwarded status, before the configurer went
}

TEST_F(ModkitConfigerTest, UpgradeManagersReachTheFrontEndAndSubDeviceChangesTheLocalOne)
{
    const QJsonObject event{{"EVENT", "push_upgrade_firm_pack_status"}, {"VALUE", QJsonObject{{"step", 3}}}};
    // Each manager's event must arrive through the configurer's own PushData unchanged and once,
    // hence two equal entries.
    emit configer->PayloadUpgradeMgr().PushData(event);
    emit configer->LocalUpgradeMgr().PushData(event);
    EXPECT_EQ(events, (QList<QJsonObject>{event, event}));
    int changes = 0;
    QObject::connect(configer.get(), &ZAVModkitConfiger::SubDeviceChanged, [&] { ++changes; });
    configer->OnSubDeviceChanged();
    EXPECT_EQ(changes, 1);
}

} // namespace
