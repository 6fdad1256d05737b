// The local payload upgrade through the upgrade manager's generation 5 against the simulator's
// payload module, pyftpdlib on loopback and the manual clock (PayloadRig.h).
#include "PayloadRig.h"
#include "UpgradeFrontEnd.h"

namespace {

using namespace payloadrig;

// Plays whole local payload upgrades against a scripted module and checks what comes out of them.
// The tests on PayloadRig first give the simulated payload its replies and pushes, then build the
// manager with Make, send a request and let Drive move the clock until a reply is in. They read
// three records: the replies, the pushed events and the frames the module received. The object
// behind a series of runs is one instance for the whole process, so series tests also check that
// it is inactive afterwards; a series left open would leak into the next test.
TEST(PayloadLocalUpgrade, FtpRunDeliversTheFileWholeAndSendsItsDigest)
{
    QTemporaryDir root;
    FtpTestServer ftp;
    ASSERT_TRUE(ftp.Start("serve", root.path(), "modkit_payload_ftp", "testpayload"));
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    // The keys of register_replies are command ids in hex, and their replies are given in turn.
    // "000100" is a result byte 0 followed by the method mask 0x0001, low byte first, which offers
    // FTP only. The start reply "06" leaves the run waiting for status pushes, where "00" would
    // end it at once. A push {3, 40, 0} is state 3 at 40 percent with no module entries, and {4,
    // 1, 0} is the successful finish.
    rig.Payload({{"payload_version", 0x01020304},
                 {"register_replies", QJsonObject{{"83", QJsonArray({"000100"})},
                                                  {"84", QJsonArray({FtpNegotiation()})},
                                                  {"85", QJsonArray({"06"})}}},
                 {"start_pushes", QJsonArray({QJsonObject{{"hex", PushHex({3, 40, 0})}},
                                              QJsonObject{{"hex", PushHex({3, 40, 0})}},
                                              QJsonObject{{"hex", PushHex({3, 90, 0})}},
                                              QJsonObject{{"hex", PushHex({4, 1, 0})}, {"delay_ms", 5}}})}});
    rig.Make(ftp.Port());
    const QByteArray image = Bytes(300000, 7);
    const QString path = rig.WriteFirmware("payload_V01.02.0300.bin", image);
    rig.Request({{"path", path}, {"version", "01.02.0300"}});
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
    EXPECT_EQ(rig.replies.size(), 1);
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success") << rig.Trace();
    // Ends() is asserted to hold exactly one entry before first() is used below, because first()
    // on an empty list is undefined and a second entry would mean the run was closed twice.
    ASSERT_EQ(rig.Ends().size(), 1);
    EXPECT_EQ(rig.Ends().first().value("VALUE").toObject().value("result").toString(), "success");
    // The version the payload reported replaced the requested one.
    EXPECT_EQ(rig.Ends().first().value("VALUE").toObject().value("version").toString(), "01.02.03.04");
    // A failed run sends this event once, as the failure tests below check, so a successful one
    // must send none.
    EXPECT_EQ(rig.Count("upgrade_package_interrupt"), 0);
    EXPECT_EQ(rig.Count("push_local_upgrade_firm_pack_progress"), 0); // no series

    QFile put(root.filePath("payload_V01.02.0300.bin"));
    ASSERT_TRUE(put.open(QIODevice::ReadOnly));
    EXPECT_TRUE(put.readAll() == image);
    // The start request carries the MD5 of the file as its raw payload. It is compared with the
    // digest of what lies on the FTP server, so the device is proved to have been told the digest
    // of the delivered bytes and not of some other copy.
    const QByteArray start = QByteArray::fromHex(rig.Frames(0x85).first().value("payload").toString().toLatin1());
    EXPECT_EQ(Hex(start), Md5Sum(put.fileName()));
    // The request has 12 bytes. The eight bytes from offset 1 are zero in this run, and bytes 9
    // and 10 are the chosen method as a mask, low byte first: 01 00 is bit 0, the FTP method the
    // enter reply offered.
    const QByteArray negotiate = QByteArray::fromHex(rig.Frames(0x84).first().value("payload").toString().toLatin1());
    EXPECT_EQ(Hex(negotiate), "000000000000000000010001");
    EXPECT_FALSE(rig.Frames(0x41).isEmpty()); // the finish push is answered with the stop
    EXPECT_EQ(rig.probes, QStringList({"127.0.0.1"}));
    ExpectRisingProgress(rig.events);
    // Two upgrading pushes of the same progress give one event.
    int forty = 0;
    for (const QJsonObject &e : rig.events) {
        const QJsonObject v = e.value("VALUE").toObject();
        forty += v.value("step") == 2 && v.value("progress") == 40;
    }
    EXPECT_EQ(forty, 1);
    // Both flags have to fall with the run. While payload_push stays set, a register-protocol run
    // ignores its status pushes, and is_upgrading tells the manager that the device is busy.
    EXPECT_EQ(rig.attribute.payload_push, 0);
    EXPECT_EQ(rig.attribute.is_upgrading, 0);
    // Only a series writes a log, so a single run must leave no file in the data folder.
    EXPECT_TRUE(rig.DataFiles().isEmpty()) << rig.DataFiles().join(",").toStdString();
}

// Three tables are tried: one with a usable record, one whose record name differs in the case of
// its last letter, and one whose address is more than an address. The last two must end the run
// before anything is probed.
TEST(PayloadLocalUpgrade, SubDeviceTableGivesTheFtpHostAndOnlyIpv4IsUsed)
{
    struct Case
    {
        const char *name;
        const char *record;
        const char *address;
        bool ok;
    };
    // The record name is matched with regard to case: "BBX1M" is taken and "BBX1m" is not. The
    // third address begins with a valid IPv4 address, so a check that only looked at its start
    // would let the rest through to the probe.
    const Case cases[] = {
        {"payload record", "BBX1M", "127.0.0.1", true},
        {"no payload record", "BBX1m", "127.0.0.1", false},
        {"address that is no IPv4", "BBX1M", "127.0.0.1; rm -rf /", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        FtpTestServer ftp;
        ASSERT_TRUE(ftp.Start("serve", root.path(), "modkit_payload_ftp", "testpayload"));
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"000100"})}, {"84", QJsonArray({FtpNegotiation()})},
                                                      {"85", QJsonArray({"00"})}}}});
        ZAVKeyStore::SetOverride("payload_ftp_host", "payload-host");
        rig.Make(ftp.Port());
        ZAVKeyStore::SetOverride("payload_ftp_host", "127.0.0.1");
        SubDeviceInfo info;
        SubDeviceInfo::CommInfo comm;
        comm.host = kPayload;
        comm.ipv4 = c.address;
        info.comm_infos[c.record] = comm;
        rig.attribute.sub_devices[1] = info;
        // The table above is changed directly in the attribute, which notifies nobody, so the
        // manager has to be told before the request.
        rig.mgr->OnSubDeviceChanged();
        rig.Request({{"path", rig.WriteFirmware("payload_V1.bin", Bytes(5000, 1))}, {"version", "1"}});
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), c.ok ? "success" : "FAILURE") << rig.Trace();
        // Nothing that is not an IPv4 address is probed.
        EXPECT_EQ(rig.probes, c.ok ? QStringList({"127.0.0.1"}) : QStringList());
        // Sub-code 100 is the one a host that never answers its probes gets too, so a missing or
        // unusable address is reported as a host that cannot be reached.
        if (!c.ok) {
            EXPECT_EQ(rig.Ends().first().value("error_sub_code").toInt(), 100);
        }
    }
}

// After a finished transfer the run reads the payload's version and puts it in place of the
// requested one. A malformed answer must neither fail the upgrade nor spoil the version already
// known.
TEST(PayloadLocalUpgrade, VersionReadOutReplacesTheVersionOnlyWhenWellFormed)
{
    struct Case
    {
        const char *name;
        QJsonObject facts;
        const char *version;
    };
    const Case cases[] = {
        {"four bytes", {{"payload_version", 0x01020304}}, "01.02.03.04"},
        {"length field 3", {{"payload_version", 0x01020304}, {"payload_version_length", 3}}, "7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Receiver();
        QJsonObject facts = c.facts;
        facts.insert("register_replies", TransferReplies());
        rig.Payload(facts);
        rig.Make();
        rig.Request({{"path", rig.WriteFirmware("payload_V7.bin", Bytes(3000, 1))}, {"version", "7"}});
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success");
        // One query in both rows: a malformed answer is not asked for again.
        EXPECT_EQ(rig.Frames(0x4F).size(), 1);
        EXPECT_EQ(rig.Ends().first().value("VALUE").toObject().value("version").toString(), c.version);
    }
}

// The receiver refuses its first file check and accepts the second. The run has to send the file
// again by itself, and the progress must not fall back when it does.
TEST(PayloadLocalUpgrade, GeneralTransferRunResendsOnceAfterAFailedCheck)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    QTemporaryDir saved;
    rig.Receiver({{"check_refusals", 1}, {"save_to", saved.filePath("got.bin")}});
    rig.Payload({{"register_replies", TransferReplies()}});
    rig.Make();
    const QByteArray image = Bytes(20000, 3);
    rig.Request({{"path", rig.WriteFirmware("payload_V2.bin", image)}, {"version", "2"}});
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success") << rig.Trace();
    const QJsonObject state = rig.ReceiverState();
    // Two checks, one refused and one accepted, stand for two complete sends. The digest of the
    // saved file then shows that the second send replaced the first and was not appended to it.
    EXPECT_EQ(state.value("checks").toArray().size(), 2) << QJsonDocument(state).toJson().toStdString();
    EXPECT_EQ(Md5Sum(saved.filePath("got.bin")), QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex()));
    // The general transfer goes over the device link and needs no network address, so no host may
    // be probed for it.
    EXPECT_TRUE(rig.probes.isEmpty());
    ExpectRisingProgress(rig.events);
}

// With two refusals scripted the single resend is used up as well. There must be exactly two
// checks, no third try and no start request, since the device would otherwise be started on a file
// it has rejected.
TEST(PayloadLocalUpgrade, SecondFailedCheckEndsTheRunWithoutNewCodes)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver({{"check_refusals", 2}});
    rig.Payload({{"register_replies", TransferReplies()}});
    rig.Make();
    rig.Request({{"path", rig.WriteFirmware("payload_V2.bin", Bytes(20000, 3))}, {"version", "2"}});
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
    ASSERT_EQ(rig.replies.size(), 1);
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
    EXPECT_EQ(rig.ReceiverState().value("checks").toArray().size(), 2);
    ASSERT_EQ(rig.Ends().size(), 1);
    // The error record stays as the steps before left it: empty.
    EXPECT_FALSE(rig.Ends().first().contains("error_type_code")) << rig.Trace();
    EXPECT_EQ(rig.Count("upgrade_package_interrupt"), 1);
    EXPECT_TRUE(rig.Frames(0x85).isEmpty());
}

// Each row breaks the dialogue at one place and names the error record expected for it. All rows
// share the same demands: one FAILURE reply, one end event, one interrupt event and a cleared
// payload_push flag.
TEST(PayloadLocalUpgrade, EveryFailureEndsTheRunOnceWithItsCodes)
{
    struct Case
    {
        const char *name;
        QJsonObject replies;
        QJsonArray pushes;
        // Handed to the rig's reachable_after: 0 in the ordinary rows, -1 for a host that never
        // answers.
        int reachableAfter;
        // The expected error record. The step tells where the run stopped: 2 for enter, 3 for
        // negotiation, 4 for the transfer, 5 for the start request and 6 for the wait for status
        // pushes.
        int type, sub, step;
    };
    // State 4, value 2 and a count of 2 are followed by two entries of eight bytes. In an entry
    // byte 0 names the module and byte 6 its state: the first entry holds 0x24 with state 3, the
    // second 0x44 with state 0.
    const QJsonArray failedPush = {QJsonObject{{"hex", PushHex({4, 2, 2, 0x24, 0, 0, 0, 0, 0, 3, 0, 0x44, 0, 0, 0, 0, 0, 0, 0})}}};
    const QJsonArray strangerThenFinish = {
        QJsonObject{{"hex", PushHex({4, 2, 0})}, {"sender", QJsonArray({5, 0})}},
        QJsonObject{{"hex", PushHex({4, 1, 0})}, {"delay_ms", 5}},
    };
    // A list of one reply is given again and again, which is how "ask again forever" keeps the
    // device answering 0xC8 until the run gives up. A refusal code becomes the sub-code, as 05
    // does in the first row. A reply that is too short, or that offers nothing usable, gives type
    // 4 with sub-code 15, and the third method offered alone gets as far as the negotiation and
    // ends there with 16.
    const Case cases[] = {
        {"enter refused", {{"83", QJsonArray({"05"})}}, {}, 0, 1, 5, 2},
        {"enter short", {{"83", QJsonArray({"0001"})}}, {}, 0, 4, 15, 2},
        {"no usable method", {{"83", QJsonArray({"000800"})}}, {}, 0, 4, 15, 2},
        {"third method only", {{"83", QJsonArray({"000400"})}, {"84", QJsonArray({"00"})}}, {}, 0, 4, 16, 3},
        {"ask again forever", {{"83", QJsonArray({"c80100"})}}, {}, 0, 1, 0xC8, 2},
        {"negotiation one byte short", {{"83", QJsonArray({"000100"})}, {"84", QJsonArray({FtpNegotiation(69)})}}, {}, 0, 4, 15, 3},
        {"negotiation refused", {{"83", QJsonArray({"000100"})}, {"84", QJsonArray({"22"})}}, {}, 0, 1, 0x22, 3},
        {"host never answers", {{"83", QJsonArray({"000100"})}, {"84", QJsonArray({FtpNegotiation()})}}, {}, -1, 5, 100, 4},
        {"start refused", {{"83", QJsonArray({"000200"})}, {"84", QJsonArray({"00"})}, {"85", QJsonArray({"cc"})}}, {}, 0, 4, 0xCC, 5},
        {"finish push failure", {{"83", QJsonArray({"000200"})}, {"84", QJsonArray({"00"})}, {"85", QJsonArray({"06"})}}, failedPush, 0, 1, 2, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Receiver();
        rig.Payload({{"register_replies", c.replies}, {"start_pushes", c.pushes}});
        rig.Make();
        rig.reachable_after = c.reachableAfter;
        rig.Request({{"path", rig.WriteFirmware("payload_V1.bin", Bytes(3000, 1))}, {"version", "1"}});
        // The clock may run for 200 s in steps of 1 s, because the rows about a silent host and
        // endless 0xC8 replies pass through several waits before they fail.
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); }, 200000, 1000)) << rig.Trace();
        ASSERT_EQ(rig.replies.size(), 1);
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
        ASSERT_EQ(rig.Ends().size(), 1) << rig.Trace();
        const QJsonObject end = rig.Ends().first();
        EXPECT_EQ(end.value("VALUE").toObject().value("result").toString(), "failure");
        EXPECT_EQ(end.value("error_type_code").toInt(), c.type) << rig.Trace();
        EXPECT_EQ(end.value("error_sub_code").toInt(), c.sub);
        EXPECT_EQ(end.value("error_step_code").toInt(), c.step);
        EXPECT_EQ(rig.Count("upgrade_package_interrupt"), 1);
        EXPECT_EQ(rig.attribute.payload_push, 0);
        // Three probes, then the run gives up.
        if (QString(c.name) == "host never answers") {
            EXPECT_EQ(rig.probes.size(), 3);
        }
        if (QString(c.name) == "finish push failure") {
            // The code joins the push's value 02, the module byte 24 and its state 03 to
            // "0x022403". The target "0402" is the second entry's module: 0x44 is type 4 in the
            // low five bits and index 2 above them.
            EXPECT_EQ(end.value("firm_error_code").toString(), "0x022403");
            EXPECT_EQ(end.value("target").toString(), "0402");
        }
    }
}

TEST(PayloadLocalUpgrade, WaitRepliesAreFollowedAndCapped)
{
    // 0xC7 with a wait whose milliseconds do not fit 32 bits; 0xC8 twice, then an answer.
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver();
    // The long wait is the eight bytes 05 00 00 00 01 00 00 00, low byte first, which is
    // 4294967301 seconds. The run must still finish within the 2,000,000 ms the clock may move
    // below, so the wait has to be cut.
    rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"c8" "0200", "c8" "0200", "c7" "0200" "0500000001000000"})},
                                                  {"84", QJsonArray({"c8", "c7" "0300000000000000"})},
                                                  {"85", QJsonArray({"00"})}}}});
    rig.Make();
    rig.Request({{"path", rig.WriteFirmware("payload_V1.bin", Bytes(3000, 1))}, {"version", "1"}});
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); }, 2000000, 5000)) << rig.Trace();
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success") << rig.Trace();
    // Two 0xC8 replies cause two more requests, while 0xC7 already carries the method mask and
    // only delays the next step: three enter requests in all. The negotiation goes the same way
    // with one 0xC8 and one 0xC7, so two.
    EXPECT_EQ(rig.Frames(0x83).size(), 3);
    EXPECT_EQ(rig.Frames(0x84).size(), 2);
    // The mask 0x0002 has only bit 1 set, which is method 1, the general transfer.
    EXPECT_EQ(rig.Upgrader()->TransferMethod(), 1);
}

// The start reply "06" keeps the first run open, so the cancellation meets a run that waits for
// pushes inside a series that has three more to go.
TEST(PayloadLocalUpgrade, CancelEndsTheRunAndTheSeriesOnce)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver();
    rig.Payload({{"register_replies", TransferReplies({"06"})},
                 {"start_pushes", QJsonArray({QJsonObject{{"hex", PushHex({3, 10, 0})}}})}});
    rig.Make();
    rig.Request({{"path", QJsonArray({rig.WriteFirmware("payload_V1.bin", Bytes(3000, 1))})}, {"upgrade_policy", 0},
                 {"upgrade_cnt", 4}});
    // Waiting until the start has been sent makes sure that the cancellation hits the last stage
    // of the run and not its preparation.
    ASSERT_TRUE(rig.Drive([&] { return !rig.Frames(0x85).isEmpty(); })) << rig.Trace();
    rig.mgr->CancelUpgrades();
    // Nothing is driven between the cancellation and this check, so the reply has to be given from
    // within CancelUpgrades.
    ASSERT_EQ(rig.replies.size(), 1);
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
    EXPECT_FALSE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
    EXPECT_EQ(rig.attribute.payload_push, 0);
    EXPECT_EQ(rig.attribute.is_upgrading, 0);
    // The condition is never true, so this only lets 5 s of clock pass. A second run of the
    // series, or a second reply, would show up in that time.
    rig.Drive([] { return false; }, 5000);
    EXPECT_EQ(rig.replies.size(), 1);
    EXPECT_EQ(rig.Frames(0x83).size(), 1); // no further run
}

// Two pushes come from module (5,0), a failed finish and a progress of 50. Taken for the payload's
// own, the first would end the run as a failure. The payload's real finish follows 20 ms after
// them.
TEST(PayloadLocalUpgrade, PushFromAnotherModuleChangesNothing)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver();
    rig.Payload({{"register_replies", TransferReplies({"06"})},
                 {"start_pushes", QJsonArray({QJsonObject{{"hex", PushHex({4, 2, 0})}, {"sender", QJsonArray({5, 0})}},
                                              QJsonObject{{"hex", PushHex({3, 50, 0})}, {"sender", QJsonArray({5, 0})}},
                                              QJsonObject{{"hex", PushHex({4, 1, 0})}, {"delay_ms", 20}}})}});
    rig.Make();
    rig.Request({{"path", rig.WriteFirmware("payload_V1.bin", Bytes(3000, 1))}, {"version", "1"}});
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success") << rig.Trace();
    // The payload itself pushes no progress here, so an event with step 2 could only have come
    // from the stranger's push.
    for (const QJsonObject &e : rig.events)
        EXPECT_NE(e.value("VALUE").toObject().value("step").toInt(), 2);
}

// These requests are refused before any device is asked. No clock is driven, so each reply must
// come from within the request itself.
TEST(PayloadLocalUpgrade, RequestsWithoutAFileOrWithNoRunsAreRefused)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Make();
    const QString file = rig.WriteFirmware("payload_V1.bin", Bytes(10, 1));
    // A missing file, a folder in place of a file, and series of 0 and of -3 runs. The file in the
    // last two rows does exist, so only the count can be the reason for their refusal.
    const QJsonObject cases[] = {
        {{"path", rig.files.filePath("missing.bin")}, {"version", "1"}},
        {{"path", rig.files.path()}, {"version", "1"}},
        {{"path", QJsonArray({file})}, {"upgrade_policy", 0}, {"upgrade_cnt", 0}},
        {{"path", QJsonArray({file})}, {"upgrade_policy", 0}, {"upgrade_cnt", -3}},
    };
    for (const QJsonObject &request : cases) {
        rig.replies.clear();
        rig.Request(request);
        ASSERT_EQ(rig.replies.size(), 1);
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
    }
    // Checked after all four requests: none of them may have sent an enter request, opened a
    // series or left the device marked as upgrading.
    EXPECT_TRUE(rig.Frames(0x83).isEmpty());
    EXPECT_FALSE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
    EXPECT_EQ(rig.attribute.is_upgrading, 0);
}

// Two files serve three runs, so the third run takes the first file again. The request gets its
// single reply after the last run, while each run reports its own statistics.
TEST(PayloadLocalUpgrade, SeriesUsesItsFilesInTurnAndAnswersOnceAtItsEnd)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver();
    rig.Payload({{"register_replies", TransferReplies()}});
    rig.Make();
    // The files differ in size and content, and in the version in their names, so every run can be
    // told by the file it sent.
    const QString a = rig.WriteFirmware("payload_V01.00.0001.bin", Bytes(2000, 1));
    const QString b = rig.WriteFirmware("payload_V01.00.0002.bin", Bytes(2100, 2));
    rig.Request({{"path", QJsonArray({a, b})}, {"upgrade_policy", 0}, {"upgrade_cnt", 3}, {"version", "x"}});
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
    EXPECT_EQ(rig.replies.size(), 1);
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success");
    QList<int> times;
    QList<int> successes;
    for (const QJsonObject &e : rig.events)
        if (e.value("EVENT") == "push_local_upgrade_firm_pack_status") {
            times << e.value("VALUE").toObject().value("upgrade_times").toInt();
            successes << e.value("VALUE").toObject().value("success_cnt").toInt();
        }
    EXPECT_EQ(times, QList<int>({1, 2, 3}));
    // Each run opens with the version of its request, later runs with that of their file's name.
    QStringList versions;
    for (const QJsonObject &e : rig.events) {
        const QJsonObject v = e.value("VALUE").toObject();
        // Step 1 with progress 0 is the event that opens a run, which makes it the one place where
        // each run's starting version can be read exactly once.
        if (e.value("EVENT") == "push_upgrade_firm_pack_status" && v.value("step") == 1 && v.value("progress") == 0)
            versions << v.value("version").toString();
    }
    EXPECT_EQ(versions, QStringList({"x", "01.00.0002", "01.00.0001"}));
    // More than three over three runs means that at least one run reported its progress more than
    // once.
    EXPECT_GT(rig.Count("push_local_upgrade_firm_pack_progress"), 3);
    EXPECT_EQ(successes, QList<int>({1, 2, 3}));
    QStringList names;
    const QJsonArray requests = rig.ReceiverState().value("requests").toArray();
    for (const QJsonValue &f : requests)
        names << f.toObject().value("name").toString();
    EXPECT_EQ(names, QStringList({"payload_V01.00.0001.bin", "payload_V01.00.0002.bin", "payload_V01.00.0001.bin"}));
    // The log lies in its folder and holds the Part's lines; nothing else was written.
    const QStringList written = rig.DataFiles();
    ASSERT_EQ(written.size(), 1) << written.join(",").toStdString();
    EXPECT_TRUE(written.first().contains("/modkit_upgrade_log/")) << written.first().toStdString();
    // The log is searched for the line that opens the third run and for the closing totals. Both
    // are fixed texts with their counts filled in, down to the spaces before the line end.
    QFile log(rig.data.filePath(written.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains("A total of 3 upgrades are required, the 3 upgrade begins, upgrade the firmware to payload_V01.00.0001.bin"));
    EXPECT_TRUE(text.contains("Need upgrade times: 3, total upgrade times: 3, success: 3, fail: 0  \n"));
    EXPECT_FALSE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
}

// The first block lets a run fail under policy 1, the second steers a series under policy 0 by
// actions. Each block has a rig of its own, so the first must leave the process-wide series
// inactive for the second.
TEST(PayloadLocalUpgrade, SeriesStopsAfterAFailureUnderPolicyOneAndPausesOnRequest)
{
    {
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Receiver();
        // The start is accepted in the first run and refused with "cc" in the second. Five runs
        // were asked for, but policy 1 stops the series at the first failure, which leaves two
        // ends.
        rig.Payload({{"register_replies", TransferReplies({"00", "cc"})}});
        rig.Make();
        const QString a = rig.WriteFirmware("payload_V1.bin", Bytes(2000, 1));
        rig.Request({{"path", QJsonArray({a})}, {"upgrade_policy", 1}, {"upgrade_cnt", 5}});
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
        EXPECT_EQ(rig.replies.size(), 1);
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
        EXPECT_EQ(rig.Ends().size(), 2);
        EXPECT_FALSE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
    }
    {
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Receiver();
        rig.Payload({{"register_replies", TransferReplies()}});
        rig.Make();
        const QString a = rig.WriteFirmware("payload_V1.bin", Bytes(2000, 1));
        rig.Request({{"path", QJsonArray({a})}, {"upgrade_policy", 0}, {"upgrade_cnt", 2}});
        QList<QJsonObject> actions;
        // The actions are 0 for pause, 1 for continue and 2 for stop. Each has its own reply,
        // collected apart from the reply to the series.
        const auto act = [&](int action) {
            rig.mgr->DoLocalUpgradeAction({{"action", action}}, [&](const QJsonObject &r) { actions << r; });
        };
        act(0); // pause during run 1
        ASSERT_EQ(actions.size(), 1);
        ASSERT_TRUE(rig.Drive([&] { return rig.Ends().size() == 1; })) << rig.Trace();
        // Three seconds of clock with nothing to wait for: an unpaused series would begin its
        // second run in that time.
        rig.Drive([] { return false; }, 3000);
        EXPECT_EQ(rig.Ends().size(), 1); // paused: no second run
        EXPECT_TRUE(rig.replies.isEmpty());
        act(2); // stop while paused: stored only
        EXPECT_TRUE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
        act(1); // continue starts run 2
        // The series had two runs to make and both are made, so its reply comes now, and only
        // once, although a stop was stored before the second run began.
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
        EXPECT_EQ(rig.Ends().size(), 2);
        EXPECT_EQ(rig.replies.size(), 1);
        EXPECT_EQ(actions.size(), 3);
        act(1); // no series any more: answered as a failure
        EXPECT_EQ(actions.size(), 4);
        EXPECT_EQ(actions.last().value("ERROR").toString(), "FAILURE");
    }
}

// The payload-kit page's two commands on a real view: each request is answered through the view's
// safe writer, with its own "SEQ".
class PayloadKitTestView : public ZAVWebSocketHandler
{
public:
    // Both handlers keep the manager as a bare pointer, so no request may reach this view once the
    // manager is gone.
    PayloadKitTestView(QWebSocket *socket, QObject *parent, ZAVUpgradeMgr *mgr) : ZAVWebSocketHandler(socket, parent)
    {
        SetWebCmdHandler("upgrade_firm_pack", [this, mgr](const QJsonObject &request) {
            mgr->UpgradeFirmPack(kPayload, request, GetSafeWriter(request));
        });
        SetWebCmdHandler("local_upgrade_action", [this, mgr](const QJsonObject &request) {
            mgr->DoLocalUpgradeAction(request, GetSafeWriter(request));
        });
    }
};

// The same pause, stop and continue as in the test before, but sent as requests over a WebSocket.
// The front end works in real time while the upgrade runs on the manual clock, so each action is
// awaited before the clock moves on.
TEST(PayloadLocalUpgrade, SeriesFromARealFrontEndAnswersEveryRequestOnceAndLogsTheActions)
{
    UpgradeFrontEnd front; // outlives the manager, which writes to it
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver();
    rig.Payload({{"register_replies", TransferReplies()}});
    rig.Make();
    ZAVUpgradeMgr *mgr = rig.mgr.get();
    ASSERT_TRUE(front.Start([mgr](QWebSocket *socket, QObject *parent) -> std::unique_ptr<ZAVWebSocketHandler> {
        return std::make_unique<PayloadKitTestView>(socket, parent, mgr);
    }));
    // The manager only emits its events; this connection is what carries them to the front end,
    // whose record of them is read near the end of the test.
    QObject::connect(rig.mgr.get(), &ZAVUpgradeMgr::PushData, [&front](const QJsonObject &e) { front.Send(e); });
    // Replies are sorted by the number of their request, so a reply sent twice or under the wrong
    // number shows up as a wrong count for that number.
    const auto replyTo = [&front](int seq) {
        QList<QJsonObject> out;
        for (const QJsonObject &r : front.Replies())
            if (r.value("SEQ").toInt() == seq)
                out << r;
        return out;
    };
    const auto waitReply = [&](int seq) { return zavtest::WaitFor([&] { return !replyTo(seq).isEmpty(); }, 30000); };

    const QString a = rig.WriteFirmware("payload_V01.00.0001.bin", Bytes(2000, 1));
    // The device takes no input until the pause has been answered: the run cannot get past its
    // first request meanwhile, however late the front end's request comes.
    rig.sim.Command({{"cmd", "stall"}, {"on", true}});
    front.Request({{"CMD", "upgrade_firm_pack"}, {"SEQ", 1}, {"path", QJsonArray({a})}, {"upgrade_policy", 0},
                   {"upgrade_cnt", 2}, {"version", "x"}});
    // The first progress event of the series shows that run 1 has begun. A pause sent earlier
    // could arrive before there was a series to pause.
    ASSERT_TRUE(zavtest::WaitFor([&] { return rig.Count("push_local_upgrade_firm_pack_progress") > 0; }, 30000))
        << rig.Trace();
    front.Request({{"CMD", "local_upgrade_action"}, {"SEQ", 2}, {"action", 0}}); // pause during run 1
    ASSERT_TRUE(waitReply(2));
    rig.sim.Command({{"cmd", "stall"}, {"on", false}});
    // The link gets real time to deliver the first request once the stall is over. Only then does
    // Drive move the clock.
    ASSERT_TRUE(zavtest::WaitFor([&] { return !rig.Frames(0x83).isEmpty(); }, 30000)) << rig.Trace();
    ASSERT_TRUE(rig.Drive([&] { return rig.Ends().size() == 1; })) << rig.Trace();
    front.Request({{"CMD", "local_upgrade_action"}, {"SEQ", 3}, {"action", 2}}); // stop while paused: stored
    ASSERT_TRUE(waitReply(3));
    EXPECT_EQ(rig.Ends().size(), 1);
    front.Request({{"CMD", "local_upgrade_action"}, {"SEQ", 4}, {"action", 1}}); // continue: run 2
    ASSERT_TRUE(waitReply(4));
    ASSERT_TRUE(rig.Drive([&] { return !replyTo(1).isEmpty(); })) << rig.Trace();
    front.Request({{"CMD", "local_upgrade_action"}, {"SEQ", 5}, {"action", 1}}); // no series any more
    ASSERT_TRUE(waitReply(5));

    // All five requests are counted at the end and not as they are answered, so that a late second
    // reply to an early one is noticed too.
    for (int seq = 1; seq <= 5; ++seq)
        EXPECT_EQ(replyTo(seq).size(), 1) << seq;
    EXPECT_EQ(replyTo(1).first().value("ERROR").toString(), "success");
    EXPECT_EQ(replyTo(5).first().value("ERROR").toString(), "FAILURE");
    // The front end saw both runs' statistics, deciphered on its side.
    const std::vector<QJsonObject> stats = front.WaitEvents("push_local_upgrade_firm_pack_status", 2);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[1].value("VALUE").toObject().value("upgrade_times").toInt(), 2);
    EXPECT_EQ(stats[1].value("VALUE").toObject().value("success_cnt").toInt(), 2);

    const QStringList written = rig.DataFiles();
    ASSERT_EQ(written.size(), 1) << written.join(",").toStdString();
    QFile log(rig.data.filePath(written.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // The order is that of the events: the pause is announced, takes effect after run 1, the stop
    // is stored, the continue starts run 2, and the stop is found to have nothing left to end
    // before the totals are written.
    const char *lines[] = {
        "Pause operation will be executed before the next upgrade ...  \n",
        "Pause operation  takes effect, the next upgrade will be suspended!  \n",
        "Stop operation will be executed before the next upgrade ...  \n",
        "Continue operation will be executed...  \n",
        "A total of 2 upgrades are required, the 2 upgrade begins, upgrade the firmware to payload_V01.00.0001.bin",
        "No need to continue upgrading, stop upgrade!  \n",
        "Need upgrade times: 2, total upgrade times: 2, success: 2, fail: 0  \n",
    };
    int at = 0;
    for (const char *line : lines) {
        // Each search begins where the line before was found, so the lines must stand in this
        // order and not merely be present. Taking the larger value keeps the position when a line
        // is missing, and the lines after it are still checked from there.
        const int found = text.indexOf(QString::fromUtf8(line), at);
        EXPECT_GE(found, 0) << line << "\n" << text.toStdString();
        at = std::max(at, found);
    }
}

TEST(ModkitLocalUpgradeMgr, PathsGoInTurnAndCountsAreWhole)
{
    ZAVModkitLocalUpgradeMgr &m = ZAVModkitLocalUpgradeMgr::Instance();
    EXPECT_FALSE(m.ParseRequest(QJsonObject()));
    // The count 300 does not fit a byte; cut to eight bits it would read back as 44.
    ASSERT_TRUE(m.ParseRequest({{"path", QJsonArray({"A", "B"})}, {"upgrade_cnt", 300}, {"upgrade_policy", 2}}));
    QStringList got;
    // Five calls over two paths go round the list: A, B, A, B, A. Each call also counts as a run,
    // which GetRunCount reports below.
    for (int i = 0; i < 5; ++i)
        got << m.NextFirmPath();
    EXPECT_EQ(got, QStringList({"A", "B", "A", "B", "A"}));
    EXPECT_EQ(m.GetRunCount(), 5u);
    EXPECT_EQ(m.GetUpgradeCnt(), 300);
    EXPECT_EQ(m.GetUpgradePolicy(), 2);
    // A plain string is no list of paths: the request is taken, but there is nothing to go
    // through, and the run count of the earlier request starts again at 0.
    ASSERT_TRUE(m.ParseRequest({{"path", "single"}}));
    EXPECT_TRUE(m.GetPathList().isEmpty());
    EXPECT_EQ(m.NextFirmPath(), QString());
    EXPECT_EQ(m.GetRunCount(), 0u);
    m.WriteLog("dropped"); // no log open: nothing happens
    // The instance outlives this test, so it is emptied for whichever test comes next.
    m.Reset();
    EXPECT_EQ(ZAVPayloadLocalFirmUpgrader::VersionFromFileName("payload_V01.02.0300.bin"), "01.02.0300");
    // Backslashes and slashes both separate folders, whatever the platform, and a path that ends
    // in a separator has an empty base name.
    EXPECT_EQ(ZAVPayloadLocalFirmUpgrader::BaseName("C:\\fw\\a_1.bin"), "a_1.bin");
    EXPECT_EQ(ZAVPayloadLocalFirmUpgrader::BaseName("/fw/b_2.bin"), "b_2.bin");
    EXPECT_EQ(ZAVPayloadLocalFirmUpgrader::BaseName("/fw/"), "");
}

} // namespace
