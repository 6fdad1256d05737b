#pragma once
// Real HTTPS peers for the web tests, started on free loopback ports and stopped after: nginx
// serving files (downloads, Range, redirects, a client-certificate check) and our recording
// server for the API contracts. Both use a test CA and server certificate made at run time by
// the openssl command line; the client trusts that CA through its setting, never by turning
// verification off.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace webtest {

// The test CA, a server certificate for 127.0.0.1 and a client certificate, all in one folder.
struct TestPki
{
    bool Make(const QString &folder);
    QString caFile, serverCert, serverKey, clientCert, clientKey;
};

class NginxServer
{
public:
    ~NginxServer();
    // root: the folder served; files live under root + "/files".
    bool Start(const QString &workFolder, const QString &root, const TestPki &pki);
    void Stop();
    quint16 Port() const { return m_port; }
    QString Url(const QString &path) const;
    // Lines of the access log: "<status> <range header> <request line>", every request that
    // ended before the call among them.
    QStringList AccessLog() const;

private:
    QProcess m_process;
    QString m_work;
    quint16 m_port = 0;
    quint16 m_markPort = 0; // plain HTTP, for the access log's marks
    mutable int m_marks = 0;
};

class RecordingServer
{
public:
    ~RecordingServer();
    // plain: plain HTTP instead of HTTPS.
    bool Start(const QString &workFolder, const TestPki &pki, const QString &secret, bool plain = false);
    void Stop();
    quint16 Port() const { return m_port; }
    QString Url(const QString &path) const;
    // Replaces the answers (path -> answer object, see recording_server.py).
    void SetScript(const QJsonObject &script);
    QJsonArray Records() const;
    // Requests held unanswered on purpose ("stall") right now.
    int Held() const;
    // Waits until at least count requests have been recorded.
    bool WaitForRecords(int count, int timeoutMs = 30000) const;
    void ClearRecords();

private:
    QProcess m_process;
    QString m_work;
    quint16 m_port = 0;
    bool m_plain = false;
};

// One set of servers for a whole test program.
struct Servers
{
    static Servers &Get();
    bool ok = false;
    std::unique_ptr<QTemporaryDir> dir;
    TestPki pki;
    NginxServer nginx;
    RecordingServer recorder;
    QString filesFolder;  // nginx's root + "/files"
    QString secret;
    // The recording server once more over plain HTTP, started on first use.
    RecordingServer &PlainRecorder();
    void StopPlainRecorder();

private:
    std::unique_ptr<RecordingServer> m_plainRecorder;
};

// A random file of size bytes in folder; returns its path.
QString MakeRandomFile(const QString &folder, const QString &name, qint64 size);
// The path of a served file of the test servers, made random of size bytes unless it exists.
QString ServedFile(const QString &name, qint64 size);
// Lower-case MD5 of a file by an independent tool (openssl).
QString Md5OfFile(const QString &path);

} // namespace webtest
