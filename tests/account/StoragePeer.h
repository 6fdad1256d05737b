#pragma once
// The object store and log service of the upload tests (storage_server.py), on a free loopback
// port with the test CA; the client trusts that CA through its setting.
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>

namespace accounttest {

class StoragePeer
{
public:
    ~StoragePeer();
    bool Start(const QString &workFolder, const QString &cert, const QString &key, const QString &signKey);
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
