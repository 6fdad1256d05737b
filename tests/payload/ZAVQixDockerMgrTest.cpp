// The docker relay against the simulated device: frames the device sends leave the relay as
// bytes, bytes given to it reach the device unchanged, and what the link keeps for itself
// (replies to its requests, general-file-transfer frames) does not pass.
#include "PayloadSim.h"
#include "ZAVCmdPacker.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVQixDockerMgr.h"

#include <QSignalSpy>

using namespace paytest;

namespace {

class DockerRelayTest : public PayloadSimTest
{
protected:
    QJsonObject Frame(int version, int cmdSet, int cmdId, const QByteArray &payload, int seq) const
    {
        return QJsonObject{{"version", version},
                           {"sender", QJsonArray{8, 1}},
                           {"receiver", QJsonArray{10, 3}},
                           {"seq", seq},
                           {"cmd_set", cmdSet},
                           {"cmd_id", cmdId},
                           {"ack", false},
                           {"payload", QString(payload)}};
    }
};

TEST_F(DockerRelayTest, FramesPassBothWays)
{
    auto relay = std::make_shared<ZAVQixDockerMgr>(attribute.get());
    QList<QByteArray> read;
    QObject::connect(relay.get(), &ZAVQixDockerMgr::ReadIO, [&](QByteArray f) { read << f; });

    // A request of the host whose reply the link keeps for it.
    Answer({{"cmd_set", 0}, {"cmd_id", 0x61}}, "00");
    ZAVGeneralCommandSet set(MODULE_ID(10, 3), MODULE_ID(8, 1), io, [] { return true; });
    int answered = 0;
    set.SendRequestWithData(0x61, {1}, [&](const ZAVCommand &) { ++answered; }, nullptr, 1, 1000);
    ASSERT_TRUE(WaitUntil([&] { return answered == 1; }));

    struct Sent
    {
        int version;
        int cmdSet;
        int cmdId;
        QByteArray payload;
        int seq;
    };
    const Sent frames[] = {
        {1, 0x00, 0x87, "0500112233", 0x101},
        {1, 0x00, 0x2A, "04aabb", 0x102}, // general file transfer: the link's own
        {3, 0x00, 0x81, "01", 0x103},
        {1, 0x09, 0x43, "01", 0x104},
        {1, 0x06, 0x1E, "", 0x105},
    };
    for (const Sent &f : frames)
        sim.Send(Frame(f.version, f.cmdSet, f.cmdId, f.payload, f.seq));
    ASSERT_TRUE(WaitUntil([&] { return read.size() == 4; }));
    Settle();
    ASSERT_EQ(read.size(), 4) << "one each, the reply and the transfer frame not";
    const int expected[][3] = {{0x87, 0x101, 2}, {0x81, 0x103, 4}, {0x43, 0x104, 2}, {0x1E, 0x105, 2}};
    for (int i = 0; i < 4; ++i) {
        ZAVCommand c;
        c.frame = read[i];
        c.protocolType = expected[i][2];
        const auto p = MakeCmdPacker(c);
        ASSERT_TRUE(p) << i;
        EXPECT_EQ(p->cmdId, expected[i][0]);
        EXPECT_EQ(p->seqNumber, static_cast<uint32_t>(expected[i][1]));
        EXPECT_EQ(p->sender, MODULE_ID(8, 1));
    }
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(MakeCmdPacker({2, read[0], {}, 0})->payload.data()), 5).toHex(),
              "0500112233");

    // Back through the relay: the device receives each frame as it stands.
    sim.ClearReceived();
    relay->WriteIO(read[0]);
    relay->WriteIO(read[1]);
    Barrier();
    const QList<QJsonObject> got = DeviceFrames();
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].value("cmd_id").toInt(), 0x87);
    EXPECT_EQ(got[0].value("seq").toInt(), 0x101);
    EXPECT_EQ(got[0].value("payload").toString(), "0500112233");
    EXPECT_EQ(got[1].value("version").toInt(), 3);
    EXPECT_EQ(got[1].value("cmd_id").toInt(), 0x81);

    // Gone with the relay: later frames reach nobody.
    relay.reset();
    sim.Send(Frame(1, 0x00, 0x87, "05", 0x106));
    Settle();
    EXPECT_EQ(read.size(), 4);
}

TEST_F(DockerRelayTest, WithoutALinkNothingIsWritten)
{
    tagDEVICE_ATTRIBUTE bare;
    auto relay = std::make_shared<ZAVQixDockerMgr>(&bare);
    relay->WriteIO(QByteArray::fromHex("55"));
    Barrier();
    EXPECT_TRUE(DeviceFrames().isEmpty());
}

} // namespace
