// The payload configurer's firmware side against the simulated payloads (devsim_general.py,
// devsim_modkit.py) and a 0x2A receiver (devsim_ftreceiver.py): the checks before a local
// upgrade with their codes and two events, the version read's outcomes, the configuration file
// sent again after a refused file check (and given up after a bound).
#include "FeatureFixture.h"
#include "ZAVKeyStore.h"
#include "ZAVModkitConfiger.h"
#include "ZAVUpgradeMgr.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>

namespace {

const QJsonArray kAdapter{19, 1};

QByteArray KwStatus(int type, const QByteArray &name)
{
    QByteArray data(64, '\0');
    data[0] = static_cast<char>(1 | (type << 1));
    for (int i = 0; i < name.size(); ++i)
        data[1 + i] = name[i];
    return data.toHex();
}

class ModkitFirmwareTest : public FeatureFixture
{
protected:
    void SetUp() override
    {
        StartSim({"general", "modkit", "ftreceiver"});
        attribute = std::make_unique<tagDEVICE_ATTRIBUTE>();
        attribute->cmd_io = io;
        attribute->sender = MODULE_ID(10, 1);
        ZAVKeyStore::SetOverride("modkit_cfg_name_type1", "kitcfg");
        configer = std::make_unique<ZAVModkitConfiger>(*attribute);
        QObject::connect(configer.get(), &ZAVModkitConfiger::PushData, [this](QJsonObject e) { events << e; });
        configer->SetLocalStarter([this](const MODULE_ID &target, const QJsonObject &request, ZAVModkitConfiger::Reply) {
            started << QJsonObject{{"target", QStringLiteral("%1,%2").arg(target.type).arg(target.index)},
                                   {"request", request}};
        });
    }
    void TearDown() override
    {
        configer.reset();
        ZAVKeyStore::SetOverride("modkit_cfg_name_type1", QByteArray());
        FeatureFixture::TearDown();
    }
    // The adapter reports a third-party payload "Cam-X" of type 3 at position 0 that takes local
    // upgrades: its name is kept for the checks.
    void LearnPayload()
    {
        Push(0x3C, 0x10, KwStatus(3, "Cam-X"), kAdapter);
        ASSERT_TRUE(WaitUntil([&] { return events.size() == 1; }));
        events.clear();
    }

    std::unique_ptr<tagDEVICE_ATTRIBUTE> attribute;
    std::unique_ptr<ZAVModkitConfiger> configer;
    QList<QJsonObject> started;
};

QJsonObject Local(const QString &path, int thirdParty = 1)
{
    return QJsonObject{{"path", path}, {"type", 3}, {"position", 0}, {"third_party", thirdParty}};
}

TEST_F(ModkitFirmwareTest, FailedLocalChecksAreToldWithTwoEventsAndOneFailure)
{
    struct Case
    {
        const char *name;
        QJsonObject request;
        std::function<void()> device;   // how the payload answers the version read
        QString code;                   // ERROR_CODE of the interrupt: target, step, type, sub
        int type, sub;
    };
    const Case cases[] = {
        {"bare file name", Local("Cam-X_V01.00.00.00.bin"), nullptr, "1301000801", 8, 1},
        {"capital extension", Local("/fw/Cam-X_V01.00.00.00.BIN"), nullptr, "1301000822", 8, 22},
        {"one-digit fields", Local("C:\\fw\\Cam-X_V1.0.0.0.bin"), nullptr, "1301000823", 8, 23},
        {"no version at all", Local("/fw/CamX.bin"), nullptr, "1301000823", 8, 23},
        {"own payload is never listed", Local("/fw/Cam-X_V01.00.00.00.bin", 0), nullptr, "0503000126", 1, 26},
        {"another product", Local("/fw/Cam-Y_V01.00.00.00.bin"), nullptr, "1301000824", 8, 24},
        {"version read refused", Local("/fw/Cam-X_V01.00.00.00.bin"),
         [this] { Answer({{"cmd_set", 0}, {"cmd_id", 0x4F}}, "e5"); }, "1301000129", 1, 0xE5},
        {"version read silent", Local("/fw/Cam-X_V01.00.00.00.bin"),
         [this] { Silence({{"cmd_set", 0}, {"cmd_id", 0x4F}}); }, "1301000100", 1, 0},
        {"payload newer", Local("/fw/Cam-X_V01.00.00.00.bin"),
         [this] { ModuleFacts("general", kAdapter, {{"payload_version", 0x02000000}}); }, "1301000825", 8, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LearnPayload();
        if (c.device)
            c.device();
        configer->UpgradeLocalFirmPack(c.request, Recorder());
        ASSERT_TRUE(WaitUntil([&] { return events.size() == 2; }));
        RunOut();
        EXPECT_EQ(replies, (QList<QJsonObject>{QJsonObject{
                               {"ERROR", "failure"}, {"ERROR_TYPE_CODE", c.type}, {"ERROR_SUB_CODE", c.sub},
                               {"ERROR_STEP_CODE", 0}}}));
        EXPECT_TRUE(started.isEmpty());
        ASSERT_EQ(events.size(), 2);
        EXPECT_EQ(events[0], (QJsonObject{{"EVENT", "upgrade_package_interrupt"}, {"ERROR_CODE", c.code.left(6) + QString("%1").arg(c.type, 2, 10, QChar('0')) + QString("%1").arg(c.sub, 2, 10, QChar('0'))}}));
        EXPECT_EQ(events[1], (QJsonObject{{"EVENT", "push_upgrade_firm_pack_status"},
                                          {"VALUE", QJsonObject{{"error_type_code", c.type}, {"error_sub_code", c.sub},
                                                                {"error_step_code", 0}, {"step", 10},
                                                                {"result", "failure"}}}}));
        NextCase();
    }
}

TEST_F(ModkitFirmwareTest, PassedChecksHandTheUpgradeOn)
{
    struct Case
    {
        const char *name;
        uint32_t running;
        bool policy;
    };
    const Case cases[] = {
        {"equal versions", 0x01020304, false},
        {"older file with a policy", 0x02000000, true},
        {"newer file", 0x01000000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LearnPayload();
        ModuleFacts("general", kAdapter, {{"payload_version", static_cast<qint64>(c.running)}});
        QJsonObject request = Local("/fw/Cam-X_V01.02.03.04.bin");
        if (c.policy)
            request.insert("upgrade_policy", 0);
        configer->UpgradeLocalFirmPack(request, Recorder());
        ASSERT_TRUE(WaitUntil([&] { return !started.isEmpty(); }));
        RunOut();
        EXPECT_TRUE(events.isEmpty());
        ASSERT_EQ(started.size(), 1);
        EXPECT_EQ(started[0].value("target").toString(), "19,1");
        QJsonObject handed = request;
        handed.insert("version", "01.02.03.04");
        EXPECT_EQ(started[0].value("request").toObject(), handed);
        // The version was read from the payload, and the set was aimed back.
        EXPECT_EQ(Requests(0, 0x4F).value(0).value("receiver").toArray(), kAdapter);
        EXPECT_TRUE(configer->GeneralReceiver() == MODULE_ID(4, 0));
        started.clear();
        NextCase();
    }
}

// "third_party" reads alike whether the front end sends it as a boolean or as the number the
// payload events carry: the local upgrade and the version read both go to the adapter's payload
// for either true form, and to the own payload for either false form.
TEST_F(ModkitFirmwareTest, TheThirdPartyFlagReadsAlikeAsABooleanOrANumber)
{
    struct Case
    {
        const char *name;
        QJsonValue flag;
        bool third;
    };
    const Case cases[] = {
        {"number 1", 1, true}, {"true", true, true}, {"number 0", 0, false}, {"false", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LearnPayload();
        QJsonObject request{{"path", "/fw/Cam-X_V01.02.03.04.bin"}, {"type", 3}, {"position", 0}, {"third_party", c.flag}};
        configer->UpgradeLocalFirmPack(request, Recorder());
        ASSERT_TRUE(WaitUntil([&] { return !started.isEmpty() || events.size() == 2; }));
        RunOut();
        if (c.third) {
            ASSERT_EQ(started.size(), 1);
            EXPECT_EQ(started[0].value("target").toString(), "19,1");
            EXPECT_EQ(Requests(0, 0x4F).value(0).value("receiver").toArray(), kAdapter);
        } else {
            // The own payload is never one a local upgrade takes.
            EXPECT_TRUE(started.isEmpty());
            ASSERT_EQ(events.size(), 2);
            EXPECT_EQ(events[0].value("ERROR_CODE").toString(), "0503000126");
        }
        started.clear();
        NextCase();

        const QJsonObject ask{{"type", 3}, {"position", 0}, {"third_party", c.flag}};
        configer->GetPayloadVersion(ask, Recorder());
        ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
        RunOut();
        const QJsonArray receiver = Requests(0, 0x4F).value(0).value("receiver").toArray();
        if (c.third)
            EXPECT_EQ(receiver, kAdapter);
        else
            EXPECT_NE(receiver, kAdapter);
        NextCase();
    }
}

TEST_F(ModkitFirmwareTest, VersionOfTheWrongLengthIsAFailureReply)
{
    LearnPayload();
    ModuleFacts("general", kAdapter, {{"payload_version_length", 2}});
    configer->UpgradeLocalFirmPack(Local("/fw/Cam-X_V01.00.00.00.bin"), Recorder());
    ASSERT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
    RunOut();
    EXPECT_EQ(replies, (QList<QJsonObject>{QJsonObject{
                           {"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 15}, {"ERROR_STEP_CODE", 1}}}));
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(started.isEmpty());
}

// A refused configuration file goes again, a bounded number of times.
TEST_F(ModkitFirmwareTest, RefusedConfigurationIsSentAgainWithinABound)
{
    const QJsonArray board{5, 3};
    configer->SetCfgSource([](const QString &) { return std::make_pair(true, QByteArray(3000, 'c')); });
    struct Case
    {
        int refusals;
        int sends;
    };
    for (const Case &c : {Case{0, 1}, Case{2, 3}, Case{7, ZAVModkitConfiger::kMaxCfgSends}}) {
        SCOPED_TRACE(c.refusals);
        ModuleFacts("ftreceiver", board, {{"check_refusals", c.refusals}});
        configer->TransferCfg(1, 0);
        // The receive-file requests (sub-command 1): one per transfer.
        const auto files = [&] {
            QStringList names;
            for (const QJsonObject &f : Requests(0x00, 0x2A, board))
                if (f.value("payload").toString().startsWith("01"))
                    names << f.value("payload").toString();
            return names;
        };
        ASSERT_TRUE(WaitUntil([&] { return files().size() >= c.sends; }));
        for (int i = 0; i < 3; ++i)
            RunOut();
        EXPECT_EQ(files().size(), c.sends);
        // Each is a new transfer of the same file under the type's configuration name.
        const QString name = QString::fromLatin1(QByteArray("kitcfg.cfg.sig").toHex());
        for (const QString &f : files())
            EXPECT_TRUE(f.contains(name)) << f.toStdString();
        EXPECT_TRUE(events.isEmpty());
        NextCase();
    }
}

TEST_F(ModkitFirmwareTest, UpgradeWithoutARefreshTouchesNothing)
{
    emit configer->PayloadUpgradeMgr().UpgradeOk();
    RunOut();
    EXPECT_TRUE(DeviceFrames().isEmpty());
}

} // namespace

namespace {

// After a payload upgrade: the configuration file of the refreshed payload goes over 0x2A and
// the package version of the upgrade is written into it.
TEST_F(ModkitFirmwareTest, UpgradeOkSendsTheConfigurationAndWritesThePackageVersion)
{
    ZAVKeyStore::SetOverride("modkit_pack_word_type1", "KITONE");
    const QJsonArray board{5, 4};
    ModuleFacts("ftreceiver", board, QJsonObject());
    configer->SetCfgSource([](const QString &version) { return std::make_pair(version == "01.02.0772", QByteArray(500, 'k')); });
    QList<QJsonObject> answers;
    configer->RefreshPayloadFirm({{"type", 1}, {"position", 1}}, [&](QJsonObject r) { answers << r; });
    configer->UpgradeFirmPack({{"version", "01.02.0772"}, {"type", 1}, {"position", 1}}, [&](QJsonObject r) { answers << r; });
    RunOut();
    sim.ClearReceived();
    EXPECT_EQ(configer->KeptRequest(), (QJsonObject{{"type", 1}, {"position", 1}, {"version", "01.02.0772"}}));

    emit configer->PayloadUpgradeMgr().UpgradeOk();
    ASSERT_TRUE(WaitUntil([&] { return !Requests(0x00, 0x61).isEmpty(); }));
    RunOut();
    bool fileAsked = false;
    for (const QJsonObject &f : Requests(0x00, 0x2A, board))
        fileAsked = fileAsked || f.value("payload").toString().startsWith("01");
    EXPECT_TRUE(fileAsked);
    const QList<QJsonObject> versions = Requests(0x00, 0x61);
    ASSERT_EQ(versions.size(), 1);
    EXPECT_EQ(versions[0].value("receiver").toArray(), board);
    // 1, the product word padded to 8 bytes, the version (build number 772) little-endian, 4 zero
    // bytes.
    EXPECT_EQ(versions[0].value("payload").toString(),
              QString("01") + QByteArray("KITONE").toHex() + "0000" + "04030201" + "00000000");
    ZAVKeyStore::SetOverride("modkit_pack_word_type1", QByteArray());
}

} // namespace
