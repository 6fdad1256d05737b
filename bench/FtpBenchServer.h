#pragma once
// The tests' FTP server (ftp_server.py over pyftpdlib) for the FTP benchmarks: its own process on
// a free loopback port, a fresh account, a served folder and a folder for local files, and what
// the getter and the curl tool need to reach it.
#include "ZAVFtpFileGetter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

class FtpBenchServer
{
public:
    FtpBenchServer() : m_password(QString::number(QRandomGenerator::global()->generate64(), 16))
    {
        QDir().mkpath(Root());
        QDir().mkpath(Local());
    }
    ~FtpBenchServer()
    {
        m_server.kill();
        m_server.waitForFinished(5000);
    }

    QString Root() const { return m_dir.path() + "/root"; }
    QString Local() const { return m_dir.path() + "/local"; }

    // Once the served folder holds what the benchmark reads.
    bool Start()
    {
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.start(ZAV_BENCH_PYTHON, {ZAV_BENCH_FTP_SERVER, "serve", Root(), kUser, m_password});
        if (!m_server.waitForStarted(10000))
            return false;
        QByteArray out;
        while (!out.contains('\n') && m_server.waitForReadyRead(20000))
            out += m_server.readAllStandardOutput();
        if (!out.startsWith("PORT "))
            return false;
        m_port = out.mid(5, out.indexOf('\n') - 5).toInt();
        return m_port > 0;
    }

    bool Connect(ZAVFtpFileGetter &getter) const
    {
        getter.SetHost("127.0.0.1");
        getter.SetPort(m_port);
        getter.SetUserAndPassword(kUser, m_password);
        bool connected = false, answered = false;
        getter.ConnectFtp([&](bool ok, QJsonObject) { connected = ok; answered = true; });
        Spin([&] { return answered; });
        return connected;
    }

    // The account goes to curl in a config file, not on its command line.
    QString CurlConfig() const
    {
        const QString config = m_dir.path() + "/curl.conf";
        QFile conf(config);
        conf.open(QIODevice::WriteOnly);
        conf.write(QString("user = \"%1:%2\"\n").arg(kUser, m_password).toUtf8());
        return config;
    }
    // The account, for clients that take it as texts.
    QString User() const { return QString::fromLatin1(kUser); }
    QString Password() const { return m_password; }
    int Port() const { return m_port; }
    QString Url(const QString &path) const { return QString("ftp://127.0.0.1:%1%2").arg(m_port).arg(path); }

    static void Spin(const std::function<bool()> &done)
    {
        // A timer wakes the loop: processEvents with a time limit drops WaitForMoreEvents and
        // would spin, taking a processor from the peers and the transport.
        QTimer wake;
        wake.start(50);
        while (!done())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

private:
    static constexpr const char *kUser = "bench";
    QTemporaryDir m_dir;
    QProcess m_server;
    QString m_password;
    int m_port = 0;
};
