/*
 * Follows log lines on their way to the log window: ZAVLogger hands a finished line to the window
 * entry, which works out its tag and whether it replaces the line before, and ZAVLogUiService
 * emits it as JSON text through its Out signal. An OutLog attached to the service records these
 * texts, so no real viewer is needed. Lines of the page "cmd" take a detour over a queue and a
 * drain thread, which the tests hold still with a Gate or a clock moved by hand. The remaining
 * tests cover the numbered pages of ZAVLogIds and the start, crash, exit and connection of the
 * viewer process, played by a shell script. The service and the clock are process-wide, so each
 * has to be gone before a test that counts on its absence.
 */
#include "ZAVClock.h"
#include "ZAVLogIds.h"
#include "ZAVLogUiEntry.h"
#include "ZAVLogUiService.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Every Out text, parsed, with the thread that emitted it; filled from any thread.
class OutLog
{
public:
    // The direct connection runs the lambda on the thread that emits, which is what makes
    // currentThread() the emitter; a queued one would record the service's thread each time. The
    // lambda keeps a pointer to this object, so it must not be moved, and nothing may be emitted
    // once it is gone.
    explicit OutLog(ZAVLogUiService *service)
    {
        QObject::connect(service, &ZAVLogUiService::Out, service, [this](const QString &msg) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_texts << msg;
            m_events << QJsonDocument::fromJson(msg.toUtf8()).object();
            m_threads << QThread::currentThread();
        }, Qt::DirectConnection);
    }
    // Events of one page, in order.
    QList<QJsonObject> Page(const QString &page) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QList<QJsonObject> out;
        for (const QJsonObject &e : m_events)
            if (e.value("PAGE").toString() == page)
                out << e;
        return out;
    }
    QList<QThread *> ThreadsOf(const QString &page) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QList<QThread *> out;
        // The lists grow together under one lock, so index i means the same emission in both.
        for (int i = 0; i < m_events.size(); ++i)
            if (m_events[i].value("PAGE").toString() == page)
                out << m_threads[i];
        return out;
    }
    QStringList Texts() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }
    QStringList Contents(const QString &page) const
    {
        // Takes no lock of its own: Page() locks m_mutex, and locking a std::mutex twice on one
        // thread is undefined. Events without a CONTENT, such as "show", give an empty string.
        QStringList out;
        for (const QJsonObject &e : Page(page))
            out << e.value("CONTENT").toString();
        return out;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_mutex;
    QStringList m_texts;
    QList<QJsonObject> m_events;
    QList<QThread *> m_threads;
};

// A service whose viewer program does not exist: nothing is started and nothing is waited for.
std::unique_ptr<ZAVLogUiService> QuietService()
{
    // Static, so the folder outlasts each service that was given its path.
    static QTemporaryDir empty(zavtest::TempRoot() + "/no-viewer-XXXXXX");
    ZAVLogUiService::Options options;
    options.viewerDir = empty.path();
    options.connectWaitMs = 0;
    options.killWaitMs = 5000;
    return std::make_unique<ZAVLogUiService>(options, nullptr);
}

// A pace that blocks the drain thread until the test lets it go on.
class Gate
{
public:
    void Pace(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Counted before the wait, so Calls() includes the pause in progress: 1 means that the
        // first pause has begun, not that it is over.
        ++m_calls;
        m_lastMs = ms;
        m_cv.notify_all();
        // Permits are counted, so a Release() that comes before the wait is not lost. An open gate
        // lets all calls through and uses up no permits.
        m_cv.wait(lock, [this] { return m_open || m_permits > 0; });
        if (!m_open)
            --m_permits;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_permits;
        m_cv.notify_all();
    }
    // Lets the current pause and all later ones through; there is no way to close the gate again.
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    int LastMs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastMs;
    }
    // The function returned holds a pointer to this gate, so the gate must outlive the entry that
    // uses it.
    ZAVLogUiEntry::Pace Fn()
    {
        return [this](int ms) { Pace(ms); };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_calls = 0;
    int m_lastMs = 0;
    int m_permits = 0;
    bool m_open = false;
};

} // namespace

TEST(ZAVLogUiEntry, ProgressLinesAreReplacedByTheNextLine)
{
    auto service = QuietService();
    OutLog out(service.get());
    ZAVLogUiEntry entry;
    const QString page = "pg-progress";
    // A leading "\r" marks a progress line and is stripped. "10%" is appended because "A" before
    // it is no progress line, "20%" replaces "10%" and "B" replaces "20%". Empty texts emit
    // nothing and leave the flag alone, so "D" still replaces "30%": nine calls, seven events.
    for (const char *msg : {"A", "\r10%", "\r20%", "B", "C", "", "\r30%", "", "D"})
        entry.SafeAdd(page, QString::fromLatin1(msg), "INFO");
    const QList<QJsonObject> events = out.Page(page);
    const QStringList contents = {"A", "10%", "20%", "B", "C", "30%", "D"};
    const QStringList ops = {"APPEND", "APPEND", "REPLACE", "REPLACE", "APPEND", "APPEND", "REPLACE"};
    ASSERT_EQ(events.size(), contents.size());
    for (int i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].value("CONTENT").toString(), contents[i]) << i;
        EXPECT_EQ(events[i].value("EXT_OP").toString(), ops[i]) << i;
        EXPECT_EQ(events[i].value("EVENT").toString(), "output");
        EXPECT_EQ(events[i].value("LEVEL").toString(), "INFO");
    }
    // Pages keep their own flags.
    entry.SafeAdd("pg-a", "\rx", "INFO");
    entry.SafeAdd("pg-b", "y", "INFO");
    entry.SafeAdd("pg-a", "z", "INFO");
    // "y" comes right after the progress line of pg-a, yet it is appended, and it does not use up
    // the flag that makes "z" a replacement.
    EXPECT_EQ(out.Page("pg-b").value(0).value("EXT_OP").toString(), "APPEND");
    EXPECT_EQ(out.Page("pg-a").value(1).value("EXT_OP").toString(), "REPLACE");
}

TEST(ZAVLogUiEntry, TagIsTheFirstBracketedWord)
{
    auto service = QuietService();
    OutLog out(service.get());
    ZAVLogUiEntry entry;
    struct Case
    {
        const char *content;
        QStringList tags;
    };
    // A tag is a bracket holding one word, with white space allowed after it. The time stamp fails
    // because more text follows its first blank, and "Mod-X" because of the hyphen, so "inner" is
    // taken. In "[a-b] [x_1 ] [y]" the search stops at "x_1", and a blank bracket gives no tag.
    // Letters outside ASCII count as word characters.
    const Case cases[] = {
        {"[2026_01_15 12:00:00.000][ZAVCmdIo                 ] open", {"ZAVCmdIo"}},
        {"[2026_01_15 12:00:00.000][Mod-X                    ] text [inner] more", {"inner"}},
        {"no brackets at all", {}},
        {"[a-b] [x_1 ] [y]", {"x_1"}},
        {"[ ] [] [\t]", {}},
        {"[Tab\t]", {"Tab"}},
        {"[ünï]", {"ünï"}},
    };
    for (const Case &c : cases)
        entry.SafeAdd("pg-tags", QString::fromUtf8(c.content), "WARN");
    const QList<QJsonObject> events = out.Page("pg-tags");
    ASSERT_EQ(events.size(), int(std::size(cases)));
    for (int i = 0; i < events.size(); ++i) {
        // Whole lists are compared, so a second tag fails as well as a wrong or missing one.
        QStringList tags;
        for (const QJsonValue &v : events[i].value("TAGS").toArray())
            tags << v.toString();
        EXPECT_EQ(tags, cases[i].tags) << cases[i].content;
    }
}

TEST(ZAVLogUiService, EventTexts)
{
    auto service = QuietService();
    OutLog out(service.get());
    service->Show("p");
    service->Hide("p");
    service->Clear("p");
    service->Close("p");
    ZAVLogItem item;
    item.page = "p";
    item.level = "ERROR";
    item.content = "line";
    item.ext_op = "APPEND";
    item.tags << "Mod";
    service->Log(item);
    const QStringList texts = out.Texts();
    ASSERT_EQ(texts.size(), 5);
    // The texts are compared byte for byte: keys in alphabetical order, as QJsonObject keeps them,
    // four blanks of indent and a newline at the end. A new key in an event changes these texts.
    EXPECT_EQ(texts[0], "{\n    \"EVENT\": \"show\",\n    \"PAGE\": \"p\"\n}\n");
    EXPECT_EQ(texts[1], "{\n    \"EVENT\": \"hide\",\n    \"PAGE\": \"p\"\n}\n");
    EXPECT_EQ(texts[2], "{\n    \"EVENT\": \"clear\",\n    \"PAGE\": \"p\"\n}\n");
    EXPECT_EQ(texts[3], "{\n    \"EVENT\": \"close\",\n    \"PAGE\": \"p\"\n}\n");
    EXPECT_EQ(texts[4], "{\n    \"CONTENT\": \"line\",\n    \"EVENT\": \"output\",\n    \"EXT_OP\": \"APPEND\",\n"
                        "    \"LEVEL\": \"ERROR\",\n    \"PAGE\": \"p\",\n    \"TAGS\": [\n        \"Mod\"\n    ]\n}\n");
    EXPECT_EQ(ZAVLogUiService::Ptr(), service.get());
    service.reset();
    // Ptr() must go back to null with the service, since callers use it to tell whether there is
    // one.
    EXPECT_EQ(ZAVLogUiService::Ptr(), nullptr);
}

// Lines finished on another thread are handled on the entry's thread; without a service
// nothing is emitted at all.
TEST(ZAVLogUiEntry, ForwardCrossesToTheEntrysThreadOnlyWithAService)
{
    // Made while no service exists, and used again below once there is one: the entry must look
    // for the service at each Forward, not just when it is built.
    ZAVLogUiEntry entry;
    bool emitted = false;
    QObject::connect(&entry, &ZAVLogUiEntry::HasMsgtoAdd, [&] { emitted = true; });
    entry.Forward("pg-none", "x", "INFO");
    EXPECT_FALSE(emitted);

    auto service = QuietService();
    OutLog out(service.get());
    std::thread worker([&] { entry.Forward("pg-thread", "from worker", "INFO"); });
    // The worker is gone before the wait begins, so the line can only arrive through this thread's
    // event queue.
    worker.join();
    ASSERT_TRUE(zavtest::WaitFor([&] { return out.Page("pg-thread").size() == 1; }));
    EXPECT_EQ(out.ThreadsOf("pg-thread").value(0), QThread::currentThread());
    EXPECT_EQ(out.Contents("pg-thread"), QStringList{"from worker"});
}

// The page "cmd" leaves from the drain thread, one line per pace step, in order.
TEST(ZAVLogUiEntry, CmdPageIsPacedFromTheDrainThread)
{
    auto service = QuietService();
    OutLog out(service.get());
    Gate gate;
    {
        // The entry lives in an inner block so that it is destroyed before gate and out, which its
        // drain thread uses.
        ZAVLogUiEntry entry(nullptr, gate.Fn());
        for (const char *msg : {"c1", "c2", "c3"})
            entry.SafeAdd("cmd", msg, "DEBUG");
        for (int sent = 1; sent <= 3; ++sent) {
            // A line is emitted first and its pause follows, so once pause number `sent` has
            // begun, that many lines are out and the next one is held back.
            ASSERT_TRUE(zavtest::WaitFor([&] { return gate.Calls() == sent; }));
            // The drain thread is held in its pause: exactly `sent` lines are out.
            EXPECT_EQ(out.Page("cmd").size(), sent);
            EXPECT_EQ(gate.LastMs(), 50);
            gate.Release();
        }
        // Opened before the entry is destroyed, so that its end cannot meet a drain thread still
        // held in the gate.
        gate.Open();
    }
    // Read after the entry is gone, when no further line can be added.
    EXPECT_EQ(out.Contents("cmd"), (QStringList{"c1", "c2", "c3"}));
    for (QThread *t : out.ThreadsOf("cmd"))
        EXPECT_NE(t, QThread::currentThread());
}

// Without a pace of its own the entry waits on the process clock: a clock held by hand lets the
// next "cmd" line out only once it has moved on by the pace, and an entry destroyed in the middle
// of a pace does not wait for the clock.
TEST(ZAVLogUiEntry, CmdPageIsPacedOnTheProcessClock)
{
    auto clock = std::make_shared<ZAVManualClock>();
    // Installed before the entry exists, so that its first pause is already measured on this
    // clock.
    ZAVClock::Install(clock);
    auto service = QuietService();
    OutLog out(service.get());
    {
        ZAVLogUiEntry entry;
        for (const char *msg : {"c1", "c2", "c3"})
            entry.SafeAdd("cmd", msg, "DEBUG");
        ASSERT_TRUE(zavtest::WaitFor([&] { return out.Page("cmd").size() == 1; }));
        // One millisecond short of the 50 ms pace: "c2" has to stay back now and come out with the
        // next step.
        clock->AdvanceMs(49);
        EXPECT_EQ(out.Page("cmd").size(), 1);
        clock->AdvanceMs(1);
        ASSERT_TRUE(zavtest::WaitFor([&] { return out.Page("cmd").size() == 2; }));
        EXPECT_EQ(out.Contents("cmd"), (QStringList{"c1", "c2"}));
    }
    // "c3" was still queued when the entry was destroyed; it is dropped, not sent on the way out.
    EXPECT_EQ(out.Contents("cmd"), (QStringList{"c1", "c2"}));
    // Takes the hand-held clock out again, or later tests would wait on a clock that nobody moves.
    ZAVClock::Install(nullptr);
}

TEST(ZAVLogUiEntry, CmdQueueDropsEverythingPastItsBound)
{
    struct Case
    {
        int waiting;
        bool dropped;
    };
    // The bound is checked when a line is added. With 1000 lines waiting "new" just joins them;
    // with 1001 waiting the whole queue is thrown away first, "old 0" included, and only "new" is
    // left in it.
    for (const Case c : {Case{1000, false}, Case{1001, true}}) {
        SCOPED_TRACE(c.waiting);
        auto service = QuietService();
        OutLog out(service.get());
        Gate gate;
        ZAVLogUiEntry entry(nullptr, gate.Fn());
        entry.SafeAdd("cmd", "first", "INFO");
        // Once "first" is held in its pause nothing leaves the queue, so the number waiting is
        // exactly c.waiting.
        ASSERT_TRUE(zavtest::WaitFor([&] { return gate.Calls() == 1; }));
        for (int i = 0; i < c.waiting; ++i)
            entry.SafeAdd("cmd", QString("old %1").arg(i), "INFO");
        entry.SafeAdd("cmd", "new", "INFO");
        gate.Open();
        // "new" is the last line queued, so once it is out everything still queued before it is too.
        ASSERT_TRUE(zavtest::WaitFor([&] { return out.Contents("cmd").contains("new"); }, 30000));
        const QStringList contents = out.Contents("cmd");
        if (c.dropped) {
            EXPECT_EQ(contents, (QStringList{"first", "new"}));
        } else {
            // "first", the 1000 old lines and "new" make 1002.
            ASSERT_EQ(contents.size(), c.waiting + 2);
            EXPECT_EQ(contents[1], "old 0");
            EXPECT_EQ(contents.last(), "new");
        }
    }
}

// Finished log lines reach the window with their level texts; the module is the tag.
TEST(ZAVLogger, WindowGetsEveryLevelAndProgressLines)
{
    // The window is process-wide and an earlier test may have made it already.
    if (!ZAVLogger::IsDebuggerWindowExist())
        ZAVLogger::CreateDebuggerWindow();
    EXPECT_TRUE(ZAVLogger::IsDebuggerWindowExist());
    auto service = QuietService();
    OutLog out(service.get());
    const QString page = "pg-levels";
    // The texts belong to the numbers below by position: 4 reads as INFO again and 5 as ERROR,
    // while 7 and -1 lie outside the known levels. "UNKOWN" is spelled as the logger emits it.
    const QStringList levels = {"ERROR", "WARN", "INFO", "DEBUG", "INFO", "ERROR", "UNKOWN", "UNKOWN"};
    const int numbers[] = {0, 1, 2, 3, 4, 5, 7, -1};
    for (int lv : numbers)
        ZAVLogger(ZAVLogger::SECTION("WinModule"), page, "WinModule::f", __LINE__, lv).Dump() << "level " << lv;
    { ZAVLogger nothing(ZAVLogger::SECTION("WinModule"), page, "WinModule::f", __LINE__, 2); }
    // The format gives "40%". It is appended because the line before it was an ordinary one, and
    // being a progress line it is replaced by "done".
    ZAVLogger(ZAVLogger::SECTION("WinModule"), page, "WinModule::f", __LINE__, 2).print_r("%d%%", 40);
    ZAVLogger(ZAVLogger::SECTION("WinModule"), page, "WinModule::f", __LINE__, 2).Dump() << "done\n";
    const QList<QJsonObject> events = out.Page(page);
    // Eight levels, the progress line and "done" make ten; the logger destroyed without any text
    // adds no event.
    ASSERT_EQ(events.size(), 10);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(events[i].value("LEVEL").toString(), levels[i]) << i;
        EXPECT_TRUE(events[i].value("CONTENT").toString().endsWith(QString("] level %1").arg(numbers[i])));
        EXPECT_EQ(events[i].value("TAGS").toArray(), QJsonArray{"WinModule"});
    }
    EXPECT_TRUE(events[8].value("CONTENT").toString().startsWith("["));
    EXPECT_TRUE(events[8].value("CONTENT").toString().endsWith("] 40%"));
    EXPECT_EQ(events[8].value("EXT_OP").toString(), "APPEND");
    // The newline written after "done" does not reach the window.
    EXPECT_TRUE(events[9].value("CONTENT").toString().endsWith("] done"));
    EXPECT_EQ(events[9].value("EXT_OP").toString(), "REPLACE");
}

TEST(ZAVLogIds, NumberedMessagesAndPages)
{
    {
        // No service: nothing is sent and nothing registered; a close keeps the id.
        ZAVLogIds ids;
        ids.Show(7);
        EXPECT_FALSE(ids.IsExists(7));
        ids.SetIdName(3, "ids-three");
        ids.Close(3);
        EXPECT_TRUE(ids.IsExists(3));
    }
    auto service = QuietService();
    OutLog out(service.get());
    {
        ZAVLogIds ids;
        ids.SetIdName(1, "ids-one");
        ids.AddMsg(1, "hello");
        ids.AddMsg(1, QString::fromUtf8("wörld"));
        // The count is padded to five columns and runs on per id.
        EXPECT_EQ(out.Contents("ids-one"), (QStringList{"[    1] hello", QString::fromUtf8("[    2] wörld")}));
        // A key that is absent reads as an empty string too, so this holds whether the key is
        // empty or left out.
        EXPECT_EQ(out.Page("ids-one").value(0).value("EXT_OP").toString(), "");
        EXPECT_EQ(out.Page("ids-one").value(0).value("LEVEL").toString(), "");

        ids.Show(7);
        EXPECT_TRUE(ids.IsExists(7));
        // An id that was never named gets a page name made from its number.
        ASSERT_EQ(out.Page("ID: 7").size(), 1);
        EXPECT_EQ(out.Page("ID: 7")[0].value("EVENT").toString(), "show");
        ids.Hide(7);
        EXPECT_EQ(out.Page("ID: 7").value(1).value("EVENT").toString(), "hide");

        // Renaming closes the old page first and starts the count again.
        ids.SetIdName(1, "ids-uno");
        EXPECT_EQ(out.Page("ids-one").last().value("EVENT").toString(), "close");
        ids.AddMsg(1, "again");
        EXPECT_EQ(out.Contents("ids-uno"), QStringList{"[    1] again"});

        // The copy has its own list of ids, so closing 7 in one object leaves it registered in the
        // other.
        ZAVLogIds copy = ids;
        EXPECT_TRUE(copy.IsExists(7));
        ids.Close(7);
        EXPECT_FALSE(ids.IsExists(7));
        EXPECT_TRUE(copy.IsExists(7));
        EXPECT_EQ(out.Page("ID: 7").last().value("EVENT").toString(), "close");
    }
    // Both objects closed their remaining pages on destruction.
    EXPECT_EQ(out.Page("ids-uno").last().value("EVENT").toString(), "close");
}

namespace {

// Stands in for the viewer program with a shell script that notes its process id and then waits.
// Tests steer it through marker files: "crash_next" makes the next start kill itself, "exit_now"
// ends it with code 0. The script uses relative paths, so it relies on being started with its own
// folder as the working directory. The folder is deleted with this object, so declare the stub
// before the service.
class ViewerStub
{
public:
    ViewerStub() : m_dir(zavtest::TempRoot() + "/viewer-XXXXXX")
    {
        const QString path = m_dir.path() + "/" + ZAVLogUiService::ViewerProgramName();
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // The script removes crash_next before it kills itself, so only one start crashes and the
        // following one stays up.
        f.write("#!/bin/sh\n"
                "echo $$ >> started.txt\n"
                "if [ -f crash_next ]; then rm -f crash_next; kill -9 $$; fi\n"
                "while [ ! -f exit_now ]; do sleep 0.05; done\n"
                "exit 0\n");
        f.close();
        // Without the execute permission the script could not be started as a program.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void Mark(const QString &name)
    {
        QFile f(m_dir.path() + "/" + name);
        // Opening for writing creates the file; only its existence matters to the script.
        f.open(QIODevice::WriteOnly);
    }
    QStringList Pids() const
    {
        QFile f(m_dir.path() + "/started.txt");
        // Before the first start there is no file; an empty list lets callers simply poll.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    ZAVLogUiService::Options Options() const
    {
        ZAVLogUiService::Options o;
        o.viewerDir = m_dir.path();
        o.connectWaitMs = 0;
        o.killWaitMs = 10000;
        return o;
    }

private:
    QTemporaryDir m_dir;
};

// The service's own log lines arrive on the page "main".
int CountContaining(const OutLog &out, const QString &text)
{
    int n = 0;
    for (const QString &c : out.Contents("main"))
        n += c.contains(text) ? 1 : 0;
    return n;
}

} // namespace

TEST(ZAVLogUiService, ViewerIsStartedAgainAfterACrash)
{
    ViewerStub stub;
    // Must be set before the service is built, since that starts the viewer.
    stub.Mark("crash_next");
    auto service = std::make_unique<ZAVLogUiService>(stub.Options(), nullptr);
    // Two ids: the start that crashed and the one that followed it.
    ASSERT_TRUE(zavtest::WaitFor([&] { return stub.Pids().size() == 2; }, 30000));
    const QString pid = stub.Pids().at(1);
    EXPECT_TRUE(QFileInfo::exists("/proc/" + pid));
    // Destroying the service ends the viewer; that end is not a crash to recover from.
    service.reset();
    // An ended process that nobody has waited for still has its /proc entry, so this also shows
    // that the service collected its viewer before reset() returned.
    EXPECT_FALSE(QFileInfo::exists("/proc/" + pid));
    // Gives a restart that might still be queued the chance to run before the starts are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(stub.Pids().size(), 2);
}

TEST(ZAVLogUiService, NormalExitIsOnlyLogged)
{
    if (!ZAVLogger::IsDebuggerWindowExist())
        ZAVLogger::CreateDebuggerWindow();
    ViewerStub stub;
    auto service = std::make_unique<ZAVLogUiService>(stub.Options(), nullptr);
    // Attached after the constructor, so the log line of the first start is not in it; any start
    // found below would be a second one.
    OutLog out(service.get());
    ASSERT_TRUE(zavtest::WaitFor([&] { return stub.Pids().size() == 1; }, 30000));
    stub.Mark("exit_now");
    ASSERT_TRUE(zavtest::WaitFor([&] { return CountContaining(out, " ProcEnd  | err: 0| status: 0") == 1; }, 30000));
    // ProcEnd has run to its end: a restart would have logged its start already.
    EXPECT_EQ(CountContaining(out, "StartUiProc | workPath: "), 0);
    EXPECT_EQ(stub.Pids().size(), 1);
}

// With no viewer connecting, the startup wait ends when the process clock has passed it.
TEST(ZAVLogUiService, StartupWaitEndsOnTheProcessClock)
{
    auto clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    static QTemporaryDir empty(zavtest::TempRoot() + "/no-viewer-XXXXXX");
    ZAVLogUiService::Options options;
    options.viewerDir = empty.path();
    options.connectWaitMs = 120000;
    options.killWaitMs = 5000;
    // Runs inside the constructor's wait: short of the wait nothing ends it, at its end it ends.
    QTimer::singleShot(0, [clock] {
        // The last millisecond comes from a timer of its own, so the wait sees the clock at 119999
        // first and has to go on.
        clock->AdvanceMs(119999);
        QTimer::singleShot(0, [clock] { clock->AdvanceMs(1); });
    });
    { ZAVLogUiService service(options, nullptr); }
    // A wait that ended early would leave the second timer unfired and the clock 1 ms short.
    EXPECT_EQ(clock->MonotonicMs(), ZAVManualClock().MonotonicMs() + 120000);
    ZAVClock::Install(nullptr);
}

TEST(ZAVLogUiService, ViewerConnectEndsTheStartupWait)
{
    ViewerStub stub;
    ZAVLogUiService::Options options = stub.Options();
    options.connectWaitMs = 120000;
    bool started = false;
    // Fires while the constructor below is waiting, so Ptr() must be set before that wait begins.
    // The script never connects by itself; only this call can end the wait.
    QTimer::singleShot(0, [&] {
        QObject::connect(ZAVLogUiService::Ptr(), &ZAVLogUiService::RemoteUIStarted, [&] { started = true; });
        ZAVLogUiService::Ptr()->RemoteUIConnect();
    });
    // Measures real time: staying under half of the 120 seconds shows that the connection ended
    // the wait and not its limit.
    QElapsedTimer clock;
    clock.start();
    ZAVLogUiService service(options, nullptr);
    EXPECT_TRUE(started);
    EXPECT_LT(clock.elapsed(), 60000);
}
