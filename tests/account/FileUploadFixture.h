/*
 * Gives each upload test a new manager with its own temporary folder and manual clock, while the
 * object store behind UploadEnv is shared. Tests start a file with Start, wait with WaitFinal,
 * then compare the record, the collected progress reports and the stored object's checksum. The
 * clock is installed before the manager is created and removed after it is destroyed.
 */
#pragma once
// A manager on a records file of its own, a manual clock, and the shared object store.
#include "UploadTestEnv.h"
#include "ZAVAppModel.h"
#include "ZAVClock.h"
#include "ZAVFileUploadTaskMgr.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QTemporaryDir>

#include <memory>

namespace accounttest {

class FileUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion here skips the test body but not TearDown, which copes with a manager
        // that was never created.
        ASSERT_TRUE(UploadEnv::Get().ok);
        env().UseDefaults();
        m_clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(m_clock);
        ZAVLogger::CreateDebugger();
        ASSERT_TRUE(m_dir.isValid());
        AppModel().setValue("email", "pilot@example.org");
        AppModel().setValue("user_token", "user-token-abc");
        m_mgr = std::make_unique<ZAVFileUploadTaskMgr>(m_dir.path() + "/data/file_upload.dat");
        // The lambda writes to the fixture, so the manager must be gone before m_updates is.
        QObject::connect(m_mgr.get(), &ZAVFileUploadTaskMgr::sigUpdateItemInfo,
                         [this](const FileUploadItem &item) { m_updates[item.case_id].append(item); });
    }
    void TearDown() override
    {
        m_mgr.reset();
        ZAVClock::Install(nullptr);
    }
    static UploadEnv &env() { return UploadEnv::Get(); }

    QString MakeFile(const QString &name, qint64 size) { return webtest::MakeRandomFile(m_dir.path(), name, size); }

    // Starts an upload and returns its case id.
    QString Start(const QString &path)
    {
        const int before = m_mgr->GetUploadItemsCount();
        EXPECT_TRUE(m_mgr->StartUploadItem(path));
        EXPECT_EQ(before + 1, m_mgr->GetUploadItemsCount());
        // The new record is the one whose id is not yet in m_seen, so uploads started around this
        // helper would confuse it.
        for (const FileUploadItem &item : m_mgr->GetUploadItems())
            if (!m_seen.contains(item.case_id)) {
                m_seen << item.case_id;
                return item.case_id;
            }
        return QString();
    }
    FileUploadItem Record(const QString &caseId) const
    {
        for (const FileUploadItem &item : m_mgr->GetUploadItems())
            if (item.case_id == caseId)
                return item;
        return FileUploadItem();
    }
    bool WaitFinal(const QString &caseId)
    {
        return zavtest::WaitFor([&] { return FileUploadItem::IsFinal(Record(caseId).upload_state); }, 60000);
    }
    QList<int> Progresses(const QString &caseId) const
    {
        // One entry per update signal in order of arrival, repeats included.
        QList<int> out;
        for (const FileUploadItem &item : m_updates.value(caseId))
            out << item.upload_progress;
        return out;
    }
    QString ObjectMd5(const QString &track) const
    {
        // The store's completion event names the assembled file; an unknown track gives an empty
        // string.
        for (const QJsonValue &value : env().peer.Events("complete"))
            if (value.toObject().value("track").toString() == track)
                return webtest::Md5OfFile(value.toObject().value("object").toString());
        return QString();
    }

    // Declared first and so destroyed last, after the manager whose records file lies in it.
    QTemporaryDir m_dir;
    std::shared_ptr<ZAVManualClock> m_clock;
    std::unique_ptr<ZAVFileUploadTaskMgr> m_mgr;
    QHash<QString, QList<FileUploadItem>> m_updates;
    QStringList m_seen;
};


} // namespace accounttest
