// The no-fly-zone database check end to end: the device's version asked over the pseudo-terminal
// (both record forms, refusals and silence) or taken from the flight controller's push, the
// signed geofence request to the recording server over HTTPS (the signature recomputed there
// from the test key, the headers of the header form read back), the offer kept, and one host
// event per answered check.
#include "../web/LogRecords.h"
#include "ServerRefresherSim.h"
#include "IProductConfig.h"
#include "ZAVControllerRecords.h"
#include "ZAVUpgradeMgr.h"

#include <QJsonDocument>

using namespace refreshtest;
using namespace webtest;

namespace {

const char *const kStaticPath = "/api/v3/geofence/onboard_static_data";
const char *const kQueryPath = "/api/v3/geofence/query_update_for_onboard_static_data";

std::vector<QJsonObject> g_hostEvents;
void HostEvent(const QJsonObject &event) { g_hostEvents.push_back(event); }

QString Le32(uint32_t v)
{
    QByteArray b;
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
    return QString::fromLatin1(b.toHex());
}

// Version replies: return code, then the record with the version where each form keeps it.
QString Version1Reply(uint32_t v) { return "00" + QString(42, '0') + Le32(v) + QString(8, '0'); }
QString Version2Reply(uint32_t v) { return "00" + QString(94, '0') + Le32(v) + QString(18, '0'); }

QJsonObject GeofenceAnswer(const QString &body)
{
    return QJsonObject{{"body", body},
                       {"status", 200},
                       {"geofence_key", QString::fromUtf8(ZAVKeyStore::Key("geofence_sign_key"))}};
}

QString Offer(const QString &version, const QString &key = "url", const QString &url = "https://127.0.0.1/db.bin")
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"status", 0}, {"version", version}, {key, url}}).toJson(QJsonDocument::Compact));
}

// A product whose no-fly-zone settings turn the first flag on.
struct EccConfig : IProductConfig
{
    EccConfig() { Nfz.UseEccDataUrl = true; }
};

class MgrNfz : public ServerRefresherSim
{
protected:
    void SetUp() override
    {
        ServerRefresherSim::SetUp();
        if (HasFatalFailure())
            return;
        for (const char *key : {"geofence_base_url", "geofence_test_base_url"})
            ZAVKeyStore::SetOverride(key, Servers::Get().recorder.Url("").toUtf8());
        owner.attribute.device_name = "nfz-air";
        owner.attribute.device_key = "nfz-key";
        owner.attribute.version.text = "01.00.0005";
        g_hostEvents.clear();
        ZAVDeviceDll::g_DllOptions.callback = &HostEvent;
    }
    void TearDown() override
    {
        ZAVDeviceDll::g_DllOptions.callback = nullptr;
        for (const char *key : {"geofence_base_url", "geofence_test_base_url", "nfz_header_products",
                                "nfz_excluded_products", "upgrade_flylimit_products", "nfz_product_ids"})
            ZAVKeyStore::SetOverride(key, QByteArray());
        ServerRefresherSim::TearDown();
    }
    void Serve(const QString &path, const QJsonObject &answer)
    {
        Servers::Get().recorder.SetScript(QJsonObject{{path, answer}});
    }
    // Until the host has heard count events, or the device's query has run out. The clock moves
    // only once the device has answered and the server's answer is in.
    bool WaitEvents(size_t count, int maxClockMs = 30000)
    {
        return WaitUntil([&] { return g_hostEvents.size() >= count; }, maxClockMs);
    }
    QJsonArray Records(const QString &path) const
    {
        QJsonArray out;
        for (const QJsonValue &r : Servers::Get().recorder.Records())
            if (r.toObject().value("path").toString() == path)
                out.append(r);
        return out;
    }
    static QString Event(size_t i) { return g_hostEvents.at(i).value("EVENT").toString(); }
};

} // namespace

TEST(NfzVersionCompare, FirstDifferingFieldDecides)
{
    struct Case
    {
        const char *device, *server;
        bool need;
    };
    const Case cases[] = {
        {"01.02.03.04", "01.02.03.05", true},  {"01.02.03.04", "01.02.03.04", false},
        {"02.00.00.00", "01.09.00.00", false}, {"01.09.00.00", "02.00.00.00", true},
        {"01.02.03.04", "1.2.3.4.5", false},   {"", "01.00.00.00", false},
        {"01.00.00.00", "", false},            {"01.02.03.04.09", "01.02.03.04", false},
        {"01.x.00.00", "01.01.00.00", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZAVUpgradeMgr::IsNeedUpgradeNfz(c.device, c.server), c.need) << c.device << " / " << c.server;
}

// A pushed version is used without asking the device; the answer decides the event, the offer is
// stored only when the answer is a good one with an https address of a database host.
TEST_F(MgrNfz, PushedVersionAgainstTheServersAnswers)
{
    struct Case
    {
        const char *name;
        QJsonObject answer;
        const char *event;
        bool stored;
    };
    const Case cases[] = {
        {"newer", GeofenceAnswer(Offer("01.02.03.05")), "new_nfz_data_ready", true},
        {"equal", GeofenceAnswer(Offer("01.02.03.04")), "new_nfz_data_finish", true},
        {"older", GeofenceAnswer(Offer("01.02.03.03")), "new_nfz_data_finish", true},
        {"error", GeofenceAnswer("{\"status\":7,\"message\":\"no\"}"), "new_nfz_data_finish", false},
        {"garbage", GeofenceAnswer("<html>"), "new_nfz_data_finish", false},
        {"plain http", GeofenceAnswer(Offer("09.00.00.00", "url", "http://127.0.0.1/db.bin")), "new_nfz_data_finish", false},
        {"other host", GeofenceAnswer(Offer("09.00.00.00", "url", "https://db.example.org/db.bin")), "new_nfz_data_finish", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_hostEvents.clear();
        Servers::Get().recorder.ClearRecords();
        Serve(kStaticPath, c.answer);
        ZAVUpgradeMgr mgr(owner.attribute);
        mgr.nfz_record = QJsonObject{{"url", "https://127.0.0.1/old.bin"}, {"version", "00.00.00.01"}};
        FLYLIMIT_VERSION_PUSH push{};
        push.databaseVersion = 0x01020304u;
        ZAVKeyStore::SetOverride("upgrade_flylimit_products", "nfz-air");
        mgr.OnPushFlylimitNfzVersion(push);
        ASSERT_EQ(mgr.NfzVersion(), "01.02.03.04");
        const int before = Requests(0, 1).size();
        mgr.CheckNfz("url");
        ASSERT_TRUE(WaitEvents(1));
        RunOut();
        EXPECT_EQ(g_hostEvents.size(), 1u);
        EXPECT_EQ(g_hostEvents.front(), (QJsonObject{{"FILE", "nfz-key"}, {"EVENT", c.event}}));
        EXPECT_EQ(Requests(0, 1).size(), before);
        const QJsonArray records = Records(kStaticPath);
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].toObject().value("status").toInt(200), 200);
        const QString query = records[0].toObject().value("query").toString();
        EXPECT_TRUE(query.startsWith("version=01.02.03.04&timestamp=")) << query.toStdString();
        if (c.stored) {
            EXPECT_EQ(mgr.nfz_record.value("version").toString(),
                      QJsonDocument::fromJson(c.answer.value("body").toString().toUtf8()).object().value("version").toString());
        } else {
            EXPECT_EQ(mgr.nfz_record.value("url").toString(), "https://127.0.0.1/old.bin");
        }
        EXPECT_TRUE(mgr.IsNfzUpgradeSupported());
    }
}

// A server that never answers: the request's guard ends it as a failure, and the host hears one
// event that offers nothing.
TEST_F(MgrNfz, SilentServerEndsAsAFailure)
{
    Serve(kStaticPath, QJsonObject{{"mode", "stall"}});
    ZAVUpgradeMgr mgr(owner.attribute);
    FLYLIMIT_VERSION_PUSH push{};
    push.databaseVersion = 0x01000000u;
    ZAVKeyStore::SetOverride("upgrade_flylimit_products", "nfz-air");
    mgr.OnPushFlylimitNfzVersion(push);
    mgr.CheckNfz("url");
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1, 30000));
    ASSERT_TRUE(WaitEvents(1, 60000));
    RunOut();
    EXPECT_EQ(g_hostEvents.size(), 1u);
    EXPECT_EQ(Event(0), "new_nfz_data_finish");
    EXPECT_TRUE(mgr.nfz_record.isEmpty());
}

// The header form: the signed query with the device headers, the supported flag cleared by the
// answer and the decision kept; a failed answer never turns a needed upgrade into "up to date".
TEST_F(MgrNfz, HeaderFormKeepsTheDecisionAndAFailureDoesNotClearIt)
{
    ZAVKeyStore::SetOverride("nfz_header_products", "nfz-air");
    ZAVKeyStore::SetOverride("nfz_product_ids", "other=3|nfz-air=77");
    Serve(kQueryPath, GeofenceAnswer(Offer("01.02.03.05", "tz_url")));
    ZAVUpgradeMgr mgr(owner.attribute);
    mgr.nfz_query_mode = 1;
    sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0}, {"cmd_id", 1}, {"receiver", QJsonArray{9, 5}}}},
                 {"reply", QJsonObject{{"payload", Version1Reply(0x01020304)}}}});
    mgr.CheckNfz("tz_url");
    ASSERT_TRUE(WaitEvents(1));
    EXPECT_EQ(Event(0), "new_nfz_data_ready");
    EXPECT_FALSE(mgr.IsNfzUpgradeSupported());
    EXPECT_TRUE(mgr.IsNfzUpgradeNeeded());
    EXPECT_EQ(mgr.nfz_record.value("url").toString(), "https://127.0.0.1/db.bin");
    const QJsonObject headers = Records(kQueryPath).last().toObject().value("headers").toObject();
    EXPECT_EQ(headers.value("x-fs-product-id").toString(), "77");
    EXPECT_EQ(headers.value("x-fs-firmware-version").toString(), "01.00.0005");
    EXPECT_EQ(headers.value("x-fs-app-id").toString(), "kv2");

    Serve(kQueryPath, GeofenceAnswer("{\"status\":3}"));
    mgr.CheckNfz("tz_url");
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(Event(1), "new_nfz_data_finish");
    EXPECT_TRUE(mgr.IsNfzUpgradeNeeded());
    EXPECT_EQ(mgr.nfz_record.value("version").toString(), "01.02.03.05");
    // The signing key never reaches the log.
    ASSERT_TRUE(zavtest::HasLogLine("CheckNfz Error! ErrorType:2, SubCode:3"));
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
        EXPECT_FALSE(line.contains(ZAVKeyStore::Key("geofence_sign_key")));
}

// The device is asked by the form its route names; a refusal, silence or a short reply ends the
// check without a server request or an event.
TEST_F(MgrNfz, DeviceQueryFormsAndTheirFailures)
{
    struct Case
    {
        const char *name;
        int mode;
        QJsonValue reply; // payload hex; null: silence
        const char *event; // null: none
    };
    const Case cases[] = {
        {"form 1", 1, Version1Reply(0x01000000), "new_nfz_data_ready"},
        {"form 2", 0, Version2Reply(0x02000000), "new_nfz_data_finish"},
        {"refused", 1, "05", nullptr},
        {"short", 0, "00" + QString(20, '0'), nullptr},
        {"silent", 0, QJsonValue::Null, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_hostEvents.clear();
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
        Servers::Get().recorder.ClearRecords();
        Serve(kStaticPath, GeofenceAnswer(Offer("01.09.00.00")));
        const QJsonArray target = c.mode == 1 ? QJsonArray{9, 5} : QJsonArray{17, 5};
        sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0}, {"cmd_id", 1}, {"receiver", target}}},
                     {"reply", c.reply.isNull() ? QJsonValue::Null : QJsonValue(QJsonObject{{"payload", c.reply}})}});
        ZAVUpgradeMgr mgr(owner.attribute);
        mgr.nfz_query_mode = c.mode;
        mgr.CheckNfz("url");
        if (c.event) {
            ASSERT_TRUE(WaitEvents(1));
            EXPECT_EQ(Event(0), c.event);
        } else {
            WaitUntil([] { return false; }, 12000);
            EXPECT_TRUE(g_hostEvents.empty());
            EXPECT_TRUE(Records(kStaticPath).isEmpty());
        }
        RunOut();
        const QList<QJsonObject> asked = Requests(0, 1, target);
        ASSERT_FALSE(asked.isEmpty());
        if (c.reply.isNull()) {
            EXPECT_EQ(asked.size(), c.mode == 1 ? 11 : 6);
        }
        EXPECT_EQ(Requests(0, 1).size(), asked.size());
    }
}

// While a module upgrade runs the offer is kept but the host hears nothing; an excluded product
// is not checked at all.
TEST_F(MgrNfz, ModuleUpgradeAndExcludedProducts)
{
    Serve(kStaticPath, GeofenceAnswer(Offer("09.00.00.00")));
    ZAVUpgradeMgr mgr(owner.attribute);
    FLYLIMIT_VERSION_PUSH push{};
    push.databaseVersion = 0x01000000u;
    ZAVKeyStore::SetOverride("upgrade_flylimit_products", "nfz-air");
    mgr.OnPushFlylimitNfzVersion(push);
    owner.attribute.isModuleUpgrade = 1;
    mgr.CheckNfz("url");
    ASSERT_TRUE(zavtest::WaitFor([&] { return mgr.nfz_record.value("version") == "09.00.00.00"; }, 30000));
    RunOut();
    owner.attribute.isModuleUpgrade = 0;
    EXPECT_TRUE(g_hostEvents.empty());

    ZAVKeyStore::SetOverride("nfz_excluded_products", "x|nfz-air");
    Servers::Get().recorder.ClearRecords();
    mgr.SetNfzUpgradeSupported(false);
    mgr.CheckNfz("tz_url");
    RunOut();
    EXPECT_FALSE(mgr.IsNfzUpgradeSupported());
    EXPECT_TRUE(Records(kStaticPath).isEmpty());
    EXPECT_TRUE(g_hostEvents.empty());
}

// The fly-limit push through the flight controller's command set: a full push stores the version
// and, with the product's first flag, the key; a push shorter than its record changes nothing.
TEST_F(MgrNfz, FlylimitPushChoosesVersionAndKey)
{
    struct Case
    {
        uint32_t word;
        const char *key;
    };
    const Case cases[] = {{0x2080, "ecc_upgrade_data_url"}, {0x2000, "full_ecc_data_url"},
                          {0x0080, "full_ecc_data_url"}, {0, "full_ecc_data_url"}};
    ZAVKeyStore::SetOverride("upgrade_flylimit_products", "nfz-air");
    auto config = std::make_shared<EccConfig>();
    owner.attribute.product_config = config;
    ZAVUpgradeMgr mgr(owner.attribute);
    int seq = 500;
    const auto send = [&](const QByteArray &payload) {
        sim.Command({{"cmd", "send"},
                     {"frame", QJsonObject{{"version", 1}, {"sender", QJsonArray{18, 4}}, {"receiver", QJsonArray{10, 0}},
                                           {"seq", ++seq}, {"cmd_set", 3}, {"cmd_id", 0xCE},
                                           {"payload", QString::fromLatin1(payload.toHex())}}}});
        Settle();
    };
    QByteArray shortPush = QByteArray::fromHex(Le32(0x05060708).toLatin1()) + QByteArray(23, '\0');
    send(shortPush);
    EXPECT_TRUE(mgr.NfzVersion().isEmpty());
    for (const Case &c : cases) {
        QByteArray push = QByteArray::fromHex(Le32(0x01020304).toLatin1()) + QByteArray(4, '\0') +
                          QByteArray::fromHex(Le32(c.word).toLatin1()) + QByteArray(16, '\0');
        send(push);
        EXPECT_EQ(mgr.NfzVersion(), "01.02.03.04");
        EXPECT_EQ(mgr.NfzUrlKey(), c.key) << c.word;
    }
    owner.attribute.product_config.reset();
}
