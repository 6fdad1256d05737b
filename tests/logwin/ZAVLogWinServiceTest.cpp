// The viewer fed by the service: in this process by the service's own feed and "/log" route over
// a real connection, and as programs, the ZAVService program starting the ZAVLogWin program.
#include "LogRecords.h"
#include "LogWinTestUtil.h"
#include "ZAVAppModel.h"
#include "ZAVFilterLog.h"
#include "ZAVLogUiService.h"
#include "ZAVLogView.h"
#include "ZAVLogWin.h"
#include "ZAVProcessTable.h"
#include "ZAVTestUtil.h"
#include "ZAVWebSocketServer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace logwintest;

namespace {

TEST(ZAVLogWinServiceFeed, ShowsTheFeedAndClosesWhenTheServiceGoes)
{
    // The feed with no viewer program to start: this test's window takes its place.
    QTemporaryDir noViewer;
    ZAVLogUiService::Options options;
    options.viewerDir = noViewer.path();
    options.connectWaitMs = 0;
    options.killWaitMs = 0;
    ZAVLogUiService feed(options, nullptr);
    auto server = std::make_unique<ZAVWebSocketServer>();
    ASSERT_TRUE(server->Listen(0));
    server->registHandler("/log", &ZAVLogView::Create);

    ZAVLogWin window(QUrl(QStringLiteral("ws://localhost:%1/log").arg(server->Port())));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(WaitUntil([&]() { return server->ViewCount("/log") == 1; }));

    feed.Log({"main", "ERROR", "service failed", "APPEND", {"ZAVService"}});
    feed.Log({"main", "INFO", "service running", "APPEND", {"ZAVService"}});
    feed.Log({"upgrade", "WARN", "step 1", "APPEND", {}});
    feed.Log({"upgrade", "WARN", "step 2", "REPLACE", {}});
    feed.Show("upgrade");
    feed.Log({"gone", "DEBUG", "soon closed", "APPEND", {}});
    feed.Close("gone");
    feed.Log({"done", "INFO", "barrier", "APPEND", {}});
    ASSERT_TRUE(WaitUntil([&]() { return Lines(window.Page("done")) == QStringList{"barrier"}; }));

    EXPECT_EQ(TabTitles(window), (QStringList{"main", "upgrade", "done"}));
    ZAVFilterLog *main = window.Page("main");
    EXPECT_EQ(Lines(main), (QStringList{"service failed", "service running"}));
    EXPECT_EQ(main->KnownTags(), QStringList{"ZAVService"});
    EXPECT_EQ(Lines(window.Page("upgrade")), QStringList{"step 2"});
    const QImage shot = Shot(main->Edit()->viewport(), "service-feed");
    EXPECT_TRUE(SameColour(LineColour(main, 0, shot), Qt::red));
    EXPECT_TRUE(SameColour(LineColour(main, 1, shot), Qt::blue));

    // The service goes: its server closes the connection.
    server.reset();
    ASSERT_TRUE(WaitUntil([&]() { return !window.isVisible(); }));
}

// The viewer finds the service on the service's port setting, read from the same store.
TEST(ZAVLogWinFeedUrl, PortComesFromTheServiceSettings)
{
    struct Case { QVariant setting; const char *url; };
    const Case cases[] = {
        {QVariant(), "ws://localhost:19870/log"},
        {QVariant(20001), "ws://localhost:20001/log"},
        {QVariant(" 20002 "), "ws://localhost:20002/log"},
        {QVariant("0"), "ws://localhost:19870/log"},
        {QVariant("65536"), "ws://localhost:19870/log"},
        {QVariant("-5"), "ws://localhost:19870/log"},
        {QVariant("port"), "ws://localhost:19870/log"},
    };
    ZAVAppModel &model = AppModel();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        model.saveSetting("Service", "port", c.setting);
        EXPECT_EQ(ZAVLogWin::FeedUrl().toString(), QString::fromLatin1(c.url));
    }
}

// The log lines of the service's runs so far (each run writes a file of its own).
bool ServiceLogHas(const QByteArray &text, int runs)
{
    const QString folder = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + "/ZAV/ZAV Velmar 2/Voltra/log";
    int found = 0;
    for (const QString &name : QDir(folder).entryList(QDir::Files)) {
        QFile file(folder + "/" + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : zavtest::DecodeLogRecords(file.readAll())) {
            if (line.contains(text)) {
                ++found;
                break;
            }
        }
    }
    return found >= runs;
}

// The service program starts the viewer program, which connects on the port of the settings and
// ends when the service does: asked to stop, or killed so that only the connection tells.
TEST(ZAVLogWinProgram, ServiceStartsTheViewerThatEndsWithIt)
{
    const quint16 port = zavtest::FreePort();
    ASSERT_NE(port, 0);
    ZAVAppModel &model = AppModel();
    model.saveSetting("Service", "port", port);
    model.saveSetting("Service", "browser_program", QString());
    model.saveSetting("Service", "log_window", true);

    int runs = 0;
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        QProcess service;
        service.setProcessChannelMode(QProcess::ForwardedChannels);
        service.start(QStringLiteral(ZAV_SERVICE_PROGRAM), QStringList());
        ASSERT_TRUE(service.waitForStarted(kGuardMs));
        ++runs;
        qint64 viewer = 0;
        ASSERT_TRUE(WaitUntil([&]() {
            for (qint64 pid : ZAVProcessTable::FindOwnByName("ZAVLogWin")) {
                if (zavtest::ParentOf(pid) == service.processId())
                    viewer = pid;
            }
            return viewer != 0;
        }));
        // Admitted on "/log": the service started it.
        ASSERT_TRUE(WaitUntil([&]() { return ServiceLogHas("new view on /log", runs); }));
        EXPECT_FALSE(ServiceLogHas("refuse connection", 1));

        ::kill(pid_t(service.processId()), signal);
        ASSERT_TRUE(service.waitForFinished(kGuardMs));
        ASSERT_TRUE(WaitUntil([&]() { return zavtest::ProcessEnded(viewer); }));
    }
    model.saveSetting("Service", "log_window", false);
}

} // namespace
