/*
 * Exercises listing and copying of record files on real temporary directories. Listing answers
 * before the call returns, while a copy runs on a thread of its own and posts its reports to the
 * getter's thread, so the tests wait for those reports and flush them before counting. A report
 * that is not finished and has a value of 0 or more is progress; any other one ends the copy. One
 * getter runs one copy at a time, and destroying it stops the copy.
 */
#include "ZAVDiskFileGetter.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <vector>

namespace {

// The file is closed when f goes out of scope, so its full size is on disk on return. A failed
// ASSERT leaves only this helper, not the test that called it.
void Write(const QString &path, const QByteArray &data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The marker for a file that can't be opened keeps it apart from an empty file, which reads as no
// bytes.
QByteArray Read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(ZAVDiskFileGetterTest, ListsPlainRecordFilesInNameOrderAndLeavesLinksOut)
{
    QTemporaryDir disk, outside;
    Write(disk.path() + "/FLY002.DAT", "22");
    Write(disk.path() + "/FLY001.DAT", "1");
    Write(disk.path() + "/fly003.dat", "333");
    Write(disk.path() + "/notes.txt", "x");
    Write(outside.path() + "/secret.DAT", "secret");
    // Both the link and its target have a fitting name, so the entry can be left out only for
    // being a link. The directory made next likewise fits by name alone.
    QFile::link(outside.path() + "/secret.DAT", disk.path() + "/LINK.DAT");
    QDir(disk.path()).mkpath("FOLDER.DAT");

    ZAVDiskFileGetter getter;
    ZAVDiskFileGetter::FileList list;
    bool answered = false;
    getter.ListDatFiles(disk.path(), list, [&](bool ok, QJsonObject error) {
        answered = ok && error.isEmpty();
    });
    EXPECT_TRUE(answered);
    ASSERT_TRUE(list);
    std::vector<QString> names;
    for (const auto &e : *list) {
        names.push_back(e.name);
        EXPECT_EQ(e.type, tagFTP_FILE_INFO::File);
    }
    EXPECT_EQ(names, (std::vector<QString>{"FLY001.DAT", "FLY002.DAT", "fly003.dat"}));
    EXPECT_EQ(list->at(2).size, 3);

    answered = false;
    // A missing directory is a success with nothing in it. The list still holds three entries from
    // the first call, so this also shows that old entries don't survive.
    getter.ListDatFiles(disk.path() + "/missing", list, [&](bool ok, QJsonObject) { answered = ok; });
    EXPECT_TRUE(answered);
    EXPECT_TRUE(list->empty());
}

TEST(ZAVDiskFileGetterTest, CopiesReportProgressOnTheCallersThreadAndEndOnce)
{
    QTemporaryDir disk, local, outside;
    Write(disk.path() + "/FLY001.DAT", QByteArray(2500, 'a'));
    Write(disk.path() + "/EMPTY.DAT", QByteArray());
    // The target starts out longer than the 2500 bytes copied over it; without truncation, 6500
    // old bytes would stay at its end.
    Write(local.path() + "/longer.DAT", QByteArray(9000, 'z'));
    Write(outside.path() + "/secret", "secret");
    QFile::link(outside.path() + "/secret", disk.path() + "/LINK.DAT");

    struct Case
    {
        QString source;
        QString target;
        // Running totals, not step sizes: 2500 bytes in steps of 1024 give 1024, 2048 and 2500. An
        // empty file reports no progress at all.
        std::vector<qint64> progress;
        bool ok;
        // Expected ERROR_SUB_CODE: 2 when the source is missing or a link, 3 when the target can't
        // be created.
        int sub;
    };
    const std::vector<Case> cases = {
        {disk.path() + "/FLY001.DAT", local.path() + "/longer.DAT", {1024, 2048, 2500}, true, 0},
        {disk.path() + "/EMPTY.DAT", local.path() + "/empty.DAT", {}, true, 0},
        {disk.path() + "/MISSING.DAT", local.path() + "/m.DAT", {}, false, 2},
        {disk.path() + "/LINK.DAT", local.path() + "/l.DAT", {}, false, 2},
        {disk.path() + "/FLY001.DAT", local.path() + "/no/such/dir/x", {}, false, 3},
    };
    ZAVDiskFileGetter getter;
    for (const Case &c : cases) {
        std::vector<qint64> progress;
        int ends = 0;
        bool ok = false;
        QJsonObject error;
        getter.CopyFileToLocal(c.source, c.target, [&](bool finished, qint64 value, QJsonObject e) {
            // The callback changes the test's locals without a lock, which is sound only while it
            // runs on this thread.
            EXPECT_EQ(QThread::currentThread(), getter.thread());
            if (!finished && value >= 0) {
                progress.push_back(value);
                return;
            }
            ++ends;
            ok = finished;
            error = e;
        });
        ASSERT_TRUE(zavtest::WaitFor([&] { return ends > 0; })) << c.source.toStdString();
        // Every report the copy thread posted before this call has been delivered once it runs.
        ASSERT_TRUE(zavtest::Flush(&getter));
        EXPECT_EQ(ends, 1);
        EXPECT_EQ(progress, c.progress) << c.source.toStdString();
        EXPECT_EQ(ok, c.ok) << c.source.toStdString();
        if (!c.ok) {
            EXPECT_EQ(error, (QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", c.sub}}));
        }
    }
    EXPECT_EQ(Read(local.path() + "/longer.DAT"), QByteArray(2500, 'a'));
    EXPECT_EQ(QFileInfo(local.path() + "/empty.DAT").size(), 0);
    // The link is refused before any target is created, so no empty file is left behind.
    EXPECT_FALSE(QFileInfo::exists(local.path() + "/l.DAT"));

    // A second copy while one runs is refused; the running one goes on.
    Write(disk.path() + "/BIG.DAT", QByteArray(4 * 1024 * 1024, 'b'));
    int ends = 0, refused = 0;
    getter.CopyFileToLocal(disk.path() + "/BIG.DAT", local.path() + "/big.DAT", [&](bool f, qint64 v, QJsonObject) {
        if (f || v < 0)
            ++ends;
    });
    // The refusal, sub code 1, arrives inside this call: it is counted right after, with no wait.
    // At 1024 bytes a step the first copy needs 4096 steps, which keeps it busy meanwhile.
    getter.CopyFileToLocal(disk.path() + "/FLY001.DAT", local.path() + "/x.DAT", [&](bool, qint64 v, QJsonObject e) {
        if (v < 0 && e["ERROR_SUB_CODE"].toInt() == 1)
            ++refused;
    });
    EXPECT_EQ(refused, 1);
    ASSERT_TRUE(zavtest::WaitFor([&] { return ends > 0; }));
    EXPECT_EQ(QFileInfo(local.path() + "/big.DAT").size(), 4 * 1024 * 1024);
}

TEST(ZAVDiskFileGetterTest, DestroyingTheGetterDuringACopyStopsItQuietly)
{
    QTemporaryDir disk, local;
    Write(disk.path() + "/BIG.DAT", QByteArray(8 * 1024 * 1024, 'b'));
    // Declared outside the getter's scope, so a late report would still have a live counter to
    // change and would be noticed.
    int reports = 0;
    {
        ZAVDiskFileGetter getter;
        getter.CopyFileToLocal(disk.path() + "/BIG.DAT", local.path() + "/big.DAT", [&](bool, qint64, QJsonObject) {
            ++reports;
        });
    }
    const int atEnd = reports;
    // The getter waited for its thread; a report it posted before would be delivered by now.
    ASSERT_TRUE(zavtest::Flush(QCoreApplication::instance()));
    EXPECT_EQ(reports, atEnd);
}

} // namespace
