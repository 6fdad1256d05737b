// The register firmware agent against real peers over HTTPS with the test CA: the recording
// server plays the four firmware servers (each under a path of its own, recording every request
// and checking its signature), nginx serves big firmware files with ranges. Signed configurations
// come from the independent Python writer; packages are zip files made by Python's zipfile.
#include "AgentAnswers.h"
#include "Compress_Pro.h"
#include "TestUpgradeOwner.h"
#include "UpgradeTestKeys.h"
#include "LogRecords.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVFirmRegisterServiceAgent.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace webtest;
using namespace upgradetest;

namespace {

// The agent's view of the register upgrader. It collects the progress reports, from which the
// firmware tests check that the numbers rise and where they end.
struct Upgrader : IZAVRegisterUpgrader
{
    struct Report
    {
        FirmPackKey key;
        QString version;
        double bytes;
    };
    // The bytes are a running total over the modules of the version, not the count for one file.
    void UpdateDownloadSize(const FirmPackKey &key, const QString &version, double bytes) override
    {
        reports.push_back({key, version, bytes});
    }
    // The agent asks nothing else of the upgrader.
    bool IsDeviceRegistered(const QString &) override { return false; }
    MODULE_ID GetRegisteredDevice(const QString &) override { return MODULE_ID(0, 0); }
    MODULE_ID FindRegisterDevice(const MODULE_ID &) override { return MODULE_ID(10, 1); }
    void GetDeviceInfo(const MODULE_ID &, std::function<void(bool, emSERVER_TYPE)> done) override
    {
        done(false, kInvalidServer);
    }
    int GetSubProductType(const MODULE_ID &) override { return 0; }
    std::vector<Report> reports;
};

// The agent answers a local server well within this.
constexpr int kAnswerMs = 30000;

// Returns the value with its percent encoding undone, so it compares with the plain text. A
// missing key gives an empty string too; where the difference matters, HasKey tells them apart.
QString Value(const QJsonObject &record, const QString &key)
{
    return QUrlQuery(record.value("query").toString()).queryItemValue(key, QUrl::FullyDecoded);
}

bool HasKey(const QJsonObject &record, const QString &key)
{
    return QUrlQuery(record.value("query").toString()).hasQueryItem(key);
}

// The lookup is exact, so names have to be written in lower case as the records hold them. A
// header that was not sent gives an empty text, which the tables use as "absent".
QString Header(const QJsonObject &record, const char *name)
{
    return record.value("headers").toObject().value(QLatin1String(name)).toString();
}

// Sent as hex because a JSON string cannot carry arbitrary bytes.
QJsonObject Body(const QByteArray &bytes, int status = 200)
{
    return QJsonObject{{"body_hex", QString::fromLatin1(bytes.toHex())}, {"status", status}};
}

QJsonObject Text(const QString &text, int status = 200)
{
    return QJsonObject{{"body", text}, {"status", status}};
}

// One path with several answers, chosen by the value of one query key. A value missing from
// answers is not served, which tests use to make a single download fail.
QJsonObject ByQuery(const QString &key, const QJsonObject &answers)
{
    return QJsonObject{{"by_query", QJsonObject{{"key", key}, {"answers", answers}}}};
}

QString Md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Reproducible contents. i * 7 alone would repeat after 256 bytes, so the block number is added:
// with seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1, which is 2 in a char. Other seeds give
// other contents of the same size.
QByteArray Bytes(int size, char seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + i * 7 + (i >> 8));
    return data;
}

// One module of a configuration: file name, endpoint id text, size and digest as written.
struct Mod
{
    QString file;
    QString id;
    qint64 size;
    QString md5;
};

// An empty key means the usual one, which the agent accepts; Keys().rogue gives a container it
// refuses. Size and digest are written as given, so a configuration can deliberately disagree with
// the file that is served.
QByteArray SignedCfg(const QString &version, const std::vector<Mod> &modules, const QString &key = QString())
{
    QJsonArray list;
    for (const Mod &m : modules) {
        list.append(QJsonObject{{"attrs", QJsonObject{{"id", m.id},
                                                      {"version", "01.00.00.05"},
                                                      {"size", QString::number(m.size)},
                                                      {"md5", m.md5}}},
                                {"text", m.file}});
    }
    const QJsonObject description{{"release", QJsonObject{{"version", version}}}, {"modules", list}};
    const QByteArray xml = MakeConfig(QJsonDocument(description).toJson(QJsonDocument::Compact));
    return MakeImage({key.isEmpty() ? Keys().set1Prak : key, "PRAK", "", {xml}, {}});
}

QJsonObject ListEntry(const QString &version, const QString &flow = QString())
{
    return QJsonObject{{"product_version", version}, {"flow", flow}};
}

// Gives the agent four servers that are in fact one recorder: server i lives under the path /s<i>.
// The path of a recorded request therefore tells which server the agent chose.
class RegisterAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Everything below needs the servers, so a failed start ends the test here with one clear
        // message.
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        Keys();
        ZAVLogger::CreateDebugger();
        for (int i = 0; i < 4; ++i)
            SetServer(i, Servers::Get().recorder.Url(QStringLiteral("/s%1").arg(i)));
        // Account, token and country reach the server as query values; the tests compare the
        // requests with these texts.
        AppModel().setValue("email", "pilot@example.org");
        AppModel().setValue("user_token", "tok-123");
        AppModel().setValue("country_type", "de");
        // The number 1 lets serial numbers into the request headers. PackListRequests tries
        // another value.
        ZAVDeviceDll::g_DllOptions.options.insert("sn", 1);
        // The servers are shared by the tests of the process, so requests of an earlier test are
        // dropped before this one counts its own.
        Servers::Get().recorder.ClearRecords();
        dir = NewDir();
        owner = std::make_unique<TestUpgradeOwner>();
        owner->register_upgrader = upgrader;
        owner->attribute.upgrade_role = "pilot";
        agent = std::make_unique<ZAVFirmRegisterServiceAgent>(owner.get());
        folder = dir + "/firm_cache/";
        // Set after the agent is created, which works because the agent reads the folder from the
        // owner when it needs a path.
        owner->firm_cache_folder = folder;
    }
    void TearDown() override
    {
        // The agent goes first, while the owner it points to and the server addresses are still
        // there.
        agent.reset();
        for (int i = 0; i < 4; ++i)
            SetServer(i, QString());
        ZAVDeviceDll::g_DllOptions.options.remove("sn");
    }
    static void SetServer(int index, const QString &url)
    {
        ZAVKeyStore::SetOverride(QStringLiteral("firm_register_server_url_%1").arg(index), url.toUtf8());
    }
    static void Script(const QJsonObject &script) { Servers::Get().recorder.SetScript(script); }
    // Requests for exactly this path, in the order in which they reached the recorder.
    static std::vector<QJsonObject> Requests(const QString &path)
    {
        std::vector<QJsonObject> found;
        for (const QJsonValue &r : Servers::Get().recorder.Records()) {
            if (r.toObject().value("path").toString() == path)
                found.push_back(r.toObject());
        }
        return found;
    }
    // Runs the list and its configurations to the end. If no answer comes in time, the failure is
    // recorded and the returned object shows 0 calls.
    std::shared_ptr<Answers> ConfigInfo(const FirmPackKey &key)
    {
        auto a = std::make_shared<Answers>();
        agent->GetProductConfigInfo(key, "", Record(a));
        EXPECT_TRUE(WaitAnswer(a, kAnswerMs));
        return a;
    }

    // Declared first so that it is destroyed last, after the agent and its connections. The owner
    // likewise stands before the agent that keeps a pointer to it.
    TrustTestCa trust;
    QString dir;
    QString folder;
    std::shared_ptr<Upgrader> upgrader = std::make_shared<Upgrader>();
    std::unique_ptr<TestUpgradeOwner> owner;
    std::unique_ptr<ZAVFirmRegisterServiceAgent> agent;
};

// ---------------------------------------------------------------------------------------------
// Keys and cache file names

TEST(FirmPackKeyTest, OrdersFieldByFieldAndTellsKeysApart)
{
    // Each row below differs from this key in one deciding field, with later fields set so that
    // they would point the other way where they can.
    const FirmPackKey base{"abc", 1, 2, "v"};
    struct Case
    {
        FirmPackKey other;
        bool less; // base < other
    };
    // The row with server -1 compares as signed: -1 is below 2, so base is not less, and the later
    // version text "z" no longer matters.
    const Case cases[] = {
        {{"abd", 0, 0, ""}, true},   // device decides first
        {{"ABC", 9, 9, "z"}, false}, // case-sensitive: "A" sorts before "a"
        {{"abc", 2, 0, ""}, true},   // then the release state
        {{"abc", 1, 3, ""}, true},   // then the server
        {{"abc", 1, -1, "z"}, false},
        {{"abc", 1, 2, "w"}, true}, // then the version text
        {{"abc", 1, 2, "v"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.other.device.toStdString() + " " + c.other.version.toStdString());
        EXPECT_EQ(base < c.other, c.less);
    }
    // A key must not sort before itself, otherwise a map could not find it again.
    EXPECT_FALSE(base < base);
}

// Where the owner keeps its files is the owner's to say (the register generation of the upgrade
// manager points it at the data folder's cache): a new agent leaves it alone.
TEST_F(RegisterAgentTest, ConstructionLeavesTheOwnersCacheFolderAlone)
{
    TestUpgradeOwner fresh(dir + "/mine/");
    ZAVFirmRegisterServiceAgent made(&fresh);
    EXPECT_EQ(fresh.firm_cache_folder, dir + "/mine/");
}

TEST_F(RegisterAgentTest, CacheFilesAreNamedByTheDigestOfKeyVersionAndName)
{
    // MD5 of "abc21pack.list": server index before release state.
    EXPECT_EQ(agent->GetCacheFilePath({"abc", 1, 2, "ignored"}, "", "pack.list"),
              folder + "0e4e4bd9726a8b5d732a558dc17fbbe3.cache");
    // The digest text is the device, server 2, release state 1, then version and file name: "abc"
    // "2" "1" "01.00.0000" "fc.bin". The version inside the key takes no part, as "ignored" above
    // shows.
    EXPECT_EQ(agent->GetCacheFilePath({"abc", 1, 2, ""}, "01.00.0000", "fc.bin"),
              folder + Md5("abc2101.00.0000fc.bin") + ".cache");

    // The same device on two servers, released and not: four keys, four files.
    QStringList paths;
    // Server and release state are single digits side by side, so 0/1 and 1/0 give "01" and "10"
    // and stay apart.
    for (int server : {0, 1})
        for (uint8_t released : {0, 1})
            paths << agent->GetCacheFilePath({"abc", released, server, ""}, "", "pack.list");
    paths.removeDuplicates();
    EXPECT_EQ(paths.size(), 4);

    // Product names and versions are the server's texts: a "%1" in them is part of the name, so
    // "x%1" is not taken for "x" followed by the server index.
    EXPECT_EQ(agent->GetCacheFilePath({"x%1", 1, 0, ""}, "v%2", "fc.bin"), folder + Md5("x%101v%2fc.bin") + ".cache");

    // A package on disk: the plain names of the package, and no way out of its folder.
    EXPECT_EQ(ZAVFirmRegisterServiceAgent::GetPackageFilePath(dir + "/pkg/", "fc.bin"), dir + "/pkg/fc.bin");
    // A missing separator at the end of the folder is supplied, so both spellings lead to the same
    // file.
    EXPECT_EQ(ZAVFirmRegisterServiceAgent::GetPackageFilePath(dir + "/pkg", "fc.bin"), dir + "/pkg/fc.bin");
    // Names with a separator of either kind, "..", and an empty name all give an empty path, so a
    // caller has to check for that before opening anything.
    for (const char *hostile : {"../fc.bin", "a/b.bin", "..", "", "a\\b.bin"})
        EXPECT_TRUE(ZAVFirmRegisterServiceAgent::GetPackageFilePath(dir + "/pkg/", hostile).isEmpty()) << hostile;
    // No package folder: never the file system's root.
    EXPECT_TRUE(ZAVFirmRegisterServiceAgent::GetPackageFilePath(QString(), "fc.bin").isEmpty());
    // A package read meanwhile changes nothing of where the cache's files lie.
    EXPECT_EQ(agent->GetCacheFilePath({"x%1", 1, 0, ""}, "v%2", "fc.bin"), folder + Md5("x%101v%2fc.bin") + ".cache");
}

// ---------------------------------------------------------------------------------------------
// Pack lists

TEST_F(RegisterAgentTest, PackListRequestsCarryTheKeyAndOnlyTheFactsAllowed)
{
    // The list is sent indented and kept compact, so the comparison of the cache file shows that
    // it was written anew from the parsed list.
    const QJsonArray packs{ListEntry("01.00.0100"), ListEntry("01.00.0200")};
    const QString listBody = QString::fromUtf8(QJsonDocument(packs).toJson());
    // The values the recorder signs over to check the request's signature, in this order.
    const QJsonArray signedKeys{"product_id", "token"};
    QJsonObject script;
    for (int i = 0; i < 4; ++i) {
        script.insert(QStringLiteral("/s%1/getfile/getallfile").arg(i),
                      QJsonObject{{"body", listBody}, {"signed", signedKeys}});
    }
    // Server 2 knows the country, server 3 fails to tell it. The rows with the devices zi100 and
    // zi121 use these two.
    script.insert("/s2/api/v2/geocoder_service/geoip", Text(R"({"status": 0, "result": {"country_code": "fr"}})"));
    script.insert("/s3/api/v2/geocoder_service/geoip", Text("nope", 500));
    Script(script);

    // One row for each combination of key, device facts and product. The upper part is set up
    // before the request, the lower part is what the server must have received.
    struct Case
    {
        const char *name;
        FirmPackKey key;
        int category; // -1: no device facts at all
        // Decides the value of the "sn" option: the number 1 when true, the boolean true when not.
        bool allowSerial;
        QString product;
        uint8_t generation;
        // expected
        QString country;
        QString role;
        std::map<QString, QString> headers; // "" : absent
    };
    // Ordinary devices send the user's country in capitals. zi100 and zi121 send what the server's
    // geoip answers, without x-app-ver, and send no country when that fails. On zi121 with
    // "rolecraft" the generation picks the role "new" or "old"; elsewhere the owner's role is
    // sent.
    const Case cases[] = {
        {"remote controller, serials allowed", {"ab1", 1, 1, ""}, 1, true, "other", 0, "DE", "pilot",
         {{"x-rc-sn", "SN-9"}, {"x-rc-firm-ver", "03.01"}, {"x-drone-sn", ""}, {"x-drone-firm-ver", ""},
          {"x-app-ver", "kv2/csm/2.0.4"}, {"x-country", "DE"}}},
        {"aircraft, serials not allowed", {"ab1", 0, 0, ""}, 0, false, "other", 0, "DE", "pilot",
         {{"x-drone-sn", ""}, {"x-drone-firm-ver", "03.01"}, {"x-app-ver", "kv2/csm/2.0.4"}}},
        {"battery", {"ab1", 1, 0, ""}, 3, true, "other", 0, "DE", "pilot",
         {{"x-battery-sn", "SN-9"}, {"x-battery-firm-ver", "03.01"}, {"x-rc-sn", ""}}},
        {"no kind", {"ab1", 1, 0, ""}, UpgradeFetchListDeviceInfo::kUnknownCategory, true, "other", 0, "DE", "pilot",
         {{"x-drone-sn", ""}, {"x-rc-sn", ""}, {"x-gl-sn", ""}, {"x-battery-sn", ""}, {"x-drone-firm-ver", ""},
          {"x-app-ver", "kv2/csm/2.0.4"}}},
        {"no facts", {"ab1", 1, 0, ""}, -1, true, "other", 0, "DE", "pilot",
         {{"x-drone-sn", ""}, {"x-drone-firm-ver", ""}, {"x-app-ver", "kv2/csm/2.0.4"}}},
        {"country product in other letter case", {"Zi100", 1, 2, ""}, 0, true, "other", 0, "FR", "pilot",
         {{"x-drone-sn", ""}, {"x-app-ver", ""}, {"x-country", ""}}},
        {"country unknown", {"zi100", 1, 3, ""}, 0, true, "other", 0, "", "pilot", {{"x-app-ver", ""}}},
        {"role product, newer generation", {"ZI121", 1, 2, ""}, 0, true, "rolecraft", 1, "FR", "new", {}},
        {"role product, older generation", {"zi121", 1, 2, ""}, 0, true, "rolecraft", 0, "FR", "old", {}},
        {"role product on another device", {"zi100", 1, 2, ""}, 0, true, "rolecraft", 1, "FR", "pilot", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row counts its requests from zero, which the size checks below depend on.
        Servers::Get().recorder.ClearRecords();
        if (c.allowSerial)
            ZAVDeviceDll::g_DllOptions.options.insert("sn", 1);
        else
            ZAVDeviceDll::g_DllOptions.options.insert("sn", true); // not the number 1
        owner->attribute.device_name = c.product;
        owner->attribute.generation = c.generation;
        // A null pointer stands for an owner that has not given any facts; it also clears what the
        // row before had set.
        if (c.category < 0) {
            agent->SetFetchListDeviceInfo(nullptr);
        } else {
            auto info = std::make_shared<UpgradeFetchListDeviceInfo>();
            info->sn = "SN-9";
            info->firm_version = "03.01";
            info->category = c.category;
            agent->SetFetchListDeviceInfo(info);
        }
        auto a = std::make_shared<Answers>();
        agent->GetFirmPackListFile(c.key, "sub7", Record(a));
        ASSERT_TRUE(WaitAnswer(a, kAnswerMs));
        EXPECT_EQ(a->calls, 1);
        ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().constData();
        EXPECT_EQ(a->result.value("data").toArray(), packs);

        // The path is built from the row's server index, so a request sent to another server would
        // leave this list empty.
        const auto lists = Requests(QStringLiteral("/s%1/getfile/getallfile").arg(c.key.firm_server));
        ASSERT_EQ(lists.size(), 1u);
        const QJsonObject &r = lists.front();
        EXPECT_EQ(Value(r, "product_id"), c.key.device);
        EXPECT_EQ(Value(r, "token"), "tok-123");
        EXPECT_EQ(Value(r, "account"), "pilot@example.org");
        EXPECT_EQ(Value(r, "sub_product_type"), "sub7");
        // The query value is the reverse of the release state: a released key asks with eng=false.
        EXPECT_EQ(Value(r, "eng"), c.key.is_released ? "false" : "true");
        EXPECT_EQ(Value(r, "force_update"), "true");
        EXPECT_EQ(Value(r, "role"), c.role);
        EXPECT_EQ(Value(r, "country"), c.country);
        // An unknown country is left out of the query, not sent as an empty value; the comparison
        // above cannot tell the two apart.
        EXPECT_EQ(HasKey(r, "country"), !c.country.isEmpty());
        for (const auto &h : c.headers)
            EXPECT_EQ(Header(r, h.first.toLatin1().constData()), h.second) << h.first.toStdString();
        const bool countryVariant = c.key.device.compare("zi100", Qt::CaseInsensitive) == 0 ||
                                    c.key.device.compare("zi121", Qt::CaseInsensitive) == 0;
        // The extra country request is made once for the two devices, in any letter case, and not
        // at all for the others.
        EXPECT_EQ(Requests(QStringLiteral("/s%1/api/v2/geocoder_service/geoip").arg(c.key.firm_server)).size(),
                  countryVariant ? 1u : 0u);

        // The answered list is kept for the key, as compact JSON.
        const QString cached = agent->GetCacheFilePath(c.key, "", "pack.list");
        EXPECT_EQ(ReadFile(cached), QJsonDocument(packs).toJson(QJsonDocument::Compact));
    }
}

// Goes through the sources of a list in turn: the server, the cache file during an upgrade, the
// server again when that file is unusable, and at last a failing server.
TEST_F(RegisterAgentTest, ListWhileUpgradingComesFromItsCacheFileAndFailuresLeaveItAlone)
{
    const FirmPackKey key{"ab1", 1, 0, ""};
    const QJsonArray packs{ListEntry("01.00.0100")};
    Script({{"/s0/getfile/getallfile", Text(QString::fromUtf8(QJsonDocument(packs).toJson()))}});
    QDir().mkpath(folder);
    // Its name ends as the cache of an unfinished signed configuration does; a list reply is
    // expected to clear it away.
    const QString sigCache = folder + "unfinished.cfg.sig.cache";
    WriteFile(sigCache, "partial");

    auto first = std::make_shared<Answers>();
    agent->GetFirmPackListFile(key, "", Record(first));
    ASSERT_TRUE(WaitAnswer(first, kAnswerMs));
    ASSERT_TRUE(first->ok);
    EXPECT_FALSE(QFile::exists(sigCache)) << "unfinished signed downloads go with every list reply";
    EXPECT_EQ(Requests("/s0/getfile/getallfile").size(), 1u);

    // Upgrading with a readable list file: no request at all.
    owner->is_upgrading = 1;
    const QJsonArray kept{ListEntry("09.09.0909")};
    // Holds a version the server does not offer, so the answer shows by itself where it came from.
    WriteFile(agent->GetCacheFilePath(key, "", "pack.list"), QJsonDocument(kept).toJson());
    auto cachedAnswer = std::make_shared<Answers>();
    agent->GetFirmPackListFile(key, "", Record(cachedAnswer));
    ASSERT_TRUE(WaitAnswer(cachedAnswer, kAnswerMs));
    EXPECT_TRUE(cachedAnswer->ok);
    EXPECT_EQ(cachedAnswer->result.value("data").toArray(), kept);
    // Still the one request from before the upgrade.
    EXPECT_EQ(Requests("/s0/getfile/getallfile").size(), 1u);

    // A list file that does not parse as a list: the server is asked instead.
    WriteFile(agent->GetCacheFilePath(key, "", "pack.list"), "{\"not\": \"a list\"}");
    auto asked = std::make_shared<Answers>();
    agent->GetFirmPackListFile(key, "", Record(asked));
    ASSERT_TRUE(WaitAnswer(asked, kAnswerMs));
    EXPECT_EQ(asked->result.value("data").toArray(), packs);
    // Falling back to the server is allowed during an upgrade. Its good answer also replaces the
    // broken file, which the last part of the test finds there.
    EXPECT_EQ(Requests("/s0/getfile/getallfile").size(), 2u);

    // A failed list: the error of the server API, and the kept file and configurations stay.
    owner->is_upgrading = 0;
    // The upgrade state is off again, so the kept file is not used to hide the failure.
    Script({{"/s0/getfile/getallfile", Text(R"({"code": 77})", 500)}});
    auto failed = std::make_shared<Answers>();
    agent->GetProductConfigInfo(key, "", Record(failed));
    ASSERT_TRUE(WaitAnswer(failed, kAnswerMs));
    EXPECT_EQ(failed->calls, 1);
    EXPECT_FALSE(failed->ok);
    EXPECT_TRUE(failed->result.contains("ERROR_TYPE_CODE"));
    // The file still holds the last good list. A failure must not overwrite it, as the next
    // upgrade may depend on it.
    EXPECT_EQ(ReadFile(agent->GetCacheFilePath(key, "", "pack.list")), QJsonDocument(packs).toJson(QJsonDocument::Compact));
    ZAVFirmRegisterServiceAgent::CfgInfoMap none;
    // False means that the key has no cache at all, because no configuration run of it has
    // succeeded. An empty list gives true with no versions instead.
    EXPECT_FALSE(agent->FindCfgInfo(key, none));
    EXPECT_TRUE(zavtest::HasLogLine("GetFirmPackList Info failed, please check your network status!"));
}

// ---------------------------------------------------------------------------------------------
// Configurations

TEST_F(RegisterAgentTest, ConfigurationsThatFailAreLeftOutAndTheListStillSucceeds)
{
    // An unreleased key, so the requests below carry eng=true.
    const FirmPackKey key{"ab1", 0, 1, ""};
    const QByteArray good = SignedCfg("01.00.0100", {{"fc.bin", "0306", 10, "aa"}, {"esc.bin", "1201", 20, "bb"}});
    // A well-formed configuration signed with a key the agent does not accept; its download
    // succeeds and the check of the signature drops it.
    const QByteArray rogue = SignedCfg("01.00.0300", {{"x.bin", "0306", 10, "cc"}}, Keys().rogue);
    // "1.0.100" is the same version as "01.00.0100", both 0x01000064. The number and the text at
    // the end are no objects and have to be passed over.
    const QJsonArray packs{ListEntry("01.00.0100", "first"), ListEntry("1.0.100", "second"), ListEntry("01.00.0200"),
                           ListEntry("01.00.0300"), QJsonValue(7), QJsonValue("text")};
    Script({{"/s1/getfile/getallfile", Text(QString::fromUtf8(QJsonDocument(packs).toJson()))},
            {"/s1/getfile/download",
             ByQuery("product_version", {{"01.00.0100", Body(good)}, {"01.00.0300", Body(rogue)}})}});
    // 01.00.0200 is not served: its download fails.

    const auto a = ConfigInfo(key);
    EXPECT_EQ(a->calls, 1);
    // Two of the three versions fail, and the request still succeeds without error codes. What is
    // usable has to be read from the cache.
    EXPECT_TRUE(a->ok);
    EXPECT_TRUE(a->result.isEmpty());

    ZAVFirmRegisterServiceAgent::CfgInfoMap versions;
    ASSERT_TRUE(agent->FindCfgInfo(key, versions));
    ASSERT_EQ(versions.size(), 1u);
    // 0x01000064 is 01.00.0100, as 100 is 0x64.
    const auto found = agent->FindVersionCfgInfo(key, 0x01000064);
    ASSERT_TRUE(found.first);
    EXPECT_EQ(found.second->flow, "second") << "the later entry of a version replaces the earlier";
    // The bytes are kept as downloaded, with signature and container, not just the parsed
    // contents.
    EXPECT_EQ(found.second->cfg_data, good);
    ASSERT_EQ(found.second->modules.size(), 2u);
    EXPECT_EQ(found.second->modules[1].file_name, "esc.bin");
    // 0xC8 is 200, whose download failed, and 0x12C is 300, whose signature was refused. Neither
    // leaves an empty record behind.
    EXPECT_FALSE(agent->FindVersionCfgInfo(key, 0x010000C8).first);
    EXPECT_FALSE(agent->FindVersionCfgInfo(key, 0x0100012C).first);
    // The released key of the same device and server has its own cache.
    EXPECT_FALSE(agent->FindVersionCfgInfo({"ab1", 1, 1, ""}, 0x01000064).first);

    // Every download of a configuration names the pack and is signed by the server's rule.
    const auto downloads = Requests("/s1/getfile/download");
    // Four usable entries name three versions, and the repeated one is not downloaded twice.
    ASSERT_EQ(downloads.size(), 3u);
    QStringList asked;
    for (const QJsonObject &r : downloads) {
        asked << Value(r, "product_version");
        EXPECT_EQ(Value(r, "product_id"), "ab1");
        EXPECT_EQ(Value(r, "device"), "pc");
        EXPECT_EQ(Value(r, "eng"), "true");
        // No sub product type was given, and an empty one is left out of the query.
        EXPECT_FALSE(HasKey(r, "sub_product_type"));
    }
    // The three requests are in flight together, so the server may take them in any order.
    asked.sort();
    EXPECT_EQ(asked, (QStringList{"01.00.0100", "01.00.0200", "01.00.0300"})) << "each version once";
    EXPECT_TRUE(zavtest::HasLogLine("IsFileSignCheckOk failed! version: 01.00.0300"));
    EXPECT_TRUE(zavtest::HasLogLine("download cfg failure, version: 01.00.0200"));

    // An empty list ends at once and empties the key's cache.
    Script({{"/s1/getfile/getallfile", Text("[]")}});
    const auto empty = ConfigInfo(key);
    EXPECT_TRUE(empty->ok);
    // The key stays known with no versions, so the record of the earlier list is gone and cannot
    // be offered any more.
    ASSERT_TRUE(agent->FindCfgInfo(key, versions));
    EXPECT_TRUE(versions.empty());
}

TEST_F(RegisterAgentTest, TwoListsOfOneKeyAtOnceBothAnswerOnceAndTheLaterOneIsKept)
{
    // The second list empties the key's cache while the first one's configurations may still be
    // on their way: whatever order the answers take, each request ends once and the cache holds
    // the second list's records, filled.
    const FirmPackKey key{"ab1", 1, 0, ""};
    const QByteArray cfg1 = SignedCfg("01.00.0100", {{"fc.bin", "0306", 10, "aa"}});
    const QByteArray cfg2 = SignedCfg("01.00.0200", {{"fc.bin", "0306", 20, "bb"}});
    const QJsonArray packs{ListEntry("01.00.0100"), ListEntry("01.00.0200")};
    Script({{"/s0/getfile/getallfile", Text(QString::fromUtf8(QJsonDocument(packs).toJson()))},
            {"/s0/getfile/download", ByQuery("product_version", {{"01.00.0100", Body(cfg1)}, {"01.00.0200", Body(cfg2)}})}});
    auto first = std::make_shared<Answers>();
    auto second = std::make_shared<Answers>();
    // Both are started before the event loop runs, so neither has an answer when the second
    // begins.
    agent->GetProductConfigInfo(key, "", Record(first));
    agent->GetProductConfigInfo(key, "", Record(second));
    ASSERT_TRUE(WaitAnswer(first, kAnswerMs));
    ASSERT_TRUE(WaitAnswer(second, kAnswerMs));
    // Two lists and two configurations for each of them make six requests. The turns of the event
    // loop after that give a late second callback the chance to show in the counters.
    ASSERT_TRUE(zavtest::WaitFor([]() { return Servers::Get().recorder.Records().size() >= 6; }));
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(second->calls, 1);
    // Nothing is said about the first one's result, just that it ends once.
    EXPECT_TRUE(second->ok);
    ZAVFirmRegisterServiceAgent::CfgInfoMap versions;
    ASSERT_TRUE(agent->FindCfgInfo(key, versions));
    ASSERT_EQ(versions.size(), 2u);
    // The map is ordered by version, so begin is 01.00.0100 and rbegin 01.00.0200. Comparing the
    // bytes shows that both records are filled and not mixed up.
    EXPECT_EQ(versions.begin()->second->cfg_data, cfg1);
    EXPECT_EQ(versions.rbegin()->second->cfg_data, cfg2);
}

TEST_F(RegisterAgentTest, InterfaceRequestsOfOtherGenerationsAreDroppedAndServiceUrlMovesServerZero)
{
    auto calls = std::make_shared<int>(0);
    // Every callback made here holds a share of calls, so its use count tells whether the agent
    // still keeps one.
    std::function<ZAVFirmwareServiceAgent::Reply()> count = [calls]() { return [calls](bool, const QJsonObject &) { ++*calls; }; };
    agent->GetConfigInfo("ab1", count());
    agent->GetFirmwareData("01.00.0000", count());
    agent->GetReleaseNote(0, "01.00.0000", "en", count());
    // The factory itself holds a share too and has to go before the count is read.
    count = nullptr;
    EXPECT_EQ(calls.use_count(), 1) << "no copy of the callbacks is kept";
    agent->SetOfficialServer(true);
    EXPECT_TRUE(agent->IsOfficialServer());

    Script({{"/moved/getfile/getallfile", Text("[]")}, {"/s1/getfile/getallfile", Text("[]")}});
    // The address ends with a slash, yet the request arrives under /moved/getfile/getallfile with
    // a single one.
    agent->SetServiceUrl(Servers::Get().recorder.Url("/moved/"));
    // Server 1 is asked as well, to show that moving server 0 leaves the others at their
    // addresses.
    for (int server : {0, 1}) {
        auto a = std::make_shared<Answers>();
        agent->GetFirmPackListFile({"ab1", 1, server, ""}, "", Record(a));
        ASSERT_TRUE(WaitAnswer(a, kAnswerMs));
        EXPECT_TRUE(a->ok);
    }
    EXPECT_EQ(Requests("/moved/getfile/getallfile").size(), 1u);
    EXPECT_EQ(Requests("/s1/getfile/getallfile").size(), 1u);
    EXPECT_EQ(*calls, 0);

    // A server index without a server answers a failure instead of nothing.
    auto none = std::make_shared<Answers>();
    // The indexes 0 to 3 have servers; 4 is the first without one. The callback must still come,
    // or the caller would wait for ever.
    agent->GetProductConfigInfo({"ab1", 1, 4, ""}, "", Record(none));
    ASSERT_TRUE(WaitAnswer(none, kAnswerMs));
    EXPECT_EQ(none->calls, 1);
    EXPECT_FALSE(none->ok);
}

// ---------------------------------------------------------------------------------------------
// Firmware files

class RegisterFirmwareTest : public RegisterAgentTest
{
protected:
    // A cached version of key whose modules the given server path answers by file name.
    void CacheVersion(const FirmPackKey &key, const QString &version, const std::vector<Mod> &modules,
                      const QJsonObject &files)
    {
        const QString base = QStringLiteral("/s%1").arg(key.firm_server);
        // Three paths stand for the three stages: the list, the signed configuration and the
        // module files chosen by name.
        Script({{base + "/getfile/getallfile", Text(QString::fromUtf8(QJsonDocument(QJsonArray{ListEntry(version)}).toJson()))},
                {base + "/getfile/download", Body(SignedCfg(version, modules))},
                {base + "/getfile/firmware", ByQuery("filename", files)}});
        const auto a = ConfigInfo(key);
        ASSERT_TRUE(a->ok);
        // Drops the requests of the preparation, so a test sees the firmware requests alone. The
        // cached configuration stays in the agent.
        Servers::Get().recorder.ClearRecords();
    }
    // Waits for the end and checks that it came once. Whether it was a success is left to the
    // test, as several expect a failure.
    std::shared_ptr<Answers> Download(const FirmPackKey &key, const QString &version)
    {
        auto a = std::make_shared<Answers>();
        agent->GetProductFirmwareData(key, version, Record(a));
        EXPECT_TRUE(WaitAnswer(a, kAnswerMs));
        EXPECT_EQ(a->calls, 1);
        return a;
    }
};

TEST_F(RegisterFirmwareTest, ModulesAreDownloadedIntoDigestNamedFilesWithRisingProgress)
{
    const FirmPackKey key{"ab1", 1, 2, ""};
    // 3000 and 5000 bytes add up to the 8000 at which the progress has to end.
    const QByteArray fc = Bytes(3000, 1), esc = Bytes(5000, 2);
    CacheVersion(key, "01.00.0100", {{"fc.bin", "0306", fc.size(), Md5(fc)}, {"esc.bin", "1201", esc.size(), Md5(esc)}},
                 {{"fc.bin", Body(fc)}, {"esc.bin", Body(esc)}});

    const auto a = Download(key, "01.00.0100");
    ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().constData();
    EXPECT_EQ(ReadFile(agent->GetCacheFilePath(key, "01.00.0100", "fc.bin")), fc);
    EXPECT_EQ(Md5OfFile(agent->GetCacheFilePath(key, "01.00.0100", "esc.bin")), Md5(esc));

    const auto record = agent->FindVersionCfgInfo(key, 0x01000064).second;
    // The record lists the modules in the order of the configuration. In this mode it has neither
    // the bytes nor a path mark; the contents are in the cache files.
    ASSERT_EQ(record->firm_files.size(), 2u);
    EXPECT_EQ(record->firm_files[0].file_name, "fc.bin");
    EXPECT_EQ(record->firm_files[0].module_id.idText, "0306");
    EXPECT_TRUE(record->firm_files[0].data.isEmpty());
    EXPECT_FALSE(record->firm_files[0].is_path);
    EXPECT_EQ(record->firm_files[1].file_name, "esc.bin");

    // Progress goes to the upgrader, rising, and ends at each module's running total.
    ASSERT_FALSE(upgrader->reports.empty());
    double last = 0;
    bool sawFirstTotal = false;
    for (const auto &r : upgrader->reports) {
        EXPECT_EQ(r.key.device, "ab1");
        EXPECT_EQ(r.version, "01.00.0100");
        // Compared over both modules together: the count must not start from 0 again when the
        // second one begins.
        EXPECT_GE(r.bytes, last);
        last = r.bytes;
        sawFirstTotal = sawFirstTotal || r.bytes == 3000;
    }
    EXPECT_TRUE(sawFirstTotal);
    // 8000 in all, so the second module was counted on top of the first one's 3000.
    EXPECT_EQ(last, 8000);

    const auto requests = Requests("/s2/getfile/firmware");
    ASSERT_EQ(requests.size(), 2u);
    // The modules are fetched one after the other, so the order of the requests is fixed, unlike
    // that of the configurations.
    EXPECT_EQ(Value(requests[0], "filename"), "fc.bin");
    EXPECT_EQ(Value(requests[0], "module_id"), "0306");
    EXPECT_EQ(Value(requests[0], "module_version"), "01.00.00.05");
    EXPECT_EQ(Value(requests[0], "product_version"), "01.00.0100");
    EXPECT_EQ(Value(requests[0], "product_id"), "ab1");
    EXPECT_EQ(Value(requests[0], "token"), "tok-123");
    EXPECT_EQ(Value(requests[1], "filename"), "esc.bin");

    // Without the keep flag a file already there is not trusted: it is fetched again.
    WriteFile(agent->GetCacheFilePath(key, "01.00.0100", "fc.bin"), "stale");
    // Cleared so that the two requests counted next belong to the repeat.
    Servers::Get().recorder.ClearRecords();
    ASSERT_TRUE(Download(key, "01.00.0100")->ok);
    EXPECT_EQ(Requests("/s2/getfile/firmware").size(), 2u);
    EXPECT_EQ(ReadFile(agent->GetCacheFilePath(key, "01.00.0100", "fc.bin")), fc);
}

// The cache holds lists and firmware of the user's own devices: its folder and every file the
// agent writes into it (the kept pack list, a module in memory, a module downloaded to a file) are
// the owner's only, whatever the process's umask lets through.
TEST_F(RegisterFirmwareTest, CacheFolderAndItsFilesAreTheOwnersOnly)
{
    const auto groupOrOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                               QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    const FirmPackKey key{"ab1", 1, 2, ""};
    const QByteArray fc = Bytes(3000, 1), esc = Bytes(5000, 2);
    // The agent has to create the folder itself, otherwise the test would see the permissions of
    // an older one.
    QDir(folder).removeRecursively();
    // A umask that takes nothing away: only the agent keeps the files to the owner.
    struct OpenMask
    {
        // umask returns the previous mask while setting the new one. The destructor puts it back
        // even when an ASSERT leaves the test early, since the mask belongs to the whole process.
        mode_t before = umask(0);
        ~OpenMask() { umask(before); }
    } mask;
    // Both ways of writing are tried, because a module held in memory and one downloaded to a file
    // are created by different steps.
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "downloaded to a file" : "held in memory");
        owner->keep_downloaded_firmware = kept ? 1 : 0;
        CacheVersion(key, "01.00.0100",
                     {{"fc.bin", "0306", fc.size(), Md5(fc)}, {"esc.bin", "1201", esc.size(), Md5(esc)}},
                     {{"fc.bin", Body(fc)}, {"esc.bin", Body(esc)}});
        // Removed so that this round creates the files anew; a file left by the first round would
        // keep its permissions and prove nothing about the second.
        QFile::remove(agent->GetCacheFilePath(key, "01.00.0100", "fc.bin"));
        QFile::remove(agent->GetCacheFilePath(key, "01.00.0100", "esc.bin"));
        ASSERT_TRUE(Download(key, "01.00.0100")->ok);
        // Each bit for group and others must be missing; the owner's own bits are left open.
        EXPECT_EQ(QFileInfo(folder).permissions() & groupOrOthers, 0) << folder.toStdString();
        for (const QString &path : {agent->GetCacheFilePath(key, "", "pack.list"),
                                    agent->GetCacheFilePath(key, "01.00.0100", "fc.bin"),
                                    agent->GetCacheFilePath(key, "01.00.0100", "esc.bin")}) {
            ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
            EXPECT_EQ(QFileInfo(path).permissions() & groupOrOthers, 0) << path.toStdString();
        }
    }
}

// Three modules of which the second fails: the first must remain, the third must not be asked for.
// After that come the cases with nothing to fetch and with a folder that cannot be made.
TEST_F(RegisterFirmwareTest, DownloadFailuresEndTheChainWithTheirCodes)
{
    const QByteArray fc = Bytes(3000, 1), esc = Bytes(4000, 2);
    struct Case
    {
        const char *name;
        QJsonObject escAnswer; // the second module's answer
        // -1 means that the code is not compared. For the refusal by the server the test asks just
        // that codes are there.
        int type, sub;
    };
    // 3999 of 4000 bytes fail on the size, before the contents matter. 4000 bytes from another
    // seed pass the size and fail on the digest, so each check is reached on its own.
    const Case cases[] = {
        {"size differs from the configuration", Body(esc.left(3999)), 4, 7},
        {"digest differs from the configuration", Body(Bytes(4000, 9)), 4, 8},
        {"server refuses", Text("gone", 404), -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FirmPackKey key{"ab1", 1, 1, ""};
        CacheVersion(key, "01.00.0100",
                     {{"fc.bin", "0306", fc.size(), Md5(fc)}, {"esc.bin", "1201", esc.size(), Md5(esc)},
                      {"gps.bin", "1501", 10, "00"}},
                     {{"fc.bin", Body(fc)}, {"esc.bin", c.escAnswer}, {"gps.bin", Body("0123456789")}});
        const auto a = Download(key, "01.00.0100");
        EXPECT_FALSE(a->ok);
        EXPECT_TRUE(a->result.contains("ERROR_TYPE_CODE"));
        if (c.type >= 0) {
            EXPECT_EQ(a->result.value("ERROR_TYPE_CODE").toInt(), c.type);
        }
        if (c.sub >= 0) {
            EXPECT_EQ(a->result.value("ERROR_SUB_CODE").toInt(), c.sub);
        }
        // The first module stays done; nothing after the failure is asked for.
        const auto requests = Requests("/s1/getfile/firmware");
        // fc.bin and esc.bin; the third module, gps.bin, is served but was not requested.
        ASSERT_EQ(requests.size(), 2u);
        // The record counts finished modules, so it holds the first and not the refused one.
        EXPECT_EQ(agent->FindVersionCfgInfo(key, 0x01000064).second->firm_files.size(), 1u);
        EXPECT_TRUE(QFile::exists(agent->GetCacheFilePath(key, "01.00.0100", "fc.bin")));
        // The bytes that failed the check are not left under the module's cache name, where a
        // later run might find them.
        EXPECT_FALSE(QFile::exists(agent->GetCacheFilePath(key, "01.00.0100", "esc.bin")));
    }

    // A pack without modules and a version never listed: nothing to fetch (4, 1).
    const FirmPackKey key{"ab1", 1, 0, ""};
    // The configuration is signed and cached like any other, but its module list is empty.
    CacheVersion(key, "02.00.0000", {}, {});
    // Both versions give the same codes, so a caller cannot tell an empty pack from an unknown
    // one.
    for (const char *version : {"02.00.0000", "03.00.0000"}) {
        const auto a = Download(key, version);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->result.value("ERROR_TYPE_CODE").toInt(), 4);
        EXPECT_EQ(a->result.value("ERROR_SUB_CODE").toInt(), 1);
    }
    EXPECT_TRUE(Requests("/s0/getfile/firmware").empty());

    // A cache folder that cannot be made (a file stands in its way): (4, 20).
    CacheVersion(key, "02.00.0001", {{"fc.bin", "0306", fc.size(), Md5(fc)}}, {{"fc.bin", Body(fc)}});
    // A plain file at this place makes it impossible to create a folder below it.
    WriteFile(dir + "/blocker", "x");
    owner->firm_cache_folder = dir + "/blocker/firm_cache/";
    const auto blocked = Download(key, "02.00.0001");
    EXPECT_FALSE(blocked->ok);
    // The server would deliver the module, so the failure comes from the folder.
    EXPECT_EQ(blocked->result.value("ERROR_SUB_CODE").toInt(), 20);
}

TEST_F(RegisterFirmwareTest, KeptFilesFromNginxAreReusedOnlyWhileTheyStillMatch)
{
    // Server 3 is nginx: a big firmware file served with ranges, the same bytes for every module.
    const QString served = Servers::Get().filesFolder + "/reg3/getfile";
    QDir().mkpath(served);
    // The file is called "firmware", so nginx serves it for the agent's path getfile/firmware
    // whatever file name the query gives. The 17 extra bytes keep the size off a round block.
    const QString file = MakeRandomFile(served, "firmware", 3 * 1024 * 1024 + 17);
    const QByteArray bytes = ReadFile(file);
    const QString digest = Md5OfFile(file);
    const FirmPackKey key{"ab9", 1, 3, ""};
    // Both modules are described with the size and digest of that one file, since the server sends
    // the same bytes for each.
    const std::vector<Mod> modules{{"cam.bin", "0100", bytes.size(), digest}, {"gim.bin", "0400", bytes.size(), digest}};
    const QString version = "01.00.0100";
    SetServer(3, Servers::Get().nginx.Url("/files/reg3"));
    // Built again after server 3 got its new address, so the agent is sure to use it.
    agent = std::make_unique<ZAVFirmRegisterServiceAgent>(owner.get());
    owner->firm_cache_folder = folder;
    // The key's configuration is read from a signed file; its firmware comes from server 3.
    const QString cfgPath = dir + "/ab9.cfg.sig";
    WriteFile(cfgPath, SignedCfg(version, modules));
    tagVERSION v;
    v.FromString(version, 2);
    auto loaded = std::make_shared<Answers>();
    // nginx has no list or configuration to offer, so the version is cached from the signed file.
    // The answer is there when the call returns.
    agent->GetLocalCfgInfoOffline(key, v, cfgPath, Record(loaded));
    ASSERT_TRUE(loaded->ok);

    // With this flag even a small module is downloaded to a file and recorded as a path.
    owner->keep_downloaded_firmware = 1; // big-file mode for every module
    const auto first = Download(key, version);
    ASSERT_TRUE(first->ok) << QJsonDocument(first->result).toJson().constData();
    const QString camPath = agent->GetCacheFilePath(key, version, "cam.bin");
    EXPECT_EQ(Md5OfFile(camPath), digest);
    EXPECT_EQ(Md5OfFile(agent->GetCacheFilePath(key, version, "gim.bin")), digest);
    EXPECT_FALSE(QFile::exists(folder + "cam.bin")) << "the finished download was moved to its digest name";
    const auto record = agent->FindVersionCfgInfo(key, v.packed).second;
    ASSERT_EQ(record->firm_files.size(), 2u);
    // In contrast to the mode without the flag, the record points to the file here.
    EXPECT_TRUE(record->firm_files[0].is_path);
    // Progress within the second module counts on from the first module's size.
    bool sawInside = false;
    double last = 0;
    for (const auto &r : upgrader->reports) {
        EXPECT_GE(r.bytes, last);
        last = r.bytes;
        // Strictly between one and two sizes: a value that only a report from the middle of the
        // second module can give.
        sawInside = sawInside || (r.bytes > bytes.size() && r.bytes < 2.0 * bytes.size());
    }
    EXPECT_TRUE(sawInside);
    EXPECT_EQ(last, 2.0 * bytes.size());
    // Counts the lines of the access log for this path, which is how requests to nginx are seen;
    // the recorder takes no part here.
    const int fetched = Servers::Get().nginx.AccessLog().filter("/files/reg3/getfile/firmware").size();
    EXPECT_EQ(fetched, 2);

    // Both files still match: nothing is fetched, 1 % is reported first.
    upgrader->reports.clear();
    ASSERT_TRUE(Download(key, version)->ok);
    // The count is unchanged, so both files passed their check and were used as they are.
    EXPECT_EQ(Servers::Get().nginx.AccessLog().filter("/files/reg3/getfile/firmware").size(), fetched);
    ASSERT_FALSE(upgrader->reports.empty());
    // The first report is a hundredth of the first module: 3145745 bytes give 31457.45.
    EXPECT_DOUBLE_EQ(upgrader->reports.front().bytes, bytes.size() / 100.0);
    EXPECT_EQ(upgrader->reports.back().bytes, 2.0 * bytes.size());

    // A kept file with other bytes of the same size is deleted and fetched again.
    QByteArray changed = bytes;
    // XOR with a value other than 0 changes the byte for certain. The size stays equal, so the
    // digest has to find it.
    changed[100] = char(changed[100] ^ 0x5a);
    WriteFile(camPath, changed);
    upgrader->reports.clear();
    ASSERT_TRUE(Download(key, version)->ok);
    for (size_t i = 1; i < upgrader->reports.size(); ++i)
        EXPECT_GE(upgrader->reports[i].bytes, upgrader->reports[i - 1].bytes) << "after the 1 % of the refused file";
    // One more request, not two: the other module still matches and is kept.
    EXPECT_EQ(Servers::Get().nginx.AccessLog().filter("/files/reg3/getfile/firmware").size(), fetched + 1);
    EXPECT_EQ(Md5OfFile(camPath), digest);
}

TEST_F(RegisterFirmwareTest, ProgressNeverFallsBackWhenAKeptFileIsRefused)
{
    // The server sends the module slowly, so the download reports progress of its own after the
    // 1 % of the kept file that fails its check.
    const QByteArray fw = Bytes(400, 5);
    const FirmPackKey key{"ab1", 1, 1, ""};
    QJsonObject drip = Body(fw);
    // Sends the body in small pieces with a pause of 2 ms, so there are reports between the start
    // and the end.
    drip.insert("mode", "drip");
    drip.insert("drip_ms", 2);
    CacheVersion(key, "01.00.0100", {{"fw.bin", "0306", fw.size(), Md5(fw)}}, {{"fw.bin", drip}});
    owner->keep_downloaded_firmware = 1;
    QDir().mkpath(folder);
    // The same size with other contents, so the kept file is refused by its digest after its 1 %
    // has been reported.
    WriteFile(agent->GetCacheFilePath(key, "01.00.0100", "fw.bin"), Bytes(400, 6));

    ASSERT_TRUE(Download(key, "01.00.0100")->ok);
    // Needs more than the 1 % and the final total, otherwise there would be no progress in between
    // that could fall back.
    ASSERT_GE(upgrader->reports.size(), 3u);
    EXPECT_DOUBLE_EQ(upgrader->reports.front().bytes, 4.0); // the 1 % of the kept file's check
    // The download begins below the 4 bytes already reported, so its first counts must not be
    // passed on as lower values.
    for (size_t i = 1; i < upgrader->reports.size(); ++i)
        EXPECT_GE(upgrader->reports[i].bytes, upgrader->reports[i - 1].bytes);
    EXPECT_EQ(upgrader->reports.back().bytes, 400.0);
    EXPECT_EQ(ReadFile(agent->GetCacheFilePath(key, "01.00.0100", "fw.bin")), fw);
}

TEST_F(RegisterAgentTest, ReleaseNoteIsTheFirstMatchingEntryInTheAnswerStyleOfTheDevice)
{
    // An unreleased key, hence eng=true in the request below.
    const FirmPackKey key{"ab1", 0, 1, ""};
    struct Case
    {
        const char *name;
        QJsonArray data;
        bool newer;
        QString note;
    };
    // Versions are compared as texts: "V01.00.0100" is no match for "01.00.0100". Once an entry
    // matches the search ends, so an entry without the language gives an empty note even though a
    // later one has a text.
    const Case cases[] = {
        {"object by language",
         {QJsonObject{{"product_version", "01.00.0100"}, {"release_note", QJsonObject{{"en", "fixes"}, {"de", "x"}}}}},
         false, "fixes"},
        {"text, version in other case",
         {QJsonObject{{"product_version", "V01.00.0100"}}, QJsonObject{{"product_version", "01.00.0100"}, {"release_note", "plain"}}},
         true, "plain"},
        {"first match decides even without the language",
         {QJsonObject{{"product_version", "01.00.0100"}, {"release_note", QJsonObject{{"de", "x"}}}},
          QJsonObject{{"product_version", "01.00.0100"}, {"release_note", "later"}}},
         false, ""},
        {"no match", {QJsonObject{{"product_version", "02.00.0000"}, {"release_note", "other"}}}, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Servers::Get().recorder.ClearRecords();
        Script({{"/s1/getfile/getallfile", Text(QString::fromUtf8(QJsonDocument(c.data).toJson()))}});
        // Chooses the spelling of the answer's key: release_note for the newer style, RELEASE_NOTE
        // for the other.
        owner->attribute.newer_events = c.newer;
        auto a = std::make_shared<Answers>();
        agent->GetProductReleaseNote(key, "01.00.0100", "en", Record(a));
        ASSERT_TRUE(WaitAnswer(a, kAnswerMs));
        EXPECT_EQ(a->calls, 1);
        // A note that was not found is still a success with an empty text; failure is kept for the
        // server.
        EXPECT_TRUE(a->ok);
        EXPECT_EQ(a->result, (QJsonObject{{c.newer ? "release_note" : "RELEASE_NOTE", c.note}}));
        const auto r = Requests("/s1/getfile/getallfile");
        ASSERT_EQ(r.size(), 1u);
        // The language is sent to the server and also used to choose from the answer, as an entry
        // may hold several.
        EXPECT_EQ(Value(r[0], "lan"), "en");
        EXPECT_EQ(Value(r[0], "product_version"), "01.00.0100");
        EXPECT_EQ(Value(r[0], "eng"), "true");
        EXPECT_EQ(Value(r[0], "role"), "pilot");
    }
    Script({{"/s1/getfile/getallfile", Text("down", 503)}});
    auto failed = std::make_shared<Answers>();
    agent->GetProductReleaseNote(key, "01.00.0100", "en", Record(failed));
    ASSERT_TRUE(WaitAnswer(failed, kAnswerMs));
    EXPECT_FALSE(failed->ok);
    // Step 1 marks the failure of the list request itself.
    EXPECT_EQ(failed->result.value("ERROR_STEP_CODE").toInt(), 1);
    EXPECT_TRUE(failed->result.contains("ERROR_TYPE_CODE"));
}

TEST_F(RegisterAgentTest, RemoveCacheDirRemovesOnlyAnEmptyFolder)
{
    // Calling it without a folder has to pass without effect.
    agent->RemoveCacheDir(); // none yet
    QDir().mkpath(folder);
    WriteFile(folder + "kept.cache", "x");
    // The file in it belongs to the kept cache, so the folder and its contents stay.
    agent->RemoveCacheDir();
    EXPECT_TRUE(QFile::exists(folder + "kept.cache"));
    QFile::remove(folder + "kept.cache");
    agent->RemoveCacheDir();
    EXPECT_FALSE(QDir(folder).exists());
}

// ---------------------------------------------------------------------------------------------
// Local firmware packages

class LocalPackageTest : public RegisterAgentTest
{
protected:
    QString MakePackage(const QStringList &args)
    {
        // A new folder for every package, so the fixed file name does not collide when a test
        // makes several.
        const QString out = NewDir() + "/package.zip";
        QByteArray err;
        // The writer's error output is added to the failure, since the exit code alone would not
        // tell what was wrong with the arguments.
        EXPECT_EQ(zavtest::RunPython("upgrade/make_package.py", QStringList{"--out", out} + args, nullptr, &err), 0)
            << err.constData();
        return out;
    }
    // What the unpack callback reported, split into progress values and ends. The start value 1 of
    // code is none of the negative codes the failures give.
    struct Unzip
    {
        std::vector<int> progress;
        int ends = 0;
        bool ok = false;
        int code = 1;
    };
    std::shared_ptr<Unzip> RunUnzip(const QString &zip, const QString &into)
    {
        auto u = std::make_shared<Unzip>();
        // One callback serves both purposes: false with a value of 0 or more is progress,
        // everything else is the end. A failure therefore has to carry a negative code, or it
        // would be counted as progress here.
        agent->UnzipFirmPack(zip, into, [u](bool ok, int value) {
            if (!ok && value >= 0) {
                u->progress.push_back(value);
                return;
            }
            ++u->ends;
            u->ok = ok;
            u->code = value;
        });
        EXPECT_TRUE(zavtest::WaitFor([&]() { return u->ends > 0; }, 30000));
        // Some more turns of the event loop, so that a second end would be counted before the test
        // looks.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        return u;
    }
    // Reads <folder><device>.cfg.sig. Unlike the online path it answers inside the call, which the
    // expectation below holds fast.
    std::shared_ptr<Answers> Offline(const FirmPackKey &key, const QString &version, const QString &packageFolder)
    {
        tagVERSION v;
        v.FromString(version, 2);
        auto a = std::make_shared<Answers>();
        agent->GetSingleCfgInfoOffline(key, v, packageFolder, Record(a));
        EXPECT_EQ(a->calls, 1) << "answered before it returns";
        return a;
    }
};

TEST_F(LocalPackageTest, PackageIsUnpackedIntoItsOwnFolderAndNoEntryLeavesIt)
{
    const QByteArray fc = Bytes(2000, 3);
    const QString fcFile = NewDir() + "/fc.bin";
    WriteFile(fcFile, fc);
    const QString cfgFile = NewDir() + "/cfg";
    // The sizes are those written in the configuration: 180000001 is one above the limit for a
    // file record, 180000000 is exactly on it. No such files are needed to test the rule.
    WriteFile(cfgFile, SignedCfg("01.02.0300", {{"fc.bin", "0306", fc.size(), Md5(fc)},
                                                 {"big.bin", "0100", 180000001, "aa"},
                                                 {"esc.bin", "1201", 180000000, "bb"}}));
    const QStringList files{"--file", "zi5.cfg.sig=" + cfgFile, "--file", "fc.bin=" + fcFile,
                            "--text", "docs/readme.txt=hello"};
    // Four entries that lead out of the folder in different ways: upwards at once, by an absolute
    // path, upwards after a harmless start, and with a backslash. The regular files come along to
    // show that they are held back too.
    const QString hostile = MakePackage(files + QStringList{"--text", "../escape.txt=out", "--text", "/abs-escape.txt=out",
                                                            "--text", "docs/../../escape2.txt=out",
                                                            "--text", "..\\escape3.txt=out"});

    // Into the folder the run names, which holds a module of an earlier package; the owner's
    // cache folder stays as it is.
    const QString parent = NewDir();
    const QString unpacked = parent + "/package/";
    ASSERT_TRUE(QDir().mkpath(unpacked));
    // Other contents under a name the package also holds, so overwriting would be noticed.
    WriteFile(unpacked + "fc.bin", "an earlier module");
    const auto u = RunUnzip(hostile, unpacked);
    EXPECT_EQ(u->ends, 1);
    // The entries that would leave the folder refuse the package, naming them; none of its
    // entries is placed, so the earlier module stays as it was.
    EXPECT_FALSE(u->ok);
    // The refusal comes with its own code, and the names of the refused entries are read
    // separately, in the order of the package.
    EXPECT_EQ(u->code, Compress_Pro::kEntriesRefused);
    EXPECT_EQ(Compress_Pro::GetInstance()->RefusedEntries(),
              (QStringList{"../escape.txt", "/abs-escape.txt", "docs/../../escape2.txt", "..\\escape3.txt"}));
    // Progress was reported before the refusal, so a caller must not take progress for a sign that
    // files are in place.
    EXPECT_FALSE(u->progress.empty());
    // Hidden entries are included in the listing. Neither the docs folder nor the configuration is
    // there, so nothing was placed before the refusal.
    EXPECT_EQ(QDir(unpacked).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"fc.bin"});
    EXPECT_EQ(ReadFile(unpacked + "fc.bin"), "an earlier module");
    // Looks one level up, where "../escape.txt" and the others would have landed.
    EXPECT_EQ(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"package"});
    EXPECT_FALSE(QFile::exists("/abs-escape.txt"));

    // The same package without them is unpacked whole.
    const auto whole = RunUnzip(MakePackage(files), unpacked);
    EXPECT_EQ(whole->ends, 1);
    EXPECT_TRUE(whole->ok) << whole->code;
    // This time the earlier module is replaced, so an existing file is no obstacle to unpacking.
    EXPECT_EQ(ReadFile(unpacked + "fc.bin"), fc);
    EXPECT_EQ(ReadFile(unpacked + "docs/readme.txt"), "hello");

    // The device's configuration from the package: one record, its modules as file records.
    const FirmPackKey key{"zi5", 1, 0, ""};
    owner->keep_downloaded_firmware = 0;
    // big.bin and esc.bin are described in the configuration but are not in the package, and the
    // call succeeds: the module files are not looked for at this stage.
    const auto a = Offline(key, "01.02.0300", unpacked);
    ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().constData();
    // 0x0102012C is 01.02.0300, because 300 is 0x12C.
    const auto record = agent->FindVersionCfgInfo(key, 0x0102012C).second;
    ASSERT_TRUE(record);
    ASSERT_EQ(record->firm_files.size(), 3u);
    const char *names[] = {"fc.bin", "big.bin", "esc.bin"};
    const bool big[] = {false, true, false}; // above 180000000 bytes only
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(record->firm_files[i].file_name, names[i]);
        // With the flag off the size decides: one byte above 180000000 makes a path, the limit
        // itself does not.
        EXPECT_EQ(record->firm_files[i].is_path, big[i]);
        EXPECT_TRUE(record->firm_files[i].data.isEmpty());
    }
    EXPECT_EQ(owner->firm_cache_folder, folder);
    EXPECT_FALSE(QFileInfo::exists(folder)) << "nothing of the package in the cache folder";

    // With the keep flag every module is a path.
    owner->keep_downloaded_firmware = 1;
    // Loading the same version again replaces its record, so the flag's new value takes effect.
    ASSERT_TRUE(Offline(key, "01.02.0300", unpacked)->ok);
    for (const FirmFileData &f : agent->FindVersionCfgInfo(key, 0x0102012C).second->firm_files)
        EXPECT_TRUE(f.is_path);
}

// Starts from a cache filled by the server, replaces it from a package, and then checks that a
// failed load leaves an empty cache for its key instead of the old versions.
TEST_F(LocalPackageTest, OfflineConfigurationsReplaceTheKeysCacheAndReportTheirFailures)
{
    const FirmPackKey key{"zi5", 1, 0, ""};
    const QString pkg = dir + "/pkg/";
    QDir().mkpath(pkg);

    // The online path had cached two versions of the key.
    Script({{"/s0/getfile/getallfile", Text(QString::fromUtf8(QJsonDocument(QJsonArray{ListEntry("01.00.0100"), ListEntry("01.00.0200")}).toJson()))},
            {"/s0/getfile/download", Body(SignedCfg("01.00.0100", {}))}});
    ASSERT_TRUE(ConfigInfo(key)->ok);
    ZAVFirmRegisterServiceAgent::CfgInfoMap versions;
    ASSERT_TRUE(agent->FindCfgInfo(key, versions));
    // Both downloads return the same configuration of 01.00.0100, and still there are two records:
    // the cache is keyed by the version in the list, not by the one inside the configuration.
    ASSERT_EQ(versions.size(), 2u);

    WriteFile(pkg + "zi5.cfg.sig", SignedCfg("01.00.0300", {{"a.bin", "0306", 1, "aa"}}));
    ASSERT_TRUE(Offline(key, "01.00.0300", pkg)->ok);
    ASSERT_TRUE(agent->FindCfgInfo(key, versions));
    // The two versions from the server are gone; an offline load does not add to the cache but
    // takes its place.
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions.begin()->first.packed, 0x0100012Cu);

    struct Case
    {
        const char *name;
        QString folderText;
        QString device;
        // With empty contents no file is written, and the row tests a path at which nothing can be
        // read.
        QByteArray content; // written to <folderText><device>.cfg.sig unless empty
        int sub;
    };
    // Sub code 1 stands for a configuration that cannot be found or named, 2 for one that was read
    // and refused. Without the separator the path becomes "pkgzi5.cfg.sig", next to the folder and
    // not in it.
    const Case cases[] = {
        {"missing file", pkg, "zi6", QByteArray(), 1},
        {"folder without separator runs the names together", dir + "/pkg", "zi5", QByteArray(), 1},
        {"not signed by a known key", pkg, "zi7", SignedCfg("01.00.0300", {}, Keys().rogue), 2},
        {"not a container at all", pkg, "zi8", "<xml/>", 2},
        {"module file outside the package folder", pkg, "zi9", SignedCfg("01.00.0300", {{"../a.bin", "0306", 1, "aa"}}), 2},
        {"device name that is a path", pkg, "../zi5", QByteArray(), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.content.isEmpty())
            WriteFile(c.folderText + c.device + ".cfg.sig", c.content);
        const FirmPackKey other{c.device, 1, 0, ""};
        const auto a = Offline(other, "01.00.0300", c.folderText);
        EXPECT_FALSE(a->ok);
        // The offline answers spell these keys in small letters, unlike the ERROR_TYPE_CODE of the
        // server path.
        EXPECT_EQ(a->result, (QJsonObject{{"error_type_code", 6}, {"error_sub_code", c.sub}, {"error_step_code", 0}}));
        // The row with "zi5" uses the very key loaded above, so its version 01.00.0300 has to
        // vanish with the failure.
        ASSERT_TRUE(agent->FindCfgInfo(other, versions));
        EXPECT_TRUE(versions.empty());
    }
    // Run together: "<dir>/pkg" + "zi5.cfg.sig" is found when it is there.
    WriteFile(dir + "/pkgzi5.cfg.sig", SignedCfg("01.00.0300", {}));
    EXPECT_TRUE(Offline(key, "01.00.0300", dir + "/pkg")->ok);

    // A path given by the caller.
    tagVERSION v;
    v.FromString("01.00.0300", 2);
    auto given = std::make_shared<Answers>();
    // The key's device "other" does not match the file name; with a given path the name is not
    // derived from the key.
    agent->GetLocalCfgInfoOffline({"other", 0, 1, ""}, v, pkg + "zi5.cfg.sig", Record(given));
    EXPECT_EQ(given->calls, 1);
    EXPECT_TRUE(given->ok);
}

// Reads a version without a key and without touching the cache's records; a refused, missing or
// unnamed file gives version 0 instead of an error.
TEST_F(LocalPackageTest, VersionOfALocalConfigurationOrZeroWhenItCannotBeTrusted)
{
    const QString good = dir + "/good.cfg.sig";
    const QString rogue = dir + "/rogue.cfg.sig";
    WriteFile(good, SignedCfg("02.01.0700", {}));
    WriteFile(rogue, SignedCfg("02.01.0700", {}, Keys().rogue));
    const tagVERSION read = agent->GetVersionFromLocalCfgOffline(good);
    // 02.01.0700 packs as 0x020102BC, since 700 is 0x2BC.
    EXPECT_EQ(read.packed, 0x020102BCu);
    EXPECT_EQ(read.text, "02.01.0700");
    for (const QString &path : {rogue, dir + "/missing.cfg.sig", QString()}) {
        const tagVERSION none = agent->GetVersionFromLocalCfgOffline(path);
        EXPECT_EQ(none.packed, 0u);
        // The zero version has four parts in its text here, while the pack lists write
        // "00.00.0000". Comparing the packed number avoids the difference.
        EXPECT_EQ(none.text, "00.00.00.00");
    }
}

// Each row has one obstacle and its own negative code, and RunUnzip's count shows that the end is
// reported once.
TEST_F(LocalPackageTest, UnpackFailuresAnswerOnceWithTheirCodes)
{
    WriteFile(dir + "/blocker", "x");
    struct Case
    {
        const char *name;
        QString folderText;
        QString zip;
        int code;
    };
    // The first row uses a proper package, so its failure can only come from the folder, which a
    // plain file blocks. The other two have a usable folder and no package.
    const Case cases[] = {
        {"folder cannot be made", dir + "/blocker/pkg/", MakePackage({"--text", "a=b"}), -55},
        {"no such package", dir + "/pkg/", dir + "/missing.zip", -52},
        {"empty path", dir + "/pkg/", QString(), -51},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto u = RunUnzip(c.zip, c.folderText);
        EXPECT_EQ(u->ends, 1);
        EXPECT_FALSE(u->ok);
        EXPECT_EQ(u->code, c.code);
    }
    // An existing folder is used as it is.
    const auto u = RunUnzip(MakePackage({"--text", "a.bin=b"}), dir + "/pkg/");
    EXPECT_TRUE(u->ok);
    EXPECT_EQ(ReadFile(dir + "/pkg/a.bin"), "b");
}

} // namespace
