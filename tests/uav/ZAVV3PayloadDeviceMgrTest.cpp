// The V3 payload tracker against the simulated device: queries in V3 frames, pushes and acks in
// V1 frames, the position byte as received, the kept link byte, and the table shared with the V1
// tracker.
#include "PayloadSim.h"
#include "ZAVSubDeviceMgr.h"
#include "ZAVV3PayloadDeviceMgr.h"

#include <QSignalSpy>

using namespace paytest;

namespace {

const QByteArray kList = "0f000000";
const QByteArray kRegister = "13000100";
const QByteArray kIp = "0a000102";

class V3PayloadTest : public PayloadSimTest
{
protected:
    template <typename Tracker>
    std::unique_ptr<Tracker> Make()
    {
        auto mgr = std::make_unique<Tracker>(*attribute);
        mgr->SetSender(MODULE_ID(10, 3));
        mgr->SetReceiver(MODULE_ID(8, 1));
        return mgr;
    }
};

template <>
std::unique_ptr<ZAVSubDeviceMgr> V3PayloadTest::Make<ZAVSubDeviceMgr>()
{
    auto mgr = std::make_unique<ZAVSubDeviceMgr>(attribute.get());
    mgr->SetSender(MODULE_ID(10, 3));
    mgr->SetReceiver(MODULE_ID(8, 1));
    return mgr;
}

TEST_F(V3PayloadTest, QueriesTravelInV3FramesAndKeepTheLinkByte)
{
    AnswerQuery(kList, ListReply(1, {Record("Cam3", "V3", 2)}), -1, 3);
    AnswerQuery(CommPrefix(2), CommReply(1, {Entry("SEC_C", 9, 2, 10, 3, kIp)}, 0x44, 1), 1, 3);
    AnswerQuery(CommPrefix(2), CommReply(1, {Entry("SEC_C", 9, 2, 10, 3, kIp)}, 0x44, 0), -1, 3);
    auto mgr = Make<ZAVV3PayloadDeviceMgr>();
    QSignalSpy changed(mgr.get(), &ZAVV3PayloadDeviceMgr::SubDeviceChanged);
    mgr->QueryPosition();
    ASSERT_TRUE(WaitUntil([&] { return changed.count() == 1; }));
    // Every query went out as a V3 frame, none as V1.
    EXPECT_EQ(Asked(kList, 3), 1);
    EXPECT_EQ(Asked(kRegister, 3), 1);
    EXPECT_EQ(Asked(CommPrefix(2), 3), 1);
    EXPECT_EQ(Asked("", 1), 0);
    for (const QJsonObject &f : Requests(0, 0x88)) {
        EXPECT_EQ(f.value("sender").toArray(), (QJsonArray{10, 3}));
        EXPECT_EQ(f.value("receiver").toArray(), (QJsonArray{8, 1}));
    }
    ASSERT_EQ(attribute->sub_devices.count(2), 1u);
    const SubDeviceInfo::CommInfo first = attribute->sub_devices.at(2).comm_infos.at("SEC_C");
    EXPECT_EQ(first.flag, 1);
    EXPECT_EQ(first.host.extension, 1);
    EXPECT_EQ(first.host.name, "cam3");
    EXPECT_EQ(attribute->sub_devices.at(2).sub_product_type, 0);
    // With its flag set the endpoint no longer equals the bare (9, 2).
    EXPECT_NE(first.host, MODULE_ID(9, 2));

    // A push at byte 2 names position 2 itself; it is asked again and the later reply with
    // byte 3 of 0 replaces the entry. The ack goes out in a V1 frame.
    SendPush(0, 0x87, Push(0x11, "Cam3", "V3", 2), 0x321);
    ASSERT_TRUE(WaitUntil([&] { return changed.count() == 2; }));
    EXPECT_TRUE(Acks().contains(QString("%1:06000000").arg(0x321)));
    for (const QJsonObject &f : DeviceFrames())
        if (f.value("cmd_id").toInt() == 0x87) {
            EXPECT_EQ(f.value("version").toInt(), 1);
        }
    const SubDeviceInfo::CommInfo second = attribute->sub_devices.at(2).comm_infos.at("SEC_C");
    EXPECT_EQ(second.flag, 0);
    EXPECT_EQ(second.host.extension, 0);
    EXPECT_EQ(second.host, MODULE_ID(9, 2));
}

// The V3 replies are read as the V1 ones: counts beyond the data and short replies are refused.
TEST_F(V3PayloadTest, ShortV3RepliesAreRefused)
{
    struct Case
    {
        const char *name;
        QByteArray list;
        QByteArray comm;
        bool asksEntries;
    };
    const Case cases[] = {
        {"list count beyond the data", ListReply(3, {Record("a", "v", 1), Record("b", "v", 2)}), "", false},
        {"list of three bytes", "100000", "", false},
        {"entries beyond the data", ListReply(1, {Record("a", "v", 1)}),
         CommReply(2, {Entry("SEC", 9, 2, 10, 3, kIp)}, 0x44, 1), true},
        {"entries of three bytes", ListReply(1, {Record("a", "v", 1)}), "120044", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
        attribute->sub_devices.clear();
        AnswerQuery(kList, c.list, -1, 3);
        if (c.asksEntries)
            AnswerQuery(CommPrefix(1), c.comm, -1, 3);
        auto mgr = Make<ZAVV3PayloadDeviceMgr>();
        QSignalSpy changed(mgr.get(), &ZAVV3PayloadDeviceMgr::SubDeviceChanged);
        mgr->QueryPosition();
        if (c.asksEntries) {
            ASSERT_TRUE(WaitUntil([&] { return changed.count() >= 1 && Asked(CommPrefix(1), 3) >= 2; }));
            EXPECT_FALSE(mgr->IsComplete(1));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return Asked(kList, 3) == 1; }));
            Settle();
            Tick(ZAVPayloadTracker::kPollMs);
            Settle();
            EXPECT_EQ(Asked("1100", 3), 0);
            EXPECT_EQ(changed.count(), 0);
        }
        EXPECT_TRUE(attribute->sub_devices.empty());
        mgr.reset();
        RunOut();
    }
}

TEST_F(V3PayloadTest, PushPositionIsTheByteItself)
{
    AnswerQuery(CommPrefix(5), CommReply(1, {Entry("SEC_G", 9, 3, 10, 3, kIp)}), -1, 3);
    auto mgr = Make<ZAVV3PayloadDeviceMgr>();
    QSignalSpy changed(mgr.get(), &ZAVV3PayloadDeviceMgr::SubDeviceChanged);
    SendPush(0, 0x87, Push(0x11, "gim", "v", 5), 7);
    ASSERT_TRUE(WaitUntil([&] { return changed.count() == 1; }));
    EXPECT_EQ(attribute->sub_devices.count(5), 1u);
    EXPECT_EQ(attribute->sub_devices.count(3), 0u);
    // Malformed pushes are acked 6 as by the V1 tracker.
    SendPush(0, 0x87, U16(5) + QByteArray(36, '1'), 8);
    PushBarrier();
    EXPECT_TRUE(Acks().contains(QString("%1:06000600").arg(8)));
}

// Both trackers write the one table; each publication replaces it with the publisher's records.
TEST_F(V3PayloadTest, TheLastPublisherOwnsTheSharedTable)
{
    AnswerQuery(CommPrefix(1), CommReply(1, {Entry("SEC_A", 9, 2, 10, 3, kIp)}), -1, 1);
    AnswerQuery(CommPrefix(4), CommReply(1, {Entry("SEC_B", 9, 4, 10, 3, kIp)}), -1, 3);
    auto v1 = Make<ZAVSubDeviceMgr>();
    auto v3 = Make<ZAVV3PayloadDeviceMgr>();
    QSignalSpy v1Changed(v1.get(), &ZAVSubDeviceMgr::SubDeviceChanged);
    QSignalSpy v3Changed(v3.get(), &ZAVV3PayloadDeviceMgr::SubDeviceChanged);
    // One push reaches both: byte 3 is position 1 for the V1 tracker, 3 for the V3 one. Both ack.
    AnswerQuery(CommPrefix(3), CommReply(1, {Entry("SEC_C", 9, 5, 10, 3, kIp)}), -1, 3);
    SendPush(0, 0x87, Push(0x11, "cam", "v", 3), 9);
    ASSERT_TRUE(WaitUntil([&] { return v1Changed.count() == 1 && v3Changed.count() == 1; }));
    EXPECT_EQ(Acks().count(QString("%1:06000000").arg(9)), 2);
    ASSERT_EQ(attribute->sub_devices.size(), 1u);
    const bool v3Last = attribute->sub_devices.count(3) == 1;
    EXPECT_EQ(attribute->sub_devices.count(1), v3Last ? 0u : 1u);

    // The V3 tracker learns position 4 and publishes last: its positions alone.
    SendPush(0, 0x87, Push(0x11, "other", "v", 4), 10);
    ASSERT_TRUE(WaitUntil([&] { return v3Changed.count() == 2 && v1Changed.count() == 2; }));
    // The V1 tracker heard byte 4 as position 2, which nobody answers well: it published too.
    v3->PublishSubDevices();
    EXPECT_EQ(attribute->sub_devices.count(1), 0u);
    EXPECT_EQ(attribute->sub_devices.count(3), 1u);
    EXPECT_EQ(attribute->sub_devices.count(4), 1u);
    v1->PublishSubDevices();
    EXPECT_EQ(attribute->sub_devices.size(), 1u);
    EXPECT_EQ(attribute->sub_devices.count(1), 1u);
}

} // namespace
