#pragma once
// A Python HTTPS peer of the account tests (storage_server.py, account_server.py) on a free
// loopback port with the test CA, steered by its control file and telling what it saw in its
// events file.
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace accounttest {

class PythonPeer
{
public:
    ~PythonPeer();
    // script relative to the tests folder; args after "--work <folder>".
    bool Start(const QString &script, const QString &workFolder, const QStringList &args);
    void Stop();
    quint16 Port() const { return m_port; }
    QString Url(const QString &path) const;
    // Replaces the switches (see storage_server.py).
    void SetControl(const QJsonObject &control);
    // Every event so far, optionally only those of one kind ("request", "part", "complete", ...).
    QJsonArray Events(const QString &kind = QString()) const;
    void ClearEvents();
    QString Work() const { return m_work; }

private:
    QProcess m_process;
    QString m_work;
    quint16 m_port = 0;
};

} // namespace accounttest
