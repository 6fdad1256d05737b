/*
 * Runs a Python script as a child process and talks with it over its standard streams and two
 * files in a shared work folder. Start resets both files before the launch, then takes the port
 * from the first line the script prints. SetControl and Events touch only the folder, while Url is
 * useful only after Start has returned true.
 */
#include "PythonPeer.h"

#include "ZAVTestUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>

namespace accounttest {

PythonPeer::~PythonPeer()
{
    Stop();
}

bool PythonPeer::Start(const QString &script, const QString &workFolder, const QStringList &args)
{
    m_work = workFolder;
    QDir().mkpath(m_work);
    SetControl(QJsonObject());
    ClearEvents();
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(QStringLiteral(ZAV_PYTHON),
                    QStringList{zavtest::SourceDir() + "/" + script, "--work", m_work} + args);
    if (!m_process.waitForStarted(10000))
        return false;
    if (!zavtest::WaitFor([&]() { return m_process.canReadLine(); }, 15000))
        return false;
    // toUInt gives 0 for text that is not a number, so a first line other than a port makes Start
    // return false.
    m_port = quint16(m_process.readLine().trimmed().toUInt());
    return m_port != 0;
}

void PythonPeer::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The end of its input is the script's cue to leave; it is killed if it still runs after 5
    // seconds.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString PythonPeer::Url(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void PythonPeer::SetControl(const QJsonObject &control)
{
    // Written aside and renamed: the server never reads half a file.
    QFile file(m_work + "/control.json.new");
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QJsonDocument(control).toJson());
    file.close();
    std::rename(QFile::encodeName(m_work + "/control.json.new").constData(),
                QFile::encodeName(m_work + "/control.json").constData());
}

QJsonArray PythonPeer::Events(const QString &kind) const
{
    QJsonArray events;
    QFile file(m_work + "/events.jsonl");
    if (!file.open(QIODevice::ReadOnly))
        return events;
    // The empty piece after the last newline and a line still being written both parse to an empty
    // object, which is skipped.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (!event.isEmpty() && (kind.isEmpty() || event.value("kind").toString() == kind))
            events.append(event);
    }
    return events;
}

void PythonPeer::ClearEvents()
{
    QFile::remove(m_work + "/events.jsonl");
}

} // namespace accounttest
