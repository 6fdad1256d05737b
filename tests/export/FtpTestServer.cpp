/*
 * Runs a Python server script as a child process and turns its standard output into a growing list
 * of lines. Starting waits for the script's port line; later queries first drain new output, then
 * match a prefix against every line collected so far.
 */
#include "FtpTestServer.h"
#include "ZAVTestUtil.h"

FtpTestServer::~FtpTestServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool FtpTestServer::Start(const QString &mode, const QString &root, const QString &user, const QString &password)
{
    return StartScript(QStringLiteral("ftp_server.py"), {mode, root, user, password});
}

bool FtpTestServer::StartScript(const QString &script, const QStringList &args)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(ZAV_PYTHON), QStringList{zavtest::SourceDir() + QStringLiteral("/export/") + script} + args);
    if (!m_process.waitForStarted(10000))
        return false;
    if (!WaitForLine(QStringLiteral("PORT "), 20000))
        return false;
    for (const QString &line : m_lines) {
        // The number follows the five-character prefix, so "PORT 2121" gives 2121; text that is no
        // number gives 0, which makes the start fail.
        if (line.startsWith(QLatin1String("PORT ")))
            m_port = line.mid(5).toInt();
    }
    return m_port > 0;
}

void FtpTestServer::ReadLines()
{
    m_partial += m_process.readAllStandardOutput();
    int end;
    // Only whole lines are taken: "PORT 21" stays in m_partial until "21\n" arrives, or the port
    // would read as 21.
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines.append(QString::fromUtf8(m_partial.left(end)).trimmed());
        m_partial.remove(0, end + 1);
    }
}

bool FtpTestServer::WaitForLine(const QString &prefix, int timeoutMs)
{
    // Lines collected earlier count too, so waiting for a repeated event needs CountLines instead.
    return zavtest::WaitFor([&] {
        ReadLines();
        for (const QString &line : m_lines) {
            if (line.startsWith(prefix))
                return true;
        }
        return false;
    }, timeoutMs);
}

int FtpTestServer::CountLines(const QString &prefix)
{
    ReadLines();
    int n = 0;
    for (const QString &line : m_lines) {
        if (line.startsWith(prefix))
            ++n;
    }
    return n;
}

QStringList FtpTestServer::Lines(const QString &prefix)
{
    ReadLines();
    QStringList out;
    for (const QString &line : m_lines) {
        if (line.startsWith(prefix))
            out.append(line);
    }
    return out;
}
