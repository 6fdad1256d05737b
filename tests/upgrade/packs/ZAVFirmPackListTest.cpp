// The pack-list objects of both refreshers built from explicit inputs: statuses against the local
// version (missing fields, equal versions, the largest values), anti-rollback and its country
// form, the goggles filter, the mixed-module mark, the key styles, and the payload-kit choice.
#include "LogRecords.h"
#include "ZAVFirmPackListRefresher2.h"
#include "ZAVFirmPackListRefresher3.h"
#include "TestUpgradeOwner.h"
#include "ZAVTestUtil.h"
#include "ZAVVersionText.h"
#include "ZAVClock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

// Feeds hand-filled inputs to the static list builders of both refreshers and checks the JSON they
// return, mostly through tables of rows with one case each. Small helpers build pack and module
// records, and two readers reduce a returned list to its versions or its statuses so that a row
// can state them briefly. The tests of filters and module checks also look for log lines, so they
// start the logger before building any list. The last test alone runs live refresher objects
// through their callback, under a manual clock that it installs and later removes. The printer
// here makes a failed comparison show a string's text; it must sit outside the unnamed namespace
// so that the test library can find it by argument type.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using Inputs = ZAVFirmPackListRefresher2::ListInputs;

// Only the version and the anti-rollback value vary. Country, goggles mark and module list keep
// their defaults, so a test that needs one of them sets it afterwards. The text is read with the
// third field as one 16-bit number, unlike the four-field module versions.
tagFIRM_PACK_CFG_INFO2 Pack(const QString &version, uint8_t antirollback = 0)
{
    tagFIRM_PACK_CFG_INFO2 p;
    p.version = VersionFromText(version, tagVERSION::kBuild16);
    p.antirollback = antirollback;
    p.release_date = QStringLiteral("2026-01-15");
    p.flow = QStringLiteral("normal");
    p.total_size = 1234;
    return p;
}

FirmPackModule Module(int type, int index, const QString &version, const QString &file = QStringLiteral("m.bin"))
{
    FirmPackModule m;
    m.module_id = MODULE_ID(type, index);
    m.version = VersionFromText(version, tagVERSION::kDotted4);
    m.file_name = file;
    return m;
}

// The counterpart of Module: what the device reports rather than what a pack demands. It is marked
// as answered, and its display name, such as M3 for type 3, turns up in the log line checked
// later.
tagMODULE_INFO Running(int type, int index, uint32_t app)
{
    tagMODULE_INFO m;
    m.module = MODULE_ID(type, index);
    m.displayName = QStringLiteral("M%1").arg(type);
    m.appVersion.FromNumber(app, tagVERSION::kDotted4);
    m.answered = true;
    return m;
}

// Keeps the list's order. A missing key reads as an empty array here, so an empty result does not
// prove that the list was present; that needs a separate check on the JSON value.
QStringList Versions(const QJsonObject &list, bool newer = false)
{
    QStringList out;
    for (const QJsonValue &v : list.value(newer ? "pack_list" : "PACKAGE_LIST").toArray())
        out << v.toObject().value(newer ? "version" : "VERSION").toString();
    return out;
}

// Gives one status for each pack left in the list, in list order, so dropped packs shorten the
// result instead of leaving gaps.
QStringList Statuses(const QJsonObject &list, bool newer = false)
{
    QStringList out;
    for (const QJsonValue &v : list.value(newer ? "pack_list" : "PACKAGE_LIST").toArray())
        out << v.toObject().value(newer ? "status" : "VERSION_STATUS").toString();
    return out;
}

std::vector<tagFIRM_PACK_CFG_INFO2> Packs(const QStringList &versions)
{
    std::vector<tagFIRM_PACK_CFG_INFO2> out;
    for (const QString &v : versions)
        out.push_back(Pack(v));
    return out;
}

// Statuses against a local version, for both generations: what the own-configuration refresher
// gives without a mixed module must equal the pack-version refresher's (neither filters here).
TEST(FirmPackListStatus, VersionComparisonTable)
{
    struct Row
    {
        const char *local;
        QStringList packs;
        QStringList statuses;
        const char *why;
    };
    // In the first row 01.02.0000 is the newest pack above local 01.01.0300 and becomes latest,
    // the equal one current and 01.00.0000 lower. With local 00.00.0000 the two packs behind the
    // newest are both higher, as each is above zero.
    const Row rows[] = {
        {"01.01.0300", {"01.02.0000", "01.01.0300", "01.00.0000"}, {"latest", "current", "lower"}, "plain"},
        {"00.00.0000", {"01.02.0000", "01.01.0300", "01.00.0000"}, {"latest", "higher", "higher"}, "local unread"},
        {"01.03.0000", {"01.02.0000", "01.01.0300"}, {"lower", "lower"}, "nothing newer: no latest"},
        {"01.00.0000", {"01.02.0000", "01.02.0000", "01.01.0000"}, {"latest", "latest", "higher"}, "twin newest"},
        // A pack of version 00.00.0000 equals the starting latest text and is marked although older.
        {"01.00.0000", {"00.00.0000", "01.00.0000"}, {"latest", "current"}, "zero pack below local"},
        {"00.00.0000", {"00.00.0000"}, {"latest"}, "zero pack matches the starting latest"},
        // Missing fields read as 0: "01.02" is 01.02.0000, "2" is 02.00.0000.
        {"01.02", {"01.02.0000", "01.02.0001", "2"}, {"current", "higher", "latest"}, "missing fields"},
        {"01.02.0000", {"01.02"}, {"current"}, "missing fields equal"},
        // The largest values compare unsigned: 255.255.65535 is above 128.0.0000 and 127.255.65535.
        {"127.255.65535", {"255.255.65535", "128.00.0000", "127.255.65535"}, {"latest", "higher", "current"},
         "largest values"},
        {"255.255.65535", {"255.255.65535", "00.00.0001"}, {"current", "lower"}, "local at the top"},
        // The build is one 16-bit number: 0999 is below 1000.
        {"01.01.0999", {"01.01.1000", "01.01.0998"}, {"latest", "lower"}, "build field"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        Inputs in;
        // This pack has no modules and anti-rollback 0, and no device name is set. Neither the
        // mixed mark nor a filter can act, which is what makes the two refreshers comparable here.
        in.own = Pack(row.local);
        in.packs = Packs(row.packs);
        const QJsonObject two = ZAVFirmPackListRefresher2::BuildPackList(in);
        EXPECT_EQ(Statuses(two), row.statuses);
        EXPECT_EQ(Versions(two), Versions(ZAVFirmPackListRefresher3::BuildPackList(in.own.version, in.packs, false)));
        EXPECT_EQ(Statuses(ZAVFirmPackListRefresher3::BuildPackList(in.own.version, in.packs, false)), row.statuses);
        // Compared with the parsed text and not with the row's own, because a short local version
        // such as "01.02" is read as 01.02.0000.
        EXPECT_EQ(two.value("LOCAL VERSION").toString(), in.own.version.text);
    }
}

TEST(FirmPackListStatus, KeyStylesCarryTheSameContent)
{
    Inputs in;
    in.own = Pack("01.01.0300");
    in.packs = Packs({"01.02.0000", "01.00.0000"});
    // The sum is 4294967302. Cut to 32 bits it would become 6, so a narrowing anywhere on the way
    // into the JSON shows up; a double still holds the full value exactly.
    in.packs[0].total_size = 0xFFFFFFFFull + 7; // beyond 32 bits
    const QJsonObject older = ZAVFirmPackListRefresher2::BuildPackList(in);
    // The same inputs are built twice with only this switch changed, so a difference between the
    // two results comes from the key style alone.
    in.newer = true;
    const QJsonObject newer = ZAVFirmPackListRefresher2::BuildPackList(in);

    // Qt returns object keys sorted, so these lists are in sorted order and say nothing about the
    // order of insertion. Capitals sort before small letters, which puts total_size last in the
    // older style.
    EXPECT_EQ(older.keys(), (QStringList{"LOCAL VERSION", "PACKAGE_LIST"}));
    EXPECT_EQ(newer.keys(), (QStringList{"local_version", "pack_list"}));
    const QJsonObject o = older.value("PACKAGE_LIST").toArray()[0].toObject();
    const QJsonObject n = newer.value("pack_list").toArray()[0].toObject();
    EXPECT_EQ(o.keys(), (QStringList{"PACKAGE_TYPE", "RELEASE_DATE", "VERSION", "VERSION_STATUS", "total_size"}));
    EXPECT_EQ(n.keys(), (QStringList{"date", "status", "total_size", "type", "version"}));
    EXPECT_EQ(o.value("VERSION"), n.value("version"));
    EXPECT_EQ(o.value("RELEASE_DATE"), n.value("date"));
    EXPECT_EQ(o.value("PACKAGE_TYPE"), n.value("type"));
    EXPECT_EQ(o.value("VERSION_STATUS"), n.value("status"));
    EXPECT_EQ(o.value("total_size").toDouble(), double(0xFFFFFFFFull + 7));
    EXPECT_EQ(n.value("total_size"), o.value("total_size"));
    // The pack-version refresher writes the same objects.
    EXPECT_EQ(ZAVFirmPackListRefresher3::BuildPackList(in.own.version, in.packs, true), newer);
}

TEST(FirmPackListFilter, AntiRollbackCountryAndGoggles)
{
    // Must come before the lists are built, since the log lines looked for after the loop are
    // written while they are built.
    ZAVLogger::CreateDebugger();
    // The last column tells whether pack 01.02.0000 survives; the other columns set the two sides
    // of each rule.
    struct Row
    {
        const char *why;
        uint8_t localAr, packAr;
        uint8_t localCountryAr, packCountryAr;
        const char *localCountry, *packCountry, *appCountry;
        const char *deviceName;
        bool packHasGl;
        bool kept;
    };
    // A pack goes when its value is below the local one: 2 against 3 is dropped, 3 against 3
    // stays. The country value counts only when the local pack, the listed pack and the user share
    // a country: 4 against 5 is dropped for CN throughout, but stays once either the listed pack
    // or the user is US. The goggles suffix is matched by case.
    const Row rows[] = {
        {"anti-rollback below", 3, 2, 0, 0, "", "", "", "tdev", false, false},
        {"anti-rollback equal", 3, 3, 0, 0, "", "", "", "tdev", false, true},
        {"anti-rollback above", 3, 4, 0, 0, "", "", "", "tdev", false, true},
        {"largest local, smallest pack", 255, 0, 0, 0, "", "", "", "tdev", false, false},
        {"largest pack", 0, 255, 0, 0, "", "", "", "tdev", false, true},
        {"country limit applies", 0, 0, 5, 4, "CN", "CN", "CN", "tdev", false, false},
        {"country limit equal", 0, 0, 5, 5, "CN", "CN", "CN", "tdev", false, true},
        {"other country than the local pack", 0, 0, 5, 4, "CN", "US", "US", "tdev", false, true},
        {"other country than the user's", 0, 0, 5, 4, "CN", "CN", "US", "tdev", false, true},
        {"country limit largest", 0, 0, 255, 254, "CN", "CN", "CN", "tdev", false, false},
        {"goggles without a gl module", 0, 0, 0, 0, "", "", "", "tdev_gl", false, false},
        {"goggles with a gl module", 0, 0, 0, 0, "", "", "", "tdev_gl", true, true},
        {"upper-case GL is no goggles", 0, 0, 0, 0, "", "", "", "tdev_GL", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        Inputs in;
        in.deviceName = row.deviceName;
        in.countryType = row.appCountry;
        in.own = Pack("01.01.0300", row.localAr);
        in.own.country_antirollback = row.localCountryAr;
        in.own.country = row.localCountry;
        tagFIRM_PACK_CFG_INFO2 p = Pack("01.02.0000", row.packAr);
        p.country_antirollback = row.packCountryAr;
        p.country = row.packCountry;
        p.has_gl_group = row.packHasGl;
        // The first pack is a bystander that no rule in the table can drop: 255 is never below a
        // local value, XX matches no country used here, and it has the goggles group. The row's
        // verdict therefore rests on the second pack.
        in.packs = {Pack("01.00.0500", 255), p};
        in.packs[0].country = "XX";
        in.packs[0].has_gl_group = true;
        const QJsonObject list = ZAVFirmPackListRefresher2::BuildPackList(in);
        EXPECT_EQ(Versions(list).contains("01.02.0000"), row.kept);
        // The pack-version refresher filters nothing.
        EXPECT_EQ(Versions(ZAVFirmPackListRefresher3::BuildPackList(in.own.version, in.packs, false)),
                  (QStringList{"01.00.0500", "01.02.0000"}));
    }
    // The two texts differ by rule, so these checks show that each limit dropped the pack for its
    // own reason, and not merely that it was absent.
    EXPECT_TRUE(zavtest::HasLogLine("01.02.0000 has small antirollback value!!!"));
    EXPECT_TRUE(zavtest::HasLogLine("01.02.0000 has small country-antirollback value!!!"));
}

TEST(FirmPackListMixed, ModuleOlderThanItsPackMarksTheLocalVersion)
{
    ZAVLogger::CreateDebugger();
    Inputs base;
    base.own = Pack("01.01.0300");
    base.own.modules = {Module(3, 6, "01.02.03.04"), Module(1, 0, "02.00.00.00")};
    base.modules[MODULE_ID(3, 6)] = Running(3, 6, 0x01020304);
    base.modules[MODULE_ID(1, 0)] = Running(1, 0, 0x02000000);

    struct Row
    {
        const char *why;
        // Edits a fresh copy of the base, so no row sees another's changes. It runs before the
        // pack list is filled in, so it cannot usefully alter the packs.
        std::function<void(Inputs &)> change;
        QStringList packs;
        QString local;
        QStringList statuses;
    };
    const QStringList three{"01.02.0000", "01.01.0300", "01.00.0000"};
    const auto fcOlder = [](Inputs &in) {
        // One step below the demanded version in the last field, 03 against 04, the smallest
        // difference that must count as older.
        in.modules[MODULE_ID(3, 6)].appVersion.FromNumber(0x01020303, tagVERSION::kDotted4);
    };
    // The mark changes more than the text. With 01.01.0300- as local version, the listed
    // 01.01.0300 is no longer current but higher, so the same pack is offered again to bring the
    // old module up. If nothing newer is listed, it becomes latest.
    const Row rows[] = {
        {"all modules as the pack says", [](Inputs &) {}, three, "01.01.0300", {"latest", "current", "lower"}},
        {"one module older", fcOlder, three, "01.01.0300-", {"latest", "higher", "lower"}},
        {"older, nothing newer listed", fcOlder,
         {"01.01.0300", "01.00.0000"}, "01.01.0300-", {"latest", "lower"}},
        {"two modules older: one mark", [](Inputs &in) {
             in.modules[MODULE_ID(3, 6)].appVersion.FromNumber(0, tagVERSION::kDotted4);
             // Just below the demanded 0x02000000 although its three lower fields are at their
             // largest: the leading field decides.
             in.modules[MODULE_ID(1, 0)].appVersion.FromNumber(0x01FFFFFF, tagVERSION::kDotted4);
         }, three, "01.01.0300-", {"latest", "higher", "lower"}},
        {"newer module is no mark",
         [](Inputs &in) { in.modules[MODULE_ID(3, 6)].appVersion.FromNumber(0xFFFFFFFF, tagVERSION::kDotted4); },
         three, "01.01.0300", {"latest", "current", "lower"}},
        {"module not in the table",
         [](Inputs &in) {
             // The demanded version is raised to the maximum as well, so if an absent module were
             // compared as version zero, it would surely be marked. It must be passed over
             // instead.
             in.modules.erase(MODULE_ID(3, 6));
             in.own.modules[0].version.packed = 0xFFFFFFFF;
         },
         three, "01.01.0300", {"latest", "current", "lower"}},
        {"no-check product", [](Inputs &in) {
             in.modules[MODULE_ID(3, 6)].appVersion.FromNumber(0, tagVERSION::kDotted4);
             // The device name equals the no-check name, which switches the comparison off even
             // though module (3, 6) runs version 0.
             in.deviceName = "tnocheck";
             in.noModuleCheck = "tnocheck";
         }, three, "01.01.0300", {"latest", "current", "lower"}},
        {"unread local pack skips the check", [](Inputs &in) {
             in.modules[MODULE_ID(3, 6)].appVersion.FromNumber(0, tagVERSION::kDotted4);
             // Only the pack's version is zeroed and its module list stays, so an outdated module
             // is still there. The zero version alone keeps the mark away, and the statuses are
             // those of an unread local version.
             in.own.version = VersionFromText("00.00.0000", tagVERSION::kBuild16);
         }, three, "00.00.0000", {"latest", "higher", "higher"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        Inputs in = base;
        row.change(in);
        in.packs = Packs(row.packs);
        const QJsonObject list = ZAVFirmPackListRefresher2::BuildPackList(in);
        EXPECT_EQ(list.value("LOCAL VERSION").toString(), row.local);
        EXPECT_EQ(Statuses(list), row.statuses);
    }
    // Names the module, its type and index, the running version and the demanded one. It comes
    // from the rows that lower module (3, 6) by one step.
    EXPECT_TRUE(zavtest::HasLogLine("M3(3:6) Cur: 01.02.03.03, Dst: 01.02.03.04"));
}

TEST(FirmPackListMixed, SpeedControllersAndTheSkipPair)
{
    Inputs in;
    in.own = Pack("01.01.0300");
    // The first file name is of the kind that stands for several controllers; the other two
    // modules keep the plain default name.
    in.own.modules = {Module(12, 0, "01.00.00.05", "qa149_1200ni100.pro.fw.sig"), Module(6, 0, "09.00.00.00"),
                      Module(13, 1, "09.00.00.00")};
    for (int i = 0; i < 4; ++i)
        in.modules[MODULE_ID(12, i)] = Running(12, i, 0x01000005);
    in.modules[MODULE_ID(6, 0)] = Running(6, 0, 0x09000000);
    in.modules[MODULE_ID(13, 1)] = Running(13, 1, 0x09000000);
    in.packs = Packs({"01.01.0300"});
    EXPECT_EQ(ZAVFirmPackListRefresher2::BuildPackList(in).value("LOCAL VERSION").toString(), "01.01.0300");

    // The pack's one file stands for every controller: the fourth one running older firmware
    // is a mixed module although the pack names only (12, 0).
    in.modules[MODULE_ID(12, 3)].appVersion.FromNumber(0x01000004, tagVERSION::kDotted4);
    EXPECT_EQ(ZAVFirmPackListRefresher2::BuildPackList(in).value("LOCAL VERSION").toString(), "01.01.0300-");
    // Put back so that the later cases start from matching controllers and a mark there can only
    // come from the modules they change.
    in.modules[MODULE_ID(12, 3)].appVersion.FromNumber(0x01000005, tagVERSION::kDotted4);

    // A file name of another kind gets no copies.
    Inputs other = in;
    // Controller 3 is set to version 0 below, yet no mark appears: with this name only (12, 0) is
    // compared, and that one still matches.
    other.own.modules[0].file_name = "qa149_1200other.fw.sig";
    other.modules[MODULE_ID(12, 3)].appVersion.FromNumber(0, tagVERSION::kDotted4);
    EXPECT_EQ(ZAVFirmPackListRefresher2::BuildPackList(other).value("LOCAL VERSION").toString(), "01.01.0300");

    // (6, 0) and (13, 1) older: mixed, except for the skip-pair product.
    in.modules[MODULE_ID(6, 0)].appVersion.FromNumber(0x08000000, tagVERSION::kDotted4);
    // Both modules of the pair are lowered, so the final case passes only if both are left out of
    // the comparison.
    in.modules[MODULE_ID(13, 1)].appVersion.FromNumber(0x08000000, tagVERSION::kDotted4);
    in.deviceName = "tpair";
    EXPECT_EQ(ZAVFirmPackListRefresher2::BuildPackList(in).value("LOCAL VERSION").toString(), "01.01.0300-");
    // The sole change from the marked case before it: the skip pair now names this device.
    in.skipPair = "tpair";
    EXPECT_EQ(ZAVFirmPackListRefresher2::BuildPackList(in).value("LOCAL VERSION").toString(), "01.01.0300");
}

TEST(FirmPackListSet, OldestMemberStandsForTheSet)
{
    Inputs in;
    in.deviceName = "tjk_rc";
    // The three members have anti-rollback 1, 3 and 5 and ever older versions, so the result
    // reveals which member was taken as the reference.
    in.own = Pack("01.01.0300", 1);
    in.aircraft = Pack("01.00.0100", 3);
    in.aircraft.modules = {Module(3, 6, "02.00.00.00")};
    in.goggles = Pack("00.09.0000", 5);
    in.modules[MODULE_ID(3, 6)] = Running(3, 6, 0x01000000);
    // The values 2, 3 and 4 separate the limits: limit 1 keeps all three packs, limit 3 drops the
    // first, and limit 5 drops all.
    in.packs = {Pack("01.02.0000", 2), Pack("01.01.0300", 3), Pack("01.00.0100", 4)};

    // Alone: the own pack, anti-rollback 1 keeps everything, no module of the own pack is older.
    QJsonObject list = ZAVFirmPackListRefresher2::BuildPackList(in);
    EXPECT_EQ(list.value("LOCAL VERSION").toString(), "01.01.0300");
    EXPECT_EQ(Statuses(list), (QStringList{"latest", "current", "lower"}));

    // With the aircraft: its older pack rules (anti-rollback 3 drops the first pack, its module
    // is older than it should be), and the text shows both versions.
    in.setKind = ZAVFirmwarePackListRefresher::kWithAircraft;
    list = ZAVFirmPackListRefresher2::BuildPackList(in);
    EXPECT_EQ(list.value("LOCAL VERSION").toString(), " RC-01.01.0300 && UAV-01.00.0100-");
    EXPECT_EQ(Versions(list), (QStringList{"01.01.0300", "01.00.0100"}));
    // The reference is now 01.00.0100 with a mixed module, so the pack of that same version is
    // higher and not current, while 01.01.0300 is the newest one left.
    EXPECT_EQ(Statuses(list), (QStringList{"latest", "higher"}));

    // With the goggles too: the oldest of the three, anti-rollback 5 leaves nothing.
    in.setKind = ZAVFirmwarePackListRefresher::kWithThirdMember;
    list = ZAVFirmPackListRefresher2::BuildPackList(in);
    // The mark after the aircraft's version is gone although its module is still old. Modules are
    // checked only against the oldest member, now the goggles, whose pack lists none.
    EXPECT_EQ(list.value("LOCAL VERSION").toString(), " RC-01.01.0300 && UAV-01.00.0100 && GL-00.09.0000");
    EXPECT_TRUE(Versions(list).isEmpty());

    // An empty agent list gives an empty array, never a missing key.
    in.packs.clear();
    EXPECT_TRUE(ZAVFirmPackListRefresher2::BuildPackList(in).value("PACKAGE_LIST").isArray());
}

TEST(FirmPackListPayloadKit, PackChoiceTable)
{
    // Sets only the version of the first module; the module's other fields keep their defaults, so
    // the choice has to rest on that number.
    const auto packWithModule = [](const QString &version, uint32_t firstModule) {
        tagFIRM_PACK_CFG_INFO2 p = Pack(version);
        FirmPackModule m;
        m.version.FromNumber(firstModule, tagVERSION::kDotted4);
        p.modules = {m};
        return p;
    };
    const std::vector<tagFIRM_PACK_CFG_INFO2> ab{packWithModule("01.00.0100", 0x02000100),
                                                  packWithModule("01.00.0200", 0x02000200)};
    // The first pack has the highest version but no module to compare. If packs were ranked by
    // their own version, 09.00.0000 would win.
    const std::vector<tagFIRM_PACK_CFG_INFO2> withEmpty{Pack("09.00.0000"), packWithModule("01.00.0100", 0x02000100)};
    // The second pack's module, 0x01000000, is older than the running 0x02000000, so it can be
    // chosen only because it is the one reported.
    const std::vector<tagFIRM_PACK_CFG_INFO2> reportedOlder{packWithModule("01.00.0300", 0x02000300),
                                                             packWithModule("01.00.0050", 0x01000000)};
    struct Row
    {
        const char *why;
        uint32_t module;
        uint32_t reported;
        // Points at the vectors declared above, which must outlive the table.
        const std::vector<tagFIRM_PACK_CFG_INFO2> *packs;
        QString firm, pack;
        bool need;
    };
    // For module 0x02000000 both packs of the first list are newer, and the later, 01.00.0200, is
    // taken. Reporting 0x02000100 stops the scan at 01.00.0100. Module 0x03000000 is above both,
    // so the pack version stays 00.00.0000 and no upgrade is needed.
    const Row rows[] = {
        {"newest of the newer packs", 0x02000000, 0, &ab, "02.00.0000", "01.00.0200", true},
        {"reported pack ends the scan", 0x02000000, 0x02000100, &ab, "02.00.0000", "01.00.0100", true},
        {"module newer than every pack", 0x03000000, 0, &ab, "03.00.0000", "00.00.0000", false},
        {"module equal to the first pack's", 0x02000100, 0, &ab, "02.00.0100", "01.00.0200", true},
        {"packs without modules are skipped", 0x02000000, 0, &withEmpty, "02.00.0000", "01.00.0100", true},
        // A reported pack whose module is not newer wins even over a newer pack seen before.
        {"reported older pack wins", 0x02000000, 0x01000000, &reportedOlder, "02.00.0000", "01.00.0050", true},
        {"largest module version", 0xFFFFFFFF, 0, &ab, "255.255.255255", "00.00.0000", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        tagVERSION m;
        // This style writes the last two bytes side by side as decimal pairs: 0x02000100 gives
        // 02.00.0100, where one 16-bit number would give 256. It also explains 255.255.255255 for
        // the largest value.
        m.FromNumber(row.module, tagVERSION::kJoined34);
        const QJsonObject o = ZAVFirmPackListRefresher3::BaylinkPackInfo(m, row.reported, *row.packs);
        EXPECT_EQ(o.value("firm_version").toString(), row.firm);
        EXPECT_EQ(o.value("pack_version").toString(), row.pack);
        EXPECT_EQ(o.value("is_need_upgrade").toBool(), row.need);
        // All three keys are present in each row, including those where no pack was found.
        EXPECT_EQ(o.keys(), (QStringList{"firm_version", "is_need_upgrade", "pack_version"}));
    }
}

// A device without a link and an owner without enumerator or agent: each question fails at once,
// and the refresh still answers exactly once, as not released.
TEST(FirmPackListRefreshers, DeviceWithoutALinkAnswersOnce)
{
    const auto clock = std::make_shared<ZAVManualClock>();
    // Installed before the refreshers exist, so that their waits run on a clock the test can move.
    ZAVClock::Install(clock);
    QObject here;
    // Declared ahead of the refreshers, which hold its address, so it is destroyed after them.
    TestUpgradeOwner owner;
    owner.attribute.device_name = "tx_rc";
    ZAVFirmPackListRefresher2 two(&owner);
    ZAVFirmPackListRefresher3 three(&owner);
    const QJsonObject notReleased{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10}};
    for (ZAVFirmwarePackListRefresher *r : {static_cast<ZAVFirmwarePackListRefresher *>(&two),
                                            static_cast<ZAVFirmwarePackListRefresher *>(&three)}) {
        // The callback writes to these locals by reference, so a late second reply has to be drawn
        // out before the loop body ends.
        int replies = 0;
        QJsonObject last;
        r->RefreshFirmPackList("tprod", [&](const QJsonObject &o) {
            ++replies;
            last = o;
        });
        EXPECT_TRUE(zavtest::WaitFor([&] { return replies > 0; }));
        // Well past any wait the refresher could have left, and every call posted before delivered.
        clock->AdvanceMs(600000);
        EXPECT_TRUE(zavtest::Flush(&here));
        EXPECT_EQ(replies, 1);
        EXPECT_EQ(last, notReleased);
    }
    // The failed refresh leaves the versions at zero and the set kind at 0, the same state as an
    // unread local pack.
    EXPECT_EQ(two.OwnPackRecord().version.text, "00.00.0000");
    EXPECT_EQ(two.SetKindValue(), 0);
    EXPECT_EQ(three.LocalVersion().text, "00.00.0000");
    // The clock is shared by the whole process, so it must be removed for later tests. The checks
    // above do not leave the function when they fail, so this line is still reached.
    ZAVClock::Install(nullptr);
}

} // namespace
