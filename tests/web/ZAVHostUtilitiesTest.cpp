// The fixed tables against Debian's iso-codes data, the machine id over fixture interfaces, the
// text hash, and host-name checks.
#include "CountryCodeTable.h"
#include "UpgradeStageNames.h"
#include "ZAVHostIdentity.h"
#include "ZAVReachability.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The installed iso-codes file is an independent source, so each entry is checked in both
// directions: code to number and number to code. The two counts at the end cover what the loop
// can't see: 249 standard entries less RS make 248, and a table of that same size holds no extra
// code.
TEST(CountryCodeTableTest, HoldsEveryStandardCodeButSerbiaWithItsNumber)
{
    QFile file(QStringLiteral("/usr/share/iso-codes/json/iso_3166-1.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "iso-codes is not installed";
    const QJsonArray countries = QJsonDocument::fromJson(file.readAll()).object().value("3166-1").toArray();
    ASSERT_EQ(countries.size(), 249);
    const QMap<QString, int> &table = CountryCodeTable::Entries();
    int checked = 0;
    for (const auto &value : countries) {
        const QJsonObject country = value.toObject();
        const QString code = country.value("alpha_2").toString();
        // The file keeps numbers as three-digit text, so "004" becomes 4 here. The table holds
        // plain integers, and the leading zeros must not matter.
        const int number = country.value("numeric").toString().toInt();
        SCOPED_TRACE(code.toStdString());
        if (code == QLatin1String("RS")) {
            EXPECT_FALSE(table.contains(code));
            continue;
        }
        // The default of -1 makes a missing code show up, where the usual default of 0 could be
        // taken for a stored number.
        EXPECT_EQ(table.value(code, -1), number);
        EXPECT_EQ(CountryCodeTable::CodeOf(number), code);
        ++checked;
    }
    EXPECT_EQ(checked, 248);
    EXPECT_EQ(table.size(), 248);
}

TEST(CountryCodeTableTest, LookupsRefuseWhatHasNoEntry)
{
    // Lookups are exact: "jp" in lower case and the three-letter "JPN" both give -1, the same
    // answer as for a code that has no entry.
    const std::pair<const char *, int> toNumber[] = {
        {"JP", 392}, {"jp", -1}, {"", -1}, {"XK", -1}, {"RS", -1}, {"CN", 156}, {"US", 840}, {"AX", 248},
        {"SS", 728}, {"BQ", 535}, {"CW", 531}, {"SX", 534}, {"JPN", -1},
    };
    for (const auto &c : toNumber)
        EXPECT_EQ(CountryCodeTable::NumberOf(QString::fromLatin1(c.first)), c.second) << c.first;
    // The reverse lookup answers a number without an entry with empty text. 688 is Serbia's
    // standard number, so RS is absent in this direction too.
    const std::pair<int, const char *> toCode[] = {{392, "JP"}, {688, ""}, {0, ""}, {-5, ""}, {276, "DE"}};
    for (const auto &c : toCode)
        EXPECT_EQ(CountryCodeTable::CodeOf(c.first), QString::fromLatin1(c.second)) << c.first;
}

TEST(UpgradeStageNamesTest, NamesKnownStagesAndUnknownForTheRest)
{
    const std::pair<int, const char *> cases[] = {{0, "download"}, {1, "verify"}, {2, "transfer"}, {3, "upgrade"},
                                                  {15, "unknown"}, {4, "unknown"}, {-1, "unknown"}};
    for (const auto &c : cases)
        EXPECT_EQ(UpgradeStageNames::NameOf(c.first), QString::fromLatin1(c.second)) << c.first;
    // Five entries are expected although only 0 to 3 have a name of their own, so the text
    // "unknown" does not tell a caller whether a number has an entry.
    EXPECT_EQ(UpgradeStageNames::Entries().size(), 5);
}

TEST(StringHashTest, FoldsSignedBytesModuloThePrime)
{
    // The text is read as a base-256 number modulo 4294967291: "AB" is 65 * 256 + 66 = 16706. The
    // byte 0xff counts as -1 and wraps in 64 bits: 2^64 leaves 25 modulo the prime, so 2^64 - 1
    // leaves 24. Reading bytes as unsigned would give 255 and change the hash of any text beyond
    // ASCII.
    const std::pair<const char *, uint32_t> cases[] = {
        {"", 0u}, {"A", 65u}, {"AB", 16706u}, {"abc", 6382179u}, {"\xff", 24u},
        // Four letters pass 2^32: the modulus shows.
        {"ABCD", uint32_t((0x41424344ULL) % 4294967291ULL)},
        {"ABCDE", uint32_t(((0x41424344ULL % 4294967291ULL) * 256 + 0x45) % 4294967291ULL)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StringHash(c.first), c.second) << c.first;
    // A null pointer hashes like empty text, so it must be caught before the first byte is read.
    EXPECT_EQ(StringHash(nullptr), 0u);
}

// The id is a fixed prefix followed by the twelve hex digits of the chosen address, in lower case
// and without colons. List order decides between usable interfaces: with wlan0 ahead of eth0 the
// id ends in 021122334455.
TEST(MachineIdTest, TakesTheFirstInterfaceThatIdentifiesTheMachine)
{
    using List = QList<tagHOST_INTERFACE>;
    const tagHOST_INTERFACE lo{"lo", "00:00:00:00:00:00", true};
    const tagHOST_INTERFACE tun{"tun0", "", false};
    const tagHOST_INTERFACE zero{"dummy0", "00:00:00:00:00:00", false};
    const tagHOST_INTERFACE eth{"eth0", "AA:BB:CC:DD:EE:FF", false};
    const tagHOST_INTERFACE wlan{"wlan0", "02:11:22:33:44:55", false};
    // This loopback entry has a usable address, so the check for empty and zero addresses alone
    // would not skip it.
    const tagHOST_INTERFACE loWithAddress{"lo", "12:34:56:78:9A:BC", true};
    const struct
    {
        const char *name;
        List interfaces;
        const char *id;
    } cases[] = {
        {"no interface", List{}, ""},
        {"only loopback", List{lo}, ""},
        {"loopback first", List{lo, eth, wlan}, "bdbc8ce5-5d31-4974-b1a8-aabbccddeeff"},
        {"no and zero addresses skipped", List{tun, zero, wlan, eth}, "bdbc8ce5-5d31-4974-b1a8-021122334455"},
        {"loopback skipped by its flag", List{loWithAddress, eth}, "bdbc8ce5-5d31-4974-b1a8-aabbccddeeff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const List list = c.interfaces;
        EXPECT_EQ(MachineIdFromMac([list]() { return list; }), QString::fromLatin1(c.id));
    }
    EXPECT_EQ(MachineIdFromMac(HostInterfaceSource()), QString());
}

// What the helper saw: its interfaces ("name address loopback") and the machine id.
struct HelperView
{
    // True only after a normal exit with code 0. The output and error texts are also filled after
    // a bad exit, so a caller can report why the run failed.
    bool ran = false;
    QStringList interfaces;
    QString id;
    QString output;
    QString errors;
};

HelperView RunMachineIdHelper(const QString &program, const QStringList &arguments)
{
    HelperView view;
    QProcess run;
    run.start(program, arguments);
    // If the program can't start or takes over a minute, the view goes back with its fields empty.
    // QProcess kills a program that is still running when it is destroyed.
    if (!run.waitForStarted() || !run.waitForFinished(60000))
        return view;
    view.output = QString::fromUtf8(run.readAllStandardOutput());
    view.errors = QString::fromUtf8(run.readAllStandardError());
    view.ran = run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
    // The prefix "interface " has ten characters, so mid(10) leaves "name address loopback". A
    // line with "id" and nothing after it gives an empty id, which is a valid result here.
    for (const QString &line : view.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("interface ")))
            view.interfaces << line.mid(10);
        else if (line.startsWith(QLatin1String("id")))
            view.id = line.mid(2).trimmed();
    }
    return view;
}

// On a machine whose only interface is loopback (a network namespace of its own) no interface
// identifies the machine: the id is empty. Outside it the helper agrees with this process.
TEST(MachineIdTest, OnlyLoopbackGivesNoId)
{
    const QString helper = QStringLiteral(ZAV_MACHINEID_HELPER);
    const HelperView here = RunMachineIdHelper(helper, {});
    ASSERT_TRUE(here.ran) << here.errors.toStdString();
    EXPECT_EQ(here.id, MachineIdFromMac());

    // The -r option maps the user to root inside a new user namespace, so no privilege is needed
    // for -n, which gives a network namespace holding just its own loopback.
    const HelperView alone = RunMachineIdHelper(QStringLiteral("unshare"), {QStringLiteral("-rn"), helper});
    if (!alone.ran)
        GTEST_SKIP() << "this machine refuses a network namespace of our own: " << alone.errors.toStdString();
    ASSERT_EQ(alone.interfaces.size(), 1) << alone.output.toStdString();
    EXPECT_TRUE(alone.interfaces[0].startsWith(QLatin1String("lo "))) << alone.output.toStdString();
    EXPECT_TRUE(alone.interfaces[0].endsWith(QLatin1String(" 1"))) << "loopback flag";
    EXPECT_EQ(alone.id, QString());
}

TEST(HostNameTest, AcceptsAddressesAndNamesOnly)
{
    // The refused names include a leading dash, which a program would read as an option, as well
    // as shell characters, line breaks, empty labels and a label ending in a hyphen.
    const std::pair<const char *, bool> cases[] = {
        {"127.0.0.1", true}, {"::1", true}, {"192.168.42.2", true}, {"ftp.example.com", true}, {"host-1", true},
        {"", false}, {"-c1", false}, {"host name", false}, {"a;rm -rf /", false}, {"$(id)", false},
        {"host\nname", false}, {"-w 100", false}, {"a..b", false}, {"x-.y", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsValidHostName(QString::fromLatin1(c.first)), c.second) << c.first;
    // DNS allows 253 characters in a name and 63 in a label, so this text breaks both limits.
    EXPECT_FALSE(IsValidHostName(QString(254, QLatin1Char('a'))));
}

TEST(OsNamesTest, NameThisSystem)
{
    EXPECT_EQ(GetOsPlatform(), QStringLiteral("linux"));
    EXPECT_EQ(GetOsVersion(), QString());
}

} // namespace
