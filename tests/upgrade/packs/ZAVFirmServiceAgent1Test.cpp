// The first-generation agent against real HTTPS peers: the version list from the recording
// server, big packages from nginx (and, where the transfer itself must misbehave, from the
// recording server). Packages are written by an independent Python writer (big_package.py),
// intact and in every broken form the header checks must catch.
#include "AgentAnswers.h"
#include "LogRecords.h"
#include "TestUpgradeOwner.h"
#include "UpgradeFrontEnd.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"
#include "ZAVWebFileGetter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <memory>

using namespace webtest;
using upgradetest::Answers;
using upgradetest::Record;
using upgradetest::WaitAnswer;

namespace {

// The agent answers a local server well within this.
constexpr int kAnswerMs = 30000;

int Code(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toInt(-1); }

// Runs the independent writer; returns its description of the package.
QJsonObject WritePackage(const QString &path, const QStringList &modules, const QString &fault = "none",
                         int seed = 1)
{
    QStringList args{"--out", path, "--fault", fault, "--seed", QString::number(seed)};
    for (const QString &m : modules)
        args << "--module" << m;
    QByteArray out, err;
    EXPECT_EQ(zavtest::RunPython("upgrade/big_package.py", args, &out, &err), 0) << err.constData();
    return QJsonDocument::fromJson(out).object();
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lines of this run's log file that contain text (the file holds main-page lines of levels 0-2).
int LogCount(const QByteArray &text)
{
    int n = 0;
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
        n += line.contains(text) ? 1 : 0;
    return n;
}

// Every module of the writer's description matches what the agent cut out of the package.
void ExpectModules(const std::vector<FirmModuleData> &got, const QJsonArray &expected)
{
    ASSERT_EQ(got.size(), size_t(expected.size()));
    for (int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject m = expected[i].toObject();
        EXPECT_EQ(got[i].module.type, uint32_t(m.value("type").toInt()));
        EXPECT_EQ(got[i].module.index, uint32_t(m.value("index").toInt()));
        EXPECT_EQ(got[i].kind, m.value("kind").toInt());
        EXPECT_EQ(got[i].data.size(), m.value("size").toInt());
        EXPECT_EQ(QString(QCryptographicHash::hash(got[i].data, QCryptographicHash::Sha256).toHex()),
                  m.value("sha256").toString());
        EXPECT_EQ(QString(got[i].digest.toHex()), m.value("digest").toString());
        EXPECT_EQ(got[i].encrypted, m.value("encrypted").toBool());
    }
}

class Gen1AgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        ZAVLogger::CreateDebugger();
        folder = zavtest::TempRoot() + "/gen1-" + QUuid::createUuid().toString(QUuid::Id128);
        QDir().mkpath(folder);
        owner = std::make_unique<TestUpgradeOwner>(folder + "/ZAVData/firm_cache/");
        agent = std::make_unique<ZAVFirmServiceAgent1>(owner.get());
        agent->SetServiceUrl(Servers::Get().recorder.Url("/fw/versionlist.json"));
    }

    // Serves doc as the version list and fetches it under key.
    std::shared_ptr<Answers> FetchList(const QJsonObject &doc, const QString &key)
    {
        Servers::Get().recorder.SetScript(
            {{"/fw/versionlist.json",
              QJsonObject{{"status", 200}, {"body", QString(QJsonDocument(doc).toJson(QJsonDocument::Compact))},
                          {"content_type", "application/json"}}}});
        auto a = std::make_shared<Answers>();
        agent->GetConfigInfo(key, Record(a));
        EXPECT_TRUE(WaitAnswer(a, kAnswerMs));
        EXPECT_EQ(a->calls, 1);
        return a;
    }

    // One version whose big package is the nginx file name.
    static QJsonObject Version(const QString &version, const QString &url)
    {
        return QJsonObject{{"version", version}, {"date", "2026-01-02"}, {"url", url}, {"m0305", version + "&100"}};
    }

    std::shared_ptr<Answers> Download(const QString &version)
    {
        auto a = std::make_shared<Answers>();
        agent->GetFirmwareData(version, Record(a));
        EXPECT_TRUE(WaitAnswer(a, kAnswerMs));
        EXPECT_EQ(a->calls, 1) << "exactly one answer";
        return a;
    }

    std::vector<int> ProgressEvents(const QString &version) const
    {
        std::vector<int> out;
        for (const QJsonObject &e : owner->events) {
            EXPECT_EQ(e.value("EVENT").toString(), "download_package_progress");
            EXPECT_EQ(e.value("PACKAGE_VERSION").toString(), version);
            out.push_back(e.value("PROGRESS").toInt(-1));
        }
        return out;
    }

    // Loopback transfers may come all at once, so there may be no events at all; those that come
    // rise strictly (an equal value sends nothing) and are never 0.
    static void ExpectRisingProgress(const std::vector<int> &progress)
    {
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_GT(progress[i], 0);
            EXPECT_LE(progress[i], 100);
            if (i > 0) {
                EXPECT_GT(progress[i], progress[i - 1]) << "an equal value sends nothing";
            }
        }
    }

    // Serves the package at path from the recording server one byte at a time, listed as version.
    QString ServeDripping(const QString &path, const QString &version, int dripMs)
    {
        const QString bin = "/fw/drip-" + QUuid::createUuid().toString(QUuid::Id128) + ".bin";
        const QString url = Servers::Get().recorder.Url(bin);
        const QJsonObject doc{{"k", QJsonArray{Version(version, url)}}};
        Servers::Get().recorder.SetScript(QJsonObject{
            {"/fw/versionlist.json",
             QJsonObject{{"status", 200}, {"body", QString(QJsonDocument(doc).toJson(QJsonDocument::Compact))}}},
            {bin, QJsonObject{{"status", 200},
                              {"body_hex", QString::fromLatin1(ReadAll(path).toHex())},
                              {"mode", "drip"},
                              {"drip_ms", dripMs}}}});
        auto list = std::make_shared<Answers>();
        agent->GetConfigInfo("k", Record(list));
        EXPECT_TRUE(WaitAnswer(list, kAnswerMs));
        EXPECT_TRUE(list->ok);
        return url;
    }

    TrustTestCa trust;
    QString folder;
    std::unique_ptr<TestUpgradeOwner> owner;
    std::unique_ptr<ZAVFirmServiceAgent1> agent;
};

// Every header test in its order, the bounds the format leaves open, and the good forms. A
// rejected package adds nothing to the entry; the log names the failed test.
TEST_F(Gen1AgentTest, ParserChecksTheHeaderBeforeTakingAnyModule)
{
    const QStringList two{"3:5:0:300", "4:1:2:200:enc"};
    struct Case
    {
        const char *name;
        QStringList modules;
        const char *fault;
        bool ok;
        const char *logText; // main-page line of the failure
    };
    const Case cases[] = {
        {"63 bytes", two, "short63", false, "data size to small"},
        {"wrong magic", two, "magic", false, "invalid file header"},
        {"maker text of four letters", two, "maker4", false, "manufacture is not ZAV"},
        {"maker text of two letters", two, "maker2", false, "manufacture is not ZAV"},
        {"header length off by one", two, "length_plus1", false, "length or version error!"},
        {"stored CRC wrong", two, "crc", false, "file head checksum fail"},
        {"entry changed after the CRC", two, "entry_tamper", false, "file head checksum fail"},
        {"package ends inside its header", two, "header_cut", false, "package shorter than its header"},
        {"last image cut short", two, "truncated", false, "module data out of package"},
        {"offset plus size wraps 32 bits", two, "offset_wrap", false, "module data out of package"},
        {"no modules", {}, "none", true, nullptr},
        {"two modules", two, "none", true, nullptr},
        {"one endpoint, two kinds", {"1:0:0:64", "1:0:2:65:enc", "31:7:1:1"}, "none", true, nullptr},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder + QStringLiteral("/p%1.bin").arg(i++);
        const QJsonObject described = WritePackage(path, c.modules, c.fault);
        const QByteArray package = ReadAll(path);
        ASSERT_EQ(package.size(), described.value("size").toInt());

        tagFIRM_PACK_CFG_INFO1 entry;
        entry.module_firmwares.push_back(FirmModuleData{}); // not emptied by the parser
        const int before = c.logText ? LogCount(c.logText) : 0;
        EXPECT_EQ(ZAVFirmServiceAgent1::ParserFirmData(entry, package), c.ok);
        if (!c.ok) {
            EXPECT_EQ(entry.module_firmwares.size(), 1u) << "nothing taken from a rejected package";
            EXPECT_TRUE(zavtest::WaitFor([&] { return LogCount(c.logText) > before; }));
            continue;
        }
        ASSERT_GE(entry.module_firmwares.size(), 1u);
        entry.module_firmwares.erase(entry.module_firmwares.begin());
        ExpectModules(entry.module_firmwares, described.value("modules").toArray());
        // One line per module: type, kind, size, digest and the encrypted flag.
        for (const QJsonValue &m : described.value("modules").toArray()) {
            const QJsonObject o = m.toObject();
            const QByteArray line = QStringLiteral("Size: %1 Hash: %2 ENC: %3")
                                        .arg(o.value("size").toInt(), 8)
                                        .arg(o.value("digest").toString())
                                        .arg(o.value("encrypted").toBool() ? 1 : 0, 5)
                                        .toUtf8();
            EXPECT_TRUE(zavtest::HasLogLine(line)) << line.constData();
        }
    }
}

// The encrypted flag compares the two digests; the module's digest is always the second.
TEST_F(Gen1AgentTest, EncryptedFlagComparesTheTwoDigests)
{
    const QString path = folder + "/enc.bin";
    WritePackage(path, {"12:0:0:50"});
    QByteArray package = ReadAll(path);
    tagFIRM_PACK_CFG_INFO1 plain;
    ASSERT_TRUE(ZAVFirmServiceAgent1::ParserFirmData(plain, package));
    ASSERT_EQ(plain.module_firmwares.size(), 1u);
    EXPECT_FALSE(plain.module_firmwares[0].encrypted);

    // One byte of the first digest changed, the header CRC made good again by hand (the same
    // CRC the writer uses: reflected 0x1021, seed 0x3692).
    package[64 + 20] = char(package[64 + 20] ^ 0x5A);
    uint16_t crc = 0x3692;
    for (int i = 0; i < 64 + 52; ++i) {
        crc ^= uint8_t(package[i]);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    package[64 + 52] = char(crc & 0xFF);
    package[64 + 53] = char(crc >> 8);
    tagFIRM_PACK_CFG_INFO1 changed;
    ASSERT_TRUE(ZAVFirmServiceAgent1::ParserFirmData(changed, package));
    ASSERT_EQ(changed.module_firmwares.size(), 1u);
    EXPECT_TRUE(changed.module_firmwares[0].encrypted);
    EXPECT_EQ(changed.module_firmwares[0].digest, plain.module_firmwares[0].digest);
}

// The version list: objects only, module keys by type, index and kind, the value's two fields
// each optional, the largest version, and a key the document lacks.
TEST_F(Gen1AgentTest, VersionListIsReadFromTheServer)
{
    const QJsonObject doc{
        {"aircraft",
         QJsonArray{
             "not an object",
             QJsonObject{{"version", "01.02.03.04"},
                         {"date", "2025-11-30"},
                         {"url", "https://example.invalid/a.bin"},
                         {"release_note", QJsonObject{{"en", "fixes"}}},
                         {"m0100", "01.00.00.01&100"},
                         {"m0100_2", "01.00.00.02&7"},
                         {"m0305", "02.00.00.06"},
                         // Empty fields are dropped: the number alone is read as the version.
                         {"m3107_1", "&100"},
                         {"m0002", "255.255.255.255&0100"},
                         {"m0800", ""},
                         {"m3200", "01.00.00.00&100"}, // type out of range: not a module key
                         {"m0108", "01.00.00.00&100"}}, // index out of range
             42,
             QJsonObject{{"version", "01.02"}, {"release_note", "text, not an object"}},
         }},
        {"other", QJsonArray{QJsonObject{{"version", "09.09.09.09"}}}},
    };
    const auto a = FetchList(doc, "aircraft");
    ASSERT_TRUE(a->ok);
    EXPECT_TRUE(a->result.isEmpty());
    const auto &entries = agent->VersionEntries();
    ASSERT_EQ(entries.size(), 2u);

    const tagFIRM_PACK_CFG_INFO1 &e = entries[0];
    EXPECT_EQ(e.version.text, "01.02.03.04");
    EXPECT_EQ(e.version.packed, 0x01020304u);
    EXPECT_EQ(e.date, "2025-11-30");
    EXPECT_EQ(e.url, "https://example.invalid/a.bin");
    EXPECT_EQ(e.release_note.value("en").toString(), "fixes");
    struct Item
    {
        uint32_t type, index;
        int kind;
        uint32_t packed;
        bool flag;
    };
    // Ordered by type, index, kind whatever the document's order.
    const Item expected[] = {
        {0, 2, 0, 0xFFFFFFFFu, true}, {1, 0, 0, 0x01000001u, true}, {1, 0, 2, 0x01000002u, false},
        {3, 5, 0, 0x02000006u, false}, {8, 0, 0, 0u, false},        {31, 7, 1, 0x64000000u, false},
    };
    ASSERT_EQ(e.module_versions.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const FirmModuleVersionItem &got = e.module_versions[i];
        EXPECT_EQ(got.module.type, expected[i].type);
        EXPECT_EQ(got.module.index, expected[i].index);
        EXPECT_EQ(got.kind, expected[i].kind);
        EXPECT_EQ(got.version.packed, expected[i].packed);
        EXPECT_EQ(got.flag, expected[i].flag);
    }
    EXPECT_TRUE(e.module_versions[4].version.text.isEmpty());
    // Kind 0 and kind 2 of 0x0100, no kind 1.
    EXPECT_NE(e.GetFirmCfgInfo(MODULE_ID(1, 0), 0), nullptr);
    EXPECT_EQ(e.GetFirmCfgInfo(MODULE_ID(1, 0), 1), nullptr);
    EXPECT_EQ(e.GetFirmCfgInfo(MODULE_ID(1, 0), 2)->version.packed, 0x01000002u);

    // Missing fields of a short version read as 0; a release note that is no object is empty.
    EXPECT_EQ(entries[1].version.packed, 0x01020000u);
    EXPECT_TRUE(entries[1].release_note.isEmpty());
    EXPECT_TRUE(entries[1].url.isEmpty());

    // A key the document lacks: success with no entries.
    const auto none = FetchList(doc, "goggles");
    EXPECT_TRUE(none->ok);
    EXPECT_TRUE(agent->VersionEntries().empty());
}

// A failed list keeps the old entries and names step 1; FindModuleFirmIndex takes the first of
// equal versions.
TEST_F(Gen1AgentTest, FailedListKeepsTheEntries)
{
    const QJsonObject doc{{"k", QJsonArray{Version("01.00.00.01", "u1"), Version("01.00.00.02", "u2"),
                                           Version("01.00.00.01", "u3")}}};
    ASSERT_TRUE(FetchList(doc, "k")->ok);
    ASSERT_EQ(agent->VersionEntries().size(), 3u);
    EXPECT_EQ(agent->FindModuleFirmIndex("01.00.00.01"), 0);
    EXPECT_EQ(agent->FindModuleFirmIndex("01.00.00.02"), 1);
    EXPECT_EQ(agent->FindModuleFirmIndex("1.0.0.2"), -1);

    struct Case
    {
        const char *name;
        QJsonObject answer;
        int type, sub;
    };
    const Case cases[] = {
        {"body that is no JSON", QJsonObject{{"status", 200}, {"body", "<html>oops"}}, 2, 0},
        {"server error", QJsonObject{{"status", 500}, {"body", "{}"}}, 3, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Servers::Get().recorder.SetScript({{"/fw/versionlist.json", c.answer}});
        auto a = std::make_shared<Answers>();
        agent->GetConfigInfo("k", Record(a));
        ASSERT_TRUE(WaitAnswer(a, kAnswerMs));
        EXPECT_EQ(a->calls, 1);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(Code(a->result, "ERROR_TYPE_CODE"), c.type);
        if (c.sub != -2) {
            EXPECT_EQ(Code(a->result, "ERROR_SUB_CODE"), c.sub);
        }
        EXPECT_EQ(Code(a->result, "ERROR_STEP_CODE"), 1);
        EXPECT_EQ(agent->VersionEntries().size(), 3u);
    }
}

// A big package over HTTPS: modules cut out exactly as written, progress events rising without
// repeats and never 0, one answer.
TEST_F(Gen1AgentTest, DownloadsAndSplitsTheBigPackage)
{
    const QString name = "gen1-good-" + QUuid::createUuid().toString(QUuid::Id128) + ".bin";
    const QJsonObject described =
        WritePackage(Servers::Get().filesFolder + "/" + name, {"3:5:0:2000000", "4:0:0:1500000:enc", "12:2:1:700"});
    const QString url = Servers::Get().nginx.Url("/files/" + name);
    ASSERT_TRUE(FetchList(QJsonObject{{"k", QJsonArray{Version("02.00.00.01", url)}}}, "k")->ok);

    // A version that is not listed is refused at once, without a request.
    const int logged = Servers::Get().nginx.AccessLog().size();
    auto missing = std::make_shared<Answers>();
    agent->GetFirmwareData("02.00.00.09", Record(missing));
    EXPECT_EQ(missing->calls, 1);
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(Code(missing->result, "ERROR_TYPE_CODE"), 4);
    EXPECT_EQ(Code(missing->result, "ERROR_SUB_CODE"), 1);

    const auto a = Download("02.00.00.01");
    ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().constData();
    EXPECT_TRUE(a->result.isEmpty());
    EXPECT_EQ(Servers::Get().nginx.AccessLog().size(), logged + 1);
    ExpectModules(agent->VersionEntries()[0].module_firmwares, described.value("modules").toArray());

    ExpectRisingProgress(ProgressEvents("02.00.00.01"));

    // A second download starts over: the entry's images are replaced, not added to.
    owner->events.clear();
    ASSERT_TRUE(Download("02.00.00.01")->ok);
    EXPECT_EQ(agent->VersionEntries()[0].module_firmwares.size(), 3u);
}

// A package that arrives byte by byte reports the same percentage many times over: each value
// reaches the front end once, rising, and the first 0 never does.
TEST_F(Gen1AgentTest, ProgressEventsRiseWithoutRepeats)
{
    const QString path = folder + "/drip.bin";
    const QJsonObject described = WritePackage(path, {"3:5:0:150"});
    ASSERT_GT(described.value("size").toInt(), 200); // several bytes per percent
    ServeDripping(path, "06.00.00.00", 10);
    const auto a = Download("06.00.00.00");
    ASSERT_TRUE(a->ok);
    const std::vector<int> progress = ProgressEvents("06.00.00.00");
    EXPECT_GE(progress.size(), 3u);
    ExpectRisingProgress(progress);
    ExpectModules(agent->VersionEntries()[0].module_firmwares, described.value("modules").toArray());
}

// Broken packages and broken transfers: the failure's codes, one answer, nothing handed on, and
// with the cache in use the bad copy is not kept; the repaired package is then fetched anew.
TEST_F(Gen1AgentTest, RejectedPackageIsNotKeptInTheCache)
{
    owner->use_cache = 1;
    struct Case
    {
        const char *fault;
    };
    const Case cases[] = {{"crc"}, {"truncated"}, {"offset_wrap"}, {"maker4"}, {"short63"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        const QString name = QStringLiteral("gen1-%1-%2.bin").arg(c.fault, QUuid::createUuid().toString(QUuid::Id128));
        const QString served = Servers::Get().filesFolder + "/" + name;
        WritePackage(served, {"3:5:0:4000", "4:0:0:300"}, c.fault);
        const QString url = Servers::Get().nginx.Url("/files/" + name);
        ASSERT_TRUE(FetchList(QJsonObject{{"k", QJsonArray{Version("03.00.00.00", url)}}}, "k")->ok);

        const auto bad = Download("03.00.00.00");
        EXPECT_FALSE(bad->ok);
        EXPECT_EQ(Code(bad->result, "ERROR_TYPE_CODE"), 2);
        EXPECT_EQ(Code(bad->result, "ERROR_SUB_CODE"), 0);
        EXPECT_TRUE(agent->VersionEntries()[0].module_firmwares.empty());
        const QString cached = ZAVWebFileGetter::SmallFileCacheFolder() + "/" + name;
        EXPECT_FALSE(QFile::exists(cached)) << "a rejected package must not stay in the cache";

        // The server now has the good package under the same address: it is downloaded again
        // (not answered from a cached bad copy) and accepted, and then kept in the cache.
        const QJsonObject good = WritePackage(served, {"3:5:0:4000", "4:0:0:300"}, "none", 9);
        const int requests = Servers::Get().nginx.AccessLog().size();
        const auto fixed = Download("03.00.00.00");
        ASSERT_TRUE(fixed->ok);
        EXPECT_EQ(Servers::Get().nginx.AccessLog().size(), requests + 1);
        ExpectModules(agent->VersionEntries()[0].module_firmwares, good.value("modules").toArray());
        EXPECT_TRUE(QFile::exists(cached));

        // A cached good package answers from disk: one event of 100, no request.
        owner->events.clear();
        ASSERT_TRUE(Download("03.00.00.00")->ok);
        EXPECT_EQ(Servers::Get().nginx.AccessLog().size(), requests + 1);
        EXPECT_EQ(ProgressEvents("03.00.00.00"), std::vector<int>{100});
        QFile::remove(cached);
    }
}

// Transfers that fail: the request's failure object is handed on unchanged, exactly once.
TEST_F(Gen1AgentTest, FailedTransferAnswersOnceWithTheRequestsError)
{
    const QString bin = QStringLiteral("/fw/pkg-") + QUuid::createUuid().toString(QUuid::Id128) + ".bin";
    const QString path = folder + "/cut.bin";
    WritePackage(path, {"3:5:0:5000"});
    const QString hex = QString::fromLatin1(ReadAll(path).toHex());
    struct Case
    {
        const char *name;
        QJsonObject answer;
    };
    const Case cases[] = {
        {"not found", QJsonObject{{"status", 404}, {"body", "missing"}}},
        {"connection cut short", QJsonObject{{"status", 200}, {"body_hex", hex}, {"mode", "cut"}, {"cut_at", 1000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject script{{bin, c.answer}};
        Servers::Get().recorder.SetScript(script);
        const QString url = Servers::Get().recorder.Url(bin);
        agent->SetServiceUrl(Servers::Get().recorder.Url("/fw/versionlist.json"));
        const QJsonObject doc{{"k", QJsonArray{Version("04.00.00.00", url)}}};
        script.insert("/fw/versionlist.json",
                      QJsonObject{{"status", 200}, {"body", QString(QJsonDocument(doc).toJson(QJsonDocument::Compact))}});
        Servers::Get().recorder.SetScript(script);
        auto list = std::make_shared<Answers>();
        agent->GetConfigInfo("k", Record(list));
        ASSERT_TRUE(WaitAnswer(list, kAnswerMs));
        ASSERT_TRUE(list->ok);

        const auto a = Download("04.00.00.00");
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(Code(a->result, "ERROR_TYPE_CODE"), 3) << QJsonDocument(a->result).toJson().constData();
        EXPECT_FALSE(a->result.contains("ERROR_STEP_CODE"));
        EXPECT_TRUE(agent->VersionEntries()[0].module_firmwares.empty());
    }
}

// A list fetched while a download runs replaces the entry: the package is not taken into a
// different entry, and the download fails as a version that is no longer listed.
// An agent destroyed while its request is out answers nothing, and nothing of it runs when the
// stalled request is given up.
TEST_F(Gen1AgentTest, AgentGoneMeansNoAnswer)
{
    Servers::Get().recorder.SetScript(QJsonObject{{"/fw/versionlist.json", QJsonObject{{"mode", "stall"}}}});
    Servers::Get().recorder.ClearRecords();
    auto a = std::make_shared<Answers>();
    agent->GetConfigInfo("k", Record(a));
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
    agent.reset();
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(a->calls, 0);
}

TEST_F(Gen1AgentTest, ListReplacedDuringTheDownload)
{
    const QString path = folder + "/slow.bin";
    WritePackage(path, {"3:5:0:100"});
    const QString bin = "/fw/slow.bin";
    const QString url = Servers::Get().recorder.Url(bin);
    auto script = [&](const QString &packageUrl) {
        const QJsonObject doc{{"k", QJsonArray{Version("05.00.00.00", packageUrl)}}};
        return QJsonObject{
            {"/fw/versionlist.json",
             QJsonObject{{"status", 200}, {"body", QString(QJsonDocument(doc).toJson(QJsonDocument::Compact))}}},
            {bin, QJsonObject{{"status", 200},
                              {"body_hex", QString::fromLatin1(ReadAll(path).toHex())},
                              {"mode", "drip"},
                              {"drip_ms", 20}}}};
    };
    Servers::Get().recorder.SetScript(script(url));
    auto list = std::make_shared<Answers>();
    agent->GetConfigInfo("k", Record(list));
    ASSERT_TRUE(WaitAnswer(list, kAnswerMs));

    auto a = std::make_shared<Answers>();
    agent->GetFirmwareData("05.00.00.00", Record(a));
    // The same version now comes from another address.
    Servers::Get().recorder.SetScript(script(url + "?moved=1"));
    auto relist = std::make_shared<Answers>();
    agent->GetConfigInfo("k", Record(relist));
    ASSERT_TRUE(WaitAnswer(relist, kAnswerMs));
    ASSERT_TRUE(relist->ok);
    ASSERT_EQ(a->calls, 0) << "the drip must outlast the list";

    ASSERT_TRUE(WaitAnswer(a, kAnswerMs));
    EXPECT_EQ(a->calls, 1);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(Code(a->result, "ERROR_TYPE_CODE"), 4);
    EXPECT_EQ(Code(a->result, "ERROR_SUB_CODE"), 1);
    EXPECT_TRUE(agent->VersionEntries()[0].module_firmwares.empty());
}

// The front end sees the progress events: the owner's events go through a real view, enciphered,
// to ws_client.py in another process.
TEST_F(Gen1AgentTest, ProgressEventsReachARealWebSocketClient)
{
    auto viewOwner = std::make_unique<FrontEndOwner>(folder + "/ZAVData/firm_cache/");
    ASSERT_TRUE(viewOwner->front_end.Start());
    agent = std::make_unique<ZAVFirmServiceAgent1>(viewOwner.get());
    agent->SetServiceUrl(Servers::Get().recorder.Url("/fw/versionlist.json"));
    FrontEndOwner &frontEndOwner = *viewOwner;
    owner = std::move(viewOwner);

    const QString path = folder + "/ws.bin";
    WritePackage(path, {"3:5:0:150"});
    ServeDripping(path, "07.00.00.00", 5);
    ASSERT_TRUE(Download("07.00.00.00")->ok);
    const std::vector<int> sent = ProgressEvents("07.00.00.00");
    ASSERT_FALSE(sent.empty());

    const std::vector<QJsonObject> events = frontEndOwner.front_end.WaitEvents("download_package_progress", sent.size());
    std::vector<int> received;
    for (const QJsonObject &event : events) {
        EXPECT_EQ(event.value("PACKAGE_VERSION").toString(), "07.00.00.00");
        received.push_back(event.value("PROGRESS").toInt(-1));
    }
    EXPECT_EQ(received, sent);
    ExpectRisingProgress(received);
    // Nothing but these events reached the client.
    EXPECT_EQ(frontEndOwner.front_end.Lines().size(), sent.size() + 1);
}

} // namespace
