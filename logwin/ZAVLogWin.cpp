/*
 * Turns the JSON text frames of a WebSocket feed into changes of named log pages. The constructor
 * builds the widgets and opens the socket; after that each frame goes through OnTextMessage, which
 * picks the operation by its event name. m_pages is the record of which pages exist: a page with
 * no tab, or in a window of its own, stays there under its name until ClosePage removes it.
 */
#include "ZAVLogWin.h"

#include "ZAVFilterLog.h"
#include "ZAVLogBudget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QDockWidget>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QScreen>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

constexpr quint16 kDefaultPort = 19870;

// The service's port setting, read from the service's own settings store (the same file the
// service reads; the viewer links none of the service's libraries).
quint16 ServicePort()
{
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("ZAV/ZAV Velmar 2/Voltra"),
                    QStringLiteral("Service"));
    bool ok = false;
    const uint port = store.value(QStringLiteral("port")).toString().trimmed().toUInt(&ok);
    // The texts "0", "70000" and "abc" all give kDefaultPort. The range is tested before the cast,
    // which would otherwise turn 70000 into 4464.
    return ok && port > 0 && port <= 65535 ? quint16(port) : kDefaultPort;
}

QString Text(const QJsonObject &event, const char *key)
{
    // A missing key and a value that is not a string both give an empty string, so callers only
    // test for empty.
    return event.value(QLatin1String(key)).toString();
}

} // namespace

// The icon lives in this static library's resources, which nothing else would pull in.
static void InitResources()
{
    Q_INIT_RESOURCE(ZAVLogWin);
}

QUrl ZAVLogWin::FeedUrl()
{
    return QUrl(QStringLiteral("ws://localhost:%1/log").arg(ServicePort()));
}

QUrl ZAVLogWin::SocketUrl(const QUrl &feed)
{
    const QString host = feed.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0 &&
        host.compare(QLatin1String("localhost."), Qt::CaseInsensitive) != 0)
        return feed;
    QUrl url = feed;
    url.setHost(QStringLiteral("127.0.0.1"));
    return url;
}

ZAVLogWin::ZAVLogWin(const QUrl &feed, QWidget *parent, qint64 maxChars)
    : QMainWindow(parent), m_socket(QString(), QWebSocketProtocol::Version13, nullptr),
      m_budget(std::make_shared<ZAVLogBudget>(maxChars))
{
    setObjectName(QStringLiteral("LogWinClass"));
    resize(1093, 623);
    setWindowTitle(QStringLiteral("ZAVLogWin"));
    InitResources();
    setWindowIcon(QIcon(QStringLiteral(":/ZAVLogWin/Resources/256X256.png")));

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto *column = new QVBoxLayout(central);
    column->setObjectName(QStringLiteral("verticalLayout"));
    column->setSpacing(0);
    column->setContentsMargins(0, 1, 0, 1);
    m_tabs = new QTabWidget(central);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    column->addWidget(m_tabs);
    setCentralWidget(central);

    m_dock = new QDockWidget(QStringLiteral("Quick Select"), this);
    m_dock->setObjectName(QStringLiteral("dock"));
    m_dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    m_dock->setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
    m_dock->setMaximumWidth(150);
    auto *dockContents = new QWidget(m_dock);
    dockContents->setObjectName(QStringLiteral("dockWidgetContents"));
    auto *dockColumn = new QVBoxLayout(dockContents);
    dockColumn->setObjectName(QStringLiteral("verticalLayout_2"));
    dockColumn->setSpacing(6);
    dockColumn->setContentsMargins(1, 1, 1, 1);
    m_selList = new QListWidget(dockContents);
    m_selList->setObjectName(QStringLiteral("selList"));
    dockColumn->addWidget(m_selList);
    m_dock->setWidget(dockContents);
    addDockWidget(Qt::RightDockWidgetArea, m_dock);

    connect(&m_socket, &QWebSocket::textMessageReceived, this, &ZAVLogWin::OnTextMessage);
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this, &ZAVLogWin::OnBlobMessage);
    connect(&m_socket, &QWebSocket::disconnected, this, &ZAVLogWin::OnDisconnect);
    connect(&m_socket, &QWebSocket::connected, this, &ZAVLogWin::OnConnect);
    connect(&m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, &ZAVLogWin::OnError);
    connect(m_tabs, &QTabWidget::tabCloseRequested, this, &ZAVLogWin::TabClose);
    connect(m_tabs, &QTabWidget::tabBarDoubleClicked, this, &ZAVLogWin::floatWidget);
    connect(m_selList, &QListWidget::itemClicked, this, &ZAVLogWin::QuickSelClick);

    m_tabs->setTabsClosable(true);
    m_socket.open(SocketUrl(feed));
}

ZAVLogWin::~ZAVLogWin()
{
    // Closing the socket now must not call back into a half-destroyed window.
    disconnect(&m_socket, nullptr, this, nullptr);
    // Floated pages live in windows of their own, with no parent.
    for (QWidget *page : qAsConst(m_pages)) {
        // A floated page has a parent that is itself parentless; deleting that window deletes the
        // page with it. The other pages sit below the main window and go with its children.
        QWidget *holder = page->parentWidget();
        if (holder && holder->parent() == nullptr && holder != this)
            delete holder;
    }
}

ZAVFilterLog *ZAVLogWin::Page(const QString &name) const
{
    return qobject_cast<ZAVFilterLog *>(m_pages.value(name));
}

qint64 ZAVLogWin::Characters() const
{
    return m_budget->Characters();
}

void ZAVLogWin::OnConnect()
{
}

void ZAVLogWin::OnDisconnect()
{
    close();
}

void ZAVLogWin::OnError(QAbstractSocket::SocketError)
{
    close();
}

void ZAVLogWin::OnBlobMessage(const QByteArray &)
{
}

void ZAVLogWin::OnTextMessage(const QString &message)
{
    // Tested before the text is converted and parsed, so an oversized frame costs neither. A frame
    // of exactly 1048576 characters still passes.
    if (message.size() > kMaxFrameChars)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
    if (!document.isObject())
        return;
    const QJsonObject event = document.object();
    const QString name = Text(event, "EVENT");
    if (name == QLatin1String("output"))
        Output(event);
    else if (name == QLatin1String("hide"))
        HidePage(Text(event, "PAGE"));
    else if (name == QLatin1String("clear"))
        ClearPage(Text(event, "PAGE"));
    else if (name == QLatin1String("close")) {
        const QString page = Text(event, "PAGE");
        if (m_pages.contains(page))
            ClosePage(m_pages.value(page), page);
    }
}

void ZAVLogWin::Output(const QJsonObject &event)
{
    const QString name = Text(event, "PAGE");
    const QString content = Text(event, "CONTENT");
    // Checked first, so an event without content neither makes a page nor removes a line, even
    // with REPLACE.
    if (name.isEmpty() || content.isEmpty())
        return;
    ZAVFilterLog *page = Page(name);
    if (!page) {
        // A hidden or floated page is still in m_pages, so it takes the line where it is and gets
        // no second tab.
        page = new ZAVFilterLog(this, m_budget);
        m_pages.insert(name, page);
        m_selList->addItem(name);
        if (m_tabs->indexOf(page) < 0)
            m_tabs->addTab(page, name);
    }
    // The old line goes before the filter runs, so it goes even when the new line is then filtered
    // out.
    if (Text(event, "EXT_OP") == QLatin1String("REPLACE"))
        page->RemoveLastLine();

    const QString level = Text(event, "LEVEL");
    QStringList tags;
    for (const QJsonValue &tag : event.value(QLatin1String("TAGS")).toArray()) {
        const QString text = tag.toString();
        if (!text.isEmpty())
            tags.append(text);
    }
    // A line stopped here does not reach AppendLine, so its level leaves the colour of the
    // following lines as it was.
    if (!page->Filter(tags))
        return;
    page->AppendLine(content, level);
}

void ZAVLogWin::HidePage(const QString &name)
{
    QWidget *page = m_pages.value(name);
    if (!page)
        return;
    // A floated or already hidden page has index -1 and is left alone. A page taken out of the
    // tabs stays in m_pages and goes on taking lines.
    const int index = m_tabs->indexOf(page);
    if (index >= 0)
        m_tabs->removeTab(index);
}

void ZAVLogWin::ClearPage(const QString &name)
{
    if (ZAVFilterLog *page = Page(name))
        page->ClearText();
}

void ZAVLogWin::ClosePage(QWidget *page, const QString &name)
{
    const int index = m_tabs->indexOf(page);
    if (index >= 0)
        m_tabs->removeTab(index);
    m_pages.remove(name);
    // Matched whole and by case: closing "net" leaves "Net" and "net2" in the list. Deleting an
    // item also takes it out of the list.
    const QList<QListWidgetItem *> items = m_selList->findItems(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    qDeleteAll(items);
    // Deferred, because the close may come from a signal of the tab widget. The name is already
    // free for a new page.
    if (page)
        page->deleteLater();
}

void ZAVLogWin::TabClose(int index)
{
    QWidget *page = m_tabs->widget(index);
    if (!page)
        return;
    // Tabs carry the page's name as their text, also after a floated page returns, so the text
    // serves as the key in m_pages.
    ClosePage(page, m_tabs->tabText(index));
}

void ZAVLogWin::QuickSelClick(QListWidgetItem *item)
{
    if (!item)
        return;
    QWidget *page = m_pages.value(item->text());
    if (page) {
        m_tabs->setCurrentWidget(page);
        return;
    }
    delete item;
}

void ZAVLogWin::floatWidget(int index)
{
    QWidget *page = m_tabs->widget(index);
    // A double click beside the tabs arrives with index -1, for which widget() gives null.
    if (!page)
        return;
    // Read before removeTab(), after which the index means another tab or none. The window title
    // later names the tab again when the page returns.
    const QString title = m_tabs->tabText(index);
    auto *window = new QWidget(nullptr);
    // Only the main window keeps the program running: it must end with the feed even while a
    // page is floated.
    window->setAttribute(Qt::WA_QuitOnClose, false);
    window->resize(800, 600);
    window->setWindowTitle(title);
    window->installEventFilter(this);
    m_tabs->removeTab(index);
    auto *layout = new QHBoxLayout(window);
    // The layout makes the window the page's parent, which is how the destructor and eventFilter
    // find one from the other.
    layout->addWidget(page);
    const QRect desktop = QApplication::primaryScreen() ? QApplication::primaryScreen()->geometry() : QRect();
    // On a 1920 by 1080 screen the 800 by 600 window goes to 560, 240.
    window->move(desktop.width() / 2 - window->width() / 2, desktop.height() / 2 - window->height() / 2);
    window->show();
    page->show();
}

bool ZAVLogWin::eventFilter(QObject *watched, QEvent *event)
{
    auto *window = qobject_cast<QWidget *>(watched);
    if (!window)
        return QMainWindow::eventFilter(watched, event);
    if (event->type() != QEvent::Close)
        return false;
    // Direct children only: the page becomes a tab, not the widgets inside it. addTab() gives it a
    // new parent first; otherwise it would be deleted along with the window.
    const QList<QWidget *> children = window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *child : children)
        m_tabs->addTab(child, window->windowTitle());
    // Emptied, the window has no further use.
    window->deleteLater();
    return true;
}
