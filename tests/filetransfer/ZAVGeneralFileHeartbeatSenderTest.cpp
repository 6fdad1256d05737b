// The log-export receiver choice and the 0xEA heartbeat, against the simulator.
#include "UploadFixture.h"

#include "ZAVGeneralFileHeartbeatSender.h"
#include "ZAVGeneralFileTransferUtils.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCoreApplication>
#include <QJsonArray>

using fttest::UploadFixture;

namespace {

// Fills the ten name lists of ZAVKeyStore with known names, so that each row of the test can tell
// by its result which rule took it.
class ReceiverChoice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Entry i belongs to kNameListKeys[i], so the order counts: nameC is the only name of list
        // 2. Lists with several comma-separated names let a row match one that is not first, such
        // as nameH2.
        const char *lists[10] = {"nameA1,nameA2", "nameB", "nameC", "nameD", "nameE",
                                 "nameF", "nameG", "nameH1,nameH2", "nameI", "nameJ1,nameJ2,nameJ3,nameJ4"};
        for (int i = 0; i < 10; ++i)
            ZAVKeyStore::SetOverride(QLatin1String(ZAVGeneralFileTransferUtils::kNameListKeys[i]), lists[i]);
    }
    void TearDown() override
    {
        // The overrides are set through static calls and do not go away with the fixture object,
        // so the test names are replaced here for each key.
        for (const char *key : ZAVGeneralFileTransferUtils::kNameListKeys)
            ZAVKeyStore::SetOverride(QLatin1String(key), QByteArray());
    }
};

} // namespace

TEST_F(ReceiverChoice, FirstMatchingRuleInOrder)
{
    struct Row
    {
        const char *hardwareId;
        const char *deviceName;
        const char *productType;
        uint32_t type;
        uint32_t index;
        const char *text;
    };
    // Some rows match two rules and so fix their order: yf9 with nameJ1 gives 0x1d 0x02, not the
    // 0x0b 0x05 that nameJ4 gives alone.
    const Row rows[] = {
        {"jk-1", "nameA2", "", 0x06, 0x00, "0x06 0x00"},
        {"x-jk", "nameB", "", 0x14, 0x06, "0x14 0x06"},
        {"ej7", "nameC", "", 0x1d, 0x03, "0x1d 0x03"},        // controller kind decides alone
        {"ozz", "", "", 0x1d, 0x03, "0x1d 0x03"},
        {"ajkb", "nameC", "", 0x1d, 0x05, "0x1d 0x05"},       // "jk" in the middle: not a controller
        {"yf9", "nameJ1", "", 0x1d, 0x02, "0x1d 0x02"},
        {"", "nameD", "", 0x1d, 0x02, "0x1d 0x02"},
        {"", "nameE", "Vtx", 0x1d, 0x02, "0x1d 0x02"},
        {"", "nameE", "Vrx", 0x1d, 0x00, "0x1d 0x00"},
        {"", "nameF", "", 0x0f, 0x07, "0x0F 0x07"},
        {"", "nameG", "", 0x1d, 0x02, "0x1d 0x02"},
        {"", "nameH2", "", 0x1d, 0x03, "0x1D 0x03"},
        {"", "nameI", "Vrx", 0x1d, 0x03, "0x1D 0x03"},
        {"", "nameI", "Vtx", 0x1d, 0x00, "0x1d 0x00"},
        {"", "nameJ4", "", 0x0b, 0x05, "0x0b 0x05"},
        {"", "", "", 0x1d, 0x00, "0x1d 0x00"},
        {"", "NAMEJ4", "", 0x1d, 0x00, "0x1d 0x00"},          // case-sensitive
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.hardwareId) + "/" + r.deviceName + "/" + r.productType);
        tagDEVICE_ATTRIBUTE attribute;
        attribute.hardware_id = r.hardwareId;
        attribute.device_name = r.deviceName;
        attribute.product_type = r.productType;
        QString upper;
        QString lower;
        const MODULE_ID a = ZAVGeneralFileTransferUtils::Choose(attribute, true, &upper);
        // The plain getter must pick the same module as Choose, which also writes the text.
        const MODULE_ID b = ZAVGeneralFileTransferUtils::GetGeneralModuleId(attribute);
        ZAVGeneralFileTransferUtils::Choose(attribute, false, &lower);
        EXPECT_EQ(a.type, r.type);
        EXPECT_EQ(a.index, r.index);
        EXPECT_TRUE(a == b);
        EXPECT_EQ(upper, QStringLiteral("set common log expoter receiver: ") + r.text);
        // The flag changes only the spelling of 0x1D: nameH2 reads "0x1D 0x03" with true and "0x1d
        // 0x03" with false, while nameF keeps "0x0F 0x07" in both.
        EXPECT_EQ(lower, QStringLiteral("set common log expoter receiver: ") + QString(r.text).replace("0x1D", "0x1d"));
    }
}

class HeartbeatTest : public UploadFixture
{
};

TEST_F(HeartbeatTest, SendsAtStartThenEverySecondUntilStop)
{
    StartSim();
    tagDEVICE_ATTRIBUTE attribute;
    attribute.hardware_id = "yf1";
    attribute.cmd_io = io;
    ZAVGeneralFileHeartbeatSender sender(attribute);
    // Counts over all frames received so far, so the expected numbers below are running totals and
    // not beats since the last check.
    auto heartbeats = [&] {
        int n = 0;
        for (const QJsonObject &f : sim.Received())
            if (f.value("cmd_id").toInt() == 0xEA)
                ++n;
        return n;
    };
    Barrier();
    EXPECT_EQ(heartbeats(), 0);
    sender.Start();
    // The clock has not moved since Start, so this beat can't come from the one-second interval.
    ASSERT_TRUE(zavtest::WaitFor([&] { return heartbeats() == 1; }, 5000));
    const QJsonObject first = sim.Received().last();
    EXPECT_EQ(first.value("version").toInt(), 1);
    EXPECT_EQ(first.value("payload").toString(), "0a0105");
    EXPECT_EQ(first.value("receiver").toArray(), (QJsonArray{0x1d, 0x02}));
    EXPECT_EQ(first.value("sender").toArray(), (QJsonArray{10, 0}));
    EXPECT_EQ(first.value("ack_type").toInt(), 0);
    // Tests both sides of the interval: nothing more at 999 ms, the second beat at exactly 1000
    // ms.
    clock->AdvanceMs(999);
    Barrier();
    EXPECT_EQ(heartbeats(), 1);
    clock->AdvanceMs(1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return heartbeats() == 2; }, 5000));
    // Each beat is awaited before the clock moves on, which ties one beat to one second.
    for (int n = 3; n <= 4; ++n) {
        clock->AdvanceMs(1000);
        ASSERT_TRUE(zavtest::WaitFor([&] { return heartbeats() == n; }, 5000));
    }
    sender.Stop();
    EXPECT_FALSE(sender.IsRunning());
    // Five more intervals pass, yet the total stays at 4: one beat at the start and three from the
    // clock.
    clock->AdvanceMs(5000);
    Barrier();
    EXPECT_EQ(heartbeats(), 4);
}
