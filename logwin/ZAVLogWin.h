#pragma once
#include "ZAVLogBudget.h"

#include <QAbstractSocket>
#include <QMainWindow>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QWebSocket>

#include <memory>

class QDockWidget;
class QListWidget;
class QListWidgetItem;
class QTabWidget;
class ZAVFilterLog;

// The live log viewer: listens to the service's log feed and shows each log page as a tab, with
// a quick-select list of the pages. It sends nothing, connects once and closes when the
// connection ends or fails.
class ZAVLogWin : public QMainWindow
{
    Q_OBJECT
public:
    // A frame longer than this is dropped unread: the feed sends one line per frame.
    static constexpr int kMaxFrameChars = 1 << 20;

    // The feed on the service's port from the settings ("Service" "port"; 19870 when absent or
    // not a port number).
    static QUrl FeedUrl();
    // Where the socket connects for a feed: "localhost" names the loopback itself, so the viewer
    // connects to 127.0.0.1 (where the service listens) without asking the resolver, which on a
    // system without a hosts file (a fresh chroot, a container) does not know the name.
    static QUrl SocketUrl(const QUrl &feed);

    // maxChars bounds the characters of all pages together (ZAVLogBudget).
    explicit ZAVLogWin(const QUrl &feed = FeedUrl(), QWidget *parent = nullptr,
                       qint64 maxChars = ZAVLogBudget::kMaxChars);
    ~ZAVLogWin() override;

    QTabWidget *Tabs() const { return m_tabs; }
    QListWidget *QuickSelect() const { return m_selList; }
    // The page of that name, whether it has a tab, is floated or hidden; null when none.
    ZAVFilterLog *Page(const QString &name) const;
    // Characters in the lines of all pages together, which ZAVLogBudget bounds.
    qint64 Characters() const;

public slots:
    void OnConnect();
    void OnDisconnect();
    void OnTextMessage(const QString &message);
    void OnBlobMessage(const QByteArray &message);
    void OnError(QAbstractSocket::SocketError error);
    void TabClose(int index);
    void QuickSelClick(QListWidgetItem *item);
    void floatWidget(int index);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Output(const QJsonObject &event);
    void HidePage(const QString &name);
    void ClearPage(const QString &name);
    void ClosePage(QWidget *page, const QString &name);

    QTabWidget *m_tabs;
    QDockWidget *m_dock;
    QListWidget *m_selList;
    QWebSocket m_socket;
    QMap<QString, QWidget *> m_pages;
    // Shared with the pages, which may outlive the window's members while its children go.
    std::shared_ptr<ZAVLogBudget> m_budget;
};
