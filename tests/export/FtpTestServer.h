#pragma once
#include <QProcess>
#include <QString>
#include <QStringList>

// The scripted FTP server of these tests (ftp_server.py) in its own process on a free loopback
// port. Lines it prints (events) are collected so that a test can wait for the server to reach a
// point (a stalled transfer, a new connection) before it moves the clock.
class FtpTestServer
{
public:
    FtpTestServer() = default;
    ~FtpTestServer();
    bool Start(const QString &mode, const QString &root, const QString &user, const QString &password);
    // Another server script of this folder, with its own arguments; it prints "PORT <n>" too.
    bool StartScript(const QString &script, const QStringList &args);
    int Port() const { return m_port; }
    // Waits (spinning the event loop) until a line starting with prefix has been printed.
    bool WaitForLine(const QString &prefix, int timeoutMs = 10000);
    int CountLines(const QString &prefix);
    // The lines printed so far that start with prefix, in order.
    QStringList Lines(const QString &prefix);

private:
    void ReadLines();
    QProcess m_process;
    QStringList m_lines;
    QByteArray m_partial;
    int m_port = 0;
};
