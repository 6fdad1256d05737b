// The local payload upgrade through the upgrade manager's generation 5: failures of the FTP road
// and of the link, a payload that falls silent after promising pushes, and the digest of an empty
// file and of one above 50 MiB, against the simulator's payload module, pyftpdlib on loopback and
// the manual clock (PayloadRig.h). The service log is read back by the independent reader.
#include "LogTestUtil.h"
#include "PayloadRig.h"

#include <QRegularExpression>

namespace {

using namespace payloadrig;

TEST(PayloadLocalUpgrade, DigestIsMd5sumsForAnEmptyFileAndOneAbove50MiB)
{
    for (const int size : {0, 50 * 1024 * 1024 + 4097}) {
        SCOPED_TRACE(size);
        QTemporaryDir root;
        FtpTestServer ftp;
        ASSERT_TRUE(ftp.Start("serve", root.path(), "modkit_payload_ftp", "testpayload"));
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Payload({{"register_replies", QJsonObject{{"83", QJsonArray({"000100"})}, {"84", QJsonArray({FtpNegotiation()})},
                                                      {"85", QJsonArray({"00"})}}}});
        rig.Make(ftp.Port());
        const QString path = rig.WriteFirmware("payload_V9.bin", Bytes(size, 9));
        rig.Request({{"path", path}, {"version", "9"}});
        // The upload and the digest run in real time off the link: once the upload has begun,
        // the clock stays until the server has the whole file and the digest is read, or a busy
        // machine would see the clock race past the run's waits (and this drive's bound) while
        // they were under way.
        const auto underWay = [&] {
            const auto upgrader = rig.Upgrader();
            const bool putting = ftp.CountLines("CONNECT") > 0 && ftp.CountLines("STOR payload_V9.bin") == 0;
            return putting || (upgrader && upgrader->DigestUnderWay());
        };
        const auto untilTheFileIsSentAndRead = [&] {
            if (!underWay())
                return false;
            EXPECT_TRUE(zavtest::WaitFor([&] { return !underWay(); }, 60000)) << rig.Trace();
            return true;
        };
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); }, 120000, 250, untilTheFileIsSentAndRead))
            << rig.Trace();
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "success") << rig.Trace();
        const QByteArray start = QByteArray::fromHex(rig.Frames(0x85).first().value("payload").toString().toLatin1());
        EXPECT_EQ(Hex(start), Md5Sum(path));
        // The file arrives whole, the empty one too.
        ASSERT_TRUE(QFile::exists(root.filePath("payload_V9.bin")));
        EXPECT_EQ(Md5Sum(root.filePath("payload_V9.bin")), Md5Sum(path));
    }
}

TEST(PayloadLocalUpgrade, FtpAndLinkFailuresEndTheRunOnce)
{
    struct Case
    {
        const char *name;
        const char *mode;
        const char *password;
        const char *file;
        QJsonObject replies;
        int type, sub, step; // sub -2: not checked
        // The server's line that the run reaches in real time before the clock moves; null: none.
        const char *serverLine;
    };
    const QJsonObject ftpReplies{{"83", QJsonArray({"000100"})}, {"84", QJsonArray({FtpNegotiation()})}, {"85", QJsonArray({"00"})}};
    const Case cases[] = {
        {"login refused", "serve", "wrongpass", "payload_V1.bin", ftpReplies, 5, 5, 4, nullptr},
        {"server drops everyone", "drop", "testpayload", "payload_V1.bin", ftpReplies, 5, 5, 4, nullptr},
        {"upload refused", "serve", "testpayload", "fail_V1.bin", ftpReplies, 5, 9, 4, "FAIL STOR fail_V1.bin"},
        {"upload stalls", "serve", "testpayload", "stall_V1.bin", ftpReplies, 5, -2, 4, "STALL STOR stall_V1.bin"},
        {"file gone before the transfer", "serve", "testpayload", "gone_V1.bin", ftpReplies, 4, 1, 4, nullptr},
        {"enter silent", "serve", "testpayload", "payload_V1.bin", QJsonObject{{"83", QJsonArray({"-"})}}, 1, 0, 2,
         nullptr},
        {"start silent", "serve", "testpayload", "payload_V1.bin",
         QJsonObject{{"83", QJsonArray({"000100"})}, {"84", QJsonArray({FtpNegotiation()})}, {"85", QJsonArray({"-"})}}, 1, 0, 5,
         "STOR payload_V1.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        FtpTestServer ftp;
        ASSERT_TRUE(ftp.Start(c.mode, root.path(), "modkit_payload_ftp", c.password));
        PayloadRig rig;
        ASSERT_TRUE(rig.started);
        rig.Payload({{"register_replies", c.replies}});
        rig.Make(ftp.Port());
        const QString path = rig.WriteFirmware(c.file, Bytes(40000, 5));
        rig.Request({{"path", path}, {"version", "1"}});
        if (QString(c.name) == "file gone before the transfer")
            QFile::remove(path);
        // An upload runs in real time against the server: the clock moves only once the server
        // has the file, refused it or holds it stalled, or a busy machine would see the getter's
        // waits (and this drive's bound) run out on a clock that raced ahead of the upload.
        if (c.serverLine) {
            ASSERT_TRUE(ftp.WaitForLine(QString::fromLatin1(c.serverLine), 60000)) << rig.Trace();
        }
        ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); }, 400000, 1000)) << rig.Trace();
        ASSERT_EQ(rig.replies.size(), 1);
        EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
        ASSERT_EQ(rig.Ends().size(), 1) << rig.Trace();
        const QJsonObject end = rig.Ends().first();
        EXPECT_EQ(end.value("error_type_code").toInt(), c.type) << rig.Trace();
        if (c.sub != -2) {
            EXPECT_EQ(end.value("error_sub_code").toInt(), c.sub) << rig.Trace();
        }
        EXPECT_EQ(end.value("error_step_code").toInt(), c.step);
        EXPECT_EQ(rig.Count("upgrade_package_interrupt"), 1);
        EXPECT_EQ(rig.attribute.is_upgrading, 0);
    }
}

TEST(PayloadLocalUpgrade, PayloadSilentAfterPromisingPushesEndsTheRunAndLogsItsEnd)
{
    PayloadRig rig;
    ASSERT_TRUE(rig.started);
    logtest::EnsureLogger();
    rig.Receiver();
    // Start reply 6: the payload will report by pushes; it sends one upgrading push, then nothing.
    rig.Payload({{"register_replies", TransferReplies({"06"})},
                 {"start_pushes", QJsonArray({QJsonObject{{"hex", PushHex({3, 30, 0})}}})}});
    rig.Make();
    rig.Request({{"path", rig.WriteFirmware("payload_V3.bin", Bytes(3000, 3))}, {"version", "3"}});
    const auto pushed = [&] {
        for (const QJsonObject &e : rig.events)
            if (e.value("VALUE").toObject().value("step") == 2)
                return true;
        return false;
    };
    ASSERT_TRUE(rig.Drive(pushed)) << rig.Trace();
    // Each upgrading push restarts the wait: short of its whole length after the push, the run
    // still waits.
    rig.clock->AdvanceMs(ZAVPayloadLocalFirmUpgrader::kPushSilenceMs - 60000);
    rig.Drive([] { return false; }, 30000, 1000);
    EXPECT_TRUE(rig.replies.isEmpty()) << rig.Trace();
    EXPECT_EQ(rig.attribute.is_upgrading, 1);
    ASSERT_TRUE(rig.Drive([&] { return !rig.replies.isEmpty(); }, 120000, 5000)) << rig.Trace();
    ASSERT_EQ(rig.replies.size(), 1);
    EXPECT_EQ(rig.replies.first().value("ERROR").toString(), "FAILURE");
    ASSERT_EQ(rig.Ends().size(), 1);
    const QJsonObject end = rig.Ends().first();
    EXPECT_EQ(end.value("error_type_code").toInt(), 1);
    EXPECT_EQ(end.value("error_sub_code").toInt(), 0);
    EXPECT_EQ(end.value("error_step_code").toInt(), 6);
    EXPECT_EQ(rig.Count("upgrade_package_interrupt"), 1);
    EXPECT_EQ(rig.attribute.is_upgrading, 0);
    EXPECT_EQ(rig.attribute.payload_push, 0);

    // The end of the run in the service log, as the independent reader finds it: its codes and
    // its time.
    const QList<QByteArray> lines = logtest::StoredLines();
    const auto has = [&lines](const QString &pattern) {
        const QRegularExpression re(pattern);
        for (const QByteArray &line : lines)
            if (re.match(QString::fromUtf8(line)).hasMatch())
                return true;
        return false;
    };
    EXPECT_TRUE(has(QStringLiteral("\\[UpgradeError *\\].*code-1: 1, code-2: 0, code-3: 6")));
    EXPECT_TRUE(has(QStringLiteral("======================= UPGRADE FAILURE: wait upgrade push timeout")));
    EXPECT_TRUE(has(QStringLiteral("======================= Time : +[0-9.]+ second")));
}

} // namespace
