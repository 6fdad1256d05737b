// The local payload upgrade through the upgrade manager's generation 5: a payload module of the
// device simulator (general command set with scripted 0x83/0x84/0x85 replies, status pushes, the
// 0x4F version reply and the general-file-transfer receiver) on a pseudo-terminal, pyftpdlib on a
// free loopback port standing for the payload's FTP server, and the manual clock for every wait.
#include "FtpTestServer.h"
#include "SerialIo.h"
#include "SimLinkSettler.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVKeyStore.h"
#include "ZAVModkitLocalUpgradeMgr.h"
#include "ZAVPayloadLocalFirmUpgrader.h"
#include "ZAVUpgradeMgr.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The device record names the aircraft while requests go to the payload, so frames and pushes of
// the two modules can be told apart.
const MODULE_ID kAircraft(3, 6);
const MODULE_ID kPayload(4, 1);

// A repeatable pattern whose i / 251 term shifts it as it goes on, so that misplaced blocks show
// up in a comparison. With seed 7, byte 0 is 7, byte 1 is 38 and byte 251 is 109.
QByteArray Bytes(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xFF);
    return data;
}

QString Hex(const QByteArray &b) { return QString::fromLatin1(b.toHex()); }

// The negotiation reply of the FTP method: code 0, six bytes, the upload path, 70 data bytes.
QString FtpNegotiation(int dataBytes = 70)
{
    // The eight path characters land in bytes 6 to 13 and the rest stays zero. The default gives
    // 71 bytes with the leading code; 69 data bytes make the reply that is one byte short.
    QByteArray data(dataBytes, '\0');
    const QByteArray path("/upgrade");
    for (int i = 0; i < path.size() && 6 + i < dataBytes; ++i)
        data[6 + i] = path[i];
    return "00" + Hex(data);
}

// Each value becomes one byte, so {3, 40, 0} gives "032800".
QString PushHex(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int v : bytes)
        b.append(static_cast<char>(v));
    return Hex(b);
}

// md5sum's digest of a file, read back by the tool itself.
QString Md5Sum(const QString &path)
{
    QProcess p;
    p.start("md5sum", {path});
    p.waitForFinished(30000);
    // md5sum prints the digest, blanks and the file name; the part before the first blank is the
    // digest. The string is empty if the tool did not run.
    return QString::fromLatin1(p.readAllStandardOutput()).section(' ', 0, 0);
}

// One simulated payload with the link, the clock and the manager under test. A test checks
// started, scripts the payload with Payload() or Receiver(), calls Make(), then Request(), and
// moves time with Drive(). Events, replies and probed hosts pile up in the lists for the checks.
// Only one rig may live at a time, since the clock, the environment and the local upgrade manager
// belong to the whole process.
class PayloadRig
{
public:
    PayloadRig()
    {
        // Set before the code under test asks for its data folder, so whatever it writes lands in
        // the temporary one that DataFiles() lists.
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        // Installed before the link and the manager exist, so that their waits run on the manual
        // clock from the start.
        ZAVClock::Install(clock);
        // The settler is armed only if the simulator came up; started stays false if either fails.
        started = sim.Start({"--handlers", "general", "--handlers", "ftreceiver"}) && SimLinkSettler::Arm(sim);
        if (!started)
            return;
        io = std::make_shared<ZAVCmdIo>();
        // started now also tells whether the link opened, so a test needs to assert only this one
        // flag.
        started = io->Open(sim.PtyPath(), 115200);
        attribute.cmd_io = io;
        attribute.module = kAircraft;
        attribute.device_name = QStringLiteral("test-aircraft");
    }
    ~PayloadRig()
    {
        // The manager goes first, while the link, the clock and the lists its callbacks append to
        // are still there.
        mgr.reset();
        // This object outlives the rig. Without the reset a series left active would reach the
        // next test, and its log has to be closed before the data folder is removed.
        ZAVModkitLocalUpgradeMgr::Instance().Reset();
        ZAVModkitLocalUpgradeMgr::Instance().CloseLogFile();
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    // The manager in generation 5; probe answers every reachability question (true when unset).
    void Make(int ftpPort = 21)
    {
        // The port is in force only while the manager and its upgrader are built. It is put back
        // to 21 below, so the upgrader must have taken it by then, and no later test inherits the
        // port of this server.
        ZAVKeyStore::SetOverride("payload_ftp_port", QByteArray::number(ftpPort));
        mgr = std::make_unique<ZAVUpgradeMgr>(attribute);
        // Connected before the generation is chosen, so events sent during that step are recorded
        // too.
        QObject::connect(mgr.get(), &ZAVUpgradeMgr::PushData, [this](const QJsonObject &e) { events << e; });
        mgr->SetUpgradeType(5, 0);
        ZAVKeyStore::SetOverride("payload_ftp_port", "21");
        Upgrader()->SetReachProbe([this](const QString &host, std::function<void(bool)> done) {
            probes << host;
            // The host is appended before the count is compared. With 0 the first probe succeeds
            // (1 > 0), with 2 the third one does, and with -1 none. The answer is given within the
            // call.
            done(reachable_after >= 0 && probes.size() > reachable_after);
        });
    }
    std::shared_ptr<ZAVPayloadLocalFirmUpgrader> Upgrader() const
    {
        // Needs Make() first. The result is null if the current upgrader is of another class.
        return std::dynamic_pointer_cast<ZAVPayloadLocalFirmUpgrader>(mgr->CurrentUpgrader());
    }

    void Payload(QJsonObject facts)
    {
        // The command and the module are filled in here, so a test passes only the facts it cares
        // about; values it gave under these two names are replaced.
        facts.insert("cmd", "general");
        facts.insert("module", QJsonArray({int(kPayload.type), int(kPayload.index)}));
        sim.Command(facts);
    }

    // The payload takes general file transfers.
    QJsonObject Receiver(QJsonObject settings = QJsonObject())
    {
        // Returns the simulator's answer. A save_to setting names the file that receives the
        // transferred bytes.
        settings.insert("cmd", "ftreceiver");
        settings.insert("module", QJsonArray({int(kPayload.type), int(kPayload.index)}));
        return sim.Command(settings);
    }
    QJsonObject ReceiverState()
    {
        return sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray({int(kPayload.type), int(kPayload.index)})}});
    }

    void Request(const QJsonObject &request)
    {
        // A refused request is answered before this returns, an accepted one only when its run or
        // series ends, so the test has to drive the clock for that.
        mgr->UpgradeFirmPack(kPayload, request, [this](const QJsonObject &r) { replies << r; });
    }

    QList<QJsonObject> Frames(int cmdId) const
    {
        QList<QJsonObject> out;
        // The same command id in another set does not count, nor does an acknowledgement, so the
        // size is the number of requests sent, repeats included.
        for (const QJsonObject &f : sim.Received())
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool())
                out << f;
        return out;
    }

    // Step 10 marks the end of one run. In a series there is one such event for each finished run,
    // so the size also tells how many runs have ended.
    QList<QJsonObject> Ends() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : events)
            if (e.value("EVENT") == "push_upgrade_firm_pack_status" && e.value("VALUE").toObject().value("step") == 10)
                out << e;
        return out;
    }
    int Count(const char *name) const
    {
        int n = 0;
        // The comparison counts as 1 or 0, so the sum is the number of events with that name.
        for (const QJsonObject &e : events)
            n += e.value("EVENT") == QLatin1String(name);
        return n;
    }

    // The defaults allow 120000 ms of clock in steps of 250 ms, at most 480 moves. A condition
    // that never holds is a way to let a stretch of time pass.
    bool Drive(const std::function<bool()> &done, int maxClockMs = 120000, int stepMs = 250)
    {
        return settler_.Drive(sim, *io, *clock, done, maxClockMs, stepMs);
    }

    std::string Trace() const
    {
        std::string out = "frames:";
        // Ids are printed in decimal: 0x83 shows as 131, 0x84 as 132 and 0x85 as 133, with an "a"
        // after an acknowledgement.
        for (const QJsonObject &f : sim.Received())
            out += " " + std::to_string(f.value("cmd_id").toInt()) + (f.value("ack").toBool() ? "a" : "");
        out += "\nevents:";
        for (const QJsonObject &e : events)
            out += " " + QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
        out += "\nreplies:";
        for (const QJsonObject &e : replies)
            out += " " + QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
        return out + "\n";
    }

    // Firmware goes into files and not into data, so that DataFiles() lists only what the code
    // under test wrote.
    QString WriteFirmware(const QString &name, const QByteArray &bytes)
    {
        QFile f(files.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        f.close();
        return f.fileName();
    }

    // Every file the run left under the data folder.
    QStringList DataFiles() const
    {
        QStringList out;
        // Searches subfolders too and gives paths relative to the data folder.
        QDirIterator it(data.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(data.path()).relativeFilePath(it.next());
        return out;
    }

    // Declared first and so destroyed last: both folders outlast the manager and the link.
    QTemporaryDir data;
    QTemporaryDir files;
    bool started = false;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    tagDEVICE_ATTRIBUTE attribute;
    std::unique_ptr<ZAVUpgradeMgr> mgr;
    QList<QJsonObject> events;
    QList<QJsonObject> replies;
    QStringList probes;
    int reachable_after = 0; // probes answered false before the first true; -1: never

private:
    SimLinkSettler settler_;
};

// Transfer progress, then upgrade progress, never go back.
void ExpectRisingProgress(const QList<QJsonObject> &events)
{
    // No step seen yet, and -1 lets the first progress be 0. Each new step starts over from there,
    // so step 1 at 100 may be followed by step 2 at 0, but step 2 at 40 not by step 2 at 30.
    int step = 0;
    int last = -1;
    for (const QJsonObject &e : events) {
        if (e.value("EVENT") != "push_upgrade_firm_pack_status")
            continue;
        const QJsonObject v = e.value("VALUE").toObject();
        const int s = v.value("step").toInt();
        // The end event is no progress. The step is not reset by it, so this check suits the
        // events of a single run: a second run starting at a lower step would fail it.
        if (s == 10)
            continue;
        if (s != step) {
            // A change of step must go up; equal progress within a step is allowed below.
            EXPECT_GT(s, step);
            step = s;
            last = -1;
        }
        EXPECT_GE(v.value("progress").toInt(), last) << QJsonDocument(e).toJson().toStdString();
        last = v.value("progress").toInt();
    }
}

// Takes the FTP route from end to end: 0x83 offers the method, 0x84 names the upload path, the
// file goes to the server, 0x85 carries the digest, and the pushes report the upgrade until it
// finishes.
TEST(PayloadLocalUpgrade, FtpRunDeliversTheFileWholeAndSendsItsDigest)
{
    QTemporaryDir root;
    FtpTestServer ftp;
    ASSERT_TRUE(ftp.Start("serve", root.path(), "modkit_payload_ftp", "testpayload"));
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    // The reply 000100 to 0x83 selects FTP, where 000200 selects the general file transfer. After
    // 06 to 0x85 the run waits for pushes: {3, n, 0} reports n percent and {4, 1, 0} the
    // successful finish. The last push comes 5 ms late to stay behind the others.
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
    // The file is expected on the server under this same name.
    const QString path = rig.WriteFirmware("payload_V01.02.0300.bin", image);
    // A path given as a string asks for one run; an array of paths asks for a series.
    rig.Request({{"path", path}, {"version", "01.02.0300"}});
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
    EXPECT_EQ(rig.replies.size(), 1);
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success") << rig.Trace();
    ASSERT_EQ(rig.Ends().size(), 1);
    EXPECT_EQ(rig.Ends().first().value("VALUE").toObject().value("result").toString(), "success");
    // The version the payload reported replaced the requested one.
    EXPECT_EQ(rig.Ends().first().value("VALUE").toObject().value("version").toString(), "01.02.03.04");
    EXPECT_EQ(rig.Count("upgrade_package_interrupt"), 0);

    QFile put(root.filePath("payload_V01.02.0300.bin"));
    ASSERT_TRUE(put.open(QIODevice::ReadOnly));
    // Compares every byte, so a cut or reordered upload fails even if its size is right.
    EXPECT_TRUE(put.readAll() == image);
    const QByteArray start = QByteArray::fromHex(rig.Frames(0x85).first().value("payload").toString().toLatin1());
    // The start request carries the digest as raw bytes. It is compared with md5sum run on the
    // uploaded copy, so one check ties the request to what the server really got.
    EXPECT_EQ(Hex(start), Md5Sum(put.fileName()));
    const QByteArray negotiate = QByteArray::fromHex(rig.Frames(0x84).first().value("payload").toString().toLatin1());
    EXPECT_EQ(Hex(negotiate), "000000000000000000010001");
    EXPECT_FALSE(rig.Frames(0x41).isEmpty()); // the finish push is answered with the stop
    // The host answers the first probe, so there is no second one.
    EXPECT_EQ(rig.probes, QStringList({"127.0.0.1"}));
    ExpectRisingProgress(rig.events);
    // Two upgrading pushes of the same progress give one event.
    int forty = 0;
    for (const QJsonObject &e : rig.events) {
        const QJsonObject v = e.value("VALUE").toObject();
        forty += v.value("step") == 2 && v.value("progress") == 40;
    }
    EXPECT_EQ(forty, 1);
    // The run must leave both flags of the shared device record at zero once it has ended.
    EXPECT_EQ(rig.attribute.payload_push, 0);
    EXPECT_EQ(rig.attribute.is_upgrading, 0);
    // A single run leaves no file behind; the log in the data folder belongs to a series.
    EXPECT_TRUE(rig.DataFiles().isEmpty()) << rig.DataFiles().join(",").toStdString();
}

// The receiver refuses the first check of the file, so the upgrader has to send it again within
// the same run and still end in success.
TEST(PayloadLocalUpgrade, GeneralTransferRunResendsOnceAfterAFailedCheck)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    QTemporaryDir saved;
    // One refusal, after which checks pass. The received bytes are saved for the comparison below.
    rig.Receiver({{"check_refusals", 1}, {"save_to", saved.filePath("got.bin")}});
    // With 00 to 0x85 the run succeeds without any push, so none is scripted.
    rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"000200"})}, {"84", QJsonArray({"00"})},
                                                  {"85", QJsonArray({"00"})}}}});
    rig.Make();
    const QByteArray image = Bytes(20000, 3);
    rig.Request({{"path", rig.WriteFirmware("payload_V2.bin", image)}, {"version", "2"}});
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success") << rig.Trace();
    const QJsonObject state = rig.ReceiverState();
    // One refused check and one accepted. A third would mean a needless resend, a single one that
    // the refusal was ignored.
    EXPECT_EQ(state.value("checks").toArray().size(), 2) << QJsonDocument(state).toJson().toStdString();
    // The saved file is hashed by the tool and the sent bytes by Qt, so neither side vouches for
    // itself.
    EXPECT_EQ(Md5Sum(saved.filePath("got.bin")), QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex()));
    // Reachability is asked about for the FTP route only.
    EXPECT_TRUE(rig.probes.isEmpty());
    // The second sending must not take the reported progress back.
    ExpectRisingProgress(rig.events);
}

// Walks through the replies and pushes that must end a run and checks the three error codes of
// each, along with a single reply, a single end event and a single interrupt event.
TEST(PayloadLocalUpgrade, EveryFailureEndsTheRunOnceWithItsCodes)
{
    struct Case
    {
        const char *name;
        QJsonObject replies;
        QJsonArray pushes;
        // Copied to reachable_after: 0 answers the first probe, -1 none.
        int reachableAfter;
        // Expected error_type_code, error_sub_code and error_step_code of the end event.
        int type, sub, step;
    };
    // A finish push that reports failure (4, 2) with details. Its 2, 0x24 and 3 come back as
    // firm_error_code 0x022403. The 0x44 has 4 in its low five bits and 2 in its high three,
    // matching the target 0402.
    const QJsonArray failedPush = {QJsonObject{{"hex", PushHex({4, 2, 2, 0x24, 0, 0, 0, 0, 0, 3, 0, 0x44, 0, 0, 0, 0, 0, 0, 0})}}};
    const QJsonArray strangerThenFinish = {
        QJsonObject{{"hex", PushHex({4, 2, 0})}, {"sender", QJsonArray({5, 0})}},
        QJsonObject{{"hex", PushHex({4, 1, 0})}, {"delay_ms", 5}},
    };
    // The last number follows the stage reached: 2 enter, 3 negotiation, 4 transfer, 5 start, 6
    // the upgrade itself. A refused enter or negotiation is type 1 with the reply's code as sub
    // code, so 05 gives 1, 5. A reply that is too short or offers no usable method gives 4, 15.
    // Replies for stages a case never reaches are left out.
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
    // Each case gets a new rig, so counts of events and replies start at zero and no reply script
    // is carried over.
    for (const Case &c : cases) {
        // Names the case in every failure message below; a failed ASSERT ends the whole test, not
        // just this case.
        SCOPED_TRACE(c.name);
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        // Needed by the cases that get as far as the general file transfer.
        rig.Receiver();
        rig.Payload({{"register_replies", c.replies}, {"start_pushes", c.pushes}});
        rig.Make();
        rig.reachable_after = c.reachableAfter;
        rig.Request({{"path", rig.WriteFirmware("payload_V1.bin", Bytes(3000, 1))}, {"version", "1"}});
        // Asking again and probing a dead host end only after their waits have run out, hence the
        // higher limit and the steps of a whole second.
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
        // An unreachable host is probed three times before the run gives up.
        if (QString(c.name) == "host never answers")
            EXPECT_EQ(rig.probes.size(), 3);
        if (QString(c.name) == "finish push failure") {
            EXPECT_EQ(end.value("firm_error_code").toString(), "0x022403");
            EXPECT_EQ(end.value("target").toString(), "0402");
        }
    }
}

// Failures of the transfer itself and of a payload that falls silent. The cases differ in how the
// server behaves, which file is sent and where the replies stop.
TEST(PayloadLocalUpgrade, FtpAndLinkFailuresEndTheRunOnce)
{
    struct Case
    {
        const char *name;
        const char *mode;
        const char *password;
        // The name matters: in serve mode the fail and stall names alone bring about the refused
        // and the stalled upload.
        const char *file;
        QJsonObject replies;
        int type, sub, step; // sub -2: not checked
    };
    // Good replies for every stage, so a case that uses them can fail only in the transfer, before
    // the start request.
    const QJsonObject ftpReplies{{"83", QJsonArray({"000100"})}, {"84", QJsonArray({FtpNegotiation()})}, {"85", QJsonArray({"00"})}};
    // A reply of "-" stands for silence and gives type 1, sub code 0, with the step of the
    // unanswered command: 2 for 0x83, 5 for 0x85. A refused login and a dropped connection share
    // the codes 5, 5, 4.
    const Case cases[] = {
        {"login refused", "serve", "wrongpass", "payload_V1.bin", ftpReplies, 5, 5, 4},
        {"server drops everyone", "drop", "testpayload", "payload_V1.bin", ftpReplies, 5, 5, 4},
        {"upload refused", "serve", "testpayload", "fail_V1.bin", ftpReplies, 5, 9, 4},
        {"upload stalls", "serve", "testpayload", "stall_V1.bin", ftpReplies, 5, -2, 4},
        {"file gone before the transfer", "serve", "testpayload", "gone_V1.bin", ftpReplies, 4, 1, 4},
        {"enter silent", "serve", "testpayload", "payload_V1.bin", QJsonObject{{"83", QJsonArray({"-"})}}, 1, 0, 2},
        {"start silent", "serve", "testpayload", "payload_V1.bin",
         QJsonObject{{"83", QJsonArray({"000100"})}, {"84", QJsonArray({FtpNegotiation()})}, {"85", QJsonArray({"-"})}}, 1, 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        FtpTestServer ftp;
        // The case's password goes to the server while the upgrader keeps its own, so the login
        // case fails through the mismatch.
        ASSERT_TRUE(ftp.Start(c.mode, root.path(), "modkit_payload_ftp", c.password));
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Payload({{"register_replies", c.replies}});
        rig.Make(ftp.Port());
        const QString path = rig.WriteFirmware(c.file, Bytes(40000, 5));
        rig.Request({{"path", path}, {"version", "1"}});
        // Removed only after the request was taken. A file missing earlier would be refused at
        // once and the transfer stage never reached.
        if (QString(c.name) == "file gone before the transfer")
            QFile::remove(path);
        // The stalled upload and the silent replies end only by time-out, so these cases get the
        // highest clock limit of the failure tests.
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); }, 400000, 1000)) << rig.Trace();
        ASSERT_EQ(rig.replies.size(), 1);
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
        ASSERT_EQ(rig.Ends().size(), 1) << rig.Trace();
        const QJsonObject end = rig.Ends().first();
        EXPECT_EQ(end.value("error_type_code").toInt(), c.type) << rig.Trace();
        if (c.sub != -2)
            EXPECT_EQ(end.value("error_sub_code").toInt(), c.sub) << rig.Trace();
        EXPECT_EQ(end.value("error_step_code").toInt(), c.step);
        EXPECT_EQ(rig.Count("upgrade_package_interrupt"), 1);
        EXPECT_EQ(rig.attribute.is_upgrading, 0);
    }
}

// The payload may put the upgrader off: after 0xC8 the same request is sent again, while 0xC7
// brings a wait and then counts as the answer.
TEST(PayloadLocalUpgrade, WaitRepliesAreFollowedAndCapped)
{
    // 0xC7 with a wait whose milliseconds do not fit 32 bits; 0xC8 twice, then an answer.
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver();
    // The joined literals form one reply each: c80200 is the code and the method bytes, and the
    // 0xC7 reply adds eight bytes of wait, 11 bytes in all. The replies to 0x84 carry no method,
    // so there the wait follows the code directly.
    rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"c8" "0200", "c8" "0200", "c7" "0200" "0500000001000000"})},
                                                  {"84", QJsonArray({"c8", "c7" "0300000000000000"})},
                                                  {"85", QJsonArray({"00"})}}}});
    rig.Make();
    rig.Request({{"path", rig.WriteFirmware("payload_V1.bin", Bytes(3000, 1))}, {"version", "1"}});
    // The limit of 2000000 ms is far below the first wait, which is over 4294967295 ms, so the run
    // can finish only if that wait is not taken in full.
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); }, 2000000, 5000)) << rig.Trace();
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success") << rig.Trace();
    // Two answers of 0xC8 and one of 0xC7 make three requests; a fourth would mean that 0xC7 was
    // asked again too. The same reckoning gives two for 0x84.
    EXPECT_EQ(rig.Frames(0x83).size(), 3);
    EXPECT_EQ(rig.Frames(0x84).size(), 2);
    // 1 is the general file transfer, chosen from the method bytes 0200 of the last reply.
    EXPECT_EQ(rig.Upgrader()->TransferMethod(), 1);
}

// Cancels the first of four runs midway and checks that the one answer covers both the run and the
// series.
TEST(PayloadLocalUpgrade, CancelEndsTheRunAndTheSeriesOnce)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver();
    // The only push reports 10 percent and no finish follows, so the run is still open when it is
    // cancelled.
    rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"000200"})}, {"84", QJsonArray({"00"})},
                                                  {"85", QJsonArray({"06"})}}},
                 {"start_pushes", QJsonArray({QJsonObject{{"hex", PushHex({3, 10, 0})}}})}});
    rig.Make();
    rig.Request({{"path", QJsonArray({rig.WriteFirmware("payload_V1.bin", Bytes(3000, 1))})}, {"upgrade_policy", 0},
                 {"upgrade_cnt", 4}});
    // Once 0x85 has been sent the file is across and the upgrade has been started.
    ASSERT_TRUE(rig.Drive([&] { return !rig.Frames(0x85).isEmpty(); })) << rig.Trace();
    rig.mgr->CancelUpgrades();
    // Checked without moving the clock: the cancel must answer before it returns.
    ASSERT_EQ(rig.replies.size(), 1);
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
    EXPECT_FALSE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
    EXPECT_EQ(rig.attribute.payload_push, 0);
    EXPECT_EQ(rig.attribute.is_upgrading, 0);
    // Gives a timer left behind five seconds to start the next run or answer twice. The result is
    // ignored because the condition never holds.
    rig.Drive([] { return false; }, 5000);
    EXPECT_EQ(rig.replies.size(), 1);
    EXPECT_EQ(rig.Frames(0x83).size(), 1); // no further run
}

// Module 5, 0 reports a failed finish and 50 percent while the payload's run is open. Only the
// payload's own finish push, 20 ms later, may end it.
TEST(PayloadLocalUpgrade, PushFromAnotherModuleChangesNothing)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver();
    rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"000200"})}, {"84", QJsonArray({"00"})},
                                                  {"85", QJsonArray({"06"})}}},
                 {"start_pushes", QJsonArray({QJsonObject{{"hex", PushHex({4, 2, 0})}, {"sender", QJsonArray({5, 0})}},
                                              QJsonObject{{"hex", PushHex({3, 50, 0})}, {"sender", QJsonArray({5, 0})}},
                                              QJsonObject{{"hex", PushHex({4, 1, 0})}, {"delay_ms", 20}}})}});
    rig.Make();
    rig.Request({{"path", rig.WriteFirmware("payload_V1.bin", Bytes(3000, 1))}, {"version", "1"}});
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
    // Had the stranger's failure been taken for the payload's, this would be FAILURE.
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success") << rig.Trace();
    // The payload sends no progress itself, so an event of step 2 could come only from the
    // stranger's push.
    for (const QJsonObject &e : rig.events)
        EXPECT_NE(e.value("VALUE").toObject().value("step").toInt(), 2);
}

// Requests that cannot lead to a run are turned down before anything is sent to the payload.
TEST(PayloadLocalUpgrade, RequestsWithoutAFileOrWithNoRunsAreRefused)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Make();
    const QString file = rig.WriteFirmware("payload_V1.bin", Bytes(10, 1));
    // A missing file and a folder in place of a file, then a series with a good file but zero or
    // fewer runs.
    const QJsonObject cases[] = {
        {{"path", rig.files.filePath("missing.bin")}, {"version", "1"}},
        {{"path", rig.files.path()}, {"version", "1"}},
        {{"path", QJsonArray({file})}, {"upgrade_policy", 0}, {"upgrade_cnt", 0}},
        {{"path", QJsonArray({file})}, {"upgrade_policy", 0}, {"upgrade_cnt", -3}},
    };
    for (const QJsonObject &request : cases) {
        // Cleared so that the count below speaks of this request alone.
        rig.replies.clear();
        rig.Request(request);
        // No clock is driven here, so the refusal has to come within the call.
        ASSERT_EQ(rig.replies.size(), 1);
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
    }
    EXPECT_TRUE(rig.Frames(0x83).isEmpty());
    // A refused series must not leave the shared manager active, or it would reach the following
    // requests.
    EXPECT_FALSE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
    EXPECT_EQ(rig.attribute.is_upgrading, 0);
}

// Three runs over two files use the first, the second and the first again, with one event after
// each run and one reply after the last.
TEST(PayloadLocalUpgrade, SeriesUsesItsFilesInTurnAndAnswersOnceAtItsEnd)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    rig.Receiver();
    // One reply per command serves all three runs, so each of them succeeds.
    rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"000200"})}, {"84", QJsonArray({"00"})},
                                                  {"85", QJsonArray({"00"})}}}});
    rig.Make();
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
    // The events count up across the series: run number and successes so far are equal because
    // none fails.
    EXPECT_EQ(times, QList<int>({1, 2, 3}));
    EXPECT_EQ(successes, QList<int>({1, 2, 3}));
    QStringList names;
    // The file names come from what the receiver was asked to take, so they show what was really
    // sent and not only what was logged.
    const QJsonArray requests = rig.ReceiverState().value("requests").toArray();
    for (const QJsonValue &f : requests)
        names << f.toObject().value("name").toString();
    EXPECT_EQ(names, QStringList({"payload_V01.00.0001.bin", "payload_V01.00.0002.bin", "payload_V01.00.0001.bin"}));
    // The log lies in its folder and holds the Part's lines; nothing else was written.
    const QStringList written = rig.DataFiles();
    ASSERT_EQ(written.size(), 1) << written.join(",").toStdString();
    EXPECT_TRUE(written.first().contains("/modkit_upgrade_log/")) << written.first().toStdString();
    QFile log(rig.data.filePath(written.first()));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // The third run is back at the first file.
    EXPECT_TRUE(text.contains("A total of 3 upgrades are required, the 3 upgrade begins, upgrade the firmware to payload_V01.00.0001.bin"));
    // Compared to the letter, including the two blanks before the line end.
    EXPECT_TRUE(text.contains("Need upgrade times: 3, total upgrade times: 3, success: 3, fail: 0  \n"));
    EXPECT_FALSE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
}

TEST(PayloadLocalUpgrade, SeriesStopsAfterAFailureUnderPolicyOneAndPausesOnRequest)
{
    {
        // Each part has its own block so that the first rig is gone before the second starts. Its
        // destructor removes the installed clock and resets the shared manager, which would break
        // a rig already running.
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Receiver();
        // The first run gets 00 and succeeds, the second gets cc and fails.
        rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"000200"})}, {"84", QJsonArray({"00"})},
                                                      {"85", QJsonArray({"00", "cc"})}}}});
        rig.Make();
        const QString a = rig.WriteFirmware("payload_V1.bin", Bytes(2000, 1));
        rig.Request({{"path", QJsonArray({a})}, {"upgrade_policy", 1}, {"upgrade_cnt", 5}});
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
        EXPECT_EQ(rig.replies.size(), 1);
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
        // Under policy 1 the failure of run 2 ends the series, so three of the five runs are never
        // started.
        EXPECT_EQ(rig.Ends().size(), 2);
        EXPECT_FALSE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
    }
    {
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Receiver();
        rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"000200"})}, {"84", QJsonArray({"00"})},
                                                      {"85", QJsonArray({"00"})}}}});
        rig.Make();
        const QString a = rig.WriteFirmware("payload_V1.bin", Bytes(2000, 1));
        rig.Request({{"path", QJsonArray({a})}, {"upgrade_policy", 0}, {"upgrade_cnt", 2}});
        QList<QJsonObject> actions;
        // Collects the answer of each action; 0 pauses, 1 continues and 2 stops.
        const auto act = [&](int action) {
            rig.mgr->DoLocalUpgradeAction({{"action", action}}, [&](const QJsonObject &r) { actions << r; });
        };
        act(0); // pause during run 1
        ASSERT_EQ(actions.size(), 1);
        // A pause does not cut the run short: run 1 still gets to its end.
        ASSERT_TRUE(rig.Drive([&] { return rig.Ends().size() == 1; })) << rig.Trace();
        // Three seconds in which an unpaused series would go on to run 2.
        rig.Drive([] { return false; }, 3000);
        EXPECT_EQ(rig.Ends().size(), 1); // paused: no second run
        EXPECT_TRUE(rig.replies.isEmpty());
        act(2); // stop while paused: stored only
        EXPECT_TRUE(ZAVModkitLocalUpgradeMgr::Instance().IsActive());
        act(1); // continue starts run 2
        // Continuing wins over the stop stored before it: run 2 takes place and, being the last of
        // two, brings the reply.
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); })) << rig.Trace();
        EXPECT_EQ(rig.Ends().size(), 2);
        EXPECT_EQ(rig.replies.size(), 1);
        // Pause, stop and continue have each been answered once.
        EXPECT_EQ(actions.size(), 3);
        act(1); // no series any more: answered as a failure
        EXPECT_EQ(actions.size(), 4);
        EXPECT_EQ(actions.last().value("ERROR").toString(), "FAILURE");
    }
}

// Calls the shared manager directly, with no device or clock, and then the helpers that take file
// names apart.
TEST(ModkitLocalUpgradeMgr, PathsGoInTurnAndCountsAreWhole)
{
    ZAVModkitLocalUpgradeMgr &m = ZAVModkitLocalUpgradeMgr::Instance();
    EXPECT_FALSE(m.ParseRequest(QJsonObject()));
    // 300 does not fit in one byte; a count cut down to eight bits would read 44.
    ASSERT_TRUE(m.ParseRequest({{"path", QJsonArray({"A", "B"})}, {"upgrade_cnt", 300}, {"upgrade_policy", 2}}));
    QStringList got;
    // Five calls on two paths wrap around twice, and each call adds one to the run count.
    for (int i = 0; i < 5; ++i)
        got << m.NextFirmPath();
    EXPECT_EQ(got, QStringList({"A", "B", "A", "B", "A"}));
    EXPECT_EQ(m.GetRunCount(), 5u);
    EXPECT_EQ(m.GetUpgradeCnt(), 300);
    EXPECT_EQ(m.GetUpgradePolicy(), 2);
    // A single path is accepted but makes no series: the old list is gone, the count is back at 0,
    // and asking for the next path gives an empty string without counting.
    ASSERT_TRUE(m.ParseRequest({{"path", "single"}}));
    EXPECT_TRUE(m.GetPathList().isEmpty());
    EXPECT_EQ(m.NextFirmPath(), QString());
    EXPECT_EQ(m.GetRunCount(), 0u);
    m.WriteLog("dropped"); // no log open: nothing happens
    // Leaves the shared manager empty for whichever test runs next.
    m.Reset();
    EXPECT_EQ(ZAVPayloadLocalFirmUpgrader::VersionFromFileName("payload_V01.02.0300.bin"), "01.02.0300");
    // Both kinds of slash separate folders, whatever the platform, and a path that ends in one has
    // an empty base name.
    EXPECT_EQ(ZAVPayloadLocalFirmUpgrader::BaseName("C:\\fw\\a_1.bin"), "a_1.bin");
    EXPECT_EQ(ZAVPayloadLocalFirmUpgrader::BaseName("/fw/b_2.bin"), "b_2.bin");
    EXPECT_EQ(ZAVPayloadLocalFirmUpgrader::BaseName("/fw/"), "");
}

} // namespace
