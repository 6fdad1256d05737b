// The vision tool launcher against a stub tool (VisionToolStub.cpp) that logs its arguments and
// the shared-memory messages it reads with QSharedMemory, and a stub process under the browser's
// name for the restart rule. The keep-alive runs on the hand-held clock; the test waits for what
// the stub has logged, never for a window of time.
#include "ZAVClock.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVVisionApp.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

const char kTimePrefix[] = "--at=";
const char kFilePrefix[] = "--file=";

class VisionAppTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        // A key of its own per run, so that parallel runs do not share a segment.
        key = QStringLiteral("zavvisiontest%1_").arg(QCoreApplication::applicationPid());
        ZAVKeyStore::SetOverride("vision_tool_programs", "tool_a|tool_b|tool_c");
        ZAVKeyStore::SetOverride("vision_browser_process", browserName.toUtf8());
        ZAVKeyStore::SetOverride("vision_shm_key", key.toUtf8());
        ZAVKeyStore::SetOverride("vision_arg_prefix_file", kFilePrefix);
        ZAVKeyStore::SetOverride("vision_arg_prefix_time", kTimePrefix);
        ASSERT_TRUE(QFile::link(ZAV_VISION_STUB, dir.filePath("tool_c")));
        qputenv("ZAV_VISION_LOG", dir.filePath("tool.log").toLocal8Bit());
        qputenv("ZAV_VISION_KEY", key.toLocal8Bit());
        qputenv("ZAV_VISION_TIME_PREFIX", kTimePrefix);
        qputenv("ZAV_VISION_QUIT", dir.filePath("quit").toLocal8Bit());
        attribute.file_name = "aircraft-file-7";
        attribute.device_name = "Air_Pro_V2";
        attribute.sn = "1ZNBJ7R00C0042";
        ZAVVisionApp::SetKeepAliveCounter(0);
    }
    void TearDown() override
    {
        if (browser) {
            browser->kill();
            browser->waitForFinished();
        }
        for (const char *k : {"vision_tool_programs", "vision_browser_process", "vision_shm_key",
                              "vision_arg_prefix_file", "vision_arg_prefix_time"})
            ZAVKeyStore::SetOverride(k, QByteArray());
        ZAVClock::Install(nullptr);
    }
    std::unique_ptr<ZAVVisionApp> Make(int variant = 2)
    {
        auto app = std::make_unique<ZAVVisionApp>(attribute);
        app->SetVariant(variant);
        app->SetAppFolder(dir.path());
        return app;
    }
    QList<QByteArray> Log() const
    {
        QFile file(dir.filePath("tool.log"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = file.readAll().split('\n');
        lines.removeAll(QByteArray());
        return lines;
    }
    bool Logged(const QByteArray &line, int times = 1) const
    {
        return zavtest::WaitFor([&] { return Log().count(line) >= times; }, 20000);
    }
    // A process whose name is the browser's, as the /proc scan sees it.
    void RunBrowser()
    {
        ASSERT_TRUE(QFile::copy("/bin/sleep", dir.filePath(browserName)));
        browser = std::make_unique<QProcess>();
        browser->start(dir.filePath(browserName), {"300"});
        ASSERT_TRUE(browser->waitForStarted());
    }

    QTemporaryDir dir;
    std::shared_ptr<ZAVManualClock> clock;
    QString key;
    // Of its own per run (a command name keeps 15 bytes): another run's browser stand-in must
    // not count as this run's browser.
    QString browserName = QStringLiteral("zavbrow%1").arg(QCoreApplication::applicationPid());
    tagDEVICE_ATTRIBUTE attribute;
    std::unique_ptr<QProcess> browser;
};

TEST_F(VisionAppTest, ToolGetsItsArgumentsAndMessagesInOrder)
{
    auto app = Make(2);
    ASSERT_TRUE(app->Start());
    const QByteArray time = QByteArray::number(clock->WallNow().toSecsSinceEpoch());
    EXPECT_EQ(app->SegmentKey(), key + time);
    EXPECT_EQ(app->ProgramPath(), dir.filePath("tool_c"));

    ASSERT_TRUE(Logged("msg 1 0 16 1ZNBJ7R00C0042"));
    const QList<QByteArray> head = Log().mid(0, 5);
    // The product name up to its last "_"; the working folder is the program's own.
    EXPECT_EQ(head, (QList<QByteArray>{"run 4 cwd " + QDir(dir.path()).canonicalPath().toUtf8(),
                                       QByteArray("arg ") + kFilePrefix + "aircraft-file-7",
                                       QByteArray("arg ") + kTimePrefix + time, "arg Air_Pro", "arg release"}));

    // One keep-alive a second, carrying the last command and the process's counter.
    for (int i = 1; i <= 3; ++i) {
        clock->AdvanceMs(ZAVVisionApp::kKeepAliveMs);
        ASSERT_TRUE(Logged("msg 1 " + QByteArray::number(i) + " 16 1ZNBJ7R00C0042"));
    }
    app->Stop();
    ASSERT_TRUE(Logged("msg 2 0 16 1ZNBJ7R00C0042"));
    // Nothing more once stopped: the keep-alive went with the stop.
    clock->AdvanceMs(10 * ZAVVisionApp::kKeepAliveMs);
    const QList<QByteArray> log = Log();
    EXPECT_EQ(log.mid(5), (QList<QByteArray>{"msg 1 0 16 1ZNBJ7R00C0042", "msg 1 1 16 1ZNBJ7R00C0042",
                                             "msg 1 2 16 1ZNBJ7R00C0042", "msg 1 3 16 1ZNBJ7R00C0042",
                                             "msg 2 0 16 1ZNBJ7R00C0042"}));
}

TEST_F(VisionAppTest, KeepAliveCounterWrapsAndLongSerialIsLeftOut)
{
    ZAVVisionApp::SetKeepAliveCounter(254);
    attribute.device_name = "Solo";
    attribute.sn = QString(ZAVVisionApp::kMaxSerialBytes, QLatin1Char('s'));
    auto app = Make(2);
    ASSERT_TRUE(app->Start());
    ASSERT_TRUE(Logged("msg 1 0 2 "));
    EXPECT_TRUE(Log().contains("arg Solo"));
    clock->AdvanceMs(ZAVVisionApp::kKeepAliveMs);
    ASSERT_TRUE(Logged("msg 1 255 2 "));
    clock->AdvanceMs(ZAVVisionApp::kKeepAliveMs);
    ASSERT_TRUE(Logged("msg 1 0 2 ", 2));
    app->Stop();
    ASSERT_TRUE(Logged("msg 2 0 2 "));
}

TEST_F(VisionAppTest, ToolIsRestartedOnlyWhileTheBrowserRuns)
{
    RunBrowser();
    auto app = Make(2);
    ASSERT_TRUE(app->Start());
    ASSERT_TRUE(Logged("msg 1 0 16 1ZNBJ7R00C0042"));
    QFile(dir.filePath("quit")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(Logged("quit"));
    // Started again with the same arguments.
    ASSERT_TRUE(Logged(QByteArray("arg ") + kFilePrefix + "aircraft-file-7", 2));
    ASSERT_TRUE(Logged("arg release", 2));

    browser->kill();
    browser->waitForFinished();
    QFile::remove(dir.filePath("quit.taken"));
    QFile(dir.filePath("quit")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(Logged("quit", 2));
    // The tool's end has been handled once it no longer runs: a restart happens within that.
    ASSERT_TRUE(zavtest::WaitFor([&] { return !app->IsToolRunning(); }, 20000));
    EXPECT_EQ(Log().count("arg release"), 2);
    app->Stop();
}

TEST_F(VisionAppTest, DeviceTextsThatReadAsOptionsRefuseTheStart)
{
    struct Case
    {
        const char *name;
        QString file;
        QString product;
        bool starts;
    };
    const Case cases[] = {
        {"plain", "dev-file", "Air_X", true},
        {"file as option", "-rf", "Air_X", false},
        {"product as option", "dev-file", "--help_X", false},
        {"newline in file", "dev\nfile", "Air_X", false},
        {"escape in product", "dev-file", "Air\x1b_X", false},
        {"dash inside", "dev-file", "Air-X_1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        attribute.file_name = c.file;
        attribute.device_name = c.product;
        ZAVKeyStore::SetOverride("vision_tool_programs", "missing_a");
        auto app = Make(0);
        EXPECT_EQ(app->Start(), c.starts);
        EXPECT_EQ(app->SegmentKey().isEmpty(), !c.starts);
        app->Stop();
    }
    EXPECT_FALSE(Make(5)->Start());    // a variant without a program
}

} // namespace
