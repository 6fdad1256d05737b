// Uploads through the real manager, task, thread and storage client against the object store
// and log service of storage_server.py, which checks every signature, the issued bucket and key,
// the part order and sizes, and assembles the object for us to compare.
#include "FileUploadFixture.h"
#include "FileUploadTaskImpl.h"
#include "ZAVObjectStorageClient.h"
#include "ZAVRateFloor.h"
#include "LogRecords.h"
#include "UploadTestEnv.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVFileUploadTaskMgr.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpSocket>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace accounttest;

namespace {
using accounttest::FileUploadTest;

// Part boundaries: empty, one byte, exactly one part, one byte over, three parts.
TEST_F(FileUploadTest, ObjectEqualsTheFileAndProgressNeverGoesBack)
{
    struct Case
    {
        qint64 size;
        int parts;
    };
    for (const Case &c : {Case{1, 1}, Case{524288, 1}, Case{524289, 2}, Case{3 * 524288 - 100, 3}}) {
        SCOPED_TRACE(c.size);
        env().peer.ClearEvents();
        const QString path = MakeFile(QStringLiteral("log_%1.bin").arg(c.size), c.size);
        const QString id = Start(path);
        ASSERT_TRUE(WaitFinal(id));
        const FileUploadItem done = Record(id);
        EXPECT_EQ(UploadFinish, done.upload_state) << done.upload_message.toStdString();
        EXPECT_EQ(QStringLiteral("Upload success!"), done.upload_message);
        EXPECT_EQ(100, done.upload_progress);
        EXPECT_EQ(c.parts, env().peer.Events("part").size());
        const QJsonArray completes = env().peer.Events("complete");
        ASSERT_EQ(1, completes.size());
        EXPECT_EQ(webtest::Md5OfFile(path), ObjectMd5(completes[0].toObject().value("track").toString()));
        const QList<int> progress = Progresses(id);
        for (int i = 1; i < progress.size(); ++i)
            EXPECT_LE(progress[i - 1], progress[i]) << "at report " << i;
        if (c.parts == 3) {
            EXPECT_EQ((QList<int>{2, 5, 8, 10, 36, 63, 90, 92, 95, 100}), progress);
        }
        EXPECT_EQ(1, std::count_if(m_updates[id].begin(), m_updates[id].end(),
                                   [](const FileUploadItem &i) { return FileUploadItem::IsFinal(i.upload_state); }));
    }
}

TEST_F(FileUploadTest, EmptyFileEndsAtCompletionWithTheStoresAnswer)
{
    const QString id = Start(MakeFile("empty.log", 0));
    ASSERT_TRUE(WaitFinal(id));
    EXPECT_EQ(UploadFailed, Record(id).upload_state);
    EXPECT_TRUE(Record(id).upload_message.startsWith("CompleteMultipartUpload fail,code:InvalidPart"));
    EXPECT_EQ(92, Record(id).upload_progress);
    EXPECT_TRUE(env().peer.Events("part").isEmpty());
}

// Each failing step of the chain ends the record once, in UploadFailed, with its own message.
TEST_F(FileUploadTest, FailuresEndInOneFailedState)
{
    struct Case
    {
        const char *name;
        QJsonObject control;
        const char *messageStart;
        int progress;
    };
    const Case cases[] = {
        {"credentials refused", {{"token_mode", "error"}}, "get multi token return fail, resp code:7", 2},
        {"credentials not json", {{"token_mode", "nonjson"}}, "get multi token return fail, resp code:-110, resp msg:prase ret data, not a valid json", 2},
        {"credentials empty", {{"token_mode", "empty"}}, "get multi token return fail, resp code:-110, resp msg:network error", 2},
        {"confirm refused", {{"confirm_mode", "error"}}, "upload failed, failed to redirect", 5},
        {"confirm empty", {{"confirm_mode", "empty"}}, "upload failed, failed to redirect", 5},
        {"initiation refused", {{"fail_init", 403}}, "InitiateMultipartUpload fail,code:InitFailed", 8},
        {"first part refused", {{"fail_part", 1}, {"fail_status", 403}, {"fail_code", "Nope"}}, "uploadPart fail,code:Nope", 0},
        {"second part refused", {{"fail_part", 2}, {"fail_status", 403}, {"fail_code", "Nope"}}, "uploadPart fail,code:Nope", 36},
        {"part 5xx after retries", {{"fail_part", 2}, {"fail_status", 503}, {"fail_code", "Busy"}}, "uploadPart fail,code:Busy", 36},
        {"completion refused", {{"fail_complete", 500}}, "CompleteMultipartUpload fail,code:CompleteFailed", 92},
        {"track refused", {{"tn_mode", "error"}}, "confirm track number return error code:7", 95},
        {"track not json", {{"tn_mode", "nonjson"}}, "confirm track number return invalid json data:", 95},
        {"track empty", {{"tn_mode", "empty"}}, "confirm track number return invalid json data:", 95},
    };
    const QString path = MakeFile("three.bin", 3 * 524288 - 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env().peer.SetControl(c.control);
        env().peer.ClearEvents();
        const QString id = Start(path);
        ASSERT_TRUE(WaitFinal(id));
        const FileUploadItem done = Record(id);
        EXPECT_EQ(UploadFailed, done.upload_state);
        EXPECT_TRUE(done.upload_message.startsWith(c.messageStart)) << done.upload_message.toStdString();
        EXPECT_EQ(c.progress, done.upload_progress);
        const auto &updates = m_updates[id];
        EXPECT_EQ(1, std::count_if(updates.begin(), updates.end(),
                                   [](const FileUploadItem &i) { return FileUploadItem::IsFinal(i.upload_state); }));
        // A refused part is not sent again; a busy store gets the part a bounded number of times.
        if (c.control.contains("fail_part")) {
            int sends = 0;
            for (const QJsonValue &e : env().peer.Events("request"))
                sends += e.toObject().value("query").toString().startsWith(
                    QStringLiteral("partNumber=%1&").arg(c.control.value("fail_part").toInt()));
            EXPECT_EQ(c.control.value("fail_status").toInt() >= 500 ? ZAVObjectStorageClient::kPartTries : 1, sends);
        }
    }
}

TEST_F(FileUploadTest, CredentialsThatNeverComeEndAfterTheGuard)
{
    env().peer.SetControl({{"token_mode", "silent"}});
    const QString id = Start(MakeFile("silent.log", 10));
    ASSERT_TRUE(zavtest::WaitFor([] { return !env().peer.Events("issued").isEmpty(); }));
    m_clock->AdvanceMs(ZAVWebFileGetter::kGuardMs + 1);
    ASSERT_TRUE(WaitFinal(id));
    EXPECT_EQ(UploadFailed, Record(id).upload_state);
    EXPECT_TRUE(Record(id).upload_message.contains("network error,request failed!"));
}

// The credentials request is signed over token + "iu156" + "fdpLog" (the peer refuses anything
// else), also with nobody logged in.
TEST_F(FileUploadTest, CredentialsRequestIsSignedWithOrWithoutAToken)
{
    for (const QString &token : {QStringLiteral("user-token-abc"), QString()}) {
        AppModel().setValue("user_token", token);
        const QString id = Start(MakeFile("signed.log", 5));
        ASSERT_TRUE(WaitFinal(id));
        EXPECT_EQ(UploadFinish, Record(id).upload_state) << Record(id).upload_message.toStdString();
    }
}

// A client of the store that connects and never begins its TLS handshake (or a slow one on a
// busy machine) holds up only itself: the upload's own connections are served beside it.
TEST_F(FileUploadTest, AClientThatNeverGreetsHoldsUpNobody)
{
    QTcpSocket idle;
    idle.connectToHost(QHostAddress::LocalHost, env().peer.Port());
    ASSERT_TRUE(zavtest::WaitFor([&] { return idle.state() == QAbstractSocket::ConnectedState; }));
    const QString id = Start(MakeFile("beside.log", 5));
    ASSERT_TRUE(WaitFinal(id));
    EXPECT_EQ(UploadFinish, Record(id).upload_state) << Record(id).upload_message.toStdString();
    EXPECT_EQ(QAbstractSocket::ConnectedState, idle.state());
}

// A connection to the store that never comes up (closed before its handshake) is made again:
// nothing of the request reached the store. The initiation and the parts both go through the
// gate; only connections that never came up are counted, so a store that stays shut ends the
// upload after kConnectTries of them with the transport's error.
TEST_F(FileUploadTest, ConnectionsThatNeverComeUpAreMadeAgain)
{
    struct Case
    {
        int drop;
        bool finished;
    };
    const QString path = MakeFile("gated.bin", 600 * 1024);
    for (const Case &c : {Case{ZAVObjectStorageClient::kConnectTries - 1, true},
                          Case{ZAVObjectStorageClient::kConnectTries, false}}) {
        SCOPED_TRACE(c.drop);
        env().peer.SetControl({{"gate", QJsonObject{{"drop", c.drop}}}});
        env().peer.ClearEvents();
        const QString id = Start(path);
        ASSERT_TRUE(WaitFinal(id));
        const FileUploadItem done = Record(id);
        int dropped = 0;
        for (const QJsonValue &e : env().peer.Events("gate"))
            dropped += e.toObject().value("action").toString() == QLatin1String("drop");
        EXPECT_EQ(c.drop, dropped);
        if (c.finished) {
            EXPECT_EQ(UploadFinish, done.upload_state) << done.upload_message.toStdString();
            const QJsonArray completes = env().peer.Events("complete");
            ASSERT_EQ(1, completes.size());
            EXPECT_EQ(webtest::Md5OfFile(path), ObjectMd5(completes[0].toObject().value("track").toString()));
        } else {
            EXPECT_EQ(UploadFailed, done.upload_state);
            EXPECT_TRUE(done.upload_message.startsWith("InitiateMultipartUpload fail,code:NetworkError"))
                << done.upload_message.toStdString();
            EXPECT_EQ(8, done.upload_progress);
            int initiations = 0;
            for (const QJsonValue &e : env().peer.Events("request"))
                initiations += e.toObject().value("query").toString() == QLatin1String("uploads");
            EXPECT_EQ(0, initiations);
        }
    }
}

// A handshake the store never answers runs into the connect time-out on the process clock, and
// the request goes out again on a new connection instead of ending the upload.
TEST_F(FileUploadTest, AHandshakePastTheConnectTimeOutIsMadeAgain)
{
    env().peer.SetControl({{"gate", QJsonObject{{"hold", 1}}}});
    const QString id = Start(MakeFile("held.log", 5));
    ASSERT_TRUE(zavtest::WaitFor([] { return !env().peer.Events("gate").isEmpty(); }));
    m_clock->AdvanceMs(ZAVObjectStorageClient::kConnectTimeoutMs + 1);
    ASSERT_TRUE(WaitFinal(id));
    EXPECT_EQ(UploadFinish, Record(id).upload_state) << Record(id).upload_message.toStdString();
    const QJsonArray gates = env().peer.Events("gate");
    ASSERT_GE(gates.size(), 2);
    EXPECT_EQ(QStringLiteral("hold"), gates[0].toObject().value("action").toString());
    EXPECT_EQ(QStringLiteral("relay"), gates[1].toObject().value("action").toString());
}

// A store that answers a part one byte every 2 s keeps the 10 s silence guard fed for as long
// as it likes. The floor on the rate of every web request ends the part one window after its
// bytes went up, and the part is not sent again into a second drip. The store sends each byte
// when the test allows it, and the clock moves only once the client has seen that byte.
TEST_F(FileUploadTest, AStoreThatDripsItsAnswerEndsThePartOneWindowAfterItsBytes)
{
    constexpr int64_t kStepMs = 2000;
    const qint64 size = 200 * 1024;
    env().peer.SetControl({{"drip_part", 1}, {"drip_bytes", 0}});
    const int64_t before = ZAVObjectStorageClient::BytesSeen();
    const QString id = Start(MakeFile("drip.bin", size));
    ASSERT_TRUE(zavtest::WaitFor([] { return !env().peer.Events("dripping").isEmpty(); }));
    ASSERT_TRUE(zavtest::WaitFor([&] { return ZAVObjectStorageClient::BytesSeen() - before >= size; }));
    const int64_t burst = ZAVObjectStorageClient::BytesSeen();
    const int64_t start = m_clock->MonotonicMs();
    auto final = [&] { return FileUploadItem::IsFinal(Record(id).upload_state); };
    for (int step = 1; step <= 100 && !final(); ++step) {
        env().peer.SetControl({{"drip_part", 1}, {"drip_bytes", step}});
        ASSERT_TRUE(zavtest::WaitFor([&] { return ZAVObjectStorageClient::BytesSeen() >= burst + step || final(); }));
        if (!final())
            m_clock->AdvanceMs(kStepMs);
    }
    ASSERT_TRUE(WaitFinal(id));
    const FileUploadItem done = Record(id);
    EXPECT_EQ(UploadFailed, done.upload_state);
    EXPECT_TRUE(done.upload_message.startsWith("uploadPart fail,code:NetworkError, message:fewer than"))
        << done.upload_message.toStdString();
    const int64_t ended = m_clock->MonotonicMs() - start;
    EXPECT_GE(ended, ZAVRateFloor::kDefaultAfterMs);
    EXPECT_LT(ended, ZAVRateFloor::kDefaultAfterMs + kStepMs);
    int sends = 0;
    for (const QJsonValue &e : env().peer.Events("request"))
        sends += e.toObject().value("query").toString().startsWith(QStringLiteral("partNumber=1&"));
    EXPECT_EQ(1, sends);
}

TEST_F(FileUploadTest, FileNamesWithUrlCharactersAreEncoded)
{
    const QString path = MakeFile("a b&c=d#e?f%g.log", 600 * 1024);
    const QString id = Start(path);
    ASSERT_TRUE(WaitFinal(id));
    EXPECT_EQ(UploadFinish, Record(id).upload_state) << Record(id).upload_message.toStdString();
    const QJsonArray completes = env().peer.Events("complete");
    ASSERT_EQ(1, completes.size());
    EXPECT_TRUE(completes[0].toObject().value("key").toString().endsWith("a b&c=d#e?f%g.log"));
    EXPECT_EQ(webtest::Md5OfFile(path), ObjectMd5(completes[0].toObject().value("track").toString()));
}

// The upload id is the store's to choose: one holding "&" and "=" goes back as that one value,
// never as parameters of its own.
TEST_F(FileUploadTest, AnUploadIdWithUrlCharactersStaysOneValue)
{
    env().peer.SetControl({{"upload_id", "id&acl=1&partNumber=9"}});
    const QString path = MakeFile("id.bin", 600 * 1024);
    const QString id = Start(path);
    ASSERT_TRUE(WaitFinal(id));
    EXPECT_EQ(UploadFinish, Record(id).upload_state) << Record(id).upload_message.toStdString();
    EXPECT_EQ(2, env().peer.Events("part").size());
    const QJsonArray completes = env().peer.Events("complete");
    ASSERT_EQ(1, completes.size());
    EXPECT_EQ(webtest::Md5OfFile(path), ObjectMd5(completes[0].toObject().value("track").toString()));
}

// Addresses the service hands out (or a setting) that are not https are never called.
TEST_F(FileUploadTest, PlainHttpAddressesAreRefused)
{
    const QString httpPeer = QStringLiteral("http://127.0.0.1:%1").arg(env().peer.Port());
    struct Case
    {
        const char *name;
        QJsonObject control;
        bool httpLogService;
        const char *messageStart;
    };
    const Case cases[] = {
        {"storage host", {{"host", httpPeer}}, false, "InitiateMultipartUpload fail,code:InvalidEndpoint"},
        {"confirm address", {{"redirect", httpPeer + "/api/log/confirm?filename=${filename}"}}, false,
         "upload failed, failed to redirect"},
        {"log service", {}, true, "get multi token return fail, resp code:-110"},
    };
    const QString path = MakeFile("plain.log", 10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env().UseDefaults();
        env().peer.SetControl(c.control);
        if (c.httpLogService)
            ZAVKeyStore::SetOverride("log_service_base_url", httpPeer.toUtf8());
        const QString id = Start(path);
        ASSERT_TRUE(WaitFinal(id));
        EXPECT_EQ(UploadFailed, Record(id).upload_state);
        EXPECT_TRUE(Record(id).upload_message.startsWith(c.messageStart)) << Record(id).upload_message.toStdString();
        // Nothing reached the plain port: the peer speaks TLS only, so a plain request would be
        // a failed handshake, and no storage request was recorded.
        for (const QJsonValue &request : env().peer.Events("request"))
            EXPECT_FALSE(request.toObject().value("path").toString().startsWith("/zav-logs/"));
    }
}

TEST_F(FileUploadTest, OnlyExistingRegularFilesAreUploaded)
{
    QDir(m_dir.path()).mkpath("folder");
    for (const QString &path : {m_dir.path() + "/missing.log", m_dir.path() + "/folder", QStringLiteral("/dev/zero"),
                                QString()}) {
        SCOPED_TRACE(path.toStdString());
        QSignalSpy counts(m_mgr.get(), &ZAVFileUploadTaskMgr::sigReportUploadItemsCnt);
        EXPECT_FALSE(m_mgr->StartUploadItem(path));
        EXPECT_EQ(0, m_mgr->GetUploadItemsCount());
        EXPECT_EQ(0, counts.size());
    }
    EXPECT_TRUE(env().peer.Events("request").isEmpty());
}

TEST_F(FileUploadTest, NoSecretReachesTheLog)
{
    env().peer.SetControl({{"token_mode", "error"}});
    const QString id = Start(MakeFile("secret.log", 10));
    ASSERT_TRUE(WaitFinal(id));
    ASSERT_TRUE(zavtest::HasLogLine("ret code: 7"));
    const QJsonObject issued = env().peer.Events("issued").last().toObject();
    for (const char *key : {"access_secret", "security_token"}) {
        const QByteArray secret = issued.value(key).toString().toUtf8();
        ASSERT_FALSE(secret.isEmpty());
        for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
        EXPECT_FALSE(line.contains("user-token-abc")) << line.toStdString();
}

// Lets the store go on with a held request when a call that must return at once (a stop) has
// not returned within the bound: a faulty stop then fails the test instead of hanging it. In a
// working run the call has returned long before, and the store is never let go by it.
class ReleaseIfStuck
{
public:
    ReleaseIfStuck(const QJsonObject &control, int boundMs)
        : m_thread([this, control, boundMs] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (m_cv.wait_for(lock, std::chrono::milliseconds(boundMs), [this] { return m_returned; }))
                  return;
              m_stuck = true;
              QJsonObject release = control;
              release.insert("release", true);
              UploadEnv::Get().peer.SetControl(release);
          })
    {
    }
    ~ReleaseIfStuck() { Returned(); }
    // The call has returned; whether the store had to be let go first.
    bool Returned()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_returned = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_stuck;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_returned = false;
    bool m_stuck = false;
    std::thread m_thread;
};

constexpr int kStuckBoundMs = 30000;

// A stop ends the upload where it is, at once: the request on the wire is given up (the store
// sees it abandoned, and nothing after it), the record gets one final report, interrupted, and
// nothing the thread reports on its way out changes it. The store holds the request until it is
// let go and the clock never moves, so the upload ends on the stop, not on a time-out.
TEST_F(FileUploadTest, AStopEndsTheUploadOnceAndAtOnceWhereverItIs)
{
    struct Case
    {
        const char *name;
        QJsonObject control;
        int progress;  // the record's progress at the stop
        int parts;     // parts the store has when the stop comes
    };
    const Case cases[] = {
        {"a part on the wire", {{"hold_part", 2}}, 30, 1},
        {"the completion on the wire", {{"hold_complete", true}}, 92, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env().peer.SetControl(c.control);
        env().peer.ClearEvents();
        FileUploadItem item;
        item.case_id = "KV2-TEST-stop";
        item.file_path = MakeFile("stop.bin", 4 * 524288);
        FileUploadTaskImpl task(item);
        QList<FileUploadItem> reports;
        task.SetUpdateCallback([&reports](const FileUploadItem &update) { reports << update; });
        task.StartUpload();
        ASSERT_TRUE(zavtest::WaitFor([] { return !env().peer.Events("held").isEmpty(); }, 60000));
        // Every report of the thread so far has been heard: the progress is the one at the stop.
        ASSERT_TRUE(zavtest::WaitFor([&] { return !reports.isEmpty() && reports.last().upload_progress == c.progress; }));
        const int before = reports.size();
        const std::shared_ptr<FileUploadTaskThread> worker = task.Thread();
        ASSERT_TRUE(worker);

        ReleaseIfStuck guard(c.control, kStuckBoundMs);
        task.StopUpload();
        EXPECT_FALSE(guard.Returned()) << "the stop waited for the request on the wire";

        ASSERT_EQ(before + 1, reports.size());
        EXPECT_EQ(UploadInterrupted, reports.last().upload_state);
        EXPECT_EQ(QStringLiteral("Process exit, Upload file task has been interrupted!"), reports.last().upload_message);
        EXPECT_EQ(c.progress, reports.last().upload_progress);
        // The request is given up within the client's next look at the flag.
        EXPECT_TRUE(zavtest::WaitFor([] { return !env().peer.Events("abandoned").isEmpty(); }, 60000));
        ASSERT_TRUE(zavtest::WaitFor([&] { return worker->isFinished(); }, 60000));
        QCoreApplication::processEvents();
        EXPECT_EQ(before + 1, reports.size()) << "reported after its end: "
                                              << reports.last().upload_message.toStdString();
        EXPECT_EQ(c.parts, env().peer.Events("part").size());
        EXPECT_TRUE(env().peer.Events("complete").isEmpty());
    }
}

// The service's exit stops every upload: a request held on the wire does not hold the exit, and
// the records file keeps nothing of an upload that was under way.
TEST_F(FileUploadTest, ExitWithAnUploadOnTheWireEndsAtOnce)
{
    const QJsonObject control{{"hold_part", 2}};
    env().peer.SetControl(control);
    const QString id = Start(MakeFile("exit.bin", 4 * 524288));
    ASSERT_TRUE(zavtest::WaitFor([] { return !env().peer.Events("held").isEmpty(); }, 60000));
    const QString records = m_mgr->RecordsPath();
    ReleaseIfStuck guard(control, kStuckBoundMs);
    m_mgr.reset();
    EXPECT_FALSE(guard.Returned()) << "the exit waited for the request on the wire";
    EXPECT_TRUE(zavtest::WaitFor([] { return !env().peer.Events("abandoned").isEmpty(); }, 60000));
    EXPECT_EQ(1, env().peer.Events("part").size());
    QByteArray out;
    if (QFileInfo::exists(records)) {
        ASSERT_EQ(0, zavtest::RunPython("account/read_records.py", {"read", records}, &out));
        for (const QJsonValue &record : QJsonDocument::fromJson(out).array())
            EXPECT_NE(id, record.toObject().value("case_id").toString());
    }
}

} // namespace
