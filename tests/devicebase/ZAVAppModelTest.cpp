/*
 * Checks the application model from four sides: its sequence counter, its table of string values,
 * the query pairs built from those values, and the settings it stores on disk. Tests that need a
 * fresh counter or an empty table build a local model. The plug-in and settings tests work on the
 * process-wide object from AppModel(), whose state outlives a test, so they erase their keys or
 * use random application names. The settings tests also look at the files themselves, which ties
 * them to the configuration folder named by the environment.
 */
#include "ZAVAppModel.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLibrary>
#include <QRandomGenerator>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

// ---- sequence counter -------------------------------------------------------------------------

TEST(ZAVAppModelSequence, StartsAt10000AndWrapsAfter90000)
{
    ZAVAppModel model;
    EXPECT_EQ(model.IncSequenceNumber(), 10000u);
    EXPECT_EQ(model.IncSequenceNumber(), 10001u);
    unsigned int last = 10001;
    // Walks the range one number at a time, so 90000 itself is still handed out and the following
    // call gives 10000. The ASSERT inside also ends the loop if a number is skipped; an EXPECT
    // could miss 90000 and spin on.
    while (last != 90000) {
        const unsigned int next = model.IncSequenceNumber();
        ASSERT_EQ(next, last + 1);
        last = next;
    }
    EXPECT_EQ(model.IncSequenceNumber(), 10000u);
    EXPECT_EQ(model.IncSequenceNumber(), 10001u);
}

// Four threads take 5000 numbers each, 20000 in total, which covers 10000 to 29999. The total has
// to stay within the 80001 numbers of one round, or the wrap would produce genuine repeats and the
// size check would fail.
TEST(ZAVAppModelSequence, ConcurrentCallersGetDistinctNumbers)
{
    ZAVAppModel model;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    // Sized before the threads start, so the outer vector never moves and each thread appends to
    // its own inner list without a lock.
    std::vector<std::vector<unsigned int>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&model, &taken, t] {
            for (int i = 0; i < kPerThread; ++i)
                taken[t].push_back(model.IncSequenceNumber());
        });
    }
    for (auto &th : threads)
        th.join();
    std::set<unsigned int> all;
    for (const auto &list : taken)
        all.insert(list.begin(), list.end());
    // A repeated number would make the set smaller than 20000. Together with the lowest value
    // 10000 and the highest 29999, this proves that there are no gaps either.
    EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 10000u);
    EXPECT_EQ(*all.rbegin(), 10000u + kThreads * kPerThread - 1);
}

// ---- one model per process, also for plug-ins loaded later -------------------------------------

TEST(ZAVAppModelProcess, PluginLoadedAtRunTimeSharesTheModel)
{
    QLibrary plugin(QStringLiteral(ZAV_APPMODEL_TEST_PLUGIN));
    ASSERT_TRUE(plugin.load()) << qPrintable(plugin.errorString());
    using TakeFn = unsigned int (*)();
    using AddressFn = const void *(*)();
    using ReadFn = int (*)(const char *, char *, int);
    using WriteFn = void (*)(const char *, const char *);
    auto take = reinterpret_cast<TakeFn>(plugin.resolve("PluginTakeSequence"));
    auto address = reinterpret_cast<AddressFn>(plugin.resolve("PluginModelAddress"));
    auto read = reinterpret_cast<ReadFn>(plugin.resolve("PluginReadValue"));
    auto write = reinterpret_cast<WriteFn>(plugin.resolve("PluginWriteValue"));
    // resolve() gives null for a symbol the library does not export, so this must pass before the
    // first call through the pointers.
    ASSERT_TRUE(take && address && read && write);

    // Equal addresses mean that the plug-in bound to the program's object and did not get a copy
    // of its own.
    EXPECT_EQ(address(), static_cast<const void *>(&AppModel()));
    EXPECT_EQ(ZAVAppModel::instancePtr(), &ZAVAppModel::instance());

    // One counter: the numbers of program and plug-in interleave without gaps or repeats.
    const unsigned int a = AppModel().IncSequenceNumber();
    const unsigned int b = take();
    const unsigned int c = ZAVAppModel::instance().IncSequenceNumber();
    const unsigned int d = take();
    // The start is only bounded from below, because the shared counter may have been used earlier
    // in the process; the checks after it are relative to a.
    EXPECT_GE(a, 10000u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);
    EXPECT_EQ(d, a + 3);

    // One value table, both ways.
    AppModel().setValue("user_token", QStringLiteral("tok-\u00e9"));
    char buffer[64] = {};
    // The count is in UTF-8 bytes, not characters: "tok-" is 4 bytes and the accented letter 2, so
    // 6 for a text of 5 characters.
    EXPECT_EQ(read("user_token", buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "tok-\xc3\xa9");
    write("country_type", "DE");
    EXPECT_EQ(AppModelValue("country_type"), QStringLiteral("DE"));
    // The table belongs to the whole process, so the keys are removed to keep them from showing up
    // in later tests.
    AppModel().erase("user_token");
    AppModel().erase("country_type");
    // Comes last because the four resolved pointers may no longer be called once the library is
    // gone.
    plugin.unload();
}

// ---- value table ----------------------------------------------------------------------------

TEST(ZAVAppModelValues, MissingKeyReadsEmptyAndIsInserted)
{
    ZAVAppModel model;
    EXPECT_FALSE(model.hasValue("email"));
    // Reading is not neutral: valueAt() adds the missing key with an empty value, while hasValue()
    // just looks. Hence the false before this line and the true after it.
    EXPECT_EQ(model.valueAt("email"), QString());
    EXPECT_TRUE(model.hasValue("email"));

    model.erase("never_there");
    EXPECT_FALSE(model.hasValue("never_there"));
    EXPECT_TRUE(model.hasValue("email"));

    model.setValue("email", QStringLiteral("a@b.c"));
    EXPECT_EQ(model.valueAt("email"), QStringLiteral("a@b.c"));
    // A copy handed out is not the stored value.
    QString copy = model.valueAt("email");
    copy = QStringLiteral("changed");
    EXPECT_EQ(model.valueAt("email"), QStringLiteral("a@b.c"));

    model.erase("email");
    EXPECT_FALSE(model.hasValue("email"));
}

TEST(ZAVAppModelValues, KeysAreBytesNotText)
{
    ZAVAppModel model;
    model.setValue("ab", QStringLiteral("short"));
    model.setValue("abc", QStringLiteral("long"));
    // The explicit lengths matter. Built from a plain literal, "a\0b" would end at the zero byte
    // and become the key "a", which the last check expects to be unset. The byte 0xff is not valid
    // UTF-8 on its own, so a key passed through text conversion would not survive unchanged.
    model.setValue(std::string("a\xff", 2), QStringLiteral("high"));
    model.setValue(std::string("a\0b", 3), QStringLiteral("nul"));
    EXPECT_EQ(model.valueAt("ab"), QStringLiteral("short"));
    EXPECT_EQ(model.valueAt("abc"), QStringLiteral("long"));
    EXPECT_EQ(model.valueAt(std::string("a\xff", 2)), QStringLiteral("high"));
    EXPECT_EQ(model.valueAt(std::string("a\0b", 3)), QStringLiteral("nul"));
    EXPECT_EQ(model.valueAt("a"), QString());
}

// Readers, writers and erasers on the same keys at once: every read is a whole value, never a
// torn or freed one (AddressSanitizer watches the frees).
TEST(ZAVAppModelValues, ConcurrentReadWriteEraseIsSafe)
{
    ZAVAppModel model;
    const QString longValue(200, QLatin1Char('x'));
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
            model.setValue("user_token", longValue);
            model.erase("user_token");
        }
        stop = true;
    });
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (!stop) {
                const QString v = model.valueAt("user_token");
                // Empty is a legitimate result, seen when the key is erased or was just inserted
                // by a reader's own valueAt(). Anything else must be the full 200 characters.
                if (!v.isEmpty() && v != longValue)
                    ++badReads;
                model.hasValue("user_token");
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(badReads.load(), 0);
}

// ---- URL query pairs ------------------------------------------------------------------------

TEST(ZAVAppModelQuery, PairsAreJoinedAndPercentEncoded)
{
    struct Case {
        const char *key;
        QString value;
        QByteArray expected;
    };
    // Values are encoded as UTF-8 bytes, with letters, digits and "-._~" left as they are. A space
    // becomes %20 rather than "+", and a literal "+" becomes %2B, so the two stay distinguishable.
    // An empty key with a null value still yields "=".
    const Case cases[] = {
        {"tn", QStringLiteral("123"), "tn=123"},
        {"a key", QStringLiteral("x&y"), "a%20key=x%26y"},
        {"-._~", QStringLiteral("AZaz09-._~"), "-._~=AZaz09-._~"},
        {"k", QStringLiteral("\u00e9\u4e2d"), "k=%C3%A9%E4%B8%AD"},
        {"k", QStringLiteral("=+/?#%:"), "k=%3D%2B%2F%3F%23%25%3A"},
        {"k", QStringLiteral("a\nb"), "k=a%0Ab"},
        {"", QString(), "="},
    };
    for (const Case &c : cases) {
        QByteArray query;
        addToUrlQuery(query, QString::fromUtf8(c.key), c.value);
        EXPECT_EQ(query, c.expected) << c.key;
    }

    // Pairs are appended to what is already there, with "&" only in front of the second and later
    // ones. A repeated key is added again, not replaced.
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("version"), QStringLiteral("1.0"));
    addToUrlQuery(query, QStringLiteral("timestamp"), QStringLiteral("17"));
    addToUrlQuery(query, QStringLiteral("version"), QStringLiteral("2"));
    EXPECT_EQ(query, QByteArray("version=1.0&timestamp=17&version=2"));
}

TEST(ZAVAppModelQuery, MemberTakesTheValueFromTheTable)
{
    ZAVAppModel model;
    model.setValue("email", QStringLiteral("a b@c.d"));
    QByteArray query("x=1");
    model.addToUrlQuery(query, "email");
    // This key was never set, so the lookup inserts it empty and the pair is still written, as
    // "device_token=".
    model.addToUrlQuery(query, "device_token");
    EXPECT_EQ(query, QByteArray("x=1&email=a%20b%40c.d&device_token="));
    EXPECT_TRUE(model.hasValue("device_token"));
}

// ---- settings store -------------------------------------------------------------------------

namespace {

// The variable has to be set for these tests: when it is missing the root is empty and the store
// paths would start at the file system root.
QString ConfigRoot() { return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")); }

QString StoreFile(const QString &relative)
{
    return ConfigRoot() + QStringLiteral("/ZAV/ZAV Velmar 2/Voltra/") + relative;
}

} // namespace

TEST(ZAVAppModelSettings, SaveReadAndKeepApplicationsApart)
{
    // Fresh application names, so that a repeated run starts from an empty store too.
    const QString suffix = QString::number(QRandomGenerator::global()->generate64(), 16);
    const QString accounts = "Accounts-" + suffix;
    const QString update = "Update-" + suffix;
    ZAVAppModel &model = AppModel();
    // An invalid QVariant stands for "not stored", which differs from a stored empty text.
    EXPECT_FALSE(model.getSetting(accounts, "profile").isValid());
    EXPECT_FALSE(model.IsContain(accounts, "profile"));

    model.saveSetting(accounts, "profile", QStringLiteral("enc-data"));
    model.saveSetting(accounts, "count", 42);
    EXPECT_TRUE(model.IsContain(accounts, "profile"));
    EXPECT_EQ(model.getSetting(accounts, "profile").toString(), QStringLiteral("enc-data"));
    EXPECT_EQ(model.getSetting(accounts, "count").toInt(), 42);

    EXPECT_FALSE(model.IsContain(update, "profile"));
    EXPECT_FALSE(model.getSetting(update, "profile").isValid());
    // Saving a null string still creates the entry, so IsContain() reports it as present.
    model.saveSetting(update, "update_info", QString());
    EXPECT_TRUE(model.IsContain(update, "update_info"));
    EXPECT_EQ(model.getSetting(accounts, "profile").toString(), QStringLiteral("enc-data"));
}

TEST(ZAVAppModelSettings, StoredAsIniFilesUnderTheOrganisationFolders)
{
    AppModel().saveSetting("PeerCheck", "update_info", QStringLiteral("v1 ok"));
    AppModel().saveSetting("Sub\\Level", "flag", QStringLiteral("on"));

    const QString file = StoreFile("PeerCheck.conf");
    ASSERT_TRUE(QFileInfo::exists(file)) << qPrintable(file);
    QByteArray out;
    // A separate process reads the file, so the value must already be on disk and not just in this
    // process's settings cache. QSettings puts keys without a group into the "General" section of
    // an INI file.
    ASSERT_EQ(zavtest::RunPython("devicebase/read_ini.py", {file, "General", "update_info"}, &out), 0);
    EXPECT_EQ(out, QByteArray("v1 ok"));

    // A backslash in an application name opens a further folder level, as in the registry.
    ASSERT_TRUE(QFileInfo::exists(StoreFile("Sub/Level.conf")));
    EXPECT_EQ(AppModel().getSetting("Sub\\Level", "flag").toString(), QStringLiteral("on"));

    // Backslash is an ordinary file name character on Linux, so an untranslated separator would
    // appear as one file called "Sub\Level.conf". The sweep covers hidden entries and subfolders
    // of the whole configuration root, not just the expected place.
    QDirIterator it(ConfigRoot(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        EXPECT_FALSE(it.fileName().contains(QLatin1Char('\\'))) << qPrintable(it.filePath());
    }
}
