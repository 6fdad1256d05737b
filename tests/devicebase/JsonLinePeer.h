#pragma once
#include "ZAVTestUtil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <vector>

// A python peer in its own process: fed one JSON object per line on stdin, its stdout read as one
// JSON object per line while the event loop runs. A peer still running at the end is killed.
class JsonLinePeer
{
public:
    ~JsonLinePeer()
    {
        if (m_proc.state() != QProcess::NotRunning) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }

    // Starts python3 with script (relative to the tests folder) and args; its stderr goes to ours.
    void Launch(const QString &script, const QStringList &args)
    {
        QObject::connect(&m_proc, &QProcess::readyReadStandardOutput, [this]() { Read(); });
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QStringLiteral(ZAV_PYTHON), QStringList{zavtest::SourceDir() + "/" + script} + args);
    }

    void Send(const QJsonObject &step) { m_proc.write(QJsonDocument(step).toJson(QJsonDocument::Compact) + "\n"); }

    const std::vector<QJsonObject> &Lines() const { return m_lines; }

protected:
    // Takes the whole lines that have come so far.
    void Read()
    {
        m_buffer += m_proc.readAllStandardOutput();
        int nl;
        while ((nl = m_buffer.indexOf('\n')) >= 0) {
            m_lines.push_back(QJsonDocument::fromJson(m_buffer.left(nl)).object());
            m_buffer.remove(0, nl + 1);
        }
    }

    QProcess m_proc;
    std::vector<QJsonObject> m_lines;

private:
    QByteArray m_buffer;
};
