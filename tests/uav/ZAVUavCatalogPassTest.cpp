// Query passes over catalogue lists on the wire: the device simulator on a pseudo-terminal plays
// every module behind the real serial transport, engine and general command set, and the test
// moves the clock whenever the device has nothing more to say. What reaches the device shows the
// order of the version requests, their tries, the serial-number and strings requests, and the
// chained modules waiting for the one before them.
#include "CatalogProductNames.h"
#include "UavDeviceFixture.h"

#include "IZAVDeviceInfoOwner.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVTestUtil.h"
#include "ZAVUavDevice.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

namespace {

constexpr int kVersion = 0x01;
constexpr int kAttribute = 0xFF;

QJsonArray Json(const MODULE_ID &m)
{
    return QJsonArray{static_cast<int>(m.type), static_cast<int>(m.index)};
}

class HostOwner : public IZAVDeviceInfoOwner
{
public:
    MODULE_ID HostEndpoint() const override { return MODULE_ID(10, 1); }
    std::shared_ptr<ZAVCmdIo> CmdIo() const override { return io; }
    std::shared_ptr<ZAVCmdIo> io;
};

class CatalogPass : public uavtest::UavDeviceTest
{
protected:
    void SetUp() override
    {
        uavtest::UavDeviceTest::SetUp();
        names.Standard();
        owner.io = io;
        en = std::make_unique<ZAVDeviceInfoEnumerator>(&owner);
    }
    void TearDown() override
    {
        en.reset();
        names.Clear();
        uavtest::UavDeviceTest::TearDown();
    }

    void Build(const char *product) { ZAVUavDevice::BuildModuleCatalog(*en, QString::fromUtf8(product)); }
    void Start()
    {
        en->QueryAll([this] { ++completions; });
    }
    const std::vector<tagMODULE_INFO> &Modules() const { return en->Modules(); }

    int Count(int cmdId, const MODULE_ID &m) const { return Requests(0x00, cmdId, Json(m)).size(); }
    // Position of the first or last request of a command to a module among the device's frames.
    int First(int cmdId, const MODULE_ID &m) const { return Position(cmdId, m, false); }
    int Last(int cmdId, const MODULE_ID &m) const { return Position(cmdId, m, true); }
    int Position(int cmdId, const MODULE_ID &m, bool last) const
    {
        const QList<QJsonObject> frames = DeviceFrames();
        int found = -1;
        for (int i = 0; i < frames.size(); ++i) {
            const QJsonObject &f = frames[i];
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == cmdId
                && f.value("receiver").toArray() == Json(m)) {
                found = i;
                if (!last)
                    break;
            }
        }
        return found;
    }
    // Every request of a command, to which modules, in the order they reached the device.
    QList<MODULE_ID> Order(int cmdId) const
    {
        QList<MODULE_ID> out;
        for (const QJsonObject &f : Requests(0x00, cmdId)) {
            const QJsonArray r = f.value("receiver").toArray();
            out << MODULE_ID(static_cast<uint32_t>(r.at(0).toInt()), static_cast<uint32_t>(r.at(1).toInt()));
        }
        return out;
    }
    void SilenceAll(int cmdId) { Silence(QJsonObject{{"cmd_set", 0}, {"cmd_id", cmdId}}); }

    uavtest::CatalogProductNames names;
    HostOwner owner;
    std::unique_ptr<ZAVDeviceInfoEnumerator> en;
    int completions = 0;
};

// Every module of the list is asked at once, in list order; a silent module is asked its tries
// over (n tries: n + 1 writes) before the pass lets it go; the pass ends once.
TEST_F(CatalogPass, SilentModulesAreAskedInListOrderWithTheirTries)
{
    Build("Crane Narrow");
    ASSERT_EQ(Modules().size(), 32u);
    SilenceAll(kVersion);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return completions > 0; }));
    RunOut();
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);

    const QList<MODULE_ID> order = Order(kVersion);
    ASSERT_GE(order.size(), 32);
    for (size_t p = 0; p < Modules().size(); ++p) {
        const tagMODULE_INFO &m = Modules()[p];
        SCOPED_TRACE(m.displayName.toStdString());
        EXPECT_EQ(order.at(static_cast<int>(p)), m.module) << "the first wave follows the list";
        EXPECT_EQ(Count(kVersion, m.module), m.tries + 1);
        EXPECT_FALSE(m.answered);
    }
    EXPECT_EQ(Count(kVersion, MODULE_ID(24, 3)), 11) << "the radar's 10 tries";
    EXPECT_EQ(Count(kVersion, MODULE_ID(12, 0)), 6) << "an ESC's 5 tries";
    EXPECT_EQ(Count(kVersion, MODULE_ID(8, 0)), 4) << "the default 3 tries";
    EXPECT_TRUE(Requests(0x00, kAttribute).isEmpty()) << "nothing follows an unanswered version request";
}

// After a version answer, a module that is not version-only is asked for its serial number with
// the attribute request's own tries, one with the strings flag alone with short tries, any other
// module nothing more. Both are left unanswered, so the writes count the tries.
TEST_F(CatalogPass, SerialAndStringsRequestsOnlyWhereTheEntryAsks)
{
    Build("Crane Narrow");
    SilenceAll(kAttribute);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return completions > 0; }));
    RunOut();
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);
    for (const tagMODULE_INFO &m : Modules()) {
        SCOPED_TRACE(m.displayName.toStdString());
        EXPECT_TRUE(m.answered);
        int expected = 0;
        if (!m.versionOnly)
            expected = ZAVGeneralCommandSet::kTries + 1;
        else if (m.queryStrings)
            expected = ZAVDeviceInfoEnumerator::kStringsTries + 1;
        EXPECT_EQ(Count(kAttribute, m.module), expected);
        if (expected > 0) {
            EXPECT_GT(First(kAttribute, m.module), Last(kVersion, m.module)) << "only after the version answer";
        }
    }
    // The flight controller has both marks: its serial number is read, once.
    EXPECT_EQ(Count(kAttribute, MODULE_ID(3, 6)), 6);
    EXPECT_EQ(Count(kAttribute, MODULE_ID(3, 5)), 4);
    EXPECT_EQ(Count(kAttribute, MODULE_ID(9, 5)), 0);
}

TEST_F(CatalogPass, AttributeAnswersFillTheSerialNumber)
{
    Build("Heron Field");
    ModuleFacts("general", Json(MODULE_ID(3, 6)), {{"attribute", "ZAV FC-SN0042 1"}});
    Start();
    ASSERT_TRUE(WaitUntil([&] { return completions > 0; }));
    const tagMODULE_INFO &fc = Modules().at(15);
    ASSERT_EQ(fc.module, MODULE_ID(3, 6));
    EXPECT_EQ(fc.deviceString, QStringLiteral("FC-SN0042"));
    EXPECT_EQ(Requests(0x00, kAttribute).size(), 1) << "the list's only module that is not version-only";
    for (const tagMODULE_INFO &m : Modules())
        EXPECT_TRUE(m.answered) << m.displayName.toStdString();
}

// The chained ESCs of the list: ESC0 starts with the first wave, each later one only when the one
// before it has ended, whatever ended it.
TEST_F(CatalogPass, ChainedModulesWaitForTheOneBefore)
{
    const MODULE_ID esc0(12, 0);
    struct Case
    {
        const char *name;
        // Reply payload of ESC0's version request (hex); null: none.
        QJsonValue reply;
    };
    const Case cases[] = {
        {"silence", QJsonValue::Null},
        {"error code", QStringLiteral("e1")},
        {"short reply", QStringLiteral("00010203")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        en = std::make_unique<ZAVDeviceInfoEnumerator>(&owner);
        completions = 0;
        sim.ClearReceived();
        sim.Command(QJsonObject{{"cmd", "rule"},
                                {"match", QJsonObject{{"cmd_set", 0}, {"cmd_id", kVersion}, {"receiver", Json(esc0)}}},
                                {"reply", c.reply.isNull() ? QJsonValue(QJsonValue::Null)
                                                           : QJsonValue(QJsonObject{{"payload", c.reply}})},
                                {"times", c.reply.isNull() ? 6 : 1}});
        Build("Heron Field");
        ASSERT_EQ(Modules().size(), 33u);
        Start();
        Settle();
        if (c.reply.isNull()) {
            // Everything else has answered; ESC0 waits for the clock and ESC1 for ESC0.
            EXPECT_EQ(Count(kVersion, esc0), 1);
            for (uint32_t i = 1; i < 8; ++i)
                EXPECT_EQ(Count(kVersion, MODULE_ID(12, i)), 0) << i;
            EXPECT_EQ(completions, 0);
        }
        ASSERT_TRUE(WaitUntil([&] { return completions > 0; }));
        RunOut();
        QCoreApplication::processEvents();
        EXPECT_EQ(completions, 1);

        EXPECT_EQ(Count(kVersion, esc0), c.reply.isNull() ? 6 : 1);
        EXPECT_FALSE(Modules().at(25).answered);
        for (uint32_t i = 1; i < 8; ++i) {
            const MODULE_ID esc(12, i);
            EXPECT_EQ(Count(kVersion, esc), 1) << i;
            EXPECT_GT(First(kVersion, esc), Last(kVersion, MODULE_ID(12, i - 1))) << i;
            EXPECT_TRUE(Modules().at(25 + i).answered) << i;
        }
        // The first wave went out before any ESC after ESC0.
        EXPECT_LT(Last(kVersion, MODULE_ID(26, 7)), First(kVersion, MODULE_ID(12, 1)));
        EXPECT_TRUE(en->IsModuleConnected(MODULE_ID(24, 4))) << "no pass changes the connected flag";
    }
}

// The link goes while ESC0 is silent: what is pending ends with the clock, the chain runs out
// against the dead link, and the pass ends once.
TEST_F(CatalogPass, VanishingLinkEndsThePassOnce)
{
    Build("Heron Field");
    Silence(QJsonObject{{"cmd_set", 0}, {"cmd_id", kVersion}, {"receiver", Json(MODULE_ID(12, 0))}});
    Start();
    Settle();
    ASSERT_EQ(Count(kVersion, MODULE_ID(12, 0)), 1);
    sim.Vanish();
    // A resend written before the host's port has seen the terminal go waits in the port, and
    // its request is not due until the port drops it, which the port's own thread does in real
    // time once it sees the hang-up: the clock moves only when nothing waits there, or it would
    // run past every time-out before the host had seen the link go.
    const auto tick = [&] {
        EXPECT_TRUE(zavtest::WaitFor([&] { return !io->HasUnsentBytes(); }, 60000));
        Tick(1000);
        QCoreApplication::processEvents();
    };
    for (int i = 0; i < 120 && completions == 0; ++i)
        tick();
    for (int i = 0; i < 60; ++i)
        tick();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(en->IsQuerying());
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_FALSE(Modules().at(25 + i).answered) << i;
}

} // namespace
