// The remote controller's command set against the simulated controller (devsim_rc.py): every
// command's request bytes, reply cutting, tries and time-out; the channel and battery pushes.
#include "ModuleSetFixture.h"
#include "ZAVRcCommandSet.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>

using cmdtest::Counting;
using modtest::Row;

namespace {

using Set = ZAVRcCommandSet;
using T = std::shared_ptr<cmdtest::Tally>;

const MODULE_ID kHost(10, 0);
const MODULE_ID kRc(2, 4);
constexpr int kSet = 0x06;

// The ten bytes run from 0x40 to 0x49, each different, so a swapped or dropped byte shows both in
// the request payload and in the attitude_set fact.
tagYT_ATTITUDE Attitude()
{
    tagYT_ATTITUDE a{};
    for (size_t i = 0; i < sizeof(a.bytes); ++i)
        a.bytes[i] = static_cast<uint8_t>(0x40 + i);
    return a;
}

// The figure before the record size is 1 where a return code leads the reply and 0 where the reply
// is the bare record. The size and the last hex string leave that code out: for GetFirmwareInfo, 5
// bytes and 132 zero digits, or 66 bytes, make the 71 stated. The 5 and 800 are the tries and the
// time-out.
std::vector<Row<Set>> Rows()
{
    return {
        {"GetUpgradeRole", 0x80, "000000", 2, 1, 2, 5, 800, "0300",
         [](Set &s, const T &t) { s.GetUpgradeRole(Counting<CONTROL_UPGRADE_ROLE_RSP>(t)); }},
        {"SetUpgradeRole", 0x80, "010203010407", 2, 1, 2, 5, 800, "0300",
         [](Set &s, const T &t) { s.SetUpgradeRole({1, 4, 7}, Counting<CONTROL_UPGRADE_ROLE_RSP>(t)); }},
        {"GetDlWorkMode", 0x80, "02", 2, 1, 2, 5, 800, "0100",
         [](Set &s, const T &t) { s.GetDlWorkMode(Counting<tagGET_DL_WORKMODE_ACK>(t)); }},
        {"SetDlWorkMode", 0x80, "05", 2, 1, 1, 5, 800, "00",
         [](Set &s, const T &t) { s.SetDlWorkMode(5, Counting<tagSET_DL_WORKMODE_ACK>(t)); }},
        {"SetDlWorkMode2", 0x80, "0607", 2, 1, 1, 5, 800, "00",
         [](Set &s, const T &t) { s.SetDlWorkMode2(6, 7, Counting<tagSET_DL_WORKMODE_ACK>(t)); }},
        {"GetFirmwareInfo", 0x79, "", 2, 1, 71, 5, 800, "0000002c01" + QByteArray(132, '0'),
         [](Set &s, const T &t) { s.GetFirmwareInfo(Counting<ZAV_GET_RC_FIRMWARE_INFO_RSP>(t)); }},
        {"GetControlMode", 0x1A, "", 2, 1, 5, 5, 800, "0100000000",
         [](Set &s, const T &t) { s.GetControlMode(Counting<tagGET_CONTROL_MODE_ACK>(t)); }},
        {"SetControlMode", 0x19, "0200000000", 2, 1, 1, 5, 800, "00",
         [](Set &s, const T &t) { s.SetControlMode(tagGET_CONTROL_MODE_ACK::Make(2), Counting<char>(t)); }},
        {"GetCalibrateStatus", 0x03, "01", 2, 1, 1, 5, 800, "01",
         [](Set &s, const T &t) { s.GetCalibrateStatus(1, Counting<uint8_t>(t)); }},
        {"GetYtAttitude", 0x00, "2400", 2, 0, 12, 5, 800, "303132333435363738393a3b",
         [](Set &s, const T &t) { s.GetYtAttitude(Counting<tagGET_YT_ATTITUDE_ACK>(t)); }},
        {"SetYtAttitude", 0x00, "190040414243444546474849", 2, 0, 4, 5, 800, "00000001",
         [](Set &s, const T &t) { s.SetYtAttitude(Attitude(), Counting<tagSET_YT_ATTITUDE_ACK>(t)); }},
        {"Cmd2F", 0x2F, "09", 2, 1, 1, 5, 800, "00", [](Set &s, const T &t) { s.Cmd2F(9, Counting<char>(t)); }},
    };
}

class RcSet : public modtest::ModuleSetTest
{
protected:
    std::unique_ptr<Set> MakeSet() { return std::make_unique<Set>(kHost, kRc, io, [] { return true; }); }

    // Sends a frame as if from the controller. The sequence number comes from the command id, so
    // every push of 0x1E carries 0x31E and repeats can be told apart by payload alone.
    void Push(int cmdId, const QByteArray &payloadHex, const QJsonArray &receiver = {10, 0})
    {
        sim.Send(QJsonObject{{"version", 1},
                             {"sender", QJsonArray{2, 4}},
                             {"receiver", receiver},
                             {"seq", 0x300 + cmdId},
                             {"cmd_set", kSet},
                             {"cmd_id", cmdId},
                             {"payload", QString::fromLatin1(payloadHex)}});
    }
};

TEST_F(RcSet, EveryCommandWritesItsRequestAndCutsItsReply)
{
    auto set = MakeSet();
    for (const Row<Set> &row : Rows())
        RunRow(*set, row, kSet, kHost, kRc);
    // Read after the last row, these facts show that the setters' values were applied by the
    // controller and not merely acknowledged.
    const QJsonObject facts = Facts("rc", kRc);
    EXPECT_EQ(facts.value("roles").toArray(), (QJsonArray{1, 4, 7}));
    EXPECT_EQ(facts.value("control_mode").toInt(), 2);
    EXPECT_EQ(facts.value("attitude_set").toString(), QString("40414243444546474849"));
}

TEST_F(RcSet, UpgradeRoleWrites)
{
    auto set = MakeSet();
    struct Case
    {
        std::vector<uint32_t> roles;
        const char *payload;
    };
    // The payload is 01 02, a count byte and one byte for each role. Three roles give 03 01 04 07,
    // 0x104 is cut to its low byte 04, and an empty list still sends its count of 00.
    const Case cases[] = {
        {{1, 4, 7}, "010203010407"},
        {{0x104}, "01020104"},
        {{}, "010200"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload);
        // All cases use id 0x80, so the earlier frames have to go before LastFrame is read.
        sim.ClearReceived();
        auto tally = std::make_shared<cmdtest::Tally>();
        set->SetUpgradeRole(c.roles, Counting<CONTROL_UPGRADE_ROLE_RSP>(tally));
        ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0; }));
        EXPECT_EQ(LastFrame(kSet, 0x80).value("payload").toString(), QString(c.payload));
        EXPECT_EQ(tally->successes, 1);
    }
}

TEST_F(RcSet, IdentificationReadsRoleAndUpgradeBin)
{
    const MODULE_ID ground(14, 4);
    Facts("rc", kRc, QJsonObject{{"role", 6}});
    Facts("rc", ground, QJsonObject{{"upgrade_bin", -2}});
    auto set = MakeSet();
    // The start values -1 here and 0 for bin mean not yet answered, and the wait below needs both
    // to change. That works because the facts are 6 and -2; an upgrade_bin of 0 would never end
    // the wait.
    int role = -1;
    Callbacks<CONTROL_UPGRADE_ROLE_RSP> roleCb;
    roleCb.success = [&role](const CONTROL_UPGRADE_ROLE_RSP &r) { role = r.role; };
    set->GetUpgradeRole(roleCb);

    // The upgrade-bin step sends from a set it drops at once.
    int bin = 0;
    Callbacks<ZAV_GET_RC_FIRMWARE_INFO_RSP> binCb;
    binCb.success = [&bin](const ZAV_GET_RC_FIRMWARE_INFO_RSP &r) { bin = r.upgradeBin.Value(); };
    // The temporary set is destroyed at the end of this statement, before the wait begins, so the
    // reply has to reach the callback without it.
    std::make_unique<Set>(kHost, ground, io, [] { return true; })->GetFirmwareInfo(binCb);
    ASSERT_TRUE(zavtest::WaitFor([&] { return role >= 0 && bin != 0; }));
    EXPECT_EQ(role, 6);
    EXPECT_EQ(bin, -2);

    // A reply of the return code alone: a two-byte record is made of it, a five-byte one is not.
    const auto bare = Answered([&](const T &t) { set->GetUpgradeRole(Counting<CONTROL_UPGRADE_ROLE_RSP>(t)); },
                               0x80, kSet, "00");
    EXPECT_EQ(bare->successes, 1) << bare->Describe();
    EXPECT_EQ(bare->record.toHex(), QByteArray("0000"));
    const auto bareMode = Answered([&](const T &t) { set->GetControlMode(Counting<tagGET_CONTROL_MODE_ACK>(t)); },
                                   0x1A, kSet, "00");
    // The code is 0 because the controller reported no error; the command fails because no
    // five-byte record can be cut from an empty remainder.
    EXPECT_EQ(bareMode->failures, 1) << bareMode->Describe();
    EXPECT_EQ(bareMode->code, 0);
    EXPECT_FALSE(bareMode->hasRecord);
    // The leading 00 is the return code that the rows leave out. Record bytes 3 and 4 are then 2c
    // 01, low byte first, which is 0x012C or 300.
    const auto bin300 = Answered([&](const T &t) { set->GetFirmwareInfo(Counting<ZAV_GET_RC_FIRMWARE_INFO_RSP>(t)); },
                                 0x79, kSet, "00" "0000002c01" + QByteArray(132, '0'));
    // This has to be an ASSERT, since the memcpy below reads sizeof(info) bytes and a failed reply
    // may have left no record.
    ASSERT_EQ(bin300->successes, 1) << bin300->Describe();
    ZAV_GET_RC_FIRMWARE_INFO_RSP info{};
    std::memcpy(&info, bin300->record.constData(), sizeof(info));
    EXPECT_EQ(info.upgradeBin.Value(), 300);
}

TEST_F(RcSet, PushesReachTheirSignals)
{
    auto set = MakeSet();
    auto other = MakeSet();
    QStringList seen;
    int otherBattery = 0;
    QObject::connect(set.get(), &Set::PushChannelInfo, [&](PUSH_RC_PARAM p) {
        seen << QStringLiteral("channel %1 %2 %3 %4 %5 %6")
                    .arg(p.A.Value())
                    .arg(p.E.Value())
                    .arg(p.T.Value())
                    .arg(p.R.Value())
                    .arg(p.GYRO.Value())
                    .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(p.bytes10_12), 3).toHex()));
    });
    QObject::connect(set.get(), &Set::PushBatteryInfo,
                     [&](PUSH_RC_BATTERY_INFO b) { seen << QStringLiteral("battery %1").arg(b.charge); });
    QObject::connect(other.get(), &Set::PushBatteryInfo, [&](PUSH_RC_BATTERY_INFO) { ++otherBattery; });

    // Five 16-bit values, low byte first (e803 is 0x03E8 or 1000), and three loose bytes make 13
    // bytes, so left(24) hex digits is one byte short.
    const QByteArray channels = "e803" "d007" "b80b" "a00f" "8813" "aabbcc";
    struct Case
    {
        const char *name;
        int cmdId;
        QByteArray payload;
        QString expect;
        QJsonArray receiver;
    };
    const QJsonArray host{10, 0};
    // A push shorter than its record raises nothing, and extra bytes are ignored. The battery push
    // needs 6 bytes although its charge, 0x25 or 37, sits in the fifth.
    const Case cases[] = {
        {"channel 12 bytes", 0x05, channels.left(24), "", host},
        {"channel 13 bytes", 0x05, channels, "channel 1000 2000 3000 4000 5000 aabbcc", host},
        {"channel 20 bytes", 0x05, channels + "01020304050607", "channel 1000 2000 3000 4000 5000 aabbcc", host},
        {"battery 5 bytes", 0x1E, "0000000025", "", host},
        {"battery 6 bytes", 0x1E, "000000002500", "battery 37", host},
        {"battery to another module", 0x1E, "000000002500", "", {3, 0}},
        {"unknown id", 0x06, channels, "", host},
    };
    int sentinel = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        Push(c.cmdId, c.payload, c.receiver);
        // A battery push of a charge nobody else sends marks the end of the case.
        ++sentinel;
        // The charge must come out as two hex digits, 65 for 101 in the first case, so 100 +
        // sentinel has to stay below 256. The mark follows the case's push on the same link, so
        // once it is seen, whatever that push raised is already in the list.
        Push(0x1E, QByteArray("00000000") + QByteArray::number(100 + sentinel, 16) + "00");
        const QString mark = QStringLiteral("battery %1").arg(100 + sentinel);
        ASSERT_TRUE(zavtest::WaitFor([&] { return seen.contains(mark); }));
        const QStringList expected = c.expect.isEmpty() ? QStringList{mark} : QStringList{c.expect, mark};
        EXPECT_EQ(seen, expected);
    }
    // The second set on the link heard every battery push the first one did.
    EXPECT_EQ(otherBattery, sentinel + 1);

    // No push is acknowledged.
    Barrier();
    // This test issues no command, so a frame of set 6 at the simulator could only be an
    // acknowledgement.
    for (const QJsonObject &f : sim.Received()) {
        EXPECT_NE(f.value("cmd_set").toInt(), kSet);
    }
}

} // namespace
