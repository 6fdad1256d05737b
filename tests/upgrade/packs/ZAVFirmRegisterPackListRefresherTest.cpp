// The register generation's device list and per-device pack list: the device table driven as the
// register upgrader drives it, the list read back from the owner's events; the device's own
// configuration and package version read from the device simulator over a pseudo-terminal.
#include "IZAVRegisterUpgrader.h"
#include "SimLinkSettler.h"
#include "TestUpgradeOwner.h"
#include "UpgradeFrontEnd.h"
#include "UpgradeTestKeys.h"
#include "WebAnswers.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVFirmRegisterPackListRefresher.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <map>

using namespace upgradetest;

namespace {

// The register upgrader as the refresher asks it: which devices registered, from which endpoint
// the host reaches them, and their release state and server.
class TestRegisterUpgrader : public IZAVRegisterUpgrader
{
public:
    // The pushed lists and pack lists tested here do not depend on download progress, so the
    // reports are dropped.
    void UpdateDownloadSize(const FirmPackKey &, const QString &, double) override {}
    // Names are compared exactly as QString does, letter case included, so "DEV8" does not find an
    // entry stored as "dev8".
    bool IsDeviceRegistered(const QString &name) override { return registered.count(name) != 0; }
    // An unregistered name answers the endpoint 0/0 instead of failing, so a caller has to take
    // 0/0 for "no such device".
    MODULE_ID GetRegisteredDevice(const QString &name) override
    {
        const auto it = registered.find(name);
        return it == registered.end() ? MODULE_ID(0, 0) : it->second;
    }
    MODULE_ID FindRegisterDevice(const MODULE_ID &) override { return MODULE_ID(10, 1); }
    // Notes who was asked about and answers from the two fields below before it returns. A test
    // sets released and server first, and the refresher's continuation runs inside this call.
    void GetDeviceInfo(const MODULE_ID &id, std::function<void(bool, emSERVER_TYPE)> done) override
    {
        asked.push_back(id);
        done(released, server);
    }
    // Type 8 alone has a sub product type here, so a 7 in a listed object can have come from no
    // other place than this call.
    int GetSubProductType(const MODULE_ID &id) override { return id.type == 8 ? 7 : 0; }

    // Filled by the tests with the name as the upgrader knows it; both lookups above read it.
    std::map<QString, MODULE_ID> registered;
    // One entry for each GetDeviceInfo call, in call order, so a test can check both the endpoint
    // and that it was asked once.
    std::vector<MODULE_ID> asked;
    bool released = true;
    // Tests that need no firmware server set kInvalidServer here, which ends a refresh with an
    // error right after the device has been read.
    emSERVER_TYPE server = kReleaseServer;
};

// Builds a key without a version text: a key in the device table names a device, its release state
// and its server, not one pack.
FirmPackKey Key(const QString &device, uint8_t released = 1, int server = 0)
{
    FirmPackKey key;
    key.device = device;
    key.is_released = released;
    key.firm_server = server;
    return key;
}

// Holds the owner, the upgrader double and the refresher under test. The tests call the refresher
// directly and read the outcome from owner.events or from the refresher's own tables.
class RegisterListTest : public ::testing::Test
{
protected:
    // The product lists and the register upgrader are in place before the refresher is
    // constructed, so it finds them whether it reads them then or later.
    void SetUp() override
    {
        // Each override gives a rule its own invented product names. A name such as "alpha"
        // matches none of them and is listed plainly.
        ZAVKeyStore::SetOverride("register_list_sub_type_product", "subdev");
        ZAVKeyStore::SetOverride("register_list_adapter_products", "adapter1|adapter2");
        ZAVKeyStore::SetOverride("register_list_hidden_products", "hid1|hid2|hid3");
        owner.register_upgrader = upgrader;
        refresher = std::make_unique<ZAVFirmRegisterPackListRefresher>(&owner);
    }
    // The overrides are set through a static call and outlive the fixture, so each of the three
    // names is overwritten again after the test.
    void TearDown() override
    {
        for (const char *name : {"register_list_sub_type_product", "register_list_adapter_products",
                                 "register_list_hidden_products"})
            ZAVKeyStore::SetOverride(name, QByteArray());
    }

    // The device list of the last event; fails when the last event is not a device list.
    QJsonArray LastList()
    {
        // ASSERT macros return void and cannot be used in a function that returns a value. The
        // expectation records the failure and the check after it keeps last() off an empty list.
        EXPECT_FALSE(owner.events.isEmpty());
        if (owner.events.isEmpty())
            return {};
        const QJsonObject event = owner.events.last();
        EXPECT_EQ(event.value("EVENT").toString(), "push_device_list");
        // A missing VALUE or device_list gives an empty array here, so a malformed event shows up
        // as a wrong list in the caller's comparison.
        return event.value("VALUE").toObject().value("device_list").toArray();
    }
    // Reduces a list to its ids, keeping the order. An id is index * 32 + type: 8/1 gives 1 * 32 +
    // 8 = 40, and 9/2 gives 2 * 32 + 9 = 73.
    static QList<int> Ids(const QJsonArray &list)
    {
        QList<int> ids;
        for (const QJsonValue &v : list)
            ids << v.toObject().value("device_id").toInt();
        return ids;
    }

    // The refresher holds a raw pointer to the owner. Members are destroyed in reverse order, so
    // the owner has to be declared before it.
    TestUpgradeOwner owner;
    std::shared_ptr<TestRegisterUpgrader> upgrader = std::make_shared<TestRegisterUpgrader>();
    std::unique_ptr<ZAVFirmRegisterPackListRefresher> refresher;
};

// Follows the table through adding, removing, adding again and registering twice. The main device
// takes number 0 although it is added second; the others count from 1 in the order they came.
TEST_F(RegisterListTest, DevicesAreNumberedOnceAndListedMainFirst)
{
    // Set on the owner, not on a device: the listed objects take their product_bin_code from the
    // owner's attributes.
    owner.attribute.product_bin_code = 0x1234;
    refresher->AddDevice(MODULE_ID(8, 1), Key("alpha"), false);
    refresher->AddDevice(MODULE_ID(3, 0), Key("main"), true);
    refresher->AddDevice(MODULE_ID(9, 2), Key("beta"), false);
    // One push for each AddDevice, with no booking made beforehand.
    EXPECT_EQ(owner.events.size(), 3);
    // The main device 3/0 comes first though "alpha" was added before it; then 8/1 as 40 and 9/2
    // as 73, in the order of their numbers.
    EXPECT_EQ(Ids(LastList()), (QList<int>{3, 40, 2 * 32 + 9}));
    const QJsonObject first = LastList()[0].toObject();
    EXPECT_EQ(first.value("device_name").toString(), "main");
    EXPECT_EQ(first.value("product_bin_code").toInt(), 0x1234);
    // The key is left out, not sent as 0, for a device without a position.
    EXPECT_FALSE(first.contains("position"));
    EXPECT_EQ(refresher->DeviceNumbers().at(MODULE_ID(3, 0)), 0);
    EXPECT_EQ(refresher->DeviceNumbers().at(MODULE_ID(8, 1)), 1);

    // A device that goes and comes back gets the next number, never its old one.
    refresher->RemoveDevice(MODULE_ID(8, 1));
    EXPECT_EQ(Ids(LastList()), (QList<int>{3, 73}));
    refresher->AddDevice(MODULE_ID(8, 1), Key("alpha"), false);
    // Numbers 1 and 2 went to "alpha" and "beta", so the returning "alpha" gets 3 although its old
    // number 1 is free.
    EXPECT_EQ(refresher->DeviceNumbers().at(MODULE_ID(8, 1)), 3);
    // The order follows the numbers: "beta" with 2 now stands before "alpha" with 3, the reverse
    // of the first list.
    EXPECT_EQ(Ids(LastList()), (QList<int>{3, 73, 40}));

    // Registering again keeps the number and replaces the key.
    refresher->AddDevice(MODULE_ID(9, 2), Key("beta", 0, 2), false);
    EXPECT_EQ(refresher->DeviceNumbers().at(MODULE_ID(9, 2)), 2);
    // The new key has release state 0 and server 2 where the first had 1 and 0, so both fields
    // show that it was replaced as a whole.
    EXPECT_EQ(refresher->Devices().at(MODULE_ID(9, 2)).key.firm_server, 2);
    EXPECT_EQ(refresher->Devices().at(MODULE_ID(9, 2)).key.is_released, 0);

    // Removing a device that is not there still pushes the list.
    const int before = owner.events.size();
    refresher->RemoveDevice(MODULE_ID(30, 7));
    // The count is compared with the one taken just before, so the check holds however many pushes
    // the steps above made.
    EXPECT_EQ(owner.events.size(), before + 1);
}

// Adds one device for each product rule set in SetUp, plus a main device that falls under none,
// and reads the effect from the last pushed list.
TEST_F(RegisterListTest, ProductRulesShapeTheListedObjects)
{
    refresher->AddDevice(MODULE_ID(3, 0), Key("main"), true);
    refresher->AddDevice(MODULE_ID(8, 1), Key("subdev"), false);
    refresher->AddDevice(MODULE_ID(5, 4), Key("adapter2"), false);
    refresher->AddDevice(MODULE_ID(5, 6), Key("adapter1"), false);
    refresher->AddDevice(MODULE_ID(4, 0), Key("hid2"), false);

    const QJsonArray list = LastList();
    // 5/4 gives 4 * 32 + 5 = 133 and 5/6 gives 6 * 32 + 5 = 197. "hid2" at 4/0 would be id 4 and
    // is missing.
    EXPECT_EQ(Ids(list), (QList<int>{3, 40, 4 * 32 + 5, 6 * 32 + 5}));
    EXPECT_EQ(refresher->Devices().count(MODULE_ID(4, 0)), 1u); // in the table, never listed
    // Two conditions meet here: "subdev" is the product named in the override, and the upgrader
    // double answers 7 for type 8.
    EXPECT_EQ(list[1].toObject().value("sub_product_type").toInt(), 7);
    EXPECT_FALSE(list[0].toObject().contains("sub_product_type"));
    // The adapter products carry a position even when it is 0, unlike "main" in the test before,
    // which has no such key.
    EXPECT_EQ(list[2].toObject().value("position").toInt(), 1);
    EXPECT_EQ(list[3].toObject().value("position").toInt(), 0); // not an adapter endpoint
}

// For type 5 the indexes 4 and 5 give the positions 1 and 2. The neighbours 3 and 6 and the same
// index under type 6 give 0, so both halves of the endpoint count.
TEST_F(RegisterListTest, BaylinkPositions)
{
    const struct
    {
        MODULE_ID id;
        uint8_t position;
    } cases[] = {{MODULE_ID(5, 3), 0}, {MODULE_ID(5, 4), 1}, {MODULE_ID(5, 5), 2}, {MODULE_ID(5, 6), 0},
                 {MODULE_ID(6, 4), 0}};
    // The endpoint is printed on a mismatch, since the rows have no names of their own.
    for (const auto &c : cases)
        EXPECT_EQ(GetBaylinkPosition(c.id), c.position) << c.id.type << "/" << c.id.index;
}

// Walks through the two switches of a push: the owner's upgrade state and the front end's booking.
// The device added during the upgrade has to turn up in the first list afterwards.
TEST_F(RegisterListTest, NothingIsPushedWhileUpgradingAndBookingPushesAtOnce)
{
    owner.attribute.is_upgrading = 1;
    refresher->AddDevice(MODULE_ID(3, 0), Key("main"), true);
    QJsonObject answer;
    // Booking during an upgrade is accepted and answered as a success; the list itself is held
    // back.
    refresher->OnBookDeviceList(QJsonObject{{"status", 1}}, [&](QJsonObject a) { answer = a; });
    EXPECT_EQ(answer.value("ERROR").toString(), "success");
    EXPECT_TRUE(owner.events.isEmpty());

    owner.attribute.is_upgrading = 0;
    // Status 0 withdraws the booking. It is answered like the other, but it pushes nothing even
    // though the upgrade is over.
    refresher->OnBookDeviceList(QJsonObject{{"status", 0}}, [&](QJsonObject a) { answer = a; });
    EXPECT_FALSE(refresher->IsBooked());
    EXPECT_TRUE(owner.events.isEmpty());
    // An empty callback is allowed, so the booking must not call it unchecked.
    refresher->OnBookDeviceList(QJsonObject{{"status", 1}}, {});
    EXPECT_TRUE(refresher->IsBooked());
    // The device entered the table while nothing was pushed, and this list carries it without
    // another AddDevice.
    EXPECT_EQ(Ids(LastList()), (QList<int>{3}));
}

// Fills two sub devices with three endpoints and checks that one of them is kept: the qualifying
// one of sub device 1. The one of sub device 2 is not recorded although its name qualifies too.
TEST_F(RegisterListTest, SubDeviceChangeRecordsTheFirstPayloadHost)
{
    auto comm = [](uint32_t type, uint32_t index) {
        SubDeviceInfo::CommInfo c;
        c.host = MODULE_ID(type, index);
        return c;
    };
    // Entered under the higher key before sub device 1 exists, so the outcome cannot come from the
    // order of insertion.
    owner.attribute.sub_devices[2].comm_infos["UP_Z_M"] = comm(9, 2);
    owner.attribute.sub_devices[1].comm_infos["UPLINK"] = comm(9, 5);   // does not end with M
    owner.attribute.sub_devices[1].comm_infos["up_cam_m"] = comm(9, 1); // lower case qualifies
    // The positions are checked right after the emit with no event loop in between, so the
    // refresher has to handle the signal within it.
    emit owner.owner_signals.SubDeviceChanged();
    ASSERT_EQ(refresher->DevicePositions().size(), 1u);
    EXPECT_EQ(refresher->DevicePositions().begin()->first, MODULE_ID(9, 1));
    // The position is 1, the key of the sub device that holds the endpoint.
    EXPECT_EQ(refresher->DevicePositions().begin()->second, 1);

    // A change does not push; the next list carries the position of that endpoint.
    EXPECT_TRUE(owner.events.isEmpty());
    refresher->AddDevice(MODULE_ID(9, 1), Key("cam"), false);
    // No main device was added, so the camera is the first element. Its product "cam" is no
    // adapter: the position comes from the recorded endpoint.
    EXPECT_EQ(LastList()[0].toObject().value("position").toInt(), 1);
}

// Runs the same two additions against a started front end instead of the recording owner, so the
// event is checked as it arrives there. It stands outside the fixture and sets no product
// overrides.
TEST(RegisterDeviceListFrontEnd, ListReachesARealFrontEnd)
{
    FrontEndOwner owner;
    ASSERT_TRUE(owner.front_end.Start());
    auto upgrader = std::make_shared<TestRegisterUpgrader>();
    owner.register_upgrader = upgrader;
    ZAVFirmRegisterPackListRefresher refresher(&owner);
    refresher.AddDevice(MODULE_ID(3, 0), Key("main"), true);
    refresher.AddDevice(MODULE_ID(8, 1), Key("alpha"), false);

    // Each AddDevice pushes the whole list, so two events are awaited and the second one holds
    // both devices.
    const std::vector<QJsonObject> events = owner.front_end.WaitEvents("push_device_list", 2);
    ASSERT_EQ(events.size(), 2u);
    // Comparing the whole object also proves that no further key, such as a position, is sent for
    // plain devices.
    EXPECT_EQ(events[1], QJsonObject({{"EVENT", "push_device_list"},
                                     {"VALUE", QJsonObject{{"device_list",
                                                            QJsonArray{QJsonObject{{"device_id", 3},
                                                                                   {"device_name", "main"},
                                                                                   {"product_bin_code", 0}},
                                                                       QJsonObject{{"device_id", 40},
                                                                                   {"device_name", "alpha"},
                                                                                   {"product_bin_code", 0}}}}}}}));
}

// ---- the per-device pack list

std::shared_ptr<tagFIRM_PACK_CFG_INFO2> Pack(const QString &version, uint8_t rollback, const QString &country = QString(),
                                             uint8_t countryRollback = 0)
{
    auto pack = std::make_shared<tagFIRM_PACK_CFG_INFO2>();
    // The third part is a decimal build number of 16 bits: "01.01.0300" packs as 0x0101012C,
    // because 300 is 0x12C.
    pack->version.FromString(version, tagVERSION::kBuild16);
    pack->antirollback = rollback;
    pack->country = country;
    pack->country_antirollback = countryRollback;
    pack->release_date = "2024-01-02";
    pack->flow = "release";
    // Larger than 32 bits can hold (4294967295), so a cut on the way to the JSON number would
    // show. A double holds it exactly.
    pack->total_size = 5000000000ull;
    return pack;
}

// Keyed by version as the agent's cache is. Two packs of the same version would leave the later
// one, and the order of the argument does not matter.
ZAVFirmRegisterServiceAgent::CfgInfoMap Cache(const std::vector<std::shared_ptr<tagFIRM_PACK_CFG_INFO2>> &packs)
{
    ZAVFirmRegisterServiceAgent::CfgInfoMap map;
    for (const auto &pack : packs)
        map[pack->version] = pack;
    return map;
}

// Puts each listed pack into one "version:status" text, so order, visibility and marking are
// compared in a single step.
QStringList Listed(const QJsonObject &list)
{
    QStringList out;
    for (const QJsonValue &v : list.value("pack_list").toArray())
        out << v.toObject().value("version").toString() + ":" + v.toObject().value("status").toString();
    return out;
}

// Feeds GenerateFirmList directly, without device or server. A pack is hidden by its rollback
// number or its country's, and what remains is listed from the highest version down and marked
// against the device's version.
TEST(RegisterFirmList, AntiRollbackAndMarking)
{
    // The user's country, which decides whether a pack's country rollback number is looked at.
    AppModel().setValue("country_type", QStringLiteral("cn"));
    // The device runs 01.01.0300 with rollback 2 and country rollback 5 for "cn"; the rows below
    // are built around these three numbers.
    tagFIRM_PACK_CFG_INFO2 local = *Pack("01.01.0300", 2, "cn", 5);

    // In the country row, the "cn" pack with 1 is hidden because 1 < 5, while the "us" pack with
    // the same 1 stays. In the last row the versions pack as 0xFFFFFFFF and 0x80000000, which a
    // signed comparison would place below the device.
    const struct
    {
        const char *name;
        std::vector<std::shared_ptr<tagFIRM_PACK_CFG_INFO2>> packs;
        QStringList listed;
        // The text "00.00.0000" stands for "nothing newer"; the key is present in that case too.
        QString latest;
    } cases[] = {
        {"newest is latest, lower rollback hidden",
         {Pack("01.02.0000", 2, "cn", 5), Pack("01.01.0300", 2, "cn", 5), Pack("01.00.0000", 1, "cn", 5)},
         {"01.02.0000:latest", "01.01.0300:current"},
         "01.02.0000"},
        {"nothing above the device", {Pack("01.01.0300", 2, "cn", 5), Pack("01.01.0200", 3, "cn", 5)},
         {"01.01.0300:current", "01.01.0200:lower"}, "00.00.0000"},
        {"two above: only the higher is latest", {Pack("01.03.0000", 2, "cn", 5), Pack("01.02.0000", 2, "cn", 5)},
         {"01.03.0000:latest", "01.02.0000:higher"}, "01.03.0000"},
        {"country rollback hides only within the user's country",
         {Pack("01.02.0000", 2, "cn", 1), Pack("01.02.0100", 2, "us", 1), Pack("01.02.0200", 2, "cn", 5)},
         {"01.02.0200:latest", "01.02.0100:higher"}, "01.02.0200"},
        {"largest versions compare unsigned", {Pack("255.255.65535", 2, "cn", 5), Pack("128.00.0000", 2, "cn", 5)},
         {"255.255.65535:latest", "128.00.0000:higher"}, "255.255.65535"},
    };
    for (const auto &c : cases) {
        // The last argument is false, which turns the product filter off; ProductFilter covers the
        // other setting.
        const QJsonObject list = ZAVFirmRegisterPackListRefresher::GenerateFirmList(local, Cache(c.packs), false);
        EXPECT_EQ(Listed(list), c.listed) << c.name;
        EXPECT_EQ(list.value("latest_version").toString(), c.latest) << c.name;
        EXPECT_EQ(list.value("local_version").toString(), "01.01.0300") << c.name;
    }

    // The pack object's fields.
    const QJsonObject list = ZAVFirmRegisterPackListRefresher::GenerateFirmList(local, Cache({Pack("01.02.0000", 2)}), false);
    // This pack has no country and a country rollback of 0. It is listed although 0 is below the
    // device's 5, because the rule is bound to the user's country.
    const QJsonObject pack = list.value("pack_list").toArray()[0].toObject();
    EXPECT_EQ(pack.value("date").toString(), "2024-01-02");
    EXPECT_EQ(pack.value("type").toString(), "release");
    EXPECT_EQ(pack.value("total_size").toDouble(), 5000000000.0);

    // A device without a configuration of its own: nothing hidden, everything above 0 higher.
    const QJsonObject none = ZAVFirmRegisterPackListRefresher::GenerateFirmList(
        tagFIRM_PACK_CFG_INFO2(), Cache({Pack("00.01.0000", 0), Pack("01.00.0000", 0)}), false);
    // The default configuration has version 0 and rollback 0. No pack can be below that, and the
    // highest of those above it is the latest.
    EXPECT_EQ(Listed(none), (QStringList{"01.00.0000:latest", "00.01.0000:higher"}));
    EXPECT_EQ(none.value("local_version").toString(), "00.00.0000");
}

// With the filter on, a device whose version text starts with 03 is not shown the 02 pack, while a
// device on 02 sees both. Rollback numbers are 0 throughout, so nothing is hidden by them.
TEST(RegisterFirmList, ProductFilter)
{
    const auto packs = Cache({Pack("03.01.0000", 0), Pack("02.09.0000", 0)});
    EXPECT_EQ(Listed(ZAVFirmRegisterPackListRefresher::GenerateFirmList(*Pack("03.00.0100", 0), packs, true)),
              (QStringList{"03.01.0000:latest"}));
    EXPECT_EQ(Listed(ZAVFirmRegisterPackListRefresher::GenerateFirmList(*Pack("02.05.0000", 0), packs, true)),
              (QStringList{"03.01.0000:latest", "02.09.0000:higher"}));
    // The text alone is set, the packed number keeps its default. A text of two parts yields an
    // empty list under the filter, although both packs are above version 0.
    tagFIRM_PACK_CFG_INFO2 shortText;
    shortText.version.text = "03.00";
    EXPECT_TRUE(Listed(ZAVFirmRegisterPackListRefresher::GenerateFirmList(shortText, packs, true)).isEmpty());
    // Unfiltered products list both whatever the device's version text.
    EXPECT_EQ(Listed(ZAVFirmRegisterPackListRefresher::GenerateFirmList(*Pack("03.00.0100", 0), packs, false)).size(), 2);
}

TEST_F(RegisterListTest, RollbackQueryForAnUnknownDeviceAnswersFalse)
{
    // The device is not in the table yet, so the query has to answer without a record for that
    // endpoint.
    EXPECT_FALSE(refresher->IsNeedRollback(Key("x"), MODULE_ID(8, 1), 0x01000000));
    refresher->AddDevice(MODULE_ID(8, 1), Key("x"), false);
    // No register agent is current: nothing is known against the version.
    EXPECT_FALSE(refresher->IsNeedRollback(Key("x"), MODULE_ID(8, 1), 0x01000000));
}

// ---- against the device

const MODULE_ID kDevice(8, 1);

// Adds the device side to the fixture: the simulator on a pseudo-terminal, the command link opened
// on it, and a clock that moves when the test moves it.
class RegisterDeviceTest : public RegisterListTest
{
protected:
    void SetUp() override
    {
        // The base comes first, since it creates the refresher and sets the product overrides that
        // the tests here rely on too.
        RegisterListTest::SetUp();
        clock = std::make_shared<ZAVManualClock>();
        // Installed before the link is created, so time-outs of the link and of the refresher run
        // on the manual clock from the start.
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start({QStringLiteral("--handlers"), QStringLiteral("general")})) << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
        owner.attribute.cmd_io = io;
        // The endpoint the host speaks as; the upgrader double's FindRegisterDevice answers the
        // same 10/1.
        owner.attribute.sender = MODULE_ID(10, 1);
    }
    // Goes down in the order of use: the refresher first, while link and clock still exist, then
    // the link, then the simulator at its other end. The clock is given back after everything that
    // may still ask it.
    void TearDown() override
    {
        refresher.reset();
        io->Close();
        io.reset();
        sim.Stop();
        ZAVClock::Install(nullptr);
        RegisterListTest::TearDown();
    }
    // Tells the simulator what one endpoint answers, such as its package_info bytes. The keys are
    // added to the given object, so a test writes down the facts and nothing else.
    void Facts(const MODULE_ID &module, QJsonObject facts)
    {
        facts.insert("cmd", "general");
        facts.insert("module", QJsonArray{int(module.type), int(module.index)});
        ASSERT_FALSE(sim.Command(facts).isEmpty());
    }
    // Offsets of the configuration reads the device received.
    QList<uint32_t> CfgOffsets()
    {
        QList<uint32_t> offsets;
        for (const QJsonObject &frame : sim.Received()) {
            // Configuration reads are frames of command 0x4F. Acknowledgements carry the same
            // command id and are left out, so one request counts once.
            if (frame.value("cmd_id").toInt() != 0x4F || frame.value("ack").toBool())
                continue;
            const QByteArray payload = QByteArray::fromHex(frame.value("payload").toString().toLatin1());
            // In a request of 9 bytes the offset stands in bytes 1 to 4, lowest byte first: E8 03
            // 00 00 is 1000. The top byte is widened before the shift, since shifting it by 24 as
            // an int could reach the sign bit.
            if (payload.size() == 9)
                offsets << (uint8_t(payload[1]) | uint8_t(payload[2]) << 8 | uint8_t(payload[3]) << 16 |
                            uint32_t(uint8_t(payload[4])) << 24);
        }
        return offsets;
    }
    // Runs the clock on until done holds, each step once the link has settled (time-outs of the
    // engine pass in a moment, and never overtake an answer on its way).
    bool RunUntil(const std::function<bool()> &done, int stepMs = 500, int steps = 200)
    {
        // The whole span is stepMs * steps: by default 500 * 200 = 100000 ms on the manual clock,
        // which costs far less real time.
        return settler.Drive(sim, *io, *clock, done, stepMs * steps, stepMs, upgradetest::AwaitWebAnswers);
    }

    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    SimLinkSettler settler;
};

// A signed configuration for module 0801 with rollback 2. padTo steers the total size: a second
// section of 'p' bytes fills up what the XML and an allowance of 500 bytes leave; with 0 that
// section is empty.
QByteArray SignedConfig(const QString &version, int padTo)
{
    Keys();
    // QString::arg replaces each occurrence of %1, so the release and its module get the same
    // version.
    QByteArray layout = QStringLiteral(R"({"release": {"version": "%1", "antirollback": "2", "from": "2024/01/02"},
        "modules": [{"attrs": {"id": "0801", "version": "%1", "size": "10", "md5": "00"}, "text": "m.bin"}]})")
                          .arg(version)
                          .toUtf8();
    const QByteArray xml = MakeConfig(layout);
    return MakeImage({Keys().set1Prak, "PRAK", "", {xml, QByteArray(std::max(0, padTo - xml.size() - 500), 'p')}, {}});
}

// Reads the device's configuration in pieces, takes version and rollback from it, and then asks
// the upgrader for release state and server. The invalid server ends the refresh there.
TEST_F(RegisterDeviceTest, DeviceConfigurationIsReadInChunksThenTheServerStateIsAsked)
{
    const QByteArray cfg = SignedConfig("01.05.0200", 2500);
    // Any size from 2001 to 3000 takes exactly three reads of 1000 bytes. The two bounds keep the
    // expected offsets valid if the size of the signature or the XML changes.
    ASSERT_GT(cfg.size(), 2000);
    ASSERT_LE(cfg.size(), 3000);
    Facts(kDevice, {{"package_info", QString::fromLatin1(cfg.toHex())}, {"chunk", 1000}});
    upgrader->registered["dev8"] = kDevice;
    upgrader->server = kInvalidServer;

    QList<QJsonObject> answers;
    // Asked in capitals while the upgrader knows "dev8", and its lookup is exact. The refresher
    // therefore has to fold the name before it asks.
    refresher->RefreshFirmPackList("DEV8", [&](const QJsonObject &a) { answers << a; });
    ASSERT_TRUE(RunUntil([&] { return !answers.isEmpty(); }));
    // Each offset is the previous one plus the chunk size, and no piece is read twice.
    EXPECT_EQ(CfgOffsets(), (QList<uint32_t>{0, 1000, 2000}));
    // The test never added the device: the refresh itself enters it into the table.
    ASSERT_EQ(refresher->Devices().count(kDevice), 1u);
    EXPECT_EQ(refresher->Devices().at(kDevice).local_cfg.version.text, "01.05.0200");
    EXPECT_EQ(refresher->Devices().at(kDevice).local_cfg.antirollback, 2);
    ASSERT_EQ(upgrader->asked.size(), 1u);
    EXPECT_EQ(answers.size(), 1);
    // The complete object is compared: the answer has the three codes and no list.
    EXPECT_EQ(answers[0], QJsonObject({{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10},
                                      {"ERROR_STEP_CODE", 0}}));
    // The key took the server's state.
    EXPECT_EQ(refresher->Devices().at(kDevice).key.firm_server, int(kInvalidServer));
}

// Five reads of one device in a row. Each starts from what the previous one left in the record, so
// the versions differ from step to step to show whether a value is old or new.
TEST_F(RegisterDeviceTest, UnreadableConfigurationsResetTheDevicesRecord)
{
    upgrader->server = kInvalidServer;
    Facts(kDevice, {{"package_info", QString::fromLatin1(SignedConfig("01.05.0200", 0).toHex())}, {"chunk", 1000}});
    int ends = 0;
    // The end callback carries no result; success or failure is seen in the device's record alone.
    // Each call is given a new buffer.
    refresher->GetLocalFirmCfg(kDevice, std::make_shared<QByteArray>(), [&] { ++ends; });
    ASSERT_TRUE(RunUntil([&] { return ends == 1; }));
    ASSERT_EQ(refresher->Devices().at(kDevice).local_cfg.version.text, "01.05.0200");

    // A refusal resets the record.
    ASSERT_GT(sim.Rule(QJsonObject{{"cmd_id", 0x4F}}, QJsonObject{{"reply", QJsonObject{{"payload", "e0"}}}}), 0);
    refresher->GetLocalFirmCfg(kDevice, std::make_shared<QByteArray>(), [&] { ++ends; });
    ASSERT_TRUE(RunUntil([&] { return ends == 2; }));
    EXPECT_EQ(refresher->Devices().at(kDevice).local_cfg.version.text, "00.00.0000");
    // Takes the rule away, so the next read gets the configuration again.
    sim.Command(QJsonObject{{"cmd", "clear"}});

    // A configuration whose signature fails leaves the record as it was.
    Facts(kDevice, {{"package_info", QString::fromLatin1(SignedConfig("01.06.0000", 0).toHex())}});
    refresher->GetLocalFirmCfg(kDevice, std::make_shared<QByteArray>(), [&] { ++ends; });
    ASSERT_TRUE(RunUntil([&] { return ends == 3; }));
    // Puts a known version into the record first. Without it, "left as it was" could not be told
    // from "reset".
    ASSERT_EQ(refresher->Devices().at(kDevice).local_cfg.version.text, "01.06.0000");
    QByteArray broken = SignedConfig("01.07.0000", 0);
    // Flips one bit of the third byte from the end, so the size stays the same and the failure
    // comes from the check of the contents.
    broken[broken.size() - 3] = char(broken[broken.size() - 3] ^ 1);
    Facts(kDevice, {{"package_info", QString::fromLatin1(broken.toHex())}});
    refresher->GetLocalFirmCfg(kDevice, std::make_shared<QByteArray>(), [&] { ++ends; });
    ASSERT_TRUE(RunUntil([&] { return ends == 4; }));
    EXPECT_EQ(refresher->Devices().at(kDevice).local_cfg.version.text, "01.06.0000");

    // So does silence, after three tries.
    ASSERT_GT(sim.Rule(QJsonObject{{"cmd_id", 0x4F}}, QJsonObject{{"reply", QJsonValue::Null}}), 0);
    refresher->GetLocalFirmCfg(kDevice, std::make_shared<QByteArray>(), [&] { ++ends; });
    // Steps of 1000 ms instead of 500, so the waits for the silent device pass in fewer rounds.
    ASSERT_TRUE(RunUntil([&] { return ends == 5; }, 1000));
    EXPECT_EQ(refresher->Devices().at(kDevice).local_cfg.version.text, "00.00.0000");
    // The first request and its three repeats all ask for offset 0, because no piece ever arrived
    // to move on from.
    EXPECT_EQ(CfgOffsets().mid(CfgOffsets().size() - 4), (QList<uint32_t>{0, 0, 0, 0})); // 3 tries: 4 requests
}

// The whole road: the device's own configuration from the simulator, the key's packs from the
// register agent against the recording server over HTTPS, the answer built with anti-rollback.
TEST_F(RegisterDeviceTest, PackListOfARegisteredDeviceEndToEnd)
{
    using namespace webtest;
    ASSERT_TRUE(Servers::Get().ok);
    // Lasts as long as the test, so the HTTPS requests accept the certificate of the local
    // servers.
    TrustTestCa trust;
    // The server is chosen by its index in the setting's name. The path /r2 then shows in the
    // recorder that index 2 was used.
    ZAVKeyStore::SetOverride("firm_register_server_url_2", Servers::Get().recorder.Url("/r2").toUtf8());
    AppModel().setValue("country_type", QStringLiteral("de"));

    // Answers one pack's signed configuration as a scripted reply. The first arg fills both %1,
    // the second one the rollback number.
    auto cfgOf = [](const QString &version, int rollback) {
        const QByteArray xml = MakeConfig(QStringLiteral(R"({"release": {"version": "%1", "antirollback": "%2",
            "from": "2024/03/04"}, "modules": [{"attrs": {"id": "0801", "version": "%1", "size": "10", "md5": "00"},
            "text": "m.bin"}]})")
                                              .arg(version)
                                              .arg(rollback)
                                              .toUtf8());
        return QJsonObject{{"body_hex", QString::fromLatin1(MakeImage({Keys().set1Prak, "PRAK", "", {xml}, {}}).toHex())},
                           {"status", 200}};
    };
    // The list names versions and flows; the rollback numbers come from the configurations that
    // are downloaded for each entry.
    const QJsonArray packs{QJsonObject{{"product_version", "01.02.0000"}, {"flow", "release"}},
                           QJsonObject{{"product_version", "01.01.0300"}, {"flow", "release"}},
                           QJsonObject{{"product_version", "01.00.0000"}, {"flow", "release"}}};
    // The download replies are chosen by the product_version of the request, so it does not matter
    // in which order the three are asked for.
    Servers::Get().recorder.SetScript(
        {{"/r2/getfile/getallfile", QJsonObject{{"body", QString::fromUtf8(QJsonDocument(packs).toJson())}, {"status", 200}}},
         {"/r2/getfile/download",
          QJsonObject{{"by_query", QJsonObject{{"key", "product_version"},
                                               {"answers", QJsonObject{{"01.02.0000", cfgOf("01.02.0000", 2)},
                                                                       {"01.01.0300", cfgOf("01.01.0300", 2)},
                                                                       {"01.00.0000", cfgOf("01.00.0000", 1)}}}}}}}});

    // Created after the server's address is set, so it has the address whether it reads it at
    // construction or with each request.
    auto agent = std::make_shared<ZAVFirmRegisterServiceAgent>(&owner);
    owner.agent = agent;
    owner.firm_cache_folder = NewDir() + "/firm_cache/";
    Facts(kDevice, {{"package_info", QString::fromLatin1(SignedConfig("01.01.0300", 0).toHex())}, {"chunk", 1000}});
    upgrader->registered["dev8"] = kDevice;
    upgrader->released = true;
    upgrader->server = emSERVER_TYPE(2);
    // The key starts with server 0. The upgrader's answer moves it to server 2 before the packs
    // are asked for, which the checks on Key("dev8", 1, 2) and on the /r2/ path rely on.
    refresher->AddDevice(kDevice, Key("dev8"), true);
    auto facts = std::make_shared<UpgradeFetchListDeviceInfo>();
    // The serial number alone is set. The version is left empty so that the check at the end can
    // show who filled it in.
    facts->sn = "SN-8";
    refresher->SetFetchListDeviceInfo(facts);

    QList<QJsonObject> answers;
    refresher->RefreshFirmPackList("dev8", [&](const QJsonObject &a) { answers << a; });
    // Short steps of 100 ms, with 2000 of them, because real servers answer between the steps.
    ASSERT_TRUE(RunUntil([&] { return !answers.isEmpty(); }, 100, 2000));
    ASSERT_EQ(answers.size(), 1);
    ASSERT_EQ(answers[0].value("ERROR").toString(), "success") << QJsonDocument(answers[0]).toJson().toStdString();
    const QJsonObject list = answers[0].value("VALUE").toObject();
    EXPECT_EQ(list.value("local_version").toString(), "01.01.0300");
    EXPECT_EQ(list.value("latest_version").toString(), "01.02.0000");
    // 01.00.0000 has rollback 1 against the device's 2 and is missing here, although the agent
    // downloaded its configuration.
    EXPECT_EQ(Listed(list), (QStringList{"01.02.0000:latest", "01.01.0300:current"}));
    // 0x01000000 is 01.00.0000, the pack with rollback 1 below the device's 2. 0x01020000 is
    // 01.02.0000 with an equal 2, which needs no rollback.
    EXPECT_TRUE(refresher->IsNeedRollback(Key("dev8", 1, 2), kDevice, 0x01000000));
    EXPECT_FALSE(refresher->IsNeedRollback(Key("dev8", 1, 2), kDevice, 0x01020000));
    // The agent was handed the owner's facts with the version the device itself reported.
    ASSERT_TRUE(agent->FetchListDeviceInfo());
    EXPECT_EQ(agent->FetchListDeviceInfo()->sn, "SN-8");
    EXPECT_EQ(agent->FetchListDeviceInfo()->firm_version, "01.01.0300");
    const QJsonArray records = Servers::Get().recorder.Records();
    ASSERT_FALSE(records.isEmpty());
    EXPECT_TRUE(records.first().toObject().value("path").toString().startsWith("/r2/"));
    ZAVKeyStore::SetOverride("firm_register_server_url_2", QByteArray());
}

// The firmware server refuses the list with a body of its own: the front end hears the codes.
TEST_F(RegisterDeviceTest, RefusedListAnswersWithTheCodesOnly)
{
    using namespace webtest;
    ASSERT_TRUE(Servers::Get().ok);
    TrustTestCa trust;
    ZAVKeyStore::SetOverride("firm_register_server_url_2", Servers::Get().recorder.Url("/r2").toUtf8());
    // The body holds a code and two texts. The code comes back as ERROR_SUB_CODE 5; the texts must
    // not reach the front end.
    Servers::Get().recorder.SetScript(
        {{"/r2/getfile/getallfile",
          QJsonObject{{"body", R"({"code": 5, "message": "stack trace of the server", "account": "someone"})"}}}});
    auto agent = std::make_shared<ZAVFirmRegisterServiceAgent>(&owner);
    owner.agent = agent;
    owner.firm_cache_folder = NewDir() + "/firm_cache/";
    Facts(kDevice, {{"package_info", QString::fromLatin1(SignedConfig("01.01.0300", 0).toHex())}, {"chunk", 1000}});
    upgrader->registered["dev8"] = kDevice;
    upgrader->released = true;
    upgrader->server = emSERVER_TYPE(2);
    refresher->AddDevice(kDevice, Key("dev8"), true);

    QList<QJsonObject> answers;
    refresher->RefreshFirmPackList("dev8", [&](const QJsonObject &a) { answers << a; });
    ASSERT_TRUE(RunUntil([&] { return !answers.isEmpty(); }, 100, 2000));
    ASSERT_EQ(answers.size(), 1);
    // Equality of the whole object is the point of the test: a message or account passed on under
    // any key would fail it.
    EXPECT_EQ(answers[0], (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 2}, {"ERROR_SUB_CODE", 5},
                                       {"ERROR_STEP_CODE", 2}}))
        << QJsonDocument(answers[0]).toJson().toStdString();
    ZAVKeyStore::SetOverride("firm_register_server_url_2", QByteArray());
}

// Three requests that end before anything goes over the link. They are answered inside the call,
// as the count is checked without running the clock.
TEST_F(RegisterDeviceTest, RefusedRequests)
{
    QList<QJsonObject> answers;
    auto keep = [&](const QJsonObject &a) { answers << a; };
    owner.attribute.is_downloading = 1;
    refresher->RefreshFirmPackList("dev8", keep);
    // The same refusal while downloading has two forms: this entry point reports "success" with
    // sub code 22, RefreshFirmPackList reports "failure" with it.
    refresher->GetDeviceFirmPackList(QJsonObject{{"device_id", 40}}, keep);
    owner.attribute.is_downloading = 0;
    refresher->RefreshFirmPackList("nobody", keep);
    ASSERT_EQ(answers.size(), 3);
    EXPECT_EQ(answers[0].value("ERROR").toString(), "failure");
    EXPECT_EQ(answers[0].value("ERROR_SUB_CODE").toInt(), 22);
    EXPECT_EQ(answers[1].value("ERROR").toString(), "success");
    EXPECT_EQ(answers[1].value("ERROR_SUB_CODE").toInt(), 22);
    EXPECT_EQ(answers[2], QJsonObject({{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 12},
                                      {"ERROR_STEP_CODE", 0}}));
    // Shows that the refusals come before the configuration read, not after it.
    EXPECT_EQ(sim.ReceivedCount(), 0);
}

// Takes the front end's number apart again: 40 is 1 * 32 + 8, so type 8 and index 1. The upgrader
// is not told of any registered name here.
TEST_F(RegisterDeviceTest, FrontEndDeviceIdAddressesTheDevice)
{
    upgrader->server = kInvalidServer;
    Facts(kDevice, {{"package_info", QString::fromLatin1(SignedConfig("01.05.0200", 0).toHex())}, {"chunk", 1000}});
    QList<QJsonObject> answers;
    // Carries more keys than the id, to show which of them are used: the product id ends up in the
    // device's key.
    refresher->GetDeviceFirmPackList(QJsonObject{{"device_id", 40}, {"product_name", "P"}, {"position", 2},
                                                 {"product_id", "prod-x"}},
                                     [&](const QJsonObject &a) { answers << a; });
    ASSERT_TRUE(RunUntil([&] { return !answers.isEmpty(); }));
    ASSERT_EQ(upgrader->asked.size(), 1u);
    EXPECT_EQ(upgrader->asked[0], kDevice);
    // The position 2 of the request must not slip into the endpoint.
    EXPECT_EQ(upgrader->asked[0].extension, 0);
    // The device had no name yet: the request's product id becomes its key's name.
    EXPECT_EQ(refresher->Devices().at(kDevice).key.device, "prod-x");
    // Looks for the read on the wire as well, so the address is checked in the frame and not just
    // in what the upgrader was asked.
    const int sent = sim.WaitForFrame([](const QJsonObject &f) {
        return f.value("cmd_id").toInt() == 0x4F && f.value("receiver").toArray() == QJsonArray{8, 1};
    });
    EXPECT_GE(sent, 0);
}

// Asks the version in four situations: unknown name, a version, version 0 and no answer. The name
// is checked against the registered devices, while the question on the link goes to endpoint 31/0.
TEST_F(RegisterDeviceTest, PackageVersion)
{
    // The fallback text, unlike any version the simulator reports, so its source is certain when
    // it appears.
    owner.attribute.version.text = "09.09.0909";
    upgrader->registered["dev8"] = kDevice;
    const MODULE_ID asked(31, 0);
    QList<QJsonObject> answers;
    auto keep = [&](const QJsonObject &a) { answers << a; };

    refresher->GetPackageVersion("DEV8", keep); // names are matched exactly here
    // Answered before the call returns, with nothing sent.
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers[0], QJsonObject({{"ERROR", "failure"}, {"MESSAGE", "Can't find device"}}));

    Facts(asked, {{"app", 0x01020304}});
    refresher->GetPackageVersion("dev8", keep);
    ASSERT_TRUE(RunUntil([&] { return answers.size() == 2; }));
    // 0x01020304 splits into 01, 02 and the 16-bit build 0x0304, which is 772 in decimal.
    EXPECT_EQ(answers[1].value("MESSAGE").toString(), "01.02.0772");

    Facts(asked, {{"app", 0}});
    refresher->GetPackageVersion("dev8", keep);
    ASSERT_TRUE(RunUntil([&] { return answers.size() == 3; }));
    // A device that reports 0 is no failure: the owner's version text is given instead.
    EXPECT_EQ(answers[2], QJsonObject({{"ERROR", "success"}, {"MESSAGE", "09.09.0909"}}));

    ASSERT_GT(sim.Rule(QJsonObject{{"cmd_id", 0x01}}, QJsonObject{{"reply", QJsonValue::Null}}), 0);
    refresher->GetPackageVersion("dev8", keep);
    // Nothing will answer, so the clock has to be moved past the time-out for the callback to
    // come.
    ASSERT_TRUE(RunUntil([&] { return answers.size() == 4; }, 100));
    EXPECT_EQ(answers[3], QJsonObject({{"ERROR", "failure"}, {"MESSAGE", "Get package version timeout!"}}));
}

} // namespace
