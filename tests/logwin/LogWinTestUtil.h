#pragma once
#include "ZAVLogWin.h"

#include <QColor>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class ZAVFilterLog;

namespace logwintest {

constexpr int kGuardMs = 60000;

// feed_server.py: a feed the test writes frame by frame.
class FeedServer
{
public:
    FeedServer();
    ~FeedServer();
    bool Started() const { return m_port != 0; }
    QUrl Url() const;
    void Text(const QString &frame);
    void Event(const QJsonObject &event);
    void Big(int characters);
    // count "output" events for the page, lines "line 0" onwards; with a width, each line padded
    // to that many characters ("line N " and then "-").
    void Lines(const QString &page, int count, int width = 0);
    void Binary(const QByteArray &bytes);
    void Close();
    void Abort();
    // Ends the server; returns how many connections it accepted.
    int Finish();

private:
    void Command(const QJsonObject &command);
    QProcess m_process;
    quint16 m_port = 0;
};

QJsonObject Output(const QString &page, const QString &content, const QString &level = QString(),
                   const QStringList &tags = {}, const QString &op = QStringLiteral("APPEND"));
QJsonObject PageEvent(const QString &event, const QString &page);

// Waits (a guard, not a window) until pred holds, handling events meanwhile.
bool WaitUntil(const std::function<bool()> &pred);

// The page's lines as shown.
QStringList Lines(ZAVFilterLog *page);
QStringList TabTitles(const ZAVLogWin &window);
QStringList QuickItems(const ZAVLogWin &window);

// The screenshot of a widget, also saved under the build folder for a look by eye.
QImage Shot(QWidget *widget, const QString &name);
// The colour of the text of a page's line in a screenshot of its text view: the most strongly
// inked pixel of the line's row (glyph edges are blended with the background, stems are not).
QColor LineColour(ZAVFilterLog *page, int line, const QImage &shot);
bool SameColour(const QColor &a, const QColor &b);

} // namespace logwintest
