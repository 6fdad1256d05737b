/*
 * Runs a scripted WebSocket feed as a child process, builds the JSON events it sends, and turns
 * what the log viewer shows into strings, images and colours that tests can compare. The sending
 * methods of FeedServer all end in Command, which writes one JSON line to the child's standard
 * input; the child answers on standard output with its port at the start and its connection count
 * at the end.
 */
#include "LogWinTestUtil.h"

#include "ZAVFilterLog.h"
#include "ZAVTestUtil.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTextBlock>

namespace logwintest {

// Blocks until the child has printed its port. On a failure the port stays 0, which is what
// Started() reports.
FeedServer::FeedServer()
{
    // Script errors go to the test's own stderr, leaving standard output to the lines parsed here.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(ZAV_PYTHON), {QStringLiteral(ZAV_TESTS_SOURCE_DIR "/logwin/feed_server.py")});
    if (!m_process.waitForStarted(kGuardMs))
        return;
    // One read may bring part of a line, so this repeats until a whole line is there or a wait
    // fails.
    while (!m_process.canReadLine() && m_process.waitForReadyRead(kGuardMs)) {
    }
    const QByteArray line = m_process.readLine().trimmed();
    if (line.startsWith("port "))
        m_port = quint16(line.mid(5).toUInt());
}

FeedServer::~FeedServer()
{
    // Still running when Finish() was not called or timed out.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(kGuardMs);
    }
}

QUrl FeedServer::Url() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/log").arg(m_port));
}

void FeedServer::Command(const QJsonObject &command)
{
    // Compact form matters: the newline ends a command, and JSON escapes any newline inside a
    // string.
    m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + "\n");
    // Waits for the pipe only; the viewer may not have handled the frame yet.
    m_process.waitForBytesWritten(kGuardMs);
}

void FeedServer::Text(const QString &frame)
{
    Command({{"text", frame}});
}

void FeedServer::Event(const QJsonObject &event)
{
    Text(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Indented)));
}

void FeedServer::Big(int characters)
{
    Command({{"big", characters}});
}

void FeedServer::Lines(const QString &page, int count, int width)
{
    QJsonObject command{{"lines", count}, {"page", page}};
    if (width > 0)
        command.insert("width", width);
    Command(command);
}

void FeedServer::Binary(const QByteArray &bytes)
{
    // JSON cannot carry raw bytes, so they travel as hex text.
    Command({{"binary", QString::fromLatin1(bytes.toHex())}});
}

void FeedServer::Close()
{
    Command({{"close", true}});
}

void FeedServer::Abort()
{
    Command({{"abort", true}});
}

int FeedServer::Finish()
{
    // End of input is the child's signal to stop; its count is read after it has exited. A timeout
    // or a missing count gives -1.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(kGuardMs))
        return -1;
    const QList<QByteArray> lines = m_process.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("connections "))
            return line.mid(12).toInt();
    }
    return -1;
}

QJsonObject Output(const QString &page, const QString &content, const QString &level, const QStringList &tags,
                   const QString &op)
{
    return {{"EVENT", "output"}, {"PAGE", page},   {"CONTENT", content}, {"LEVEL", level},
            {"TAGS", QJsonArray::fromStringList(tags)}, {"EXT_OP", op}};
}

QJsonObject PageEvent(const QString &event, const QString &page)
{
    return {{"EVENT", event}, {"PAGE", page}};
}

bool WaitUntil(const std::function<bool()> &pred)
{
    return zavtest::WaitFor(pred, kGuardMs);
}

QStringList Lines(ZAVFilterLog *page)
{
    if (!page)
        return {};
    const QString text = page->Edit()->toPlainText();
    // Splitting an empty text would give one empty string, so an empty page is made an empty list.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QStringList TabTitles(const ZAVLogWin &window)
{
    QStringList titles;
    for (int i = 0; i < window.Tabs()->count(); ++i)
        titles.append(window.Tabs()->tabText(i));
    return titles;
}

QStringList QuickItems(const ZAVLogWin &window)
{
    QStringList items;
    for (int i = 0; i < window.QuickSelect()->count(); ++i)
        items.append(window.QuickSelect()->item(i)->text());
    return items;
}

QImage Shot(QWidget *widget, const QString &name)
{
    const QImage image = widget->grab().toImage();
    const QString folder = QStringLiteral(ZAV_LOGWIN_SHOTS);
    QDir().mkpath(folder);
    image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    return image;
}

QColor LineColour(ZAVFilterLog *page, int line, const QImage &shot)
{
    QPlainTextEdit *edit = page->Edit();
    const QTextBlock block = edit->document()->findBlockByNumber(line);
    const QRect row = edit->cursorRect(QTextCursor(block));
    // The shot is of the text view's viewport; cursorRect is in the same coordinates.
    QColor best(Qt::white);
    // Below any possible ink, so the first pixel is always taken; a row outside the shot leaves
    // white.
    int bestInk = -1;
    for (int y = qMax(0, row.top()); y <= qMin(shot.height() - 1, row.bottom()); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            // Distance from white, 765 being 3 * 255: white gives 0, pure red 510, black 765.
            const int ink = 765 - c.red() - c.green() - c.blue();
            if (ink > bestInk) {
                bestInk = ink;
                best = c;
            }
        }
    }
    return best;
}

bool SameColour(const QColor &a, const QColor &b)
{
    // The tolerance absorbs blended glyph edges yet keeps the level colours apart: red and magenta
    // differ by 255 in blue.
    return qAbs(a.red() - b.red()) < 48 && qAbs(a.green() - b.green()) < 48 && qAbs(a.blue() - b.blue()) < 48;
}

} // namespace logwintest
