#include "Compress_Pro.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <vector>

namespace {

struct JobRun
{
    std::vector<int> progress;
    int results = 0;
    bool ok = false;
    int code = 1;
    std::function<void()> onResult; // runs within the final callback
    Compress_Pro::Callback Callback()
    {
        return [this](bool done, int n) {
            if (!done && n >= 0 && results == 0) {
                progress.push_back(n);
                return;
            }
            ++results;
            ok = done;
            code = n;
            if (onResult)
                onResult();
        };
    }
    bool Wait() { return zavtest::WaitFor([this] { return results > 0; }, 30000); }
    // Once the worker has ended, a call posted behind everything it posted has run: any further
    // report would have reached the callback by then.
    static bool Drain()
    {
        Compress_Pro *worker = Compress_Pro::GetInstance();
        return zavtest::WaitFor([worker] { return worker->isFinished() && !worker->IsBusy(); }, 30000) &&
               zavtest::Flush(worker);
    }
};

void Write(const QString &path, const QByteArray &data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

QByteArray Read(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QJsonObject Inflate(const QString &path)
{
    QByteArray out, err;
    EXPECT_EQ(zavtest::RunPython("export/archive_reader.py", {"inflate", path}, &out, &err), 0) << err.toStdString();
    return QJsonDocument::fromJson(out).object();
}

QString Md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

TEST(Compress_ProTest, CompressesIntoZlibStreamsAndKeepsEverythingOnFailure)
{
    QTemporaryDir dir;
    QByteArray big(100000, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i)
        big[i] = char((i * 7) ^ (i >> 8));
    struct Case
    {
        const char *what;
        QByteArray data;
        QString destination;
    };
    const std::vector<Case> cases = {
        {"empty", QByteArray(), dir.path() + "/empty.DAT"},
        {"pack", QByteArray(1000, 'p'), dir.path() + "/pack.DAT"},
        {"big", big, dir.path() + "/big.DAT"},
    };
    for (const Case &c : cases) {
        const QString source = dir.path() + "/" + c.what + ".BAK";
        Write(source, c.data);
        JobRun run;
        ASSERT_TRUE(Compress_Pro::GetInstance()->StartCompress(source, c.destination, run.Callback()));
        // One job at a time; the running one keeps its callback.
        JobRun refused;
        EXPECT_FALSE(Compress_Pro::GetInstance()->StartCompress(source, c.destination, refused.Callback()));
        ASSERT_TRUE(run.Wait()) << c.what;
        ASSERT_TRUE(JobRun::Drain()) << c.what;
        EXPECT_EQ(run.results, 1);
        EXPECT_TRUE(run.ok) << c.what;
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(refused.results, 0);
        int sum = 0;
        for (int n : run.progress) {
            EXPECT_LE(n, Compress_Pro::kChunk);
            sum += n;
        }
        EXPECT_EQ(sum, c.data.size()) << c.what;
        if (c.data.isEmpty()) {
            EXPECT_EQ(run.progress, std::vector<int>{0});
        }
        EXPECT_FALSE(QFileInfo::exists(source)) << c.what;
        const QJsonObject inflated = Inflate(c.destination);
        EXPECT_EQ(inflated["size"].toInt(), c.data.size()) << c.what;
        EXPECT_EQ(inflated["md5"].toString(), Md5(c.data)) << c.what;
    }

    // Failures: the source stays, the user's file of the same name stays, no partial file is left.
    const QString source = dir.path() + "/keep.BAK";
    Write(source, "keep me");
    Write(dir.path() + "/user.DAT", "the user's own file");
    struct Failure
    {
        QString source;
        QString destination;
        int code;
    };
    const std::vector<Failure> failures = {
        {source, dir.path() + "/no/such/folder/x.DAT", -53},
        {dir.path() + "/missing.BAK", dir.path() + "/user.DAT", -53},
        {QString(), dir.path() + "/x.DAT", -51},
        {source, QString(), -51},
    };
    for (const Failure &f : failures) {
        JobRun run;
        ASSERT_TRUE(Compress_Pro::GetInstance()->StartCompress(f.source, f.destination, run.Callback()));
        ASSERT_TRUE(run.Wait());
        ASSERT_TRUE(JobRun::Drain());
        EXPECT_EQ(run.results, 1);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.code, f.code) << f.destination.toStdString();
    }
    EXPECT_EQ(Read(source), QByteArray("keep me"));
    EXPECT_EQ(Read(dir.path() + "/user.DAT"), QByteArray("the user's own file"));
    const QStringList left = QDir(dir.path()).entryList({"*.partial-*"}, QDir::Files);
    EXPECT_TRUE(left.isEmpty()) << left.join(",").toStdString();
}

// A job its caller takes back (the export that asked for it has ended) stops at its next block:
// its callback hears nothing more, nothing is left beside the destination and the source stays.
// The compressor then takes the next job; a stale or foreign job number takes nothing back. The
// source is a pipe the test writes into, so the job is where the test holds it.
TEST(Compress_ProTest, ATakenBackJobStopsUnheardAndLeavesNothingBehind)
{
    QTemporaryDir dir;
    const QString pipe = dir.path() + "/held.BAK";
    ASSERT_EQ(zavtest::RunProgram("mkfifo", {pipe}), 0);
    Compress_Pro *compressor = Compress_Pro::GetInstance();
    JobRun run, refused;
    const uint64_t job = compressor->StartCancellableCompress(pipe, dir.path() + "/held.DAT", run.Callback());
    ASSERT_NE(job, 0u);
    EXPECT_EQ(compressor->StartCancellableCompress(pipe, dir.path() + "/other.DAT", refused.Callback()), 0u);
    QFile writer(pipe);
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
    writer.write(QByteArray(Compress_Pro::kChunk, 'a'));
    writer.flush();
    ASSERT_TRUE(zavtest::WaitFor([&] { return !run.progress.empty(); }));
    compressor->Cancel(job + 1);
    compressor->Cancel(0);
    EXPECT_TRUE(compressor->IsBusy());
    compressor->Cancel(job);
    const size_t heard = run.progress.size();
    writer.write(QByteArray(Compress_Pro::kChunk, 'b'));
    writer.close();
    ASSERT_TRUE(JobRun::Drain());
    EXPECT_EQ(run.results, 0);
    EXPECT_EQ(run.progress.size(), heard);
    EXPECT_EQ(refused.results + int(refused.progress.size()), 0);
    EXPECT_TRUE(QFileInfo(pipe).exists());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden), QStringList{"held.BAK"});

    const QString next = dir.path() + "/next.BAK";
    Write(next, "next pack");
    JobRun second;
    const uint64_t secondJob = compressor->StartCancellableCompress(next, dir.path() + "/next.DAT", second.Callback());
    ASSERT_NE(secondJob, 0u);
    EXPECT_NE(secondJob, job);
    compressor->Cancel(job);
    ASSERT_TRUE(second.Wait());
    ASSERT_TRUE(JobRun::Drain());
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(Inflate(dir.path() + "/next.DAT")["md5"].toString(), Md5("next pack"));
}

QString MakeZip(const QString &path, const QJsonArray &entries)
{
    QByteArray out, err;
    EXPECT_EQ(zavtest::RunPython("export/archive_reader.py",
                                 {"zip", path, QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))},
                                 &out, &err), 0) << err.toStdString();
    return path;
}

QStringList Listing(const QString &folder)
{
    QStringList all;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        all << QDir(folder).relativeFilePath(it.next());
    all.sort();
    return all;
}

TEST(Compress_ProTest, ExtractsZipArchivesIntoTheFolder)
{
    QTemporaryDir dir;
    const QString dest = dir.path() + "/unpacked";
    ASSERT_TRUE(QDir().mkpath(dest));
    const QString zip = MakeZip(dir.path() + "/package.zip",
                                {QJsonObject{{"name", "a.bin"}, {"data", "first"}}, QJsonObject{{"name", "sub/"}, {"attr", 16}},
                                 QJsonObject{{"name", "sub/deep/b.bin"}, {"data", "second"}},
                                 QJsonObject{{"name", "c.bin"}, {"data", "third"}}});
    JobRun run;
    ASSERT_TRUE(Compress_Pro::GetInstance()->StartExtract(zip, dest, true, run.Callback()));
    ASSERT_TRUE(run.Wait());
    EXPECT_TRUE(run.ok) << run.code;
    EXPECT_EQ(run.progress, (std::vector<int>{0, 25, 50, 75}));
    EXPECT_EQ(Listing(dest), (QStringList{"a.bin", "c.bin", "sub", "sub/deep", "sub/deep/b.bin"}));
    EXPECT_EQ(Read(dest + "/a.bin"), QByteArray("first"));
    EXPECT_EQ(Read(dest + "/sub/deep/b.bin"), QByteArray("second"));
    EXPECT_EQ(Read(dest + "/c.bin"), QByteArray("third"));

    // Not a zip archive, and a destination that is not a folder.
    Write(dir.path() + "/junk.zip", "not a zip at all");
    struct Case
    {
        QString archive;
        QString folder;
        int code;
    };
    for (const Case &c : std::vector<Case>{{dir.path() + "/junk.zip", dest, -52}, {zip, dir.path() + "/nofolder", -52}}) {
        JobRun failed;
        ASSERT_TRUE(Compress_Pro::GetInstance()->StartExtract(c.archive, c.folder, true, failed.Callback()));
        ASSERT_TRUE(failed.Wait());
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.code, c.code);
    }
}

// One entry that would leave the folder refuses the whole archive: its other entries are not
// moved in either, so a file of the destination that the archive also holds keeps what it held,
// and nothing new appears in the destination, beside it or outside it. The archives are written
// by Python's zipfile, which keeps the names as given.
TEST(Compress_ProTest, AnEntryThatLeavesTheFolderRefusesTheArchiveAndChangesNothing)
{
    const QJsonObject good{{"name", "fw.bin"}, {"data", "from the archive"}};
    const QJsonObject other{{"name", "new/other.bin"}, {"data", "new"}};
    struct Case
    {
        const char *what;
        QJsonArray entries;
        QStringList refused;
        std::vector<int> progress;
    };
    const std::vector<Case> cases = {
        {"a name through \".\"", {good, QJsonObject{{"name", "./a.txt"}, {"data", "dot"}}, other}, {"./a.txt"}, {0, 33, 66}},
        {"a name up out of the folder", {good, other, QJsonObject{{"name", "../x"}, {"data", "up"}}}, {"../x"}, {0, 33, 66}},
        {"a name up out of a folder of its own",
         {QJsonObject{{"name", "sub/../../up.txt"}, {"data", "up"}}, good}, {"sub/../../up.txt"}, {0, 50}},
        {"an absolute name", {good, QJsonObject{{"name", "/abs.txt"}, {"data", "absolute"}}}, {"/abs.txt"}, {0, 50}},
        {"a name through a link out of the folder",
         {good, QJsonObject{{"name", "escape/through-link.txt"}, {"data", "link"}}}, {"escape/through-link.txt"}, {0, 50}},
        {"several, each named",
         {good, QJsonObject{{"name", "../evil.txt"}, {"data", "up"}}, QJsonObject{{"name", "sub/"}, {"attr", 16}},
          QJsonObject{{"name", "sub/deep/b.bin"}, {"data", "second"}}, QJsonObject{{"name", "/abs.txt"}, {"data", "absolute"}},
          QJsonObject{{"name", "escape/through-link.txt"}, {"data", "link"}}, other},
         {"../evil.txt", "/abs.txt", "escape/through-link.txt"}, {0, 14, 28, 42, 57, 71, 85}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir, outside;
        const QString dest = dir.path() + "/unpacked";
        ASSERT_TRUE(QDir().mkpath(dest));
        ASSERT_TRUE(QFile::link(outside.path(), dest + "/escape"));
        Write(dest + "/fw.bin", "the user's own");
        const QString zip = MakeZip(dir.path() + "/package.zip", c.entries);
        JobRun run;
        QStringList refused;
        run.onResult = [&refused] { refused = Compress_Pro::GetInstance()->RefusedEntries(); };
        ASSERT_TRUE(Compress_Pro::GetInstance()->StartExtract(zip, dest, true, run.Callback()));
        ASSERT_TRUE(run.Wait());
        ASSERT_TRUE(JobRun::Drain());
        EXPECT_EQ(run.results, 1);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.code, Compress_Pro::kEntriesRefused);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(run.progress, c.progress);
        EXPECT_EQ(Listing(dest), (QStringList{"escape", "fw.bin"}));
        EXPECT_EQ(Read(dest + "/fw.bin"), QByteArray("the user's own"));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  (QStringList{"package.zip", "unpacked"}));
        EXPECT_TRUE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
    }
}

// Archives refused by their size, as their central directory states it, or part-way through:
// the destination keeps what it held and nothing else appears in it or beside it. The claims are
// 64-bit numbers chosen to overflow a signed sum (2^63 twice) or to lower it below the cap (2^63,
// then an entry over the cap with a few real bytes).
TEST(Compress_ProTest, RefusesArchivesTooLargeInAnySumAndLeavesNothingHalfWritten)
{
    // Claims go as decimal texts: a JSON number is a double and would not keep every digit.
    const QString twoTo63 = QString::number(quint64(1) << 63);
    const QString overCap = QString::number(Compress_Pro::kMaxExtractedBytes + 1);
    struct Case
    {
        const char *what;
        QJsonArray entries;
    };
    const std::vector<Case> cases = {
        {"a claim of 2^63 lowers a signed sum and the next entry passes the cap",
         {QJsonObject{{"name", "zero.bin"}, {"claim", twoTo63}},
          QJsonObject{{"name", "over.bin"}, {"data", "a few bytes"}, {"claim", overCap}}}},
        {"two claims of 2^63 overflow a signed sum",
         {QJsonObject{{"name", "first.bin"}, {"claim", twoTo63}}, QJsonObject{{"name", "second.bin"}, {"claim", twoTo63}}}},
        {"refused after two entries were unpacked",
         {QJsonObject{{"name", "keep.txt"}, {"data", "from the archive"}},
          QJsonObject{{"name", "sub/new.bin"}, {"data", "new"}},
          QJsonObject{{"name", "huge.bin"}, {"data", "claims more than the cap"}, {"claim", overCap}}}},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        const QString dest = dir.path() + "/unpacked";
        ASSERT_TRUE(QDir().mkpath(dest));
        Write(dest + "/keep.txt", "the user's own");
        const QString zip = MakeZip(dir.path() + "/hostile.zip", c.entries);
        JobRun run;
        ASSERT_TRUE(Compress_Pro::GetInstance()->StartExtract(zip, dest, true, run.Callback()));
        ASSERT_TRUE(run.Wait()) << c.what;
        ASSERT_TRUE(JobRun::Drain()) << c.what;
        EXPECT_EQ(run.results, 1) << c.what;
        EXPECT_FALSE(run.ok) << c.what;
        EXPECT_EQ(run.code, -54) << c.what;
        EXPECT_EQ(Listing(dest), QStringList{"keep.txt"}) << c.what;
        EXPECT_EQ(Read(dest + "/keep.txt"), QByteArray("the user's own")) << c.what;
        EXPECT_EQ(Listing(dir.path()), (QStringList{"hostile.zip", "unpacked", "unpacked/keep.txt"})) << c.what;
    }

    // An archive whose files clash with what the destination holds (a folder where it has a file)
    // is refused before anything is moved in.
    QTemporaryDir dir;
    const QString dest = dir.path() + "/unpacked";
    ASSERT_TRUE(QDir().mkpath(dest));
    Write(dest + "/taken", "a file");
    const QString zip = MakeZip(dir.path() + "/clash.zip", {QJsonObject{{"name", "a.bin"}, {"data", "a"}},
                                                             QJsonObject{{"name", "taken/b.bin"}, {"data", "b"}}});
    JobRun run;
    ASSERT_TRUE(Compress_Pro::GetInstance()->StartExtract(zip, dest, true, run.Callback()));
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.code, -53);
    EXPECT_EQ(Listing(dest), QStringList{"taken"});

    // Unpacked whole, an archive replaces files of the same name and keeps the others.
    const QString good = MakeZip(dir.path() + "/good.zip", {QJsonObject{{"name", "taken"}, {"data", "replaced"}},
                                                             QJsonObject{{"name", "d/e.bin"}, {"data", "e"}}});
    Write(dest + "/other", "kept");
    JobRun whole;
    ASSERT_TRUE(Compress_Pro::GetInstance()->StartExtract(good, dest, true, whole.Callback()));
    ASSERT_TRUE(whole.Wait());
    EXPECT_TRUE(whole.ok) << whole.code;
    EXPECT_EQ(Listing(dest), (QStringList{"d", "d/e.bin", "other", "taken"}));
    EXPECT_EQ(Read(dest + "/taken"), QByteArray("replaced"));
    EXPECT_EQ(Read(dest + "/other"), QByteArray("kept"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"clash.zip", "good.zip", "unpacked"}));
}

// Two entries that land on one name (as written, or once their path is made plain, or a file
// where a folder entry is) refuse the archive before anything reaches the destination; a folder
// named twice is no clash.
TEST(Compress_ProTest, EntriesOfOneNameRefuseTheArchiveAndLeaveTheDestinationAsItWas)
{
    struct Case
    {
        const char *what;
        QJsonArray entries;
        int code;
        QStringList after; // the destination's listing afterwards
    };
    const std::vector<Case> cases = {
        {"one name twice",
         {QJsonObject{{"name", "fw.bin"}, {"data", "first"}}, QJsonObject{{"name", "other.bin"}, {"data", "o"}},
          QJsonObject{{"name", "fw.bin"}, {"data", "second"}}},
         -54, {"keep.txt"}},
        {"one name once made plain",
         {QJsonObject{{"name", "sub/fw.bin"}, {"data", "first"}}, QJsonObject{{"name", "sub//fw.bin"}, {"data", "second"}}},
         -54, {"keep.txt"}},
        {"a file where a folder entry is",
         {QJsonObject{{"name", "d/"}, {"dir", true}}, QJsonObject{{"name", "d"}, {"data", "file"}}},
         -54, {"keep.txt"}},
        {"a folder named twice",
         {QJsonObject{{"name", "d/"}, {"dir", true}}, QJsonObject{{"name", "d/"}, {"dir", true}},
          QJsonObject{{"name", "d/a.bin"}, {"data", "a"}}},
         0, {"d", "d/a.bin", "keep.txt"}},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        const QString dest = dir.path() + "/unpacked";
        ASSERT_TRUE(QDir().mkpath(dest));
        Write(dest + "/keep.txt", "the user's own");
        const QString zip = MakeZip(dir.path() + "/dup.zip", c.entries);
        JobRun run;
        ASSERT_TRUE(Compress_Pro::GetInstance()->StartExtract(zip, dest, true, run.Callback()));
        ASSERT_TRUE(run.Wait()) << c.what;
        ASSERT_TRUE(JobRun::Drain()) << c.what;
        EXPECT_EQ(run.results, 1) << c.what;
        EXPECT_EQ(run.ok, c.code == 0) << c.what;
        EXPECT_EQ(run.code, c.code) << c.what;
        EXPECT_EQ(Listing(dest), c.after) << c.what;
        EXPECT_EQ(Read(dest + "/keep.txt"), QByteArray("the user's own")) << c.what;
        // Nothing is left beside the destination either.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  (QStringList{"dup.zip", "unpacked"})) << c.what;
    }
}

TEST(Compress_ProTest, PathFormsNameFilesInFoldersThatExist)
{
    QTemporaryDir dir;
    EXPECT_EQ(GetOpenableFilePath(dir.path() + "/pack.tar"), QFile::encodeName(dir.path() + "/pack.tar"));
    EXPECT_EQ(GetOpenableFilePath(dir.path() + "\\pack.tar"), QFile::encodeName(dir.path() + "/pack.tar"));
    EXPECT_TRUE(GetOpenableFilePath(dir.path() + "/missing/pack.tar").isNull());
    EXPECT_EQ(ResolveFolderPath(dir.path()), QFile::encodeName(dir.path()));
    EXPECT_TRUE(ResolveFolderPath(dir.path() + "/missing").isNull());
    EXPECT_TRUE(WideToAnsi(QString()).isNull());
    EXPECT_EQ(WideToUtf8(QStringLiteral("é")), QByteArray("\xc3\xa9"));
}

} // namespace
