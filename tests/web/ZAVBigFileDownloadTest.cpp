// Cached and resumable downloads against nginx (files, Range, a location that ignores Range,
// redirects) and the recording server (answers nginx would never give).
#include "LogRecords.h"
#include "MemoryProbe.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVClock.h"
#include "ZAVCurlDownload.h"
#include "ZAVDownloadWriter.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVWebFileGetter.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace webtest;

namespace {

// 12583233 bytes, an odd number. Half of it rounds down to 6291616, which the resume test spells
// out in its expected log lines, so a change here has to be carried over there.
constexpr qint64 kBigSize = 12 * 1024 * 1024 + 321;

// Each test has its own temporary folder, while the servers and the served files are shared by the
// whole program. The servers are started even before SetUp, because building the trust member
// already asks Servers::Get for the CA file.
class BigFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against servers
        // that are not there.
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        ZAVLogger::CreateDebugger();
        bigPath = ServedFile("big.bin", kBigSize);
        ServedFile("small.bin", 100 * 1024);
        bigMd5 = Md5OfFile(bigPath);
        // Md5OfFile returns an empty string when openssl fails; without this check the tests would
        // compare digests against nothing.
        ASSERT_EQ(bigMd5.size(), 32);
        // The folder is only named here, not made. Tests that lay down a partial file create it
        // themselves, and the others see it created by the download, which the permission test
        // depends on.
        folder = dir.path() + "/cache/firmware";
        target = folder + "/fw.bin";
        cache = target + ".cache";
    }
    // Runs even when an ASSERT ends the test early, so a manual clock never stays installed for
    // the next test.
    void TearDown() override { ZAVClock::Install(nullptr); }

    // The first n bytes of the served file as a partial download.
    void WritePartial(const QString &path, qint64 n)
    {
        // Asking for kBigSize bytes copies the whole file, which is how a finished target is laid
        // down. An existing file is emptied first but keeps its permissions.
        QDir().mkpath(folder);
        QFile in(bigPath);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(in.read(n));
    }

    // Counts back from the newest request: with three lines, 0 gives the third and 1 the second.
    // When there are too few lines the result is empty, and the comparison in the test then fails.
    QString NginxLogLine(int fromEnd = 0)
    {
        const QStringList lines = Servers::Get().nginx.AccessLog();
        return lines.size() > fromEnd ? lines.at(lines.size() - 1 - fromEnd) : QString();
    }

    // Belongs to the fixture and not to the test body, so the setting outlives every getter a test
    // makes on its stack.
    TrustTestCa trust;
    QTemporaryDir dir;
    QString bigPath, bigMd5, folder, target, cache;
};

// Progress only goes up, stays below 100 until the last report, which is 100 right before the end.
void ExpectProgressShape(const Calls &calls)
{
    ASSERT_FALSE(calls.progress.empty());
    EXPECT_TRUE(std::is_sorted(calls.progress.begin(), calls.progress.end()));
    EXPECT_EQ(calls.progress.back(), 100);
    // Sorted order alone lets repeats through: 98, 99, 100, 100 is sorted and ends in 100, and
    // only this count rejects it.
    EXPECT_EQ(std::count(calls.progress.begin(), calls.progress.end(), 100), 1);
}

// Every whole percent from first to 100, each once and in order, however the bytes arrived.
void ExpectEveryPercentFrom(const Calls &calls, int first)
{
    // Stricter than ExpectProgressShape: from 50 the list must be exactly the 51 values 50 to 100,
    // so a skipped or repeated percent fails as well.
    std::vector<int> expected;
    for (int p = first; p <= 100; ++p)
        expected.push_back(p);
    EXPECT_EQ(calls.progress, expected);
}

// A disk slower than the network: each write waits a little before reaching the file. A
// millisecond a write (curl hands over at most 16 KiB at a time) keeps the disk an order of
// magnitude behind the loopback network, so a download that piled up what the disk had not taken
// would hold most of the file; longer waits would only make the test slower.
class SlowDiskWriter : public ZAVPlainFileWriter
{
public:
    bool Write(const char *data, int64_t size) override
    {
        // With writes of 16 KiB the 96 MiB file of the memory test takes 6144 of them, so the
        // waits alone add up to more than six seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ZAVPlainFileWriter::Write(data, size);
    }
};

// A disk of a few tens of MiB that remembers the most any file on it held: a download that never
// stops finds it full instead of filling the machine's.
class SmallDiskWriter : public ZAVPlainFileWriter
{
public:
    // Well above the largest limit a test sets, 1 MiB, so a download that misses its limit shows
    // up in Largest before the disk is full.
    static constexpr int64_t kDiskBytes = 64 * 1024 * 1024;
    // Shared by all instances because the writers are made by the installed factory, out of the
    // test's reach. Atomic because the file may be written on another thread than the one that
    // reads the figure.
    static std::atomic<int64_t> &Largest()
    {
        static std::atomic<int64_t> largest{0};
        return largest;
    }
    bool Open(const QString &path, bool append) override
    {
        // Appending continues a file whose bytes already take up room, so they count from the
        // start; otherwise the file begins empty.
        m_size = append ? QFileInfo(path).size() : 0;
        return ZAVPlainFileWriter::Open(path, append);
    }
    bool Write(const char *data, int64_t size) override
    {
        // Checked before anything is written, so a refused write leaves both the file and the
        // recorded maximum as they were.
        if (m_size + size > kDiskBytes)
            return false;
        m_size += size;
        if (m_size > Largest())
            Largest() = m_size;
        return ZAVPlainFileWriter::Write(data, size);
    }

private:
    int64_t m_size = 0;
};

TEST_F(BigFileTest, FreshDownloadsLandWholeWithSizeAndDigest)
{
    auto &nginx = Servers::Get().nginx;
    const std::pair<const char *, QString> cases[] = {
        {"direct", nginx.Url("/files/big.bin")},
        {"through a redirect (its body stays out of the file)", nginx.Url("/redirect/big")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // A finished target of the right size would be answered from disk, so the second case
        // would never send a request.
        QFile::remove(target);
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        getter.wGetBigFileUseCache(c.second, "fw.bin", folder, Record(calls), false, int32_t(kBigSize));
        ASSERT_TRUE(WaitForEnd(calls, 60000));
        EXPECT_EQ(calls->finals, 1);
        ASSERT_EQ(calls->code, 10000) << calls->json.value("ERROR_SUB_CODE").toInt();
        EXPECT_EQ(calls->json.value("size").toDouble(), double(kBigSize));
        EXPECT_EQ(calls->json.value("md5").toString(), bigMd5);
        // The url field of the result holds the path of the local file, not the web address.
        EXPECT_EQ(calls->json.value("url").toString(), target);
        EXPECT_EQ(Md5OfFile(target), bigMd5);
        EXPECT_FALSE(QFile::exists(cache));
        EXPECT_TRUE(calls->body.isEmpty());
        ExpectProgressShape(*calls);
        ExpectEveryPercentFrom(*calls, 0);
        // A fresh download also sends a Range, from byte 0, so nginx answers 206 and not 200. In
        // the redirect case the 302 is an earlier line, and the last one is the request for the
        // file itself.
        EXPECT_TRUE(NginxLogLine().startsWith("206 \"bytes=0-\"")) << NginxLogLine().toStdString();
    }
}

// A download and the digest kept beside a cut one are the owner's only, in a folder of the
// owner's; so is a partial file of an earlier version that a resume takes over.
TEST_F(BigFileTest, DownloadedFilesAreTheOwnersOnly)
{
    auto &recorder = Servers::Get().recorder;
    const QByteArray payload(4000, 'o');
    recorder.SetScript(QJsonObject{{"/cut", QJsonObject{{"body", QString::fromLatin1(payload)}, {"mode", "cut"},
                                                         {"cut_at", 1500}, {"content_type", "application/octet-stream"}}}});
    ZAVWebFileGetter getter;
    auto cut = std::make_shared<Calls>();
    getter.wGetBigFileUseCache_pkg(recorder.Url("/cut"), "fw.bin", folder, Record(cut), true, 4000);
    // The connection ends after 1500 of the 4000 bytes. The package form keeps that part, which
    // leaves a cache file and a digest to check the permissions of.
    ASSERT_TRUE(WaitForEnd(cut));
    ASSERT_EQ(cut->code, 10001);
    EXPECT_EQ(zavtest::FileMode(folder), 0700);
    EXPECT_EQ(zavtest::FileMode(cache), 0600);
    EXPECT_EQ(zavtest::FileMode(cache + ".md5"), 0600);

    // The cache is about to get other bytes, so the digest kept for the old ones must go.
    QFile::remove(cache + ".md5");
    WritePartial(cache, 5000);
    // Writing into the existing file kept its 0600, so the wider permissions of an earlier partial
    // have to be set by hand. The 0600 expected at the end then shows that the resume narrowed
    // them.
    ASSERT_TRUE(QFile::setPermissions(cache, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadGroup | QFileDevice::ReadOther));
    auto whole = std::make_shared<Calls>();
    getter.wGetBigFileUseCache_pkg(Servers::Get().nginx.Url("/files/big.bin"), "fw.bin", folder, Record(whole), true,
                                   int32_t(kBigSize));
    ASSERT_TRUE(WaitForEnd(whole, 60000));
    ASSERT_EQ(whole->code, 10000) << whole->SubCode();
    EXPECT_EQ(Md5OfFile(target), bigMd5);
    EXPECT_EQ(zavtest::FileMode(target), 0600);
}

TEST_F(BigFileTest, ACompleteTargetIsAnsweredWithoutARequest)
{
    WritePartial(target, kBigSize);
    // The log marks are filtered out by AccessLog, so the two counts differ only by real requests.
    const int before = Servers::Get().nginx.AccessLog().size();
    ZAVWebFileGetter getter;
    auto calls = std::make_shared<Calls>();
    // An address that would fail: only the file on disk can make this succeed.
    getter.wGetBigFileUseCache_pkg(Servers::Get().nginx.Url("/files/missing.bin"), "fw.bin", folder, Record(calls),
                                   true, int32_t(kBigSize));
    ASSERT_TRUE(WaitForEnd(calls));
    EXPECT_EQ(calls->code, 10000);
    // No state file lies beside the target here, so the digest has to come from the bytes on disk.
    EXPECT_EQ(calls->json.value("md5").toString(), bigMd5);
    EXPECT_EQ(calls->json.value("size").toDouble(), double(kBigSize));
    EXPECT_EQ(Servers::Get().nginx.AccessLog().size(), before);
}

TEST_F(BigFileTest, ACutDownloadResumesOnlyFromAMatchingRange)
{
    auto &nginx = Servers::Get().nginx;
    // 12583233 / 2 rounds down to 6291616. That many bytes, 0 to 6291615, are on disk, so the next
    // one to ask for is 6291616, as in the log lines below.
    const qint64 half = kBigSize / 2;
    struct Case
    {
        const char *name;
        QString url;
        QString partial; // where the earlier part lies
        const char *logStart;
        int firstPercentAtLeast;
    };
    // The first two cases differ only in where the earlier part lies. In the third the server
    // ignores the Range and sends everything: appended to the half it would make 18874849 bytes,
    // so the part on disk has to be dropped.
    const Case cases[] = {
        {"206 continues the cache file", nginx.Url("/files/big.bin"), cache, "206 \"bytes=6291616-\"", 50},
        {"an earlier partial target continues", nginx.Url("/files/big.bin"), target, "206 \"bytes=6291616-\"", 50},
        {"200 to a Range request starts again from byte 0", nginx.Url("/norange/big.bin"), cache,
         "200 \"bytes=6291616-\"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go, because the finished target of the case before would otherwise answer
        // without a request.
        QFile::remove(target);
        QFile::remove(cache);
        WritePartial(c.partial, half);
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        getter.wGetBigFileUseCache_pkg(c.url, "fw.bin", folder, Record(calls), true, int32_t(kBigSize));
        ASSERT_TRUE(WaitForEnd(calls, 60000));
        ASSERT_EQ(calls->code, 10000) << calls->SubCode();
        EXPECT_EQ(Md5OfFile(target), bigMd5);
        EXPECT_EQ(calls->json.value("md5").toString(), bigMd5);
        EXPECT_EQ(calls->json.value("size").toDouble(), double(kBigSize));
        EXPECT_FALSE(QFile::exists(cache));
        ExpectProgressShape(*calls);
        EXPECT_GE(calls->progress.front(), c.firstPercentAtLeast);
        // 6291616 * 100 / 12583233 is 49 in whole numbers, so 49 percent is already on disk and
        // the first report has to be 50.
        if (c.firstPercentAtLeast > 0) // the bytes on disk count as passed
            ExpectEveryPercentFrom(*calls, int(half * 100 / kBigSize) + 1);
        EXPECT_TRUE(NginxLogLine().startsWith(c.logStart)) << NginxLogLine().toStdString();
    }
}

TEST_F(BigFileTest, ARangeThatDoesNotContinueTheFileRestartsFromZero)
{
    auto &recorder = Servers::Get().recorder;
    // The server always answers with the range from byte 0, whatever was asked.
    recorder.SetScript(QJsonObject{{"/fw", QJsonObject{{"status", 206}, {"body", "0123456789"},
                                                        {"content_type", "application/octet-stream"},
                                                        {"headers", QJsonObject{{"Content-Range", "bytes 0-9/10"}}}}}});
    recorder.ClearRecords();
    QDir().mkpath(folder);
    QFile partial(cache);
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    // Bytes that don't occur in the served body, so anything left over from the old part would
    // show in the result.
    partial.write("XXXXX");
    partial.close();
    ZAVWebFileGetter getter;
    auto calls = std::make_shared<Calls>();
    // Five bytes on disk and ten expected make the first request start at 5. The answer claims to
    // start at 0, so it can't be appended, and the second request asks from 0, where the same
    // answer fits.
    getter.wGetBigFileUseCache_pkg(recorder.Url("/fw"), "fw.bin", folder, Record(calls), true, 10);
    ASSERT_TRUE(WaitForEnd(calls));
    ASSERT_EQ(calls->code, 10000);
    QFile result(target);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray("0123456789"));
    const QJsonArray records = recorder.Records();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].toObject().value("headers").toObject().value("range").toString(), "bytes=5-");
    EXPECT_EQ(records[1].toObject().value("headers").toObject().value("range").toString(), "bytes=0-");
}

TEST_F(BigFileTest, ACutDownloadKeepsItsDigestForTheResume)
{
    const QString url = Servers::Get().nginx.Url("/files/big.bin");
    const QString state = cache + ".md5";
    struct Case
    {
        const char *name;
        bool spoilState; // the kept state no longer belongs to the file
    };
    for (const Case &c : {Case{"the kept state is taken up", false}, Case{"a state of another file is not", true}}) {
        SCOPED_TRACE(c.name);
        QFile::remove(target);
        QFile::remove(cache);
        QFile::remove(state);
        {
            // Cut by the owner going away part-way: what came stays, with its digest beside it.
            ZAVWebFileGetter getter;
            auto calls = std::make_shared<Calls>();
            getter.wGetBigFileUseCache_pkg(url, "fw.bin", folder, Record(calls), true, int32_t(kBigSize));
            // The cut has to fall in the middle: 30 percent makes sure that bytes have arrived,
            // and the check after it that the download has not finished already.
            ASSERT_TRUE(zavtest::WaitFor([&]() { return !calls->progress.empty() && calls->progress.back() >= 30; }, 60000));
            ASSERT_FALSE(calls->Ended());
        }
        // Read only after the getter is gone, when nothing is written to the file any more. Both
        // the expected Range and the check of the kept state depend on this final size.
        const qint64 cut = QFileInfo(cache).size();
        ASSERT_GT(cut, 0);
        ASSERT_LT(cut, kBigSize);
        ASSERT_TRUE(QFile::exists(state));
        if (c.spoilState) {
            QFile f(state);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // Overwrites bytes 8 to 15 without changing the length of the state. Eight equal bytes
            // give the same number in either byte order, about 9.2 * 10^18, which can't be the
            // size of the cut file.
            f.seek(8);
            f.write(QByteArray(8, '\x7f')); // the size it claims to belong to
        }
        // Log lines of earlier cases and tests may still be there, so only the increase counts.
        const int keptBefore = zavtest::LogLinesWith("taken from the kept state", 0).size();
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        getter.wGetBigFileUseCache_pkg(url, "fw.bin", folder, Record(calls), true, int32_t(kBigSize));
        ASSERT_TRUE(WaitForEnd(calls, 60000));
        ASSERT_EQ(calls->code, 10000) << calls->SubCode();
        EXPECT_EQ(calls->json.value("md5").toString(), bigMd5);
        EXPECT_EQ(Md5OfFile(target), bigMd5);
        const int expectedKept = keptBefore + (c.spoilState ? 0 : 1);
        // Gives a line that is logged late the time to show up. In the spoiled case the expected
        // number is already there and the wait ends at once; the exact comparison after it rejects
        // a line too many.
        zavtest::WaitFor([&]() { return zavtest::LogLinesWith("taken from the kept state", 0).size() >= expectedKept; }, 10000);
        EXPECT_EQ(zavtest::LogLinesWith("taken from the kept state", 0).size(), expectedKept);
        EXPECT_FALSE(QFile::exists(state));
        // Also holds for the spoiled state: only the kept digest is given up, while the bytes on
        // disk are still used and the request continues at the cut.
        EXPECT_TRUE(NginxLogLine().startsWith(QString("206 \"bytes=%1-\"").arg(cut))) << NginxLogLine().toStdString();
    }
}

// A disk whose first write waits until the test opens it: the test can cancel a download while
// its first bytes are on their way to the file.
class HeldDiskWriter : public ZAVPlainFileWriter
{
public:
    // Shared by the test and the thread that writes. Both flags change only from false to true,
    // under the mutex, so once opened the gate lets every later write pass.
    struct Gate
    {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool open = false;
        bool WaitEntered()
        {
            std::unique_lock<std::mutex> lock(m);
            // Gives up after 60 seconds and returns false, so a download that never gets to write
            // fails the test and does not hang it.
            return cv.wait_for(lock, std::chrono::seconds(60), [this] { return entered; });
        }
        void Open()
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
            cv.notify_all();
        }
    };
    explicit HeldDiskWriter(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
    bool Write(const char *data, int64_t size) override
    {
        {
            std::unique_lock<std::mutex> lock(m_gate->m);
            // Announced before any byte reaches the file, so the test knows that a write is under
            // way and still incomplete.
            m_gate->entered = true;
            m_gate->cv.notify_all();
            // Waiting releases the mutex, which Open needs. There is no time limit here, so
            // whoever installs this writer must open the gate on every path.
            m_gate->cv.wait(lock, [this] { return m_gate->open; });
        }
        return ZAVPlainFileWriter::Write(data, size);
    }

private:
    std::shared_ptr<Gate> m_gate;
};

// Runs a download to its end; its result.
ZAVCurlDownload::Result Download(const ZAVCurlDownload::Request &request)
{
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    ZAVCurlDownload::Result result;
    // Declared after the mutex, the condition and the result that its callback uses, so it is
    // destroyed before them. The lock below is declared later still and is released first, so a
    // callback during destruction can still take the mutex.
    ZAVCurlDownload download(request, nullptr, [&](ZAVCurlDownload::Result r) {
        std::lock_guard<std::mutex> lock(m);
        result = std::move(r);
        ended = true;
        cv.notify_all();
    });
    download.Start();
    std::unique_lock<std::mutex> lock(m);
    // When 60 seconds pass without an end, the result is returned as it was first constructed, and
    // the caller's check of the outcome has to catch that.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; });
    return result;
}

// Cancelled while bytes are on their way to the file (the digest's copy of them taken or not):
// every byte that reached the file is in the digest kept beside it, which the next download
// takes up instead of reading the file back.
TEST_F(BigFileTest, ACancelWhileBytesGoToTheFileKeepsTheDigestOfTheFile)
{
    // Drives ZAVCurlDownload directly and not through the getter, so the test can cancel at an
    // exact moment. The folder must therefore be made here.
    QDir().mkpath(folder);
    ZAVCurlDownload::Request request;
    request.url = Servers::Get().nginx.Url("/files/big.bin").toUtf8();
    request.tls = ZAVWebTls::FromSettings();
    request.sendRange = true;
    request.expectedTotal = kBigSize;
    request.path = cache;
    request.statePath = cache + ".md5";
    auto gate = std::make_shared<HeldDiskWriter::Gate>();
    // The factory has to be in place before the download starts, so that its first write already
    // meets the gate.
    ZAVDownloadWriter::Install([gate] { return std::make_unique<HeldDiskWriter>(gate); });
    bool entered = false;
    ZAVCurlDownload::Result cut;
    {
        ZAVCurlDownload download(request, nullptr, [&cut](ZAVCurlDownload::Result r) { cut = std::move(r); });
        download.Start();
        // Only stored here and asserted after the block. An ASSERT at this point would leave the
        // test with the gate shut and the held writer still installed.
        entered = gate->WaitEntered();
        // Cancelled first and opened second, so the held write reaches the file after the cancel.
        // Cancel must not wait for the writer, since the gate opens only on the next line.
        download.Cancel();
        gate->Open();
    }
    // The resume below should write with the normal writer, and later tests as well. The cut
    // result is read only now, with the download destroyed and its callback done.
    ZAVDownloadWriter::Install(nullptr);
    ASSERT_TRUE(entered);
    EXPECT_EQ(cut.outcome, ZAVCurlDownload::Outcome::Cancelled);
    const qint64 kept = QFileInfo(cache).size();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, kBigSize);
    ASSERT_TRUE(QFile::exists(request.statePath)) << "the bytes in the file have their digest beside them";

    // The resume continues right after the last byte that reached the file, so a digest state that
    // covered fewer or more bytes would give a wrong MD5.
    request.offset = kept;
    const ZAVCurlDownload::Result resumed = Download(request);
    ASSERT_EQ(resumed.outcome, ZAVCurlDownload::Outcome::Done);
    // The right MD5 alone would not do, since it could also come from reading the file back; this
    // flag tells the two ways apart.
    EXPECT_TRUE(resumed.digestFromState);
    EXPECT_EQ(QString::fromLatin1(resumed.md5.toHex()), bigMd5);
    EXPECT_EQ(Md5OfFile(cache), bigMd5);
    EXPECT_FALSE(QFile::exists(request.statePath)) << "a finished file keeps no state";
}

TEST_F(BigFileTest, A206IsTakenOnlyWhenItsStartAndTotalAreTheFiles)
{
    auto &recorder = Servers::Get().recorder;
    struct Case
    {
        const char *name;
        const char *contentRange;
        int code;
    };
    // The server gives the same answer to every request: a wrong one is never taken, the first
    // request is followed by one fresh request from byte 0, and that failing too ends the download.
    const Case cases[] = {
        {"start and total right", "bytes 5-9/10", 10000},
        {"total of another file", "bytes 5-9/12", 10001},
        {"total unknown", "bytes 5-9/*", 10001},
        {"start elsewhere", "bytes 4-8/10", 10001},
        {"not a range", "pages 5-9/10", 10001},
    };
    // The file holds 01234 and should have 10 bytes, so only a range that starts at 5 with a total
    // of 10 fits, giving 0123456789. A rejected answer leads to a second request from 0, and the
    // same answer does not start there either.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        recorder.SetScript(QJsonObject{{"/fw", QJsonObject{{"status", 206}, {"body", "56789"},
                                                            {"content_type", "application/octet-stream"},
                                                            {"headers", QJsonObject{{"Content-Range", c.contentRange}}}}}});
        recorder.ClearRecords();
        // The first case leaves a finished target of 10 bytes, which would answer the next one
        // without any request.
        QFile::remove(target);
        QDir().mkpath(folder);
        QFile partial(cache);
        ASSERT_TRUE(partial.open(QIODevice::WriteOnly | QIODevice::Truncate));
        partial.write("01234");
        partial.close();
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        getter.wGetBigFileUseCache_pkg(recorder.Url("/fw"), "fw.bin", folder, Record(calls), true, 10);
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->finals, 1);
        ASSERT_EQ(calls->code, c.code);
        const QJsonArray records = recorder.Records();
        if (c.code == 10000) {
            QFile result(target);
            ASSERT_TRUE(result.open(QIODevice::ReadOnly));
            EXPECT_EQ(result.readAll(), QByteArray("0123456789"));
            EXPECT_EQ(calls->json.value("md5").toString(),
                      QString::fromLatin1(QCryptographicHash::hash("0123456789", QCryptographicHash::Md5).toHex()));
            // The right answer is used straight away; a second record would mean that the download
            // had started over.
            EXPECT_EQ(records.size(), 1);
            continue;
        }
        EXPECT_EQ(calls->SubCode(), QNetworkReply::ProtocolFailure);
        EXPECT_FALSE(QFile::exists(target));
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(records[0].toObject().value("headers").toObject().value("range").toString(), "bytes=5-");
        EXPECT_EQ(records[1].toObject().value("headers").toObject().value("range").toString(), "bytes=0-");
    }
}

TEST_F(BigFileTest, ADiskSlowerThanTheNetworkKeepsMemoryWithinItsBound)
{
    if (!InMemoryProbe("BigFileTest.ADiskSlowerThanTheNetworkKeepsMemoryWithinItsBound"))
        return;
    // Far more than the bound, so a download that piled up what the disk had not taken yet
    // would be seen.
    constexpr qint64 kHugeSize = 96 * 1024 * 1024;
    // In KiB, like the figures it is compared with: 20480 against the 98304 KiB of the file. A
    // download that kept most of the file in memory would pass it several times over.
    constexpr qint64 kBoundKiB = 20 * 1024;
    const QString hugePath = ServedFile("huge.bin", kHugeSize);
    const QString hugeMd5 = Md5OfFile(hugePath);
    ZAVDownloadWriter::Install([]() { return std::make_unique<SlowDiskWriter>(); });
    {
        // A first run leaves the libraries' own one-time allocations (TLS, threads) out of the figure.
        ZAVWebFileGetter warm;
        auto calls = std::make_shared<Calls>();
        warm.wGetBigFileUseCache(Servers::Get().nginx.Url("/files/small.bin"), "warm.bin", folder, Record(calls),
                                 false, 100 * 1024);
        ASSERT_TRUE(WaitForEnd(calls));
    }
    // The peak is a high-water mark over the whole life of the process, so it is set back after
    // the warm-up. An idle figure of 40000 and a peak of 55000 would give 15000 KiB, within the
    // bound.
    ASSERT_TRUE(ResetPeakRss());
    const qint64 idleKiB = StatusKiB("VmRSS:");
    ZAVWebFileGetter getter;
    auto calls = std::make_shared<Calls>();
    getter.wGetBigFileUseCache(Servers::Get().nginx.Url("/files/huge.bin"), "huge.bin", folder, Record(calls), false,
                               int32_t(kHugeSize));
    const bool ended = WaitForEnd(calls, 300000);
    // Taken before the digests and checks below, so their own memory use does not count.
    const qint64 peakKiB = StatusKiB("VmHWM:");
    // Comes before the first ASSERT that could end the test, so the slow disk does not stay
    // installed for others.
    ZAVDownloadWriter::Install(nullptr);
    ASSERT_TRUE(ended);
    ASSERT_EQ(calls->code, 10000) << calls->SubCode();
    EXPECT_EQ(Md5OfFile(folder + "/huge.bin"), hugeMd5);
    EXPECT_EQ(calls->json.value("md5").toString(), hugeMd5);
    ASSERT_GT(idleKiB, 0);
    EXPECT_LE(peakKiB - idleKiB, kBoundKiB) << "idle " << idleKiB << " KiB, peak " << peakKiB << " KiB";
    QFile::remove(folder + "/huge.bin");
    // The served copy goes too, to give back its 96 MiB; ServedFile would make a new one with
    // other content.
    QFile::remove(hugePath);
}

TEST_F(BigFileTest, FailuresEndOnceAndKeepTheCacheOnlyForThePackageForm)
{
    auto &recorder = Servers::Get().recorder;
    const QByteArray payload(4000, 'c');
    recorder.SetScript(QJsonObject{{"/cut", QJsonObject{{"body", QString::fromLatin1(payload)}, {"mode", "cut"},
                                                         {"cut_at", 1500}, {"content_type", "application/octet-stream"}}}});
    struct Case
    {
        const char *name;
        QString url;
        bool pkg;
        int subCode;
        qint64 cacheLeft; // -1: no cache file
    };
    // Cut after 1500 bytes, the same answer leaves nothing in the plain form and 1500 bytes in the
    // package form. The last three fail without a usable body, so even the package form keeps no
    // cache file, and an error page must not end up in one.
    const Case cases[] = {
        {"cut, plain form", recorder.Url("/cut"), false, QNetworkReply::RemoteHostClosedError, -1},
        {"cut, package form keeps what arrived", recorder.Url("/cut"), true, QNetworkReply::RemoteHostClosedError, 1500},
        {"404", Servers::Get().nginx.Url("/files/missing.bin"), true, QNetworkReply::ContentNotFoundError, -1},
        {"redirect down to http", Servers::Get().nginx.Url("/redirect/downgrade"), true,
         QNetworkReply::InsecureRedirectError, -1},
        {"no local file address", QStringLiteral("file:///etc/hostname"), true, QNetworkReply::ProtocolUnknownError, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(cache);
        QFile::remove(target);
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        if (c.pkg)
            getter.wGetBigFileUseCache_pkg(c.url, "fw.bin", folder, Record(calls), true, 4000);
        else
            getter.wGetBigFileUseCache(c.url, "fw.bin", folder, Record(calls), true, 4000);
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(calls->code, 10001);
        // Type 3 stands for all the failures in this table; a failure to write or rename the local
        // file has type 4, as the test of local write failures shows.
        EXPECT_EQ(calls->TypeCode(), 3);
        EXPECT_EQ(calls->SubCode(), c.subCode);
        EXPECT_FALSE(QFile::exists(target));
        EXPECT_EQ(QFileInfo(cache).exists() ? QFileInfo(cache).size() : -1, c.cacheLeft);
        // 100 is reserved for a complete file, so a failed download must stop short of it.
        for (int p : calls->progress)
            EXPECT_LT(p, 100);
    }
}

// A body that never ends, or is longer than the file, stops as soon as the file would pass the
// size it must have (or the bound of a download of no known size) and fails: the disk never holds
// more, and nothing of it is kept to resume from.
TEST_F(BigFileTest, ABodyLongerThanTheFileStopsAtItsSize)
{
    constexpr int32_t kModuleSize = 3000;
    constexpr int64_t kUnknownCap = 1024 * 1024;
    auto &recorder = Servers::Get().recorder;
    recorder.SetScript(QJsonObject{{"/endless", QJsonObject{{"mode", "endless"}}}});
    // Lowers the bound for downloads of unknown size to 1 MiB, so that case ends quickly and fits
    // on the small disk.
    ZAVKeyStore::SetOverride(QStringLiteral("web_download_max_bytes"), QByteArray::number(qlonglong(kUnknownCap)));
    ZAVDownloadWriter::Install([]() { return std::make_unique<SmallDiskWriter>(); });
    struct Case
    {
        const char *name;
        QString url;
        bool pkg;
        int32_t expected;
        int64_t mostOnDisk;
    };
    // INT32_MAX as the expected size means that none is known, so the bound of 1 MiB applies in
    // place of the 3000 bytes. In the last case nginx announces 12583233 bytes up front, so the
    // download has to fail before a single byte is written.
    const Case cases[] = {
        {"never ends, size from the list", recorder.Url("/endless"), false, kModuleSize, kModuleSize},
        {"never ends, package form", recorder.Url("/endless"), true, kModuleSize, kModuleSize},
        {"never ends, no size known", recorder.Url("/endless"), true, INT32_MAX, kUnknownCap},
        {"announces more than the file", Servers::Get().nginx.Url("/files/big.bin"), false, kModuleSize, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(cache);
        QFile::remove(target);
        // The maximum is kept for the whole class, so without this a case would be judged by the
        // figure of the one before.
        SmallDiskWriter::Largest() = 0;
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        if (c.pkg)
            getter.wGetBigFileUseCache_pkg(c.url, "fw.bin", folder, Record(calls), true, c.expected);
        else
            getter.wGetBigFileUseCache(c.url, "fw.bin", folder, Record(calls), false, c.expected);
        ASSERT_TRUE(WaitForEnd(calls, 60000));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(calls->code, 10001);
        EXPECT_EQ(calls->TypeCode(), 3);
        EXPECT_EQ(calls->SubCode(), ZAVWebFileGetter::kSubCode_TooLarge);
        EXPECT_LE(SmallDiskWriter::Largest(), c.mostOnDisk);
        EXPECT_FALSE(QFile::exists(target));
        EXPECT_FALSE(QFile::exists(cache));
    }
    ZAVDownloadWriter::Install(nullptr);
    ZAVKeyStore::SetOverride(QStringLiteral("web_download_max_bytes"), QByteArray());
    // Shows that the override is really gone and later tests get the default bound again.
    EXPECT_EQ(ZAVWebFileGetter::DownloadCap(), ZAVWebFileGetter::kDefaultDownloadCap);
}

TEST_F(BigFileTest, LocalWriteFailuresAreFailuresNotWrongFiles)
{
    const QString url = Servers::Get().nginx.Url("/files/big.bin");
    {
        SCOPED_TRACE("append fails (disk full)");
        QDir().mkpath(folder);
        // On Linux each write to /dev/full fails as if the disk had no room left. Through the link
        // the cache file opens normally, and the error comes only with the data.
        ASSERT_TRUE(QFile::link("/dev/full", cache));
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        getter.wGetBigFileUseCache_pkg(url, "fw.bin", folder, Record(calls), true, int32_t(kBigSize));
        ASSERT_TRUE(WaitForEnd(calls, 60000));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(calls->code, 10001);
        EXPECT_EQ(calls->TypeCode(), 4);
        EXPECT_FALSE(QFile::exists(target));
        // Removes the link and not the device, so that the second part can use a real cache file
        // under the same name.
        QFile::remove(cache);
    }
    {
        SCOPED_TRACE("the target cannot be replaced");
        // Makes the target a folder with something in it, which a file can't be renamed over, so
        // only the very last step of the download fails.
        QDir().mkpath(target + "/occupied");
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        getter.wGetBigFileUseCache_pkg(url, "fw.bin", folder, Record(calls), true, int32_t(kBigSize));
        ASSERT_TRUE(WaitForEnd(calls, 60000));
        EXPECT_EQ(calls->finals, 1);
        EXPECT_EQ(calls->code, 10001);
        EXPECT_EQ(calls->TypeCode(), 4);
        // The whole download stays in the cache file for the next attempt.
        EXPECT_EQ(Md5OfFile(cache), bigMd5);
        EXPECT_TRUE(zavtest::HasLogLine("can't rename file use cache"));
    }
}

TEST_F(BigFileTest, ServerGivenNamesNeverLeaveTheirFolder)
{
    for (const char *name : {"../escape.bin", "a/b.bin", "..", "", "a\\b.bin"}) {
        SCOPED_TRACE(name);
        ZAVWebFileGetter getter;
        auto calls = std::make_shared<Calls>();
        // The address is good and the size right, so only the name can be the cause of the
        // failure. From dir/cache/firmware the first name would lead to dir/cache/escape.bin, the
        // path checked below.
        getter.wGetBigFileUseCache(Servers::Get().nginx.Url("/files/small.bin"), QString::fromLatin1(name), folder,
                                   Record(calls), false, 100 * 1024);
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->code, 10001);
        EXPECT_FALSE(QFile::exists(dir.path() + "/cache/escape.bin"));
    }
    // The name is judged after percent decoding: a%2Fb becomes a/b and is refused with an empty
    // name, while %20 becomes a plain space. The query after the question mark is not part of the
    // name.
    const std::pair<const char *, const char *> names[] = {
        {"https://h/files/fw%2F..%2F..%2Fx.bin", ""}, {"https://h/files/a%2Fb", ""}, {"https://h/files/..", ""},
        {"https://h/files/nfz%20pack.bin", "nfz pack.bin"}, {"https://h/files/data.bin?x=1", "data.bin"},
    };
    for (const auto &n : names)
        EXPECT_EQ(ZAVWebFileGetter::CacheNameOf(QUrl(QString::fromLatin1(n.first))), QString::fromLatin1(n.second))
            << n.first;
}

TEST_F(BigFileTest, ASilentServerTimesTheDownloadOutOnTheClock)
{
    auto clock = std::make_shared<ZAVManualClock>();
    // Installed before the getter is made, so the guard time of the download is measured on this
    // clock from the start.
    ZAVClock::Install(clock);
    auto &recorder = Servers::Get().recorder;
    recorder.SetScript(QJsonObject{{"/stall", QJsonObject{{"mode", "stall"}}}});
    recorder.ClearRecords();
    ZAVWebFileGetter getter;
    auto calls = std::make_shared<Calls>();
    getter.wGetBigFileUseCache_pkg(recorder.Url("/stall"), "fw.bin", folder, Record(calls), true, 4000);
    // The request must have arrived before the clock moves; otherwise the test would not show a
    // server that took it and stayed silent.
    ASSERT_TRUE(recorder.WaitForRecords(1));
    // Stops one millisecond short of the limit, and the events run next give a timer that fires
    // too early its chance to show. The last millisecond then has to end the download.
    clock->AdvanceMs(ZAVWebFileGetter::kGuardMs - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(calls->Ended());
    clock->AdvanceMs(1);
    ASSERT_TRUE(WaitForEnd(calls));
    EXPECT_EQ(calls->finals, 1);
    EXPECT_EQ(calls->code, 10002);
    EXPECT_EQ(calls->SubCode(), 10002);
}

TEST_F(BigFileTest, ASecondDownloadTakesOverTheFirst)
{
    ZAVWebFileGetter getter;
    auto first = std::make_shared<Calls>();
    auto second = std::make_shared<Calls>();
    getter.wGetBigFileUseCache(Servers::Get().nginx.Url("/files/big.bin"), "one.bin", folder, Record(first), false,
                               int32_t(kBigSize));
    // The same getter is used while its first download still runs, so this call cancels it. The
    // different names let the test check that only the second leaves a file.
    getter.wGetBigFileUseCache(Servers::Get().nginx.Url("/files/big.bin"), "two.bin", folder, Record(second), false,
                               int32_t(kBigSize));
    ASSERT_TRUE(WaitForEnd(second, 60000));
    // The download that was pushed aside still reports its end, exactly once, so its caller is not
    // left waiting.
    EXPECT_EQ(first->finals, 1);
    EXPECT_EQ(first->code, 10001);
    EXPECT_EQ(first->SubCode(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(second->code, 10000) << second->TypeCode() << "/" << second->SubCode();
    EXPECT_EQ(Md5OfFile(folder + "/two.bin"), bigMd5);
    EXPECT_FALSE(QFile::exists(folder + "/one.bin"));
}

TEST_F(BigFileTest, SmallFilesAreServedFromTheCacheWhenAllowed)
{
    const QString url = Servers::Get().nginx.Url("/files/small.bin");
    // This cache is not inside the temporary folder of the test, so a file from an earlier run may
    // still be there and would spoil the first check.
    QFile::remove(ZAVWebFileGetter::SmallFileCacheFolder() + "/small.bin");
    QDir().mkpath(ZAVWebFileGetter::SmallFileCacheFolder());
    QFile served(Servers::Get().filesFolder + "/small.bin");
    ASSERT_TRUE(served.open(QIODevice::ReadOnly));
    const QByteArray bytes = served.readAll();
    ZAVWebFileGetter getter;
    {
        auto calls = std::make_shared<Calls>();
        getter.wGetFileUseCache(url, false, Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->body, bytes);
        // With false the bytes are handed over but not stored, which also makes sure that the next
        // block has to fetch them from the server.
        EXPECT_FALSE(QFile::exists(ZAVWebFileGetter::SmallFileCacheFolder() + "/small.bin"));
    }
    {
        auto calls = std::make_shared<Calls>();
        getter.wGetFileUseCache(url, true, Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->body, bytes);
        EXPECT_TRUE(QFile::exists(ZAVWebFileGetter::SmallFileCacheFolder() + "/small.bin"));
        // The user's downloads are the owner's only.
        EXPECT_EQ(zavtest::FileMode(ZAVWebFileGetter::SmallFileCacheFolder() + "/small.bin"), 0600);
    }
    {
        // Now from disk: no request (the address would fail), 100 then the bytes.
        auto calls = std::make_shared<Calls>();
        // The path and port differ from the earlier address and only the last part, small.bin, is
        // the same. The answer still comes from the cache, so an entry is found by its file name
        // alone.
        getter.wGetFileUseCache(QStringLiteral("https://127.0.0.1:%1/gone/small.bin").arg(zavtest::FreePort()), true,
                                Record(calls));
        ASSERT_TRUE(WaitForEnd(calls));
        EXPECT_EQ(calls->code, 10000);
        EXPECT_EQ(calls->body, bytes);
        EXPECT_EQ(calls->progress, std::vector<int>{100});
    }
}

} // namespace
