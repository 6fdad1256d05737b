// The pack-based firmware agent against real HTTPS peers: the recording server answers the list
// and configuration requests (and checks their signatures), nginx serves the firmware files.
// Configurations are signed by the independent writer (signed_image.py) with keys made by
// openssl; tampered, truncated and mis-signed copies come from the same writer.
#include "../web/LogRecords.h"
#include "../web/WebCalls.h"
#include "../web/WebTestServers.h"
#include "TestUpgradeOwner.h"
#include "AgentAnswers.h"
#include "UpgradeFrontEnd.h"
#include "UpgradeTestKeys.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVDeviceDll.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVWebFileGetter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <algorithm>
#include <memory>
#include <vector>

using namespace webtest;
using namespace upgradetest;

namespace {

// Field names the recording server is told to check the signature over, first for a list request
// and then for a configuration request. The firmware and release-note tests build longer lists of
// their own, because those requests also sign the module or the language.
const QJsonArray kListSigned{"product_id", "token"};
const QJsonArray kCfgSigned{"product_id", "product_version", "token"};

// The digest comes out in lower-case hex. Several cases below turn it to upper case to show that
// the agent compares digests as exact text.
QString Md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Bytes that depend only on size and seed, so a test can rebuild the expected content instead of
// storing it. The product wraps at 32 bits and the shift picks bits 13 to 20: for i + seed = 1 it
// gives 0x9E3779B1 >> 13 = 0x4F1BB, so the byte is 0xBB. Neighbouring seeds give the same sequence
// moved by one place, which still makes the contents and their digests differ.
QByteArray Pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((uint32_t(i + seed) * 2654435761u) >> 13);
    return bytes;
}

// What the configuration promises about a module, which need not be what a server delivers. A test
// that wants a bad transfer keeps the promised bytes here and puts other content on the server, or
// overrides the digest.
struct ModuleSpec
{
    QString id;
    QString file;
    QByteArray bytes;
    QString md5;       // empty: the bytes' own digest
    qint64 size = -1;  // -1: the bytes' own size
};

// Builds a configuration with one release element and the modules in the order given, which is
// also the order the agent downloads them in. MakeConfig gets the description as JSON. Sizes are
// passed as text, like the other attributes.
QByteArray ConfigXml(const QString &version, const std::vector<ModuleSpec> &modules)
{
    QJsonArray list;
    for (const ModuleSpec &m : modules) {
        // The file name is the element's text while everything else is an attribute, so a name
        // with a separator or dots goes into the configuration just as the test wrote it.
        list.append(QJsonObject{
            {"attrs", QJsonObject{{"id", m.id},
                                  {"version", "01.02.03.04"},
                                  {"size", QString::number(m.size < 0 ? m.bytes.size() : m.size)},
                                  {"md5", m.md5.isEmpty() ? Md5(m.bytes) : m.md5}}},
            {"text", m.file}});
    }
    const QJsonObject spec{{"release", QJsonObject{{"version", version}, {"antirollback", "1"}, {"from", "2026/01/02"}}},
                           {"modules", list}};
    return MakeConfig(QJsonDocument(spec).toJson(QJsonDocument::Compact));
}

// The whole XML becomes the only block of the container. The key is a parameter so that a test can
// sign the same XML with a key the agent accepts (set1Prak) or with one it does not (rogue).
QByteArray Signed(const QByteArray &xml, const QString &key) { return MakeImage({key, "PRAK", "", {xml}, {}}); }

// A scripted answer for binary content. The body travels as hex because the script is JSON, whose
// strings cannot carry arbitrary bytes; signedKeys names the fields whose signature the server
// checks before it answers.
QJsonObject FileAnswer(const QByteArray &bytes, const QJsonArray &signedKeys)
{
    return QJsonObject{{"body_hex", QString::fromLatin1(bytes.toHex())},
                       {"content_type", "application/octet-stream"},
                       {"signed", signedKeys}};
}

// One entry of the server's pack list. An empty subTypes leaves the pack open to both kinds of
// device tested here, while a list such as {"7"} ties it to devices of that sub-product type.
QJsonObject ListEntry(const QString &version, const QJsonArray &subTypes = {})
{
    return QJsonObject{{"product_version", version},
                       {"released_time", "2026-01-02"},
                       {"flow", "normal"},
                       {"sub_product_types", subTypes}};
}

// Decodes the value fully, so the checks do not depend on how the agent escaped it. An absent key
// also gives an empty string, so tests that must tell absent from empty ask hasQueryItem instead.
QString Query(const QJsonObject &record, const QString &key)
{
    return QUrlQuery(record.value("query").toString()).queryItemValue(key, QUrl::FullyDecoded);
}

// Requests to one path, in the order the recorder returns them. They reach back to the last
// ClearRecords, so a test that reads index 0 in a loop has to clear the records in each round.
QJsonArray RecordsOf(const QString &path)
{
    QJsonArray out;
    for (const QJsonValue &r : Servers::Get().recorder.Records()) {
        if (r.toObject().value("path").toString() == path)
            out.append(r);
    }
    return out;
}

// Counts matching lines in the access log. These tests do not clear that log, so they compare the
// counts before and after a download. The exception is fw2-never.bin, which is expected at zero
// outright: no test may really fetch a file of that name.
int NginxFetches(const QString &fileName)
{
    int n = 0;
    for (const QString &line : Servers::Get().nginx.AccessLog()) {
        if (line.contains("/getfile/firmware?") && line.contains("filename=" + fileName))
            ++n;
    }
    return n;
}

class Agent2Test : public ::testing::Test
{
protected:
    // Puts the process-wide state (recorder, app model, device options) into a known condition,
    // then builds the owner and the agent. The service URL starts at the recorder; tests that
    // download real files switch it to nginx afterwards.
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        ASSERT_TRUE(m_dir.isValid());
        Keys();
        ZAVLogger::CreateDebugger();
        // The servers are shared by the tests of this process, so requests recorded for an earlier
        // test would otherwise count in this one.
        Servers::Get().recorder.ClearRecords();
        // ExpectNoSecretLogged searches the log for this token and the e-mail below, so both texts
        // have to stay the same in the two places.
        AppModel().setValue("user_token", "Tok-Secret-417");
        AppModel().setValue("email", "pilot@example.org");
        // Lower case on purpose: the list test expects the agent to send the country as "DE".
        AppModel().setValue("country_type", "de");
        ZAVDeviceDll::g_DllOptions.options = QJsonObject();
        // Ends with a slash because the tests append file names directly. The folder lies two
        // levels inside the temporary one, so a module named "../x" would land in ZAVData, where a
        // test can look for it.
        m_cache = m_dir.path() + "/ZAVData/firm_cache/";
        m_owner = std::make_unique<TestUpgradeOwner>(m_cache);
        m_owner->attribute.device_name = "test-air-bravo";
        // The agent gets a plain pointer to the owner, so the owner has to exist first and outlive
        // it.
        m_agent = std::make_unique<ZAVFirmServiceAgent2>(m_owner.get());
        m_agent->SetServiceUrl(Servers::Get().recorder.Url(""));
    }
    void TearDown() override
    {
        // The agent goes first, while its owner still exists. gtest also calls this after a failed
        // SetUp, when the pointer may still be empty; reset accepts that.
        m_agent.reset();
        // The clock, the device options and the key override are global and would carry over into
        // the next test. Restoring them here also covers tests that an ASSERT ended early.
        ZAVClock::Install(nullptr);
        ZAVDeviceDll::g_DllOptions.options = QJsonObject();
        ZAVKeyStore::SetOverride("firmware_unsigned_cfg_products", QByteArray());
    }

    // The server's list of the given entries, and for each version the answer of its configuration.
    void Serve(const QJsonArray &entries, const QJsonObject &configs)
    {
        // Configurations are chosen by the product_version in the query. A version without an
        // entry in configs has no scripted answer, which is how a test makes a single
        // configuration fail.
        Servers::Get().recorder.SetScript(QJsonObject{
            {"/getfile/getallfile",
             QJsonObject{{"body", QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))},
                         {"signed", kListSigned}}},
            {"/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", configs}}}}},
        });
    }

    // Runs one list request to its end and checks that it was answered exactly once. Success or
    // failure is left to the caller, since both are valid outcomes here.
    std::shared_ptr<Answers> FetchList(const QString &product = "pid-bravo")
    {
        auto a = std::make_shared<Answers>();
        m_agent->GetConfigInfo(product, Record(a));
        EXPECT_TRUE(WaitAnswer(a));
        EXPECT_EQ(a->calls, 1);
        return a;
    }

    // A pack made from a signed configuration through the real parser, as GetConfigInfo leaves it.
    tagFIRM_PACK_CFG_INFO2 Pack(const QString &version, const std::vector<ModuleSpec> &modules)
    {
        // The pack is filled in two steps: the list entry gives the version and the list fields,
        // then the checked configuration gives the modules. cfg_data keeps the whole signed
        // container, while the parser gets what GetCheckedCfgData returns for it.
        const QByteArray container = Signed(ConfigXml(version, modules), Keys().set1Prak);
        tagFIRM_PACK_CFG_INFO2 pack;
        pack.ParseFirmPackListItem(ListEntry(version));
        pack.cfg_data = container;
        pack.ParseFirmPackCfg(GetCheckedCfgData(container));
        return pack;
    }

    // Firmware files as nginx serves them.
    static void ServeFile(const QString &name, const QByteArray &bytes)
    {
        // Truncate matters when a name is written again with shorter content, since old bytes
        // would otherwise remain at the end. The file is closed when f goes out of scope, so nginx
        // sees the complete content once the helper returns. A failed ASSERT leaves only this
        // helper, not the calling test.
        QFile f(Servers::Get().filesFolder + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Neither the user's token nor the e-mail reaches any line of the log file.
    static void ExpectNoSecretLogged()
    {
        // Lines still held back by the logger would escape the search, so they are written out
        // first.
        ZAVLogger::Flush();
        for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData())) {
            EXPECT_FALSE(line.contains("Tok-Secret-417")) << line.toStdString();
            EXPECT_FALSE(line.contains("pilot@example.org")) << line.toStdString();
            // In a URL the @ appears as %40, so a logged request could carry the address in a form
            // the plain search does not find.
            EXPECT_FALSE(line.contains("pilot%40example.org")) << line.toStdString();
        }
    }

    QTemporaryDir m_dir;
    QString m_cache;
    TrustTestCa m_trust;
    // Declared before the agent, so that members, which are destroyed in reverse order, release
    // the agent first even without TearDown.
    std::unique_ptr<TestUpgradeOwner> m_owner;
    std::unique_ptr<ZAVFirmServiceAgent2> m_agent;
};

// ---------------------------------------------------------------------------------------------
// Pack list and configurations

TEST_F(Agent2Test, ListAndSignedConfigurationsFillThePacksInServerOrder)
{
    const QByteArray good = ConfigXml("01.00.0100", {{"0801", "air.bin", Pattern(40, 1)}});
    const QByteArray second = ConfigXml("02.00.0001", {{"0802", "cam.bin", Pattern(50, 2)}});
    // Flipping one bit three bytes before the end keeps the length, so a size check alone could
    // not tell this container from the good one.
    QByteArray tampered = Signed(second, Keys().set1Prak);
    tampered[tampered.size() - 3] = char(tampered[tampered.size() - 3] ^ 0x20);
    // Still complete here; the last 40 bytes are cut off where the answer is scripted below.
    const QByteArray truncated = Signed(ConfigXml("01.09.9999", {{"0803", "rc.bin", Pattern(60, 3)}}), Keys().set1Prak);
    // Text and a number stand between the real entries to show that the agent steps over them
    // without losing its place. Of the seven elements, four are packs for this device, and those
    // four configurations are expected to be requested.
    const QJsonArray entries{ListEntry("01.00.0100"), "not an entry", ListEntry("02.00.0001"), 42,
                             ListEntry("01.09.9999"), ListEntry("03.00.0000"),
                             ListEntry("09.00.0000", QJsonArray{"7"})};
    Serve(entries, QJsonObject{
                       {"01.00.0100", FileAnswer(Signed(good, Keys().set1Prak), kCfgSigned)},
                       {"02.00.0001", FileAnswer(tampered, kCfgSigned)},
                       {"01.09.9999", FileAnswer(truncated.left(truncated.size() - 40), kCfgSigned)},
                       {"03.00.0000", FileAnswer(Signed(good, Keys().rogue), kCfgSigned)},
                   });
    // Set only to show that the list request does not send a role; the release-note request does.
    m_owner->attribute.upgrade_role = "pilot";
    m_agent->SetFetchListDeviceInfo(std::make_shared<UpgradeFetchListDeviceInfo>(
        UpgradeFetchListDeviceInfo{"RC-SN-1", "01.02.0304", UpgradeFetchListDeviceInfo::kRemoteController}));

    // Leftovers of earlier downloads: the name ending in .cache stands for an unfinished file and
    // the other for a finished one. Only the first may disappear.
    QDir().mkpath(m_cache);
    WriteFile(m_cache + "old.cfg.sig.cache", "partial");
    WriteFile(m_cache + "old.cfg.sig", "whole");

    const auto a = FetchList();
    ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().toStdString();
    EXPECT_TRUE(a->result.isEmpty());

    // Non-objects are skipped and the sub-product pack is not for this device. Tampered,
    // truncated and foreign-signed configurations take their packs off the list, though each was
    // asked for (the requests below): none is offered, none is the latest, none can be downloaded.
    ASSERT_EQ(m_agent->cfg_info_list_.size(), 1u);
    const auto &list = m_agent->cfg_info_list_;
    EXPECT_EQ(list[0].version.text, "01.00.0100");
    ASSERT_EQ(list[0].modules.size(), 1u);
    EXPECT_EQ(list[0].modules[0].file_name, "air.bin");
    EXPECT_EQ(list[0].antirollback, 1);
    // The refused packs 02.00.0001, 01.09.9999 and 03.00.0000 are all higher, so this value shows
    // that they no longer take part in the comparison.
    EXPECT_EQ(m_agent->GetLatestVersion(), "01.00.0100");
    for (const char *version : {"02.00.0001", "01.09.9999", "03.00.0000"}) {
        SCOPED_TRACE(version);
        EXPECT_TRUE(zavtest::HasLogLine(QByteArray("IsFileSignCheckOk failed! version: ") + version));
        auto r = std::make_shared<Answers>();
        // The refusal comes within the call, with no server involved, so the answer can be checked
        // without waiting. Sub code 1 is the one for a version that is not in the list.
        m_agent->GetFirmwareData(QString::fromLatin1(version), Record(r));
        EXPECT_EQ(r->calls, 1);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->result.value("ERROR_SUB_CODE").toInt(), 1);
    }

    // Progress per configuration asked, of the packs still listed, rising and never 100.
    std::vector<int> progress;
    for (const QJsonObject &e : m_owner->events) {
        EXPECT_EQ(e.value("EVENT").toString(), "firmware_refresh_progress");
        // The default of -1 makes a missing PROGRESS stand out, where plain toInt would turn it
        // into a believable 0.
        progress.push_back(e.value("PROGRESS").toInt(-1));
    }
    // Each value is the position of the configuration divided by the packs still listed. The first
    // gives 0/4 = 0 and the second 1/4 = 25. The tampered pack then leaves the list, so the third
    // gives 1/3 = 33; the truncated one leaves too, so the last gives 1/2 = 50.
    EXPECT_EQ(progress, (std::vector<int>{0, 25, 33, 50}));

    // The requests: signed (the server refuses a wrong signature), the device facts by category,
    // no serial number without the user's consent.
    const QJsonArray lists = RecordsOf("/getfile/getallfile");
    ASSERT_EQ(lists.size(), 1);
    const QJsonObject listRequest = lists[0].toObject();
    const QJsonObject headers = listRequest.value("headers").toObject();
    EXPECT_EQ(Query(listRequest, "product_id"), "pid-bravo");
    EXPECT_EQ(Query(listRequest, "eng"), "false");
    EXPECT_EQ(Query(listRequest, "force_update"), "true");
    EXPECT_EQ(Query(listRequest, "country"), "DE");
    // Query would return an empty string for both an absent and an empty item, so absence is asked
    // for directly.
    EXPECT_FALSE(QUrlQuery(listRequest.value("query").toString()).hasQueryItem("sub_product_type"));
    EXPECT_FALSE(QUrlQuery(listRequest.value("query").toString()).hasQueryItem("role"));
    EXPECT_EQ(headers.value("x-rc-firm-ver").toString(), "01.02.0304");
    EXPECT_EQ(headers.value("x-app-ver").toString(), "kv2/csm/2.0.4");
    EXPECT_EQ(headers.value("x-country").toString(), "DE");
    // SetUp left the device options empty, so there is no consent and the serial number stays out,
    // while the firmware version is sent all the same.
    EXPECT_FALSE(headers.contains("x-rc-sn"));
    EXPECT_FALSE(headers.contains("x-drone-firm-ver"));
    const QJsonArray cfgs = RecordsOf("/getfile/download");
    // Fatal on purpose, since the loop below reads four records by index. The count also shows
    // that the sub-product pack was dropped before its configuration was asked for.
    ASSERT_EQ(cfgs.size(), 4);
    const QStringList asked{"01.00.0100", "02.00.0001", "01.09.9999", "03.00.0000"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Query(cfgs[i].toObject(), "product_version"), asked[i]);
        EXPECT_EQ(Query(cfgs[i].toObject(), "device"), "pc");
    }

    // The list as received is the cache file, compact JSON of the "data" array.
    QFile cache(m_cache + "pack.list");
    // Compared with the unfiltered entries: the text, the number and the sub-product pack are
    // still in the file, although the agent left them out of its own list.
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(cache.readAll()).array(), entries);

    // The request is logged, without the token or the e-mail.
    ASSERT_TRUE(zavtest::HasLogLine("/getfile/getallfile?"));
    ExpectNoSecretLogged();
    // Unfinished signed-file downloads are cleared with the list's answer.
    EXPECT_FALSE(QFile::exists(m_cache + "old.cfg.sig.cache"));
    EXPECT_TRUE(QFile::exists(m_cache + "old.cfg.sig"));
}

// Checks which headers describe the device. The category selects the header names, and the serial
// number goes out only when the "sn" option is the number 1; the text "1" and the number 0 both
// leave it out.
TEST_F(Agent2Test, DeviceHeadersFollowCategoryAndConsent)
{
    Serve(QJsonArray(), QJsonObject());
    struct Case
    {
        const char *name;
        int category;
        // A JSON value rather than an int, so that a case can carry consent as text.
        QJsonValue consent;
        const char *snHeader;
        // An empty name means that the case expects no device header at all.
        const char *verHeader;
        bool snSent;
    };
    const Case cases[] = {
        {"aircraft with consent", 0, 1, "x-drone-sn", "x-drone-firm-ver", true},
        {"remote controller with consent", 1, 1, "x-rc-sn", "x-rc-firm-ver", true},
        {"goggles, consent as text", 2, "1", "x-gl-sn", "x-gl-firm-ver", false},
        {"battery, consent 0", 3, 0, "x-battery-sn", "x-battery-firm-ver", false},
        {"unknown category", 0xffff, 1, "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Makes index 0 below the request of this case and not that of the first one.
        Servers::Get().recorder.ClearRecords();
        ZAVDeviceDll::g_DllOptions.options = QJsonObject{{"sn", c.consent}};
        m_agent->SetFetchListDeviceInfo(
            std::make_shared<UpgradeFetchListDeviceInfo>(UpgradeFetchListDeviceInfo{"SN-9", "07.00.0001", c.category}));
        const auto a = FetchList();
        EXPECT_TRUE(a->ok);
        const QJsonObject headers = RecordsOf("/getfile/getallfile")[0].toObject().value("headers").toObject();
        // Collects the device headers of all categories, so a header sent under another category's
        // name is noticed as well as a missing one. The expected count is two with a serial number
        // and one without.
        QStringList device;
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (it.key().endsWith("-sn") || it.key().endsWith("-firm-ver"))
                device << it.key();
        }
        if (*c.verHeader == 0) {
            EXPECT_TRUE(device.isEmpty()) << device.join(",").toStdString();
            continue;
        }
        EXPECT_EQ(headers.value(c.verHeader).toString(), "07.00.0001");
        EXPECT_EQ(headers.contains(c.snHeader), c.snSent);
        if (c.snSent) {
            EXPECT_EQ(headers.value(c.snHeader).toString(), "SN-9");
        }
        EXPECT_EQ(device.size(), c.snSent ? 2 : 1) << device.join(",").toStdString();
    }
    // Without facts no device header at all; an empty list answers success without events.
    Servers::Get().recorder.ClearRecords();
    m_agent->SetFetchListDeviceInfo(nullptr);
    EXPECT_TRUE(FetchList()->ok);
    const QJsonObject headers = RecordsOf("/getfile/getallfile")[0].toObject().value("headers").toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        EXPECT_FALSE(it.key().endsWith("-sn") || it.key().endsWith("-firm-ver")) << it.key().toStdString();
    // No packs means no configurations to fetch, and progress is reported only for configurations.
    EXPECT_TRUE(m_agent->cfg_info_list_.empty());
    EXPECT_TRUE(m_owner->events.isEmpty());
}

// The counterpart of the list test: this device name has sub-product type 7, so the pack for {"7"}
// stays, and so does the pack that names no type. The type is also sent with the list request and
// the configuration request.
TEST_F(Agent2Test, SubProductDeviceAsksWithItsTypeAndKeepsItsPacks)
{
    m_owner->attribute.device_name = "test-sub-kilo";
    const QByteArray cfg = Signed(ConfigXml("09.00.0000", {{"0801", "a.bin", Pattern(10, 4)}}), Keys().set1Prak);
    Serve(QJsonArray{ListEntry("09.00.0000", QJsonArray{"7"}), ListEntry("08.00.0000", QJsonArray())},
          QJsonObject{{"09.00.0000", FileAnswer(cfg, kCfgSigned)}, {"08.00.0000", FileAnswer(cfg, kCfgSigned)}});
    EXPECT_TRUE(FetchList()->ok);
    EXPECT_EQ(m_agent->cfg_info_list_.size(), 2u);
    EXPECT_EQ(Query(RecordsOf("/getfile/getallfile")[0].toObject(), "sub_product_type"), "7");
    EXPECT_EQ(Query(RecordsOf("/getfile/download")[0].toObject(), "sub_product_type"), "7");
}

// Plain XML without a container is refused by default and accepted only when the device name is in
// the key store's list, whose names are separated by "|".
TEST_F(Agent2Test, UnsignedConfigurationsOnlyForListedProducts)
{
    const QByteArray xml = ConfigXml("01.00.0100", {{"0801", "air.bin", Pattern(40, 1)}});
    Serve(QJsonArray{ListEntry("01.00.0100")}, QJsonObject{{"01.00.0100", FileAnswer(xml, kCfgSigned)}});
    // A refused configuration removes its pack but is no failure of the request, so the answer is
    // a success with an empty list.
    EXPECT_TRUE(FetchList()->ok);
    EXPECT_TRUE(m_agent->cfg_info_list_.empty());

    // Names are read as every list of names is: spaces around a name do not count.
    for (const char *listed : {"other|test-air-bravo", "other | test-air-bravo "}) {
        SCOPED_TRACE(listed);
        ZAVKeyStore::SetOverride("firmware_unsigned_cfg_products", listed);
        EXPECT_TRUE(FetchList()->ok);
        // at() throws on an empty list and so ends the test with a message, where operator[] would
        // read past the end.
        ASSERT_EQ(m_agent->cfg_info_list_.at(0).modules.size(), 1u);
        // With no container to unwrap, cfg_data holds the XML exactly as it was received.
        EXPECT_EQ(m_agent->cfg_info_list_.at(0).cfg_data, xml);
        EXPECT_TRUE(zavtest::HasLogLine("taken without a signature"));
    }
}

// Each failure has to name the step it happened in: 1 for the list, 2 for a configuration. Type 2
// stands for content that is not a JSON array, type 3 for a failed transfer. One agent runs all
// the cases, so they also show that a failure leaves it free for the next request.
TEST_F(Agent2Test, EveryListFailureAnswersOnceWithItsStep)
{
    const QByteArray cfg = Signed(ConfigXml("01.00.0100", {{"0801", "a.bin", Pattern(10, 4)}}), Keys().set1Prak);
    const QJsonArray two{ListEntry("01.00.0100"), ListEntry("02.00.0000")};
    struct Case
    {
        const char *name;
        QJsonObject script;
        int step;
        int type;
        // Marks the case whose server never answers, so that only this one runs on the manual
        // clock.
        bool stall = false;
    };
    const QString listText = QString::fromUtf8(QJsonDocument(two).toJson(QJsonDocument::Compact));
    // A correct list, used by the case in which the failure has to come from the second
    // configuration.
    const QJsonObject goodList{{"body", listText}, {"signed", kListSigned}};
    const Case cases[] = {
        {"garbage list", QJsonObject{{"/getfile/getallfile", QJsonObject{{"body", "<html>oops"}}}}, 1, 2},
        {"list is an object", QJsonObject{{"/getfile/getallfile", QJsonObject{{"body", R"({"code": 77})"}}}}, 1, 2},
        {"server error", QJsonObject{{"/getfile/getallfile", QJsonObject{{"status", 500}, {"body", "x"}}}}, 1, 3},
        {"list cut short", QJsonObject{{"/getfile/getallfile",
                                        QJsonObject{{"body", listText}, {"mode", "cut"}, {"cut_at", 10}}}}, 1, 3},
        {"second configuration missing",
         QJsonObject{{"/getfile/getallfile", goodList},
                     {"/getfile/download",
                      QJsonObject{{"by_query", QJsonObject{{"key", "product_version"},
                                                           {"answers", QJsonObject{{"01.00.0100",
                                                                                    FileAnswer(cfg, kCfgSigned)}}}}}}}},
         2, 3},
        {"list never answers", QJsonObject{{"/getfile/getallfile", QJsonObject{{"mode", "stall"}}}}, 1, 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Servers::Get().recorder.SetScript(c.script);
        m_owner->events.clear();
        std::shared_ptr<ZAVManualClock> clock;
        if (c.stall) {
            // Installed before the request starts, so that the guard time is measured on this
            // clock and the test need not wait for it in real time.
            clock = std::make_shared<ZAVManualClock>();
            ZAVClock::Install(clock);
        }
        auto a = std::make_shared<Answers>();
        m_agent->GetConfigInfo("pid", Record(a));
        if (c.stall) {
            // The clock may move only once the request has reached the server. The events handled
            // after that give a wrong early answer the chance to show itself before calls is
            // checked.
            ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
            EXPECT_EQ(a->calls, 0);
            clock->AdvanceMs(ZAVWebFileGetter::kGuardMs);
        }
        ASSERT_TRUE(WaitAnswer(a));
        EXPECT_EQ(a->calls, 1);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->result.value("ERROR_STEP_CODE").toInt(), c.step);
        EXPECT_EQ(a->result.value("ERROR_TYPE_CODE").toInt(), c.type);
        if (c.step == 2) {
            // The first configuration arrived and was kept; the second pack keeps its list fields.
            ASSERT_EQ(m_agent->cfg_info_list_.size(), 2u);
            EXPECT_EQ(m_agent->cfg_info_list_[0].modules.size(), 1u);
            EXPECT_TRUE(m_agent->cfg_info_list_[1].modules.empty());
            // The one event belongs to the configuration that arrived; the failed transfer of the
            // second adds none.
            EXPECT_EQ(m_owner->events.size(), 1);
        }
        // Back to the real clock for the next case. The records are cleared so that
        // WaitForRecords(1) in the stalled case waits for that case's own request.
        ZAVClock::Install(nullptr);
        Servers::Get().recorder.ClearRecords();
    }
}

// The stored list replaces a request only while an upgrade runs and only if the file is a JSON
// array. In the other cases the agent asks the server.
TEST_F(Agent2Test, CachedListIsReadOnlyWhileUpgrading)
{
    // The server and the cache file hold different versions, so the version in the answer tells
    // which of them was used.
    const QJsonArray served{ListEntry("05.00.0000")};
    Serve(served, QJsonObject{});
    QDir().mkpath(m_cache);
    const QJsonArray cached{ListEntry("01.00.0001")};
    struct Case
    {
        const char *name;
        bool upgrading;
        QByteArray file;
        const char *expected;
        int requests;
    };
    const Case cases[] = {
        {"upgrading, valid cache", true, QJsonDocument(cached).toJson(QJsonDocument::Compact), "01.00.0001", 0},
        {"not upgrading", false, QJsonDocument(cached).toJson(QJsonDocument::Compact), "05.00.0000", 1},
        {"upgrading, cache not an array", true, R"({"data": []})", "05.00.0000", 1},
        {"upgrading, cache garbage", true, "[{\"product_version\":", "05.00.0000", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Servers::Get().recorder.ClearRecords();
        // Written again in each round, so that no case depends on what the one before left in the
        // file.
        WriteFile(m_cache + "pack.list", c.file);
        m_owner->is_upgrading = c.upgrading;
        auto a = std::make_shared<Answers>();
        m_agent->GetFirmPackListFile(Record(a));
        ASSERT_TRUE(WaitAnswer(a));
        ASSERT_TRUE(a->ok);
        EXPECT_EQ(a->calls, 1);
        // Both sources give the list under "data", so the caller cannot tell from the form of the
        // answer where it came from.
        EXPECT_EQ(a->result.value("data").toArray()[0].toObject().value("product_version").toString(), c.expected);
        EXPECT_EQ(RecordsOf("/getfile/getallfile").size(), c.requests);
    }
}

// An agent handles one request at a time. The stalled list request keeps it busy, and both a
// second list request and a firmware download have to be refused.
TEST_F(Agent2Test, SecondRequestWhileOneRunsIsRefused)
{
    Servers::Get().recorder.SetScript(QJsonObject{{"/getfile/getallfile", QJsonObject{{"mode", "stall"}}}});
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    auto first = std::make_shared<Answers>();
    m_agent->GetConfigInfo("pid", Record(first));
    for (const bool download : {false, true}) {
        auto second = std::make_shared<Answers>();
        if (download)
            m_agent->GetFirmwareData("01.00.0100", Record(second));
        else
            m_agent->GetConfigInfo("pid", Record(second));
        // Checked without waiting, because the refusal has to come during the call itself.
        EXPECT_EQ(second->calls, 1);
        EXPECT_FALSE(second->ok);
        EXPECT_EQ(second->result.value("ERROR_SUB_CODE").toInt(), ZAVFirmServiceAgent2::kBusy);
    }
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
    // Ends the first request through its guard. It still gets its own single answer, so the
    // refused calls have not replaced its callback.
    clock->AdvanceMs(ZAVWebFileGetter::kGuardMs);
    ASSERT_TRUE(WaitAnswer(first));
    EXPECT_EQ(first->calls, 1);
    EXPECT_FALSE(first->ok);
}

// Needs neither servers nor the fixture, since the list is set directly. The latest version is the
// highest by value, wherever it stands; a search by version returns the first match, or -1.
TEST(Agent2ListTest, FindAndLatestFollowTheListOrder)
{
    TestUpgradeOwner owner;
    ZAVFirmServiceAgent2 agent(&owner);
    EXPECT_EQ(agent.GetLatestVersion(), "");
    EXPECT_EQ(agent.FindPackIndex(""), -1);
    struct Case
    {
        QStringList versions;
        const char *latest;
    };
    const Case cases[] = {
        {{"01.00.0100", "02.00.0001", "01.09.9999"}, "02.00.0001"},
        {{"00.00.0000", "00.00.0000"}, "00.00.0000"},
        {{"03.00.0000", "03.00.0000", "01.00.0000"}, "03.00.0000"},
        {{"255.255.65535", "01.00.0000"}, "255.255.65535"},
    };
    for (const Case &c : cases) {
        std::vector<tagFIRM_PACK_CFG_INFO2> list;
        for (const QString &v : c.versions) {
            tagFIRM_PACK_CFG_INFO2 pack;
            pack.ParseFirmPackListItem(ListEntry(v));
            pack.flow = QString::number(list.size());
            list.push_back(pack);
        }
        agent.SetCfgInfoList(list);
        EXPECT_EQ(agent.GetLatestVersion(), c.latest);
        // find_if stops at the first match, so for a version listed twice the agent has to return
        // the lower index.
        EXPECT_EQ(agent.FindPackIndex(c.latest), int(std::find_if(list.begin(), list.end(), [&](const auto &p) {
                                                         return p.version.text == c.latest;
                                                     }) - list.begin()));
    }
    // Works on the list of the last case. The second search leaves out the final digit and must
    // fail, because a version matches as a whole and not by its beginning.
    EXPECT_EQ(agent.FindPackIndex("255.255.65535"), 0);
    EXPECT_EQ(agent.FindPackIndex("255.255.6553"), -1);
}

// ---------------------------------------------------------------------------------------------
// Firmware download

TEST_F(Agent2Test, PackDownloadsEveryModuleWithRisingProgress)
{
    // Three different sizes, so that a mix-up of modules shows in the byte count as well as in the
    // content.
    const std::vector<ModuleSpec> modules{{"0801", "fw2-a.bin", Pattern(1000000, 11)},
                                          {"0301", "fw2-b.bin", Pattern(3000000, 12)},
                                          {"0101", "fw2-c.bin", Pattern(6000000, 13)}};
    for (const ModuleSpec &m : modules)
        ServeFile(m.file, m.bytes);
    m_agent->SetCfgInfoList({Pack("01.00.0100", modules)});
    m_agent->SetServiceUrl(Servers::Get().nginx.Url(""));
    std::vector<int> progress;
    // The lambda refers to local variables, while the connection lasts as long as the agent. No
    // download may therefore still be running when the test body ends, which is why each one is
    // waited for.
    QObject::connect(m_agent.get(), &ZAVFirmwareServiceAgent::PushDownloadProgress,
                     [&](uint8_t p, const QString &version) {
                         progress.push_back(p);
                         EXPECT_EQ(version, "01.00.0100");
                     });
    // The file mode comes last on purpose: the check after the loop needs its files in the cache
    // and the keep flag still set.
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "kept in the cache folder" : "in memory");
        progress.clear();
        m_owner->keep_downloaded_firmware = toFile;
        // Removes what an earlier round stored, so that the agent has to fetch the modules again.
        QDir(m_cache).removeRecursively();
        auto a = std::make_shared<Answers>();
        m_agent->GetFirmwareData("01.00.0100", Record(a));
        ASSERT_TRUE(WaitAnswer(a));
        EXPECT_EQ(a->calls, 1);
        ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().toStdString();
        // The data field has two meanings: the content itself, or the local path of the file when
        // is_path is set.
        const auto &files = m_agent->cfg_info_list_[0].firm_files;
        ASSERT_EQ(files.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(files[i].file_name, modules[i].file);
            EXPECT_EQ(files[i].module_id.idText, modules[i].id);
            EXPECT_EQ(files[i].is_path, toFile);
            if (toFile) {
                // cleanPath evens out double slashes, since m_cache already ends with one.
                EXPECT_EQ(QDir::cleanPath(QString::fromLocal8Bit(files[i].data)), QDir::cleanPath(m_cache) + "/" + modules[i].file);
                EXPECT_EQ(Md5OfFile(QString::fromLocal8Bit(files[i].data)), Md5(modules[i].bytes));
            } else {
                EXPECT_EQ(files[i].data, modules[i].bytes);
            }
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        // is_sorted accepts equal neighbours, so this second check is what makes the values
        // strictly rising: the agent must not report the same percentage twice in a row.
        EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end()) << "repeated value";
        EXPECT_LE(progress.back(), 100);
        // The sum of the modules finished before the last one, 1000000 + 3000000. The last
        // module's 6000000 bytes are not added to it.
        EXPECT_EQ(m_agent->DownloadedBytes(), 4000000u);
    }
    // The files stay in the cache: with the keep flag a second download asks the server nothing.
    const int before = NginxFetches("fw2-c.bin");
    auto again = std::make_shared<Answers>();
    m_agent->GetFirmwareData("01.00.0100", Record(again));
    ASSERT_TRUE(WaitAnswer(again));
    EXPECT_TRUE(again->ok);
    EXPECT_EQ(NginxFetches("fw2-c.bin"), before);
    EXPECT_TRUE(m_agent->cfg_info_list_[0].firm_files[2].is_path);
}

// The order of the agent's checks shows in the request counts. A bad name (20) is refused before
// any request. A wrong size (7) fails after one. A wrong digest (8) fails after one in memory, but
// with a cache folder the file is fetched again three times, which makes four.
TEST_F(Agent2Test, BadFilesFailWithTheirCodeAndLeaveNothingInTheCache)
{
    const QByteArray body = Pattern(5000, 21);
    ServeFile("fw2-bad.bin", body);
    ServeFile("fw2-short.bin", "short");
    ServeFile("fw2-empty.bin", "");
    struct Case
    {
        const char *name;
        ModuleSpec module;
        bool keep;
        // -1 marks the case in which the transfer itself fails, so type 3 is expected instead of
        // type 4 with a sub code.
        int sub;
        int fetches; // requests nginx sees for the file
    };
    const Case cases[] = {
        {"wrong digest in memory: no local copy to retry", {"0801", "fw2-bad.bin", body, Md5("other")}, false, 8, 1},
        {"wrong digest in the cache folder: four fetches", {"0801", "fw2-bad.bin", body, Md5("other")}, true, 8, 4},
        {"upper-case digest never matches", {"0801", "fw2-bad.bin", body, Md5(body).toUpper()}, true, 8, 4},
        {"short file", {"0801", "fw2-short.bin", body}, false, 7, 1},
        {"short file into the cache folder", {"0801", "fw2-short.bin", body}, true, 7, 1},
        // A 200 with no body is a finished body of 0 bytes: the agent answers and takes the next case.
        {"empty answer into memory", {"0801", "fw2-empty.bin", body}, false, 7, 1},
        {"name that leaves the folder", {"0801", "../fw2-bad.bin", body}, true, 20, 0},
        {"name with a separator", {"0801", "sub/fw2-bad.bin", body}, false, 20, 0},
        {"missing on the server", {"0801", "fw2-none.bin", body}, false, -1, 1},
    };
    m_agent->SetServiceUrl(Servers::Get().nginx.Url(""));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_cache).removeRecursively();
        m_owner->keep_downloaded_firmware = c.keep;
        // The second module is there to be left alone: after the first one fails, the agent must
        // not go on to it.
        m_agent->SetCfgInfoList({Pack("01.00.0100", {c.module, {"0301", "fw2-never.bin", body}})});
        // Shows that the parser accepted both modules, odd names included, so that the failure
        // below comes from the download and not from a configuration without modules.
        ASSERT_EQ(m_agent->cfg_info_list_[0].modules.size(), 2u);
        const QString name = QFileInfo(c.module.file).fileName();
        const int before = NginxFetches(name);
        auto a = std::make_shared<Answers>();
        m_agent->GetFirmwareData("01.00.0100", Record(a));
        ASSERT_TRUE(WaitAnswer(a));
        EXPECT_EQ(a->calls, 1);
        EXPECT_FALSE(a->ok);
        if (c.sub >= 0) {
            EXPECT_EQ(a->result.value("ERROR_TYPE_CODE").toInt(), 4);
            EXPECT_EQ(a->result.value("ERROR_SUB_CODE").toInt(), c.sub);
        } else {
            EXPECT_EQ(a->result.value("ERROR_TYPE_CODE").toInt(), 3); // the transfer's own failure
        }
        EXPECT_EQ(NginxFetches(name) - before, c.fetches);
        EXPECT_EQ(NginxFetches("fw2-never.bin"), 0) << "no later module after a failure";
        EXPECT_TRUE(m_agent->cfg_info_list_[0].firm_files.empty());
        // Nothing that failed stays where a later download would take it for good.
        const QStringList left = QDir(m_cache).entryList(QDir::Files);
        EXPECT_TRUE(left.isEmpty()) << left.join(",").toStdString();
        // The place "../fw2-bad.bin" leads to from the cache folder. The listing above covers only
        // the cache folder itself and would not show a file here.
        EXPECT_FALSE(QFile::exists(m_dir.path() + "/ZAVData/fw2-bad.bin"));
    }
    ASSERT_TRUE(zavtest::HasLogLine("refused module file name"));
    ExpectNoSecretLogged();
}

// The result is (downloaded + moduleSize * percent / 100) * 100 / total. In the first case, 10 +
// 30 * 50 / 100 = 25 of 100 bytes gives 25.
TEST(Agent2ProgressTest, OverallProgressWeighsModulesBySize)
{
    struct Case
    {
        uint64_t moduleSize;
        int percent;
        uint64_t downloaded;
        uint64_t total;
        int expected;
    };
    const Case cases[] = {
        {30, 50, 10, 100, 25},   // second of 10, 30 and 60 bytes, half way
        {30, 20, 10, 100, 16},   // lower than before: the caller drops it
        {60, 100, 40, 100, 100}, // the last module complete
        {10, 0, 0, 100, 0},
        {4000000000u, 50, 4000000000u, 8000000000u, 75}, // sizes beyond 32 bits
        {200, 100, 100, 100, 44},                        // more than the total wraps in 8 bits
        {10, 50, 0, 0, 0},                               // no total: no percentage
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.percent);
        // Converted to int so that a failure prints a number; gtest would show an 8-bit value as a
        // character.
        EXPECT_EQ(int(ZAVFirmServiceAgent2::OverallProgress(c.moduleSize, c.percent, c.downloaded, c.total)),
                  c.expected);
    }
}

// The list may be replaced at any time, even from a handler of the agent's own progress signal.
// The running download then has to end with an error and must not write its result into a pack of
// the new list.
TEST_F(Agent2Test, ListReplacedWhileAFileIsOnItsWayEndsTheDownload)
{
    const QByteArray big = Pattern(6000000, 41);
    ServeFile("fw2-slow.bin", big);
    m_agent->SetServiceUrl(Servers::Get().nginx.Url(""));
    m_agent->SetCfgInfoList({Pack("01.00.0100", {{"0801", "fw2-slow.bin", big}, {"0802", "fw2-never.bin", big}})});
    int reports = 0;
    QObject::connect(m_agent.get(), &ZAVFirmwareServiceAgent::PushDownloadProgress, [&](uint8_t, const QString &) {
        // Only the first report replaces the list. The new one has a pack at the same index with
        // the same file name, so the version alone shows the agent that its own pack is gone.
        if (++reports == 1)
            m_agent->SetCfgInfoList({Pack("02.00.0000", {{"0801", "fw2-slow.bin", big}})});
    });
    auto a = std::make_shared<Answers>();
    m_agent->GetFirmwareData("01.00.0100", Record(a));
    ASSERT_TRUE(WaitAnswer(a));
    EXPECT_GE(reports, 1);
    EXPECT_EQ(a->calls, 1);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->result.value("ERROR_SUB_CODE").toInt(), ZAVFirmServiceAgent2::kVersionNotListed);
    // The new list is left as it was given.
    ASSERT_EQ(m_agent->cfg_info_list_.size(), 1u);
    EXPECT_TRUE(m_agent->cfg_info_list_[0].firm_files.empty());
}

// Before a download the agent looks for the file in the cache and takes it only if both size and
// digest match the configuration. Otherwise it fetches the file, and the good content replaces the
// old copy.
TEST_F(Agent2Test, CachedFileIsReusedOnlyWhenSizeAndDigestMatch)
{
    const QByteArray body = Pattern(4000, 51);
    ServeFile("fw2-kept.bin", body);
    m_agent->SetServiceUrl(Servers::Get().nginx.Url(""));
    m_owner->keep_downloaded_firmware = 1;
    QDir().mkpath(m_cache);
    struct Case
    {
        const char *name;
        QString md5;
        QByteArray cached;
        bool ok;
        bool fetched;
    };
    const Case cases[] = {
        {"valid copy", Md5(body), body, true, false},
        {"copy of the right size with other bytes", Md5(body), Pattern(4000, 52), true, true},
        {"short copy", Md5(body), body.left(10), true, true},
        {"digest written in upper case", Md5(body).toUpper(), body, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(m_cache + "fw2-kept.bin", c.cached);
        m_agent->SetCfgInfoList({Pack("01.00.0100", {{"0801", "fw2-kept.bin", body, c.md5}})});
        const int before = NginxFetches("fw2-kept.bin");
        auto a = std::make_shared<Answers>();
        m_agent->GetFirmwareData("01.00.0100", Record(a));
        ASSERT_TRUE(WaitAnswer(a));
        EXPECT_EQ(a->calls, 1);
        EXPECT_EQ(a->ok, c.ok) << QJsonDocument(a->result).toJson().toStdString();
        // Asks only whether there was a request, not how many, because the case with the
        // upper-case digest is fetched repeatedly.
        EXPECT_EQ(NginxFetches("fw2-kept.bin") > before, c.fetched);
        if (c.ok) {
            EXPECT_EQ(Md5OfFile(m_cache + "fw2-kept.bin"), Md5(body));
            EXPECT_TRUE(m_agent->cfg_info_list_[0].firm_files.at(0).is_path);
        } else {
            EXPECT_FALSE(QFile::exists(m_cache + "fw2-kept.bin"));
        }
        if (c.fetched) {
            EXPECT_TRUE(zavtest::HasLogLine("local firm file fw2-kept.bin invalid!"));
        }
    }
}

// The cache holds the user's lists and firmware: the folder is the owner's only, and so is every
// file the agent writes there, also where an earlier version left them open.
TEST_F(Agent2Test, CachedFilesAreTheOwnersOnly)
{
    const QByteArray body = Pattern(3000, 61);
    ServeFile("fw2-private.bin", body);
    QDir().mkpath(m_cache);
    // Opens the folder to group and others first, and the list file below as well. The final
    // checks then show that the agent narrows the rights of what already exists and not only of
    // what it creates.
    ASSERT_TRUE(QFile::setPermissions(m_cache, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                   QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther));
    WriteFile(m_cache + "pack.list", "[]");
    ASSERT_TRUE(QFile::setPermissions(m_cache + "pack.list", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                 QFileDevice::ReadGroup | QFileDevice::ReadOther));
    Serve(QJsonArray{ListEntry("01.00.0100")},
          QJsonObject{{"01.00.0100",
                       FileAnswer(Signed(ConfigXml("01.00.0100", {{"0801", "fw2-private.bin", body}}), Keys().set1Prak),
                                  kCfgSigned)}});
    const auto list = FetchList();
    ASSERT_TRUE(list->ok) << QJsonDocument(list->result).toJson().toStdString();
    // The list came from the recorder, but the firmware file is on nginx. Changing the address
    // keeps the packs already listed.
    m_agent->SetServiceUrl(Servers::Get().nginx.Url(""));
    m_owner->keep_downloaded_firmware = 1;
    auto a = std::make_shared<Answers>();
    m_agent->GetFirmwareData("01.00.0100", Record(a));
    ASSERT_TRUE(WaitAnswer(a));
    ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().toStdString();
    EXPECT_EQ(Md5OfFile(m_cache + "fw2-private.bin"), Md5(body));
    EXPECT_EQ(zavtest::FileMode(m_cache), 0700);
    // This file existed with mode 0644 before the agent wrote it, while the firmware file is new;
    // both have to end up as 0600.
    EXPECT_EQ(zavtest::FileMode(m_cache + "pack.list"), 0600);
    EXPECT_EQ(zavtest::FileMode(m_cache + "fw2-private.bin"), 0600);
}

// Uses the recorder instead of nginx, because only a script can give the same file a bad answer
// first and a good one afterwards.
TEST_F(Agent2Test, DigestRetryTakesTheGoodCopyAndShortContentIsLogged)
{
    const QByteArray good = Pattern(3000, 31);
    QByteArray bad = good;
    // One changed bit keeps the size at 3000, so the copy passes the size check and is caught only
    // by its digest.
    bad[100] = char(bad[100] ^ 1);
    const QJsonArray fwSigned{"product_id", "product_version", "module_id", "module_version", "token"};
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/getfile/firmware",
         QJsonObject{{"by_query",
                      QJsonObject{{"key", "filename"},
                                  {"answers", QJsonObject{{"fw2-retry.bin",
                                                           QJsonObject{{"sequence", QJsonArray{FileAnswer(bad, fwSigned),
                                                                                               FileAnswer(good, fwSigned)}}}},
                                                          {"fw2-text.bin",
                                                           QJsonObject{{"body", "{\"code\":404,\"msg\":\"nope\"}"},
                                                                       {"signed", fwSigned}}}}}}}}}});
    m_owner->keep_downloaded_firmware = 1;
    m_agent->SetCfgInfoList({Pack("01.00.0100", {{"0801", "fw2-retry.bin", good}})});
    auto a = std::make_shared<Answers>();
    m_agent->GetFirmwareData("01.00.0100", Record(a));
    ASSERT_TRUE(WaitAnswer(a));
    ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().toStdString();
    EXPECT_EQ(RecordsOf("/getfile/firmware").size(), 2);
    EXPECT_EQ(Md5OfFile(m_cache + "fw2-retry.bin"), Md5(good));

    // The second part serves a short error text as a normal answer in place of the 1000 promised
    // bytes. The size check has to catch it, and a wrong size is not retried.
    Servers::Get().recorder.ClearRecords();
    m_owner->keep_downloaded_firmware = 0;
    m_agent->SetCfgInfoList({Pack("01.00.0100", {{"0801", "fw2-text.bin", Pattern(1000, 1)}})});
    auto b = std::make_shared<Answers>();
    m_agent->GetFirmwareData("01.00.0100", Record(b));
    ASSERT_TRUE(WaitAnswer(b));
    EXPECT_FALSE(b->ok);
    EXPECT_EQ(b->result.value("ERROR_SUB_CODE").toInt(), 7);
    EXPECT_EQ(RecordsOf("/getfile/firmware").size(), 1);
}

TEST_F(Agent2Test, StalledFileEndsInTheGuardAndIndexesOutsideFail)
{
    Servers::Get().recorder.SetScript(QJsonObject{{"/getfile/firmware", QJsonObject{{"mode", "stall"}}}});
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    // The service address is still the recorder from SetUp, whose script holds the file back
    // without an answer.
    m_agent->SetCfgInfoList({Pack("01.00.0100", {{"0801", "fw2-stall.bin", Pattern(100, 1)}})});
    auto a = std::make_shared<Answers>();
    m_agent->GetFirmwareData("01.00.0100", Record(a));
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(a->calls, 0);
    // Time passes only on the manual clock, so the guard runs out at once. The download then has
    // to answer with a failure, exactly once.
    clock->AdvanceMs(ZAVWebFileGetter::kGuardMs);
    ASSERT_TRUE(WaitAnswer(a));
    EXPECT_EQ(a->calls, 1);
    EXPECT_FALSE(a->ok);

    struct Case
    {
        const char *name;
        std::function<void(ZAVFirmwareServiceAgent::Reply)> call;
        int sub;
    };
    // Read from a list entry only and given no configuration, so the pack has a version but no
    // modules.
    tagFIRM_PACK_CFG_INFO2 empty;
    empty.ParseFirmPackListItem(ListEntry("02.00.0000"));
    // Pack 0 keeps its single module and pack 1 has none. With two packs, index 2 is the first one
    // outside the list, and module 1 is the first one outside pack 0.
    m_agent->SetCfgInfoList({m_agent->cfg_info_list_[0], empty});
    const Case cases[] = {
        {"version not listed", [&](auto r) { m_agent->GetFirmwareData("07.00.0000", r); }, 1},
        {"pack without modules", [&](auto r) { m_agent->GetFirmwareData("02.00.0000", r); }, 3},
        {"pack index outside", [&](auto r) { m_agent->GetSingleFirmData(2, 0, r); }, 2},
        {"negative pack index", [&](auto r) { m_agent->GetSingleFirmData(-1, 0, r); }, 2},
        {"module index outside", [&](auto r) { m_agent->GetSingleFirmData(0, 1, r); }, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = std::make_shared<Answers>();
        c.call(Record(r));
        // No waiting here: indexes and versions are checked before any request, and the answer
        // comes within the call.
        EXPECT_EQ(r->calls, 1);
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->result.value("ERROR_TYPE_CODE").toInt(), 4);
        EXPECT_EQ(r->result.value("ERROR_SUB_CODE").toInt(), c.sub);
    }
}

// Destroying the agent drops the running request without calling back, so a caller must not count
// on an answer once the agent is gone.
TEST_F(Agent2Test, AgentGoneMeansNoAnswer)
{
    Servers::Get().recorder.SetScript(QJsonObject{{"/getfile/getallfile", QJsonObject{{"mode", "stall"}}}});
    auto a = std::make_shared<Answers>();
    m_agent->GetConfigInfo("pid", Record(a));
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1));
    m_agent.reset();
    // Handles pending events so that a late callback would have the chance to arrive and be
    // counted.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(a->calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Release notes

TEST_F(Agent2Test, ReleaseNoteByTargetVersionAndLanguage)
{
    // The three forms a note can take in the answer: an object by language, plain text that serves
    // for any language, and a type that cannot be used. The last has to give an empty note, not an
    // error.
    const QJsonArray notes{
        QJsonObject{{"product_version", "01.00.0100"}, {"release_note", QJsonObject{{"en", "Fixes."}}}},
        QJsonObject{{"product_version", "02.00.0001"}, {"release_note", "Plain note."}},
        QJsonObject{{"product_version", "03.00.0000"}, {"release_note", 17}},
    };
    Servers::Get().recorder.SetScript(QJsonObject{
        {"/getfile/getallfile", QJsonObject{{"body", QString::fromUtf8(QJsonDocument(notes).toJson())},
                                            {"signed", QJsonArray{"product_id", "product_version", "lan", "token"}}}}});
    // Called only for its side effect. Target 0 asks for the product stored here, so this has to
    // come before the release-note calls, and its own answer does not matter.
    m_agent->GetConfigInfo("pid-own", [](bool, const QJsonObject &) {}); // stores the product
    // Lets this request reach the server and its answer be handled, so that it does not mix with
    // the requests recorded for the cases.
    ASSERT_TRUE(zavtest::WaitFor([&]() { return !RecordsOf("/getfile/getallfile").isEmpty(); }, 30000));
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    m_owner->attribute.upgrade_role = "swarm";
    struct Case
    {
        const char *name;
        int target;
        const char *version;
        const char *language;
        // Selects the spelling of the key in the answer: release_note when set, RELEASE_NOTE
        // otherwise.
        bool newer;
        // The product expected in the request: target 0 uses the stored one, while targets 1 and 2
        // have products of their own that depend on the device.
        const char *product;
        const char *note;
    };
    const Case cases[] = {
        {"object note in its language", 0, "01.00.0100", "en", false, "pid-own", "Fixes."},
        {"object note, other language", 0, "01.00.0100", "fr", false, "pid-own", ""},
        {"text note, case-blind version, target 1", 1, "02.00.0001", "en", true, "zi107", "Plain note."},
        {"target 2", 2, "02.00.0001", "en", false, "oj100", "Plain note."},
        {"note of another type", 0, "03.00.0000", "en", false, "pid-own", ""},
        {"version not there", 0, "04.00.0000", "en", true, "pid-own", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Servers::Get().recorder.ClearRecords();
        m_owner->attribute.newer_events = c.newer;
        auto a = std::make_shared<Answers>();
        m_agent->GetReleaseNote(c.target, c.version, c.language, Record(a));
        // Asking for the note of another target must not overwrite the stored product, or later
        // calls with target 0 would ask for the wrong one.
        EXPECT_EQ(m_agent->Product(), "pid-own");
        ASSERT_TRUE(WaitAnswer(a));
        ASSERT_TRUE(a->ok) << QJsonDocument(a->result).toJson().toStdString();
        EXPECT_EQ(a->calls, 1);
        // Compares the whole object, so an extra field or the other spelling of the key fails as
        // well. A missing note is still a success, with empty text.
        EXPECT_EQ(a->result, (QJsonObject{{c.newer ? "release_note" : "RELEASE_NOTE", c.note}}));
        const QJsonObject request = RecordsOf("/getfile/getallfile")[0].toObject();
        EXPECT_EQ(Query(request, "product_id"), c.product);
        EXPECT_EQ(Query(request, "lan"), c.language);
        EXPECT_EQ(Query(request, "role"), "swarm");
    }
    // With another device name the same target 1 leads to a different product, zi114 instead of
    // zi107.
    m_owner->attribute.device_name = "test-note-lima";
    auto a = std::make_shared<Answers>();
    m_agent->GetReleaseNote(1, "01.00.0100", "en", Record(a));
    ASSERT_TRUE(WaitAnswer(a));
    // The records were not cleared after the last case, so the request of this call is the last
    // one and not the first.
    EXPECT_EQ(Query(RecordsOf("/getfile/getallfile").last().toObject(), "product_id"), "zi114");

    Servers::Get().recorder.SetScript(QJsonObject{{"/getfile/getallfile", QJsonObject{{"status", 502}, {"body", "x"}}}});
    auto failed = std::make_shared<Answers>();
    m_agent->GetReleaseNote(0, "01.00.0100", "en", Record(failed));
    ASSERT_TRUE(WaitAnswer(failed));
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->result.value("ERROR_STEP_CODE").toInt(), 1);
    ExpectNoSecretLogged();
}

// ---------------------------------------------------------------------------------------------
// Events through a real front end

TEST_F(Agent2Test, ProgressEventsReachARealFrontEnd)
{
    FrontEndOwner owner(m_cache);
    owner.attribute.device_name = "test-air-bravo";
    ASSERT_TRUE(owner.front_end.Start());

    const QByteArray cfg = Signed(ConfigXml("01.00.0100", {{"0801", "a.bin", Pattern(10, 4)}}), Keys().set1Prak);
    Serve(QJsonArray{ListEntry("01.00.0100"), ListEntry("01.00.0200")},
          QJsonObject{{"01.00.0100", FileAnswer(cfg, kCfgSigned)}, {"01.00.0200", FileAnswer(cfg, kCfgSigned)}});
    ZAVFirmServiceAgent2 agent(&owner);
    agent.SetServiceUrl(Servers::Get().recorder.Url(""));
    for (const bool newer : {true, false}) {
        // Switches the style between two requests of the same agent, which shows that the flag is
        // read while events are sent and not once at construction.
        owner.attribute.newer_events = newer;
        auto a = std::make_shared<Answers>();
        agent.GetConfigInfo("pid", Record(a));
        ASSERT_TRUE(WaitAnswer(a));
        ASSERT_TRUE(a->ok);
    }
    // Two packs give 0/2 = 0 and 1/2 = 50. The newer style puts the number under VALUE with a
    // lower-case key, the older one puts PROGRESS beside EVENT.
    EXPECT_EQ(owner.front_end.WaitEvents("push_firm_pack_list_progress", 2),
              (std::vector<QJsonObject>{
                  QJsonObject{{"EVENT", "push_firm_pack_list_progress"}, {"VALUE", QJsonObject{{"progress", 0}}}},
                  QJsonObject{{"EVENT", "push_firm_pack_list_progress"}, {"VALUE", QJsonObject{{"progress", 50}}}}}));
    EXPECT_EQ(owner.front_end.WaitEvents("firmware_refresh_progress", 2),
              (std::vector<QJsonObject>{QJsonObject{{"EVENT", "firmware_refresh_progress"}, {"PROGRESS", 0}},
                                        QJsonObject{{"EVENT", "firmware_refresh_progress"}, {"PROGRESS", 50}}}));
    // Nothing else reached the front end, and every frame kept the envelope.
    EXPECT_EQ(owner.front_end.Lines().size(), 5u);
    for (size_t i = 1; i < owner.front_end.Lines().size(); ++i)
        EXPECT_EQ(owner.front_end.Lines()[i].value("kind").toString(), "text");
}

} // namespace
