// The V1 payload tracker against the simulated device: the list, communication and register
// queries of command 0x88, the payload-changed push 0x87 and its acks, the image link's role
// push, the product-type read and the tracker's end.
#include "PayloadSim.h"
#include "ZAVSubDeviceMgr.h"
#include "ZAVTestUtil.h"

#include <QSignalSpy>

using namespace paytest;

namespace {

const QByteArray kList = "0f000000";
const QByteArray kRegister = "13000100";
const QByteArray kUnregister = "13000200";
const QByteArray kIp = "c0a8010a"; // 192.168.1.10

class SubDeviceMgrTest : public PayloadSimTest
{
protected:
    std::unique_ptr<ZAVSubDeviceMgr> Make()
    {
        auto mgr = std::make_unique<ZAVSubDeviceMgr>(attribute.get());
        mgr->SetSender(MODULE_ID(10, 3));
        mgr->SetReceiver(MODULE_ID(8, 1));
        return mgr;
    }
};

TEST_F(SubDeviceMgrTest, PublishesCompletePositionsOnceEach)
{
    AnswerQuery(kRegister, U16(20) + U16(0));
    // Two records at position 1: the later names hold.
    AnswerQuery(kList, ListReply(3, {Record("CAMA", "VendA", 1), Record("CAMB", "VendB", 1), Record("Lidar", "VL", 4)}));
    AnswerQuery(CommPrefix(1), CommReply(2, {Entry("SEC_CAM", 9, 2, 10, 3, kIp), Entry("UP_CAM", 9, 5, 10, 1, kIp)}));
    AnswerQuery(CommPrefix(4), CommReply(1, {Entry("SEC_LID", 7, 6, 10, 3, "0a000001")}));
    auto mgr = Make();
    QSignalSpy changed(mgr.get(), &ZAVSubDeviceMgr::SubDeviceChanged);
    mgr->QueryPosition();
    ASSERT_TRUE(WaitUntil([&] { return changed.count() == 1; }));
    Settle();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(mgr->IsRegistered());

    // The requests: list, register, one query per position, all from (10, 3) to (8, 1).
    for (const QJsonObject &f : Requests(0, 0x88)) {
        EXPECT_EQ(f.value("sender").toArray(), (QJsonArray{10, 3}));
        EXPECT_EQ(f.value("receiver").toArray(), (QJsonArray{8, 1}));
    }
    EXPECT_EQ(Asked(kList), 1);
    EXPECT_EQ(Asked(kRegister), 1);
    EXPECT_EQ(Asked(CommPrefix(1)), 1);
    EXPECT_EQ(Asked(CommPrefix(4)), 1);

    ASSERT_EQ(attribute->sub_devices.size(), 2u);
    const SubDeviceInfo &cam = attribute->sub_devices.at(1);
    EXPECT_EQ(cam.name, "camb");
    EXPECT_EQ(cam.second_name, "VendB");
    ASSERT_EQ(cam.comm_infos.size(), 2u);
    const auto &sec = cam.comm_infos.at("SEC_CAM");
    EXPECT_EQ(sec.host.type, 9u);
    EXPECT_EQ(sec.host.index, 2u);
    EXPECT_EQ(sec.host.name, "camb");
    EXPECT_EQ(sec.host.extension, 0);
    EXPECT_EQ(sec.sender, MODULE_ID(10, 3));
    EXPECT_EQ(sec.flag, 0);
    EXPECT_EQ(sec.ipv4, "192.168.1.10");
    EXPECT_EQ(cam.comm_infos.at("UP_CAM").host, MODULE_ID(9, 5));
    EXPECT_EQ(attribute->sub_devices.at(4).comm_infos.at("SEC_LID").ipv4, "10.0.0.1");

    // Complete positions are not asked again on later ticks; nothing more is published.
    Tick(ZAVPayloadTracker::kPollMs);
    Tick(ZAVPayloadTracker::kPollMs);
    Settle();
    EXPECT_EQ(Asked(CommPrefix(1)), 1);
    EXPECT_EQ(changed.count(), 1);
}

// Replies the list reader refuses, the count beyond the data among them: no position is learnt,
// no communication query goes out and the published table keeps what it held.
TEST_F(SubDeviceMgrTest, RefusedListRepliesLeaveTheTableAlone)
{
    struct Case
    {
        const char *name;
        QByteArray reply;
    };
    const Case cases[] = {
        {"the default one-byte reply", "00"},
        {"three bytes", "100000"},
        {"other reply command", ListReply(1, {Record("cam", "v", 1)}, 0, 17)},
        {"non-zero ret_code", ListReply(1, {Record("cam", "v", 1)}, 5)},
        {"code alone, no count", U16(16) + U16(0)},
        {"count beyond the data", ListReply(2, {Record("cam", "v", 1)})},
        {"one byte short of the record", ListReply(1, {Record("cam", "v", 1)}).chopped(2)},
        {"no payloads", ListReply(0, {})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
        attribute->sub_devices.clear();
        attribute->sub_devices[7].name = "kept";
        AnswerQuery(kList, c.reply);
        auto mgr = Make();
        QSignalSpy changed(mgr.get(), &ZAVSubDeviceMgr::SubDeviceChanged);
        mgr->QueryPosition();
        ASSERT_TRUE(WaitUntil([&] { return Asked(kList) == 1; }));
        Settle();
        Tick(ZAVPayloadTracker::kPollMs);
        Settle();
        EXPECT_TRUE(mgr->Devices().empty());
        EXPECT_EQ(Asked("1100"), 0);
        EXPECT_EQ(changed.count(), 0);
        ASSERT_EQ(attribute->sub_devices.count(7), 1u);
        EXPECT_EQ(attribute->sub_devices.at(7).name, "kept");
        mgr.reset();
        RunOut();
    }
}

// Communication replies that mark nothing complete still count as answered: the pass publishes
// (without the position), and the next tick asks again.
TEST_F(SubDeviceMgrTest, RefusedCommunicationRepliesAreAskedAgain)
{
    struct Case
    {
        const char *name;
        QByteArray reply; // empty: silence
    };
    const Case cases[] = {
        {"the default one-byte reply", "00"},
        {"other reply command", CommReply(1, {Entry("SEC", 9, 2, 10, 3, kIp)}, 0x44, 0, 19)},
        {"ntf code not 0x44", CommReply(1, {Entry("SEC", 9, 2, 10, 3, kIp)}, 0x45)},
        {"no count", U16(18) + "4400"},
        {"count beyond the data", CommReply(2, {Entry("SEC", 9, 2, 10, 3, kIp)})},
        {"entry one byte short", CommReply(1, {Entry("SEC", 9, 2, 10, 3, kIp)}).chopped(2)},
        {"silence: every try times out", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
        attribute->sub_devices.clear();
        AnswerQuery(kList, ListReply(1, {Record("cam", "v", 2)}));
        if (c.reply.isEmpty())
            SilenceQuery(CommPrefix(2));
        else
            AnswerQuery(CommPrefix(2), c.reply, 1);
        auto mgr = Make();
        QSignalSpy changed(mgr.get(), &ZAVSubDeviceMgr::SubDeviceChanged);
        mgr->QueryPosition();
        ASSERT_TRUE(WaitUntil([&] { return changed.count() >= 1; }));
        EXPECT_FALSE(mgr->IsComplete(2));
        EXPECT_TRUE(attribute->sub_devices.empty());
        EXPECT_TRUE(WaitUntil([&] { return Asked(CommPrefix(2)) >= 2; })) << "asked again on the poll";
        if (!c.reply.isEmpty()) {
            // The device now answers in full: the position completes and is published.
            AnswerQuery(CommPrefix(2), CommReply(1, {Entry("SEC", 9, 2, 10, 3, kIp)}));
            ASSERT_TRUE(WaitUntil([&] { return attribute->sub_devices.count(2) == 1; }));
            EXPECT_TRUE(mgr->IsComplete(2));
        }
        mgr.reset();
        RunOut();
    }
}

// The push: acks as the device expects them, positions as byte minus 2, detach at once.
TEST_F(SubDeviceMgrTest, PayloadChangedPushes)
{
    AnswerQuery(CommPrefix(3), CommReply(1, {Entry("SEC_A", 9, 2, 10, 3, kIp)}));
    auto mgr = Make();
    QSignalSpy changed(mgr.get(), &ZAVSubDeviceMgr::SubDeviceChanged);

    struct Case
    {
        const char *name;
        QByteArray push;
        QString ack; // empty: none
    };
    const Case table[] = {
        {"one byte", "05", "06000600"},
        {"20 bytes of command 5", (U16(5) + QByteArray(36, '1')), "06000600"},
        {"20 bytes of command 4", (U16(4) + QByteArray(36, '1')), ""},
        {"33 bytes", Push(0x11, "x", "y", 5).chopped(2), "06000600"},
    };
    int seq = 0x100;
    for (const Case &c : table) {
        SCOPED_TRACE(c.name);
        sim.ClearReceived();
        SendPush(0, 0x87, c.push, ++seq);
        PushBarrier();
        QStringList mine;
        for (const QString &a : Acks())
            if (a.startsWith(QString("%1:").arg(seq)))
                mine << a;
        EXPECT_EQ(mine, c.ack.isEmpty() ? QStringList() : QStringList{QString("%1:%2").arg(seq).arg(c.ack)});
        EXPECT_TRUE(mgr->Devices().empty());
    }
    EXPECT_EQ(changed.count(), 0);

    // Before any register request: handled all the same. Attach at byte 5: position 3,
    // published only once its entries have come.
    sim.ClearReceived();
    SendPush(0, 0x87, Push(0x11, "GimbalX", "Acme", 5), 0x200);
    ASSERT_TRUE(WaitUntil([&] { return changed.count() == 1; }));
    EXPECT_TRUE(Acks().contains(QString("%1:06000000").arg(0x200)));
    ASSERT_EQ(attribute->sub_devices.size(), 1u);
    EXPECT_EQ(attribute->sub_devices.at(3).name, "gimbalx");
    EXPECT_EQ(attribute->sub_devices.at(3).second_name, "Acme");
    // Ack from the push's receiver to its sender.
    for (const QJsonObject &f : DeviceFrames())
        if (f.value("cmd_id").toInt() == 0x87) {
            EXPECT_EQ(f.value("sender").toArray(), (QJsonArray{10, 3}));
            EXPECT_EQ(f.value("receiver").toArray(), (QJsonArray{8, 1}));
        }

    // Low position bytes: positions -2 and -1 are tracked but not published.
    AnswerQuery(CommPrefix(0xFFFE), CommReply(1, {Entry("SEC_L", 9, 3, 10, 3, kIp)}));
    SendPush(0, 0x87, Push(0x11, "low", "v", 0), 0x201);
    ASSERT_TRUE(WaitUntil([&] { return changed.count() == 2; }));
    EXPECT_TRUE(mgr->IsComplete(-2));
    EXPECT_EQ(mgr->Devices().count(-2), 1u);
    EXPECT_EQ(attribute->sub_devices.size(), 1u);
    EXPECT_EQ(attribute->sub_devices.count(3), 1u);

    // Detach: published at once, without waiting for any reply.
    SendPush(0, 0x87, Push(0x22, "GimbalX", "Acme", 5), 0x202);
    PushBarrier();
    EXPECT_EQ(changed.count(), 3);
    EXPECT_TRUE(attribute->sub_devices.empty());
    EXPECT_EQ(mgr->Devices().count(3), 0u);
    EXPECT_FALSE(mgr->IsComplete(3));
}

// A reply for a position that a detach removed meanwhile counts but does not publish.
TEST_F(SubDeviceMgrTest, ReplyAfterDetachDoesNotPublish)
{
    SilenceQuery(CommPrefix(4));
    auto mgr = Make();
    QSignalSpy changed(mgr.get(), &ZAVSubDeviceMgr::SubDeviceChanged);
    SendPush(0, 0x87, Push(0x11, "cam", "v", 6), 1);
    ASSERT_TRUE(WaitUntil([&] { return Asked(CommPrefix(4)) == 1; }, 0));
    SendPush(0, 0x87, Push(0x22, "cam", "v", 6), 2);
    PushBarrier();
    EXPECT_EQ(changed.count(), 1); // the detach
    // The device now answers the resend of the pending query: no publication follows.
    sim.Command({{"cmd", "clear"}});
    AnswerQuery(CommPrefix(4), CommReply(1, {Entry("SEC", 9, 2, 10, 3, kIp)}));
    ASSERT_EQ(Asked(CommPrefix(4)), 1);
    ASSERT_TRUE(WaitUntil([&] { return Asked(CommPrefix(4)) == 2; }));
    RunOut();
    EXPECT_EQ(Asked(CommPrefix(4)), 2);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(attribute->sub_devices.empty());
}

TEST_F(SubDeviceMgrTest, RoleModePushesStartAndStopTracking)
{
    auto mgr = Make();
    const auto role = [&](int mode, int seq) {
        SendPush(0x09, 0x43, U8(mode), seq);
        PushBarrier();
    };
    role(3, 1);    // the first role 3 changes nothing
    EXPECT_EQ(Asked("13"), 0);
    EXPECT_EQ(Asked(kList), 0);
    EXPECT_FALSE(mgr->IsPolling());

    role(1, 2);
    ASSERT_TRUE(WaitUntil([&] { return Asked(kList) == 1 && Asked(kRegister) == 1; }));
    EXPECT_TRUE(mgr->IsPolling());
    EXPECT_EQ(mgr->SdrRoleMode(), 1);
    role(1, 3);    // same role: nothing
    Settle();
    EXPECT_EQ(Asked(kList), 1);

    role(3, 4);
    ASSERT_TRUE(WaitUntil([&] { return Asked(kUnregister) == 1; }));
    EXPECT_FALSE(mgr->IsRegistered());
    EXPECT_TRUE(mgr->IsPolling()) << "the poll keeps running";

    role(0, 5);
    ASSERT_TRUE(WaitUntil([&] { return Asked(kList) == 2; }));
    EXPECT_TRUE(mgr->IsRegistered());

    // The controller's removal: back to 3 without a word, so the next role 0 starts again.
    mgr->ResetSdrRoleMode();
    role(0, 6);
    ASSERT_TRUE(WaitUntil([&] { return Asked(kList) == 3; }));
    EXPECT_EQ(Asked(kUnregister), 1);
}

TEST_F(SubDeviceMgrTest, ProductTypeOfTheNamedFamily)
{
    // Version record: byte0, 16 hardware bytes, two versions, flags with type 5 in bits 10-12.
    const QByteArray version = "00" + U8(1) + QByteArray(32, '0') + QByteArray(16, '1') + "00140000";
    struct Case
    {
        const char *name;
        bool answers;
        int type;
    };
    const Case cases[] = {{"answered", true, 5}, {"silent", false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
        AnswerQuery(kList, ListReply(2, {Record("KU-CAM", "v", 1), Record("other", "v", 2)}));
        AnswerQuery(CommPrefix(1), CommReply(1, {Entry("KUHOST", 9, 4, 10, 5, kIp)}));
        AnswerQuery(CommPrefix(2), CommReply(1, {Entry("KUHOST", 9, 6, 10, 5, kIp)}));
        if (c.answers)
            Answer({{"cmd_set", 0}, {"cmd_id", 1}, {"receiver", QJsonArray{9, 4}}}, version);
        else
            Silence({{"cmd_set", 0}, {"cmd_id", 1}});
        auto mgr = Make();
        mgr->SetKu107Names("ku-cam", "KUHOST");
        QSignalSpy changed(mgr.get(), &ZAVSubDeviceMgr::SubDeviceChanged);
        mgr->QueryPosition();
        ASSERT_TRUE(WaitUntil([&] { return changed.count() >= 1; }));
        RunOut();
        // Only the named family's payload is asked, from its entry's sender to its host.
        const QList<QJsonObject> asked = Requests(0, 0x01);
        ASSERT_EQ(asked.isEmpty(), false);
        for (const QJsonObject &f : asked) {
            EXPECT_EQ(f.value("sender").toArray(), (QJsonArray{10, 5}));
            EXPECT_EQ(f.value("receiver").toArray(), (QJsonArray{9, 4}));
        }
        EXPECT_EQ(asked.size(), c.answers ? 1 : 11) << "ten resends after the first";
        EXPECT_EQ(attribute->sub_devices.at(1).sub_product_type, c.type);
        EXPECT_EQ(attribute->sub_devices.at(2).sub_product_type, 0);
        EXPECT_EQ(changed.count(), c.answers ? 2 : 1);
    }
}

// Work pending when the tracker goes, or when its device goes, ends without touching it.
TEST_F(SubDeviceMgrTest, EndsQuietlyWhenTheTrackerOrTheDeviceGoes)
{
    AnswerQuery(kList, ListReply(1, {Record("cam", "v", 1)}));
    AnswerQuery(CommPrefix(1), CommReply(1, {Entry("SEC", 9, 2, 10, 3, kIp)}));
    {
        auto mgr = Make();
        int changes = 0;
        QObject::connect(mgr.get(), &ZAVSubDeviceMgr::SubDeviceChanged, [&] { ++changes; });
        mgr->QueryPosition();
        mgr.reset(); // the replies are on their way
        RunOut();
        EXPECT_EQ(changes, 0);
    }
    EXPECT_TRUE(attribute->sub_devices.empty());

    sim.Command({{"cmd", "clear"}});
    AnswerQuery(kList, ListReply(1, {Record("cam", "v", 1)}));
    SilenceQuery(CommPrefix(1));
    auto mgr = Make();
    QSignalSpy changed(mgr.get(), &ZAVSubDeviceMgr::SubDeviceChanged);
    mgr->QueryPosition();
    ASSERT_TRUE(WaitUntil([&] { return Asked(CommPrefix(1)) >= 1; }, 0));
    sim.Vanish();
    io->Close();
    RunOut();
    // Every pass ended (time-outs count as answers) and published an empty table, once a pass.
    EXPECT_GE(changed.count(), 1);
    EXPECT_TRUE(attribute->sub_devices.empty());
    mgr.reset();
    RunOut();
}

} // namespace
