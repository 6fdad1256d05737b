// The records file and the manager's bookkeeping: the file is read and written by an
// independent Python reader, records reaching an end are kept at once, removed records stay
// removed, and the count reports follow the listen timer.
#include "FileUploadFixture.h"
#include "ZAVWebFileGetter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

using namespace accounttest;

namespace {

QJsonArray ReadRecords(const QString &path)
{
    QByteArray out;
    EXPECT_EQ(0, zavtest::RunPython("account/read_records.py", {"read", path}, &out));
    return QJsonDocument::fromJson(out).array();
}

void WriteRecords(const QString &path, const QJsonArray &records)
{
    EXPECT_EQ(0, zavtest::RunPython("account/read_records.py", {"write", path}, nullptr, nullptr,
                                    QJsonDocument(records).toJson()));
}

QJsonObject RecordJson(const QString &caseId, int state, const QString &message)
{
    return {{"upload_time", 1702650000123.0}, {"case_id", caseId},  {"user_account", "pilot@example.org"},
            {"file_path", "/tmp/a.log"},      {"file_name", "a.log"}, {"file_size", 4096},
            {"upload_message", message},      {"upload_progress", 42}, {"upload_state", state}};
}

using UploadRecordsTest = FileUploadTest;

TEST_F(UploadRecordsTest, LoadsFinalRecordsAndSkipsUploadingOnes)
{
    const QString path = m_dir.path() + "/golden.dat";
    WriteRecords(path, {RecordJson("KV2-A", 1, "sending"), RecordJson("KV2-B", 2, "failed: x"),
                        RecordJson("KV2-C", 3, "Upload success!"), RecordJson("KV2-D", 4, "stopped")});
    ZAVFileUploadTaskMgr mgr(path);
    ASSERT_EQ(3, mgr.GetUploadItemsCount());
    for (const FileUploadItem &item : mgr.GetUploadItems()) {
        EXPECT_NE(QStringLiteral("KV2-A"), item.case_id);
        EXPECT_EQ(1702650000123LL, item.upload_time);
        EXPECT_EQ(QStringLiteral("pilot@example.org"), item.user_account);
        EXPECT_EQ(QStringLiteral("/tmp/a.log"), item.file_path);
        EXPECT_EQ(4096, item.file_size);
        EXPECT_EQ(42, item.upload_progress);
        if (item.case_id == "KV2-B") {
            EXPECT_EQ(QStringLiteral("failed: x"), item.upload_message);
        }
    }
}

// A torn write leaves a short last record: it is dropped, not stored with made-up fields.
TEST_F(UploadRecordsTest, TruncatedLastRecordIsDropped)
{
    const QString path = m_dir.path() + "/torn.dat";
    QJsonObject torn = RecordJson("KV2-TORN", 3, "x");
    for (int cut : {1, 4, 9}) {
        SCOPED_TRACE(cut);
        torn["truncate"] = cut;
        WriteRecords(path, {RecordJson("KV2-OK", 2, "y"), torn});
        ZAVFileUploadTaskMgr mgr(path);
        ASSERT_EQ(1, mgr.GetUploadItemsCount());
        EXPECT_EQ(QStringLiteral("KV2-OK"), mgr.GetUploadItems().first().case_id);
    }
}

// A finished record is in the file as soon as it finished, before any removal or exit, and a
// restarted manager shows it; the file is the owner's only.
TEST_F(UploadRecordsTest, FinalRecordsAreKeptAtOnceAndSurviveARestart)
{
    const QString id = Start(MakeFile("kept.log", 1000));
    ASSERT_TRUE(WaitFinal(id));
    ASSERT_EQ(UploadFinish, Record(id).upload_state);
    const QJsonArray stored = ReadRecords(m_mgr->RecordsPath());
    ASSERT_EQ(1, stored.size());
    EXPECT_EQ(id, stored[0].toObject().value("case_id").toString());
    EXPECT_EQ(3, stored[0].toObject().value("upload_state").toInt());
    EXPECT_EQ(100, stored[0].toObject().value("upload_progress").toInt());
    EXPECT_EQ(QStringLiteral("Upload success!"), stored[0].toObject().value("upload_message").toString());
    EXPECT_EQ(0600, zavtest::FileMode(m_mgr->RecordsPath()));
    ZAVFileUploadTaskMgr restarted(m_mgr->RecordsPath());
    ASSERT_EQ(1, restarted.GetUploadItemsCount());
    EXPECT_EQ(UploadFinish, restarted.GetUploadItems().first().upload_state);
}

// An upload still waiting is not written, neither by a save nor at exit.
TEST_F(UploadRecordsTest, UploadingRecordsAreNotWritten)
{
    env().peer.SetControl({{"token_mode", "silent"}});
    const QString path = m_mgr->RecordsPath();
    const QString id = Start(MakeFile("waiting.log", 10));
    ASSERT_TRUE(zavtest::WaitFor([] { return !env().peer.Events("issued").isEmpty(); }));
    m_mgr->SaveUploadRecordsToLocal();
    EXPECT_TRUE(ReadRecords(path).isEmpty());
    m_mgr.reset();
    EXPECT_TRUE(ReadRecords(path).isEmpty());
    (void)id;
}

// Removing records stops their tasks: a late answer or a stop report brings nothing back.
TEST_F(UploadRecordsTest, RemovedRecordsStayRemoved)
{
    env().peer.SetControl({{"token_mode", "silent"}});
    const QString first = Start(MakeFile("one.log", 10));
    const QString second = Start(MakeFile("two.log", 10));
    ASSERT_TRUE(zavtest::WaitFor([] { return env().peer.Events("issued").size() == 2; }));
    QSignalSpy counts(m_mgr.get(), &ZAVFileUploadTaskMgr::sigReportUploadItemsCnt);
    m_mgr->RemoveItem(first);
    EXPECT_EQ(1, m_mgr->GetUploadItemsCount());
    ASSERT_EQ(1, counts.size());
    EXPECT_EQ(1, counts.takeFirst().at(0).toInt());
    m_mgr->RemoveAllItem();
    EXPECT_EQ(0, m_mgr->GetUploadItemsCount());
    ASSERT_EQ(1, counts.size());
    EXPECT_EQ(0, counts.takeFirst().at(0).toInt());
    // The answers never come; their guards end the requests now.
    m_clock->AdvanceMs(ZAVWebFileGetter::kGuardMs + 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(0, m_mgr->GetUploadItemsCount());
    EXPECT_TRUE(ReadRecords(m_mgr->RecordsPath()).isEmpty());
    (void)second;
}

// The first tick reports the count even unchanged, later ticks only changes; a second start of
// the timer does not double the reports.
TEST_F(UploadRecordsTest, ListenTimerReportsTheCount)
{
    QSignalSpy counts(m_mgr.get(), &ZAVFileUploadTaskMgr::sigReportUploadItemsCnt);
    m_mgr->StartListenTimer();
    m_mgr->StartListenTimer();
    m_clock->AdvanceMs(ZAVFileUploadTaskMgr::kListenIntervalMs);
    ASSERT_EQ(1, counts.size());
    EXPECT_EQ(0, counts.takeFirst().at(0).toInt());
    m_clock->AdvanceMs(ZAVFileUploadTaskMgr::kListenIntervalMs);
    EXPECT_EQ(0, counts.size());
}

// Two uploads of one file in the same millisecond (the clock stands still) get two records.
TEST_F(UploadRecordsTest, SameFileTwiceGivesTwoCaseIds)
{
    const QString path = MakeFile("twice.log", 10);
    const QString a = Start(path);
    const QString b = Start(path);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.startsWith("KV2-TEST-"));
    EXPECT_EQ(QStringLiteral("KV2-TEST-").size() + 13 + 3, a.size());
    ASSERT_TRUE(WaitFinal(a));
    ASSERT_TRUE(WaitFinal(b));
}

// A failed record uploaded again runs a new attempt under the same case id.
TEST_F(UploadRecordsTest, ReUploadRunsANewAttempt)
{
    env().peer.SetControl({{"fail_init", 403}});
    const QString id = Start(MakeFile("again.log", 2000));
    ASSERT_TRUE(WaitFinal(id));
    ASSERT_EQ(UploadFailed, Record(id).upload_state);
    env().peer.SetControl(QJsonObject());
    m_mgr->ReUploadItem(id);
    ASSERT_TRUE(zavtest::WaitFor([&] { return Record(id).upload_state == UploadFinish; }, 60000));
    EXPECT_EQ(1, m_mgr->GetUploadItemsCount());
    m_mgr->ReUploadItem("KV2-UNKNOWN");
    EXPECT_EQ(1, m_mgr->GetUploadItemsCount());
}

} // namespace
