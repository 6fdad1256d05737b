// The log viewer window in this process under Xvfb, fed by feed_server.py (any frame the test
// likes, faulty ones among them) and by the service's own feed classes over a real connection.
// QTest drives tabs, filters and floating pages; screenshots show titles, text and line colours.
#include "LogWinTestUtil.h"
#include "ZAVFilterLog.h"
#include "ZAVLogBudget.h"
#include "ZAVLogWin.h"
#include "ZAVTestRun.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QScrollBar>
#include <QTcpServer>
#include <QTextBlock>

using namespace logwintest;

namespace {

class ZAVLogWinFeed : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_feed.Started());
        m_window = std::make_unique<ZAVLogWin>(m_feed.Url(), nullptr, m_bound);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // Barrier: every frame sent before has been handled once the viewer shows this line and has
    // hidden the page that holds it (the page "sync" keeps no tab, only its quick-select item).
    void Sync()
    {
        const QString mark = QString::number(++m_syncs);
        m_feed.Event(Output("sync", mark));
        m_feed.Event(PageEvent("hide", "sync"));
        ASSERT_TRUE(WaitUntil([&]() {
            ZAVFilterLog *page = m_window->Page("sync");
            return page && Lines(page).value(Lines(page).size() - 1) == mark && m_window->Tabs()->indexOf(page) < 0;
        }));
    }
    QStringList Items() const
    {
        QStringList items = QuickItems(*m_window);
        items.removeAll("sync");
        return items;
    }
    QCheckBox *TagBox(ZAVFilterLog *page, const QString &tag)
    {
        for (QCheckBox *box : page->findChildren<QCheckBox *>()) {
            if (box->text() == tag)
                return box;
        }
        return nullptr;
    }

    FeedServer m_feed;
    std::unique_ptr<ZAVLogWin> m_window;
    int m_syncs = 0;
    qint64 m_bound = ZAVLogBudget::kMaxChars;
};

// A viewer of a smaller bound on all its pages, so that the pages past it are a few megabytes in
// every build and at every speed.
class ZAVLogWinSmallBudget : public ZAVLogWinFeed
{
protected:
    ZAVLogWinSmallBudget() { m_bound = 1024 * 1024; }
};

TEST_F(ZAVLogWinFeed, EachPageIsATabWithOneQuickSelectItem)
{
    m_feed.Event(Output("alpha", "first line"));
    m_feed.Event(Output("alpha", "second line"));
    m_feed.Event(Output("beta", "beta line"));
    // Nothing to show: no page comes of these.
    m_feed.Event(Output("gamma", ""));
    m_feed.Event(Output("", "no page"));
    Sync();

    EXPECT_EQ(TabTitles(*m_window), (QStringList{"alpha", "beta"}));
    EXPECT_EQ(Items(), (QStringList{"alpha", "beta"}));
    EXPECT_EQ(Lines(m_window->Page("alpha")), (QStringList{"first line", "second line"}));
    EXPECT_EQ(Lines(m_window->Page("beta")), QStringList{"beta line"});
    EXPECT_EQ(m_window->Page("gamma"), nullptr);

    const QImage shot = Shot(m_window.get(), "tabs");
    EXPECT_EQ(shot.size(), m_window->size() * m_window->devicePixelRatioF());
    // The tab bar is drawn with the titles: the shot of the bar differs between the two tabs.
    QTabBar *bar = m_window->Tabs()->tabBar();
    const QImage barShot = Shot(bar, "tab-bar");
    EXPECT_NE(barShot.copy(bar->tabRect(0)), barShot.copy(bar->tabRect(1)));
}

TEST_F(ZAVLogWinFeed, LinesAreColouredByLevelAndReplacedOnRequest)
{
    // A replace on an empty page appends.
    m_feed.Event(Output("log", "progress 10%", "ERROR", {}, "REPLACE"));
    m_feed.Event(Output("log", "progress 50%", "ERROR", {}, "REPLACE"));
    m_feed.Event(Output("log", "warned", "WARN"));
    m_feed.Event(Output("log", "no level keeps the colour"));
    m_feed.Event(Output("log", "information", "INFO"));
    m_feed.Event(Output("log", "debugging", "DEBUG"));
    m_feed.Event(Output("log", "unknown level", "UNKOWN"));
    Sync();

    ZAVFilterLog *page = m_window->Page("log");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(Lines(page), (QStringList{"progress 50%", "warned", "no level keeps the colour", "information",
                                        "debugging", "unknown level"}));
    const QImage shot = Shot(page->Edit()->viewport(), "levels");
    const QColor expected[] = {Qt::red, Qt::magenta, Qt::magenta, Qt::blue, Qt::black, Qt::black};
    for (int line = 0; line < 6; ++line) {
        SCOPED_TRACE(line);
        const QColor seen = LineColour(page, line, shot);
        EXPECT_TRUE(SameColour(seen, expected[line])) << seen.name().toStdString();
    }
}

TEST_F(ZAVLogWinFeed, TagFilterDecidesWhichNewLinesAreShown)
{
    m_feed.Event(Output("page", "x line", "", {"X"}));
    Sync();
    ZAVFilterLog *page = m_window->Page("page");
    ASSERT_NE(page, nullptr);
    auto *filterOp = page->findChild<QPushButton *>("filterOp");
    auto *groupBox = page->findChild<QGroupBox *>("groupBox");
    ASSERT_TRUE(filterOp && groupBox);
    EXPECT_EQ(filterOp->text(), "No filter");
    EXPECT_FALSE(groupBox->isVisible());

    QTest::mouseClick(filterOp, Qt::LeftButton);
    EXPECT_TRUE(groupBox->isVisible());
    EXPECT_EQ(filterOp->text(), "Module Filter");
    QCheckBox *x = TagBox(page, "X");
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->isChecked());
    x->click();
    EXPECT_FALSE(page->IsSelected("X"));

    m_feed.Event(Output("page", "only x", "", {"X"}));
    m_feed.Event(Output("page", "x and new y", "", {"X", "Y"}));
    m_feed.Event(Output("page", "no tags"));
    m_feed.Event(Output("page", "x again", "", {"X"}));
    Sync();
    EXPECT_EQ(Lines(page), (QStringList{"x line", "x and new y"}));
    EXPECT_EQ(page->KnownTags(), (QStringList{"X", "Y"}));
    EXPECT_TRUE(page->IsSelected("Y"));
    Shot(page, "filter-on");

    QTest::mouseClick(page->findChild<QPushButton *>("selNone"), Qt::LeftButton);
    EXPECT_FALSE(page->IsSelected("X"));
    EXPECT_FALSE(page->IsSelected("Y"));
    m_feed.Event(Output("page", "y dropped", "", {"Y"}));
    Sync();
    QTest::mouseClick(page->findChild<QPushButton *>("selAll"), Qt::LeftButton);
    EXPECT_TRUE(page->IsSelected("X") && page->IsSelected("Y"));
    m_feed.Event(Output("page", "y shown", "", {"Y"}));
    Sync();
    // Lines dropped earlier do not come back when the selection changes.
    EXPECT_EQ(Lines(page), (QStringList{"x line", "x and new y", "y shown"}));

    QTest::mouseClick(filterOp, Qt::LeftButton);
    EXPECT_FALSE(groupBox->isVisible());
    EXPECT_EQ(filterOp->text(), "No Filter");
    TagBox(page, "X")->click();
    m_feed.Event(Output("page", "unfiltered x", "", {"X"}));
    m_feed.Event(Output("page", "unfiltered z", "", {"Z"}));
    m_feed.Event(Output("page", "unfiltered none"));
    Sync();
    EXPECT_EQ(Lines(page).mid(3), (QStringList{"unfiltered x", "unfiltered z", "unfiltered none"}));
    EXPECT_EQ(page->KnownTags(), (QStringList{"X", "Y", "Z"}));
}

TEST_F(ZAVLogWinFeed, HideClearCloseActOnTheirPageAndShowIsIgnored)
{
    for (const char *name : {"hidden", "cleared", "closed"})
        m_feed.Event(Output(name, QStringLiteral("%1 line").arg(name), "", {"T"}));
    Sync();
    m_feed.Event(PageEvent("hide", "hidden"));
    m_feed.Event(Output("hidden", "stored while hidden"));
    m_feed.Event(PageEvent("clear", "cleared"));
    m_feed.Event(PageEvent("close", "closed"));
    m_feed.Event(PageEvent("show", "hidden"));
    // For pages that do not exist: nothing happens.
    for (const char *event : {"hide", "clear", "close", "show"})
        m_feed.Event(PageEvent(event, "nowhere"));
    Sync();

    EXPECT_EQ(TabTitles(*m_window), QStringList{"cleared"});
    EXPECT_EQ(Items(), (QStringList{"hidden", "cleared"}));
    EXPECT_EQ(Lines(m_window->Page("hidden")), (QStringList{"hidden line", "stored while hidden"}));
    EXPECT_EQ(Lines(m_window->Page("cleared")), QStringList());
    EXPECT_EQ(m_window->Page("cleared")->KnownTags(), QStringList{"T"});
    EXPECT_EQ(m_window->Page("closed"), nullptr);

    // A hidden page does not come back through its quick-select item.
    QListWidget *list = m_window->QuickSelect();
    QListWidgetItem *hiddenItem = list->findItems("hidden", Qt::MatchExactly).value(0);
    ASSERT_NE(hiddenItem, nullptr);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(hiddenItem).center());
    EXPECT_EQ(TabTitles(*m_window), QStringList{"cleared"});
    Shot(m_window.get(), "hide-clear-close");

    // A closed page starts again empty, without the tags it had.
    m_feed.Event(Output("closed", "new life"));
    Sync();
    EXPECT_EQ(Lines(m_window->Page("closed")), QStringList{"new life"});
    EXPECT_EQ(m_window->Page("closed")->KnownTags(), QStringList());
    EXPECT_EQ(TabTitles(*m_window), (QStringList{"cleared", "closed"}));
}

TEST_F(ZAVLogWinFeed, ClosingATabEndsItsPageAndQuickSelectShowsPages)
{
    for (const char *name : {"one", "two", "three"})
        m_feed.Event(Output(name, "line"));
    Sync();
    QTabWidget *tabs = m_window->Tabs();
    QListWidget *list = m_window->QuickSelect();
    QListWidgetItem *three = list->findItems("three", Qt::MatchExactly).value(0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(three).center());
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), "three");

    QWidget *closeButton = tabs->tabBar()->tabButton(1, QTabBar::RightSide);
    ASSERT_NE(closeButton, nullptr);
    QTest::mouseClick(closeButton, Qt::LeftButton);
    EXPECT_EQ(TabTitles(*m_window), (QStringList{"one", "three"}));
    EXPECT_EQ(Items(), (QStringList{"one", "three"}));
    EXPECT_EQ(m_window->Page("two"), nullptr);
    Shot(m_window.get(), "tab-closed");
}

TEST_F(ZAVLogWinFeed, DoubleClickedTabFloatsAndComesBackOnClose)
{
    for (const char *name : {"left", "right"})
        m_feed.Event(Output(name, QStringLiteral("%1 text").arg(name)));
    Sync();
    QTabBar *bar = m_window->Tabs()->tabBar();
    // Beside the tabs: no tab is named, nothing floats.
    QTest::mouseDClick(m_window->Tabs(), Qt::LeftButton, {}, QPoint(m_window->Tabs()->width() - 4, bar->height() / 2));
    m_window->floatWidget(-1);
    m_window->floatWidget(2);
    EXPECT_EQ(TabTitles(*m_window), (QStringList{"left", "right"}));

    ZAVFilterLog *left = m_window->Page("left");
    QTest::mouseDClick(bar, Qt::LeftButton, {}, bar->tabRect(0).center());
    EXPECT_EQ(TabTitles(*m_window), QStringList{"right"});
    QWidget *floated = left->window();
    ASSERT_NE(floated, m_window.get());
    EXPECT_EQ(floated->windowTitle(), "left");
    EXPECT_EQ(floated->size(), QSize(800, 600));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(floated));
    EXPECT_EQ(m_window->Page("left"), left);
    // Lines still reach a floated page.
    m_feed.Event(Output("left", "while floating"));
    Sync();
    EXPECT_EQ(Lines(left), (QStringList{"left text", "while floating"}));
    Shot(floated, "floated");

    floated->close();
    EXPECT_EQ(TabTitles(*m_window), (QStringList{"right", "left"}));
    EXPECT_EQ(m_window->Tabs()->widget(1), left);
    // Only the main window keeps the program: closing it ends the program with a page floated.
    EXPECT_FALSE(floated->testAttribute(Qt::WA_QuitOnClose));
}

TEST_F(ZAVLogWinFeed, FaultyFramesAreDroppedAndTheWindowStays)
{
    m_feed.Event(Output("page", "kept", "", {"A"}));
    const QString frames[] = {
        "not json at all",
        "{\"EVENT\":\"output\",\"PAGE\":\"page\",",
        "[{\"EVENT\":\"output\",\"PAGE\":\"page\",\"CONTENT\":\"in an array\"}]",
        "\"output\"",
        "{}",
        "{\"EVENT\":\"Output\",\"PAGE\":\"page\",\"CONTENT\":\"wrong case\"}",
        "{\"EVENT\":\"print\",\"PAGE\":\"page\",\"CONTENT\":\"unknown event\"}",
        "{\"EVENT\":7,\"PAGE\":\"page\",\"CONTENT\":\"number event\"}",
        "{\"EVENT\":\"output\",\"PAGE\":42,\"CONTENT\":\"number page\"}",
        "{\"EVENT\":\"output\",\"PAGE\":\"page\",\"CONTENT\":{\"a\":1}}",
    };
    for (const QString &frame : frames)
        m_feed.Text(frame);
    m_feed.Binary(QByteArray("\x00\x01{\"EVENT\":\"output\"}", 20));
    m_feed.Big(ZAVLogWin::kMaxFrameChars + 1);
    // Odd members of a good event: tags that are no texts are dropped, the line is kept.
    m_feed.Text("{\"EVENT\":\"output\",\"PAGE\":\"page\",\"CONTENT\":\"odd tags\",\"TAGS\":[1,\"\",null,\"B\",[\"C\"]],"
                "\"LEVEL\":5,\"EXT_OP\":[\"REPLACE\"]}");
    m_feed.Text("{\"EVENT\":\"output\",\"PAGE\":\"page\",\"CONTENT\":\"tags not a list\",\"TAGS\":\"A\"}");
    m_feed.Big(ZAVLogWin::kMaxFrameChars);
    Sync();

    ASSERT_TRUE(m_window->isVisible());
    EXPECT_EQ(TabTitles(*m_window), (QStringList{"page", "big"}));
    const QStringList lines = Lines(m_window->Page("page"));
    EXPECT_EQ(lines.first(), "kept");
    EXPECT_FALSE(lines.contains("in an array"));
    EXPECT_FALSE(lines.contains("wrong case"));
    EXPECT_FALSE(lines.contains("unknown event"));
    EXPECT_TRUE(lines.contains("odd tags"));
    EXPECT_TRUE(lines.contains("tags not a list"));
    EXPECT_EQ(m_window->Page("page")->KnownTags(), (QStringList{"A", "B"}));
    EXPECT_EQ(Lines(m_window->Page("big")), QStringList{"x"});
}

TEST_F(ZAVLogWinFeed, PageKeepsAtMostItsLineLimit)
{
    const int total = ZAVFilterLog::kMaxLines + 50;
    m_feed.Lines("long", total);
    Sync();
    const QStringList lines = Lines(m_window->Page("long"));
    ASSERT_EQ(lines.size(), ZAVFilterLog::kMaxLines);
    EXPECT_EQ(lines.first(), "line 50");
    EXPECT_EQ(lines.last(), QStringLiteral("line %1").arg(total - 1));
    // The view follows the newest line.
    QPlainTextEdit *edit = m_window->Page("long")->Edit();
    EXPECT_EQ(edit->verticalScrollBar()->value(), edit->verticalScrollBar()->maximum());
}

// Long lines: the page keeps whole lines, newest last, within its character bound, however the
// lines came (one burst, or bursts that each fit and together do not).
TEST_F(ZAVLogWinFeed, PageKeepsAtMostItsCharacterLimit)
{
    const int width = 200000;
    const int fit = ZAVFilterLog::kMaxChars / width;
    const int total = fit + 10;
    ASSERT_LT(total, ZAVFilterLog::kMaxLines);
    for (const int burst : {total, fit - 2}) {
        SCOPED_TRACE(burst);
        const QString page = QStringLiteral("wide%1").arg(burst);
        for (int sent = 0; sent < total; sent += burst) {
            m_feed.Lines(page, std::min(burst, total - sent), width);
            Sync();
        }
        const QStringList lines = Lines(m_window->Page(page));
        ASSERT_FALSE(lines.isEmpty());
        qint64 characters = 0;
        for (const QString &line : lines) {
            EXPECT_EQ(line.size(), width) << line.left(20).toStdString();
            characters += line.size();
        }
        EXPECT_LE(characters, qint64(ZAVFilterLog::kMaxChars));
        EXPECT_GE(characters, qint64(ZAVFilterLog::kMaxChars) - width) << "no more dropped than the bound asks";
        EXPECT_TRUE(lines.last().startsWith(QStringLiteral("line %1 ").arg((total - 1) % burst)));
    }
}

// Many pages of long lines: each page is within its own bounds, and all of them together keep
// within the viewer's bound, the oldest lines dropped first whichever page holds them, the pages
// themselves staying. Later lines then push out the oldest of what is left, on any page.
TEST_F(ZAVLogWinSmallBudget, PagesTogetherKeepAtMostTheViewersCharacterLimit)
{
    const qint64 bound = m_bound;
    const int width = 50000;
    const int pages = int(2 * bound / width) + 4;
    const auto page = [](int i) { return QStringLiteral("wide%1").arg(i); };
    for (int i = 0; i < pages; ++i)
        m_feed.Lines(page(i), 1, width);
    Sync();
    const auto held = [&] {
        qint64 characters = 0;
        for (int i = 0; i < pages; ++i) {
            const QStringList lines = Lines(m_window->Page(page(i)));
            for (const QString &line : lines)
                characters += line.size();
        }
        return characters;
    };
    qint64 shown = held();
    EXPECT_LE(shown, bound);
    EXPECT_GE(shown, bound - width - 16) << "no more dropped than the bound asks";
    EXPECT_LE(m_window->Characters(), bound);
    // The newest pages keep their line, the oldest have lost theirs; every page is still there.
    const int kept = int(shown / width);
    for (int i = 0; i < pages; ++i) {
        SCOPED_TRACE(page(i).toStdString());
        ASSERT_NE(m_window->Page(page(i)), nullptr);
        const QStringList lines = Lines(m_window->Page(page(i)));
        if (i >= pages - kept) {
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines.first().startsWith("line 0 "));
        } else {
            EXPECT_TRUE(lines.join(QString()).isEmpty());
        }
    }
    EXPECT_EQ(Items().size(), pages);

    // Two more lines on the oldest page that still has one: the two oldest lines left go, its own
    // among them, and both new lines stay.
    const int first = pages - kept;
    m_feed.Lines(page(first), 2, width);
    Sync();
    EXPECT_LE(held(), bound);
    const QStringList lines = Lines(m_window->Page(page(first)));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).startsWith("line 0 "));
    EXPECT_TRUE(lines.at(1).startsWith("line 1 "));
    EXPECT_TRUE(Lines(m_window->Page(page(first + 1))).join(QString()).isEmpty());
}

// The budget counts what the pages hold however they let go of it (their own bounds, the
// budget's drops, a line replaced, a page cleared, a page gone), so that its bound stays the
// bound of what is held. A line replaced after the budget dropped it takes no other line along.
TEST(ZAVLogBudgetPages, TheBudgetCountsWhatThePagesHoldHoweverTheyLetGo)
{
    auto budget = std::make_shared<ZAVLogBudget>(30);
    ZAVFilterLog a(nullptr, budget), b(nullptr, budget);
    const auto shown = [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); };
    const auto line = [](char c) { return QString(10, QLatin1Char(c)); };
    const auto held = [&] { return a.Characters() + b.Characters(); };
    a.AppendLine(line('a'), QString());
    b.AppendLine(line('b'), QString());
    a.AppendLine(line('c'), QString());
    shown();
    EXPECT_EQ(budget->Characters(), 30);
    // The oldest line of the two pages goes, shown or not.
    b.AppendLine(line('d'), QString());
    shown();
    EXPECT_EQ(Lines(&a), QStringList{line('c')});
    EXPECT_EQ(Lines(&b), (QStringList{line('b'), line('d')}));
    EXPECT_EQ(budget->Characters(), held());
    // a's last line dropped, and then replaced before it has left the view.
    b.AppendLine(line('e'), QString());
    b.AppendLine(line('f'), QString());
    a.RemoveLastLine();
    shown();
    EXPECT_TRUE(Lines(&a).isEmpty());
    EXPECT_EQ(Lines(&b), (QStringList{line('d'), line('e'), line('f')}));
    EXPECT_EQ(budget->Characters(), 30);
    EXPECT_EQ(budget->Characters(), held());
    // A line replaced, a page cleared and a page gone give their characters back.
    b.RemoveLastLine();
    EXPECT_EQ(budget->Characters(), 20);
    {
        ZAVFilterLog c(nullptr, budget);
        c.AppendLine(line('g'), QString());
        EXPECT_EQ(budget->Characters(), 30);
    }
    EXPECT_EQ(budget->Characters(), 20);
    b.ClearText();
    EXPECT_EQ(budget->Characters(), 0);
    a.AppendLine(line('h'), QString());
    shown();
    EXPECT_EQ(Lines(&a), QStringList{line('h')});
    EXPECT_EQ(budget->Characters(), 10);
}

// The window closes when the connection ends, however it ends, and never connects again.
TEST(ZAVLogWinConnection, WindowClosesWhenTheFeedEnds)
{
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "dropped" : "closed");
        FeedServer feed;
        ASSERT_TRUE(feed.Started());
        ZAVLogWin window(feed.Url());
        window.show();
        feed.Event(Output("page", "line"));
        ASSERT_TRUE(WaitUntil([&]() { return window.Page("page") != nullptr; }));
        if (abort)
            feed.Abort();
        else
            feed.Close();
        ASSERT_TRUE(WaitUntil([&]() { return !window.isVisible(); }));
        EXPECT_EQ(feed.Finish(), 1);
    }
}

// "localhost" is the loopback without a lookup: a system with no hosts file knows no such name.
TEST(ZAVLogWinConnection, LocalhostIsTheLoopbackWithoutALookup)
{
    const struct { const char *feed; const char *socket; } cases[] = {
        {"ws://localhost:19870/log", "ws://127.0.0.1:19870/log"},
        {"ws://LocalHost:20001/log", "ws://127.0.0.1:20001/log"},
        {"ws://localhost.:20002/log", "ws://127.0.0.1:20002/log"},
        {"ws://127.0.0.1:20003/log", "ws://127.0.0.1:20003/log"},
        {"ws://[::1]:20004/log", "ws://[::1]:20004/log"},
        {"ws://localhost.example:20005/log", "ws://localhost.example:20005/log"},
        {"ws://mylocalhost:20006/log", "ws://mylocalhost:20006/log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.feed);
        EXPECT_EQ(ZAVLogWin::SocketUrl(QUrl(QString::fromLatin1(c.feed))).toString(), QString::fromLatin1(c.socket));
    }

    // The feed server listens on 127.0.0.1 only; the window asked for "localhost" reaches it.
    FeedServer feed;
    ASSERT_TRUE(feed.Started());
    QUrl asked = feed.Url();
    asked.setHost(QStringLiteral("localhost"));
    ZAVLogWin window(asked);
    window.show();
    feed.Event(Output("page", "line"));
    ASSERT_TRUE(WaitUntil([&]() { return window.Page("page") != nullptr; }));
    feed.Close();
    ASSERT_TRUE(WaitUntil([&]() { return !window.isVisible(); }));
    EXPECT_EQ(feed.Finish(), 1);
}

TEST(ZAVLogWinConnection, WindowClosesWhenNoFeedAnswers)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    ZAVLogWin window(QUrl(QStringLiteral("ws://127.0.0.1:%1/log").arg(port)));
    window.show();
    ASSERT_TRUE(WaitUntil([&]() { return !window.isVisible(); }));
}

} // namespace

int main(int argc, char **argv)
{
    return zavtest::RunTests(argc, argv, [](int &count, char **values) {
        return std::make_unique<QApplication>(count, values);
    });
}
