/*
 * Checks the base classes of the firmware service on their own, with no server or device: what an
 * agent and a pack list refresher do before a derived class adds anything, how the shared list
 * cache stores its tables, and how a typed holder remembers kinds. Two stub classes fill in the
 * required operations with empty bodies, so the results seen come from base code. The tests run
 * synchronously and look at return values, files on disk and shared_ptr use counts, the last to
 * show who still holds an object. The cache is one instance per process, so what a test writes
 * there outlives it.
 */
#include "TestUpgradeOwner.h"
#include "ZAVFirmwareListCacheMgr.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVFirmwareServiceAgent.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// The least agent: only the operations every agent must have.
class PlainAgent : public ZAVFirmwareServiceAgent
{
public:
    using ZAVFirmwareServiceAgent::ZAVFirmwareServiceAgent;
    void SetServiceUrl(const QString &) override {}
    // The reply is dropped without being called, so a test must not wait for an answer from these
    // two.
    void GetConfigInfo(const QString &, Reply) override {}
    void GetFirmwareData(const QString &, Reply) override {}
};

class PlainRefresher : public ZAVFirmwarePackListRefresher
{
public:
    using ZAVFirmwarePackListRefresher::ZAVFirmwarePackListRefresher;
    void RefreshFirmPackList(const QString &, Reply) override {}
    void LoadFirmPackListFromCache(const QString &) override {}
};

// The assertion needs a void function and leaves only this helper: after a failed open the calling
// test is marked failed but runs on. The file is closed when it goes out of scope.
void Touch(const QString &path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

TEST(ZAVFirmwareServiceAgentTest, ClearSigCacheFilesRemovesOnlyUnfinishedSignedFiles)
{
    // Declared first so that it is destroyed last, after the agent and owner that use a folder
    // inside it.
    QTemporaryDir root;
    const QString folder = root.path() + "/ZAVData/firm_cache/";
    TestUpgradeOwner owner(folder);
    PlainAgent agent(&owner);

    // No folder yet: nothing to do, and nothing is created.
    agent.ClearSigCacheFiles();
    EXPECT_FALSE(QDir(folder).exists());

    // Asking for the folder is what creates it. This has to come before the Touch calls, because
    // QFile does not create missing directories.
    ASSERT_EQ(agent.CacheFolder(), folder);
    ASSERT_TRUE(QDir(folder).exists());
    Touch(folder + "a.cfg.sig.cache");
    // On Unix a leading dot hides a file, and a default QDir listing leaves hidden entries out.
    Touch(folder + ".hidden.sig.cache");
    Touch(folder + "a.cfg.sig");
    Touch(folder + "b.cache");
    // A directory whose name ends in the same suffix must survive, since only files are to be
    // removed.
    ASSERT_TRUE(QDir(folder).mkdir("c.sig.cache"));

    agent.ClearSigCacheFiles();
    EXPECT_FALSE(QFile::exists(folder + "a.cfg.sig.cache"));
    EXPECT_FALSE(QFile::exists(folder + ".hidden.sig.cache"));
    EXPECT_TRUE(QFile::exists(folder + "a.cfg.sig"));
    EXPECT_TRUE(QFile::exists(folder + "b.cache"));
    EXPECT_TRUE(QDir(folder + "c.sig.cache").exists());
}

TEST(ZAVFirmwareServiceAgentTest, BaseAnswersAndDeviceFacts)
{
    TestUpgradeOwner owner;
    PlainAgent agent(&owner);
    EXPECT_TRUE(agent.GetLatestVersion().isEmpty());

    // A server without release notes: the request is answered once, at once, with a failure.
    auto answers = std::make_shared<std::vector<std::pair<bool, QJsonObject>>>();
    agent.GetReleaseNote(0, "01.00.0000", "en", [answers](bool ok, const QJsonObject &r) { answers->emplace_back(ok, r); });
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_FALSE(answers->front().first);
    EXPECT_FALSE(answers->front().second.value("ERROR_MESSAGE").toString().isEmpty());
    // The callback captures the pointer by value, so a stored callback would keep the count at 2.
    EXPECT_EQ(answers.use_count(), 1); // the agent kept no copy

    auto first = std::make_shared<UpgradeFetchListDeviceInfo>();
    first->sn = "SN1";
    agent.SetFetchListDeviceInfo(first);
    auto second = std::make_shared<UpgradeFetchListDeviceInfo>();
    second->sn = "SN2";
    agent.SetFetchListDeviceInfo(second);
    EXPECT_EQ(agent.FetchListDeviceInfo()->sn, "SN2");
    // Back to the test's own reference: setting the second facts released the first.
    EXPECT_EQ(first.use_count(), 1);
    agent.SetFetchListDeviceInfo(nullptr);
    EXPECT_FALSE(agent.FetchListDeviceInfo());
}

TEST(ZAVFirmwarePackListRefresherTest, FetchListDeviceInfoTakesTheDevicesVersion)
{
    TestUpgradeOwner owner;
    PlainRefresher refresher(&owner);

    // With no facts set, the version passed in is not filled in either, and the category stays at
    // 0xffff.
    const UpgradeFetchListDeviceInfo none = refresher.GetFetchListDeviceInfo("01.02.0304");
    EXPECT_TRUE(none.sn.isEmpty());
    EXPECT_TRUE(none.firm_version.isEmpty());
    EXPECT_EQ(none.category, 0xffff);

    auto facts = std::make_shared<UpgradeFetchListDeviceInfo>();
    facts->sn = "RC123";
    facts->firm_version = "old";
    facts->category = UpgradeFetchListDeviceInfo::kRemoteController;
    refresher.SetFetchListDeviceInfo(facts);
    const UpgradeFetchListDeviceInfo got = refresher.GetFetchListDeviceInfo("01.02.0304");
    EXPECT_EQ(got.sn, "RC123");
    EXPECT_EQ(got.firm_version, "01.02.0304");
    EXPECT_EQ(got.category, 1);
    EXPECT_EQ(facts->firm_version, "old"); // the shared facts stay as the owner made them
    EXPECT_EQ(refresher.SetKindValue(), 0);
    EXPECT_TRUE(refresher.ModuleTable().empty());
}

TEST(ZAVFirmwareListCacheMgrTest, TablesAreIndependentAndLastWriteWins)
{
    ZAVFirmwareListCacheMgr &cache = ZAVFirmwareListCacheMgr::Instance();
    EXPECT_EQ(&cache, &ZAVFirmwareListCacheMgr::Instance());

    QJsonObject out{{"kept", true}};
    // This must miss, so no other test in the process may store anything under this key. A miss
    // leaves the output as it was, which the marker entry shows.
    EXPECT_FALSE(cache.GetFirmwareList("CacheTestProduct", out));
    EXPECT_EQ(out, QJsonObject({{"kept", true}}));

    cache.SetFirmwareList("CacheTestProduct", {{"n", 1}});
    cache.SetFirmwareList("CacheTestProduct", {{"n", 2}});
    ASSERT_TRUE(cache.GetFirmwareList("CacheTestProduct", out));
    EXPECT_EQ(out, QJsonObject({{"n", 2}}));
    // Keys are case-sensitive.
    EXPECT_FALSE(cache.GetFirmwareList("cachetestproduct", out));

    std::vector<tagFIRM_PACK_CFG_INFO2> packs(1);
    EXPECT_FALSE(cache.GetCfgInfoList("CacheTestProduct", packs));
    EXPECT_EQ(packs.size(), 1u);
    packs.resize(3);
    // Same key, other table: the three packs stored here must not disturb the list, which still
    // reads n = 2 below.
    cache.SetCfgInfoList("CacheTestProduct", packs);
    std::vector<tagFIRM_PACK_CFG_INFO2> back;
    ASSERT_TRUE(cache.GetCfgInfoList("CacheTestProduct", back));
    EXPECT_EQ(back.size(), 3u);
    ASSERT_TRUE(cache.GetFirmwareList("CacheTestProduct", out));
    EXPECT_EQ(out, QJsonObject({{"n", 2}}));
}

} // namespace

// An object is found under every listed kind it derives from and under no other; handed over as
// its base only, it is found under no kind at all.
TEST(ZAVTypedTest, AnObjectIsFoundUnderTheKindsItWasMadeAs)
{
    struct Base
    {
        virtual ~Base() = default;
    };
    struct First : Base
    {
    };
    struct Third : First
    {
    };
    struct Other : Base
    {
    };
    using Held = ZAVTyped<Base, First, Third, Other>;

    const auto third = std::make_shared<Third>();
    const Held made(third);
    EXPECT_EQ(made.Any(), third);
    EXPECT_EQ(made.As<First>(), third);
    EXPECT_EQ(made.As<Third>(), third);
    EXPECT_FALSE(made.As<Other>());

    const Held first(std::make_shared<First>());
    EXPECT_TRUE(first.As<First>());
    EXPECT_FALSE(first.As<Third>());

    // The same object, but the pointer's static type is now Base. The kinds are taken from that
    // type at construction, so Any still returns the object while As finds nothing.
    const std::shared_ptr<Base> asBase = third;
    const Held anonymous(asBase);
    EXPECT_EQ(anonymous.Any(), third);
    EXPECT_FALSE(anonymous.As<First>());
    EXPECT_FALSE(anonymous.As<Third>());

    Held replaced(third);
    // Clearing must drop the typed views along with the object, or As would still hand out the old
    // one.
    replaced = nullptr;
    EXPECT_FALSE(replaced);
    EXPECT_FALSE(replaced.As<Third>());
}
