/*
 * Chains three openssl runs, each needing the files of those before it and the first failure
 * ending the chain: a self-signed CA, a server key with its signing request, then the certificate
 * the CA signs.
 */
#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1, made with the
// openssl tool in folder d (ca.pem, server.pem, server.key), for the benchmarks' HTTPS servers.
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace benchpki {

// Blocks for up to ten minutes (600000 ms); a failed start, a timeout, a crash or a non-zero exit
// code all give false.
inline bool RunOpenssl(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral("openssl"), args);
    return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

inline bool MakePki(const QString &d)
{
    QFile ext(d + "/server.ext");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    // Clients that match an IP address only against the alternative names, not the CN, need this
    // entry.
    ext.write("subjectAltName=IP:127.0.0.1\n");
    // Closing flushes the text to disk before the third openssl run reads it.
    ext.close();
    // With -nodes the keys are written unencrypted, so openssl never stops to ask for a
    // passphrase.
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    return RunOpenssl(QStringList{"req", "-x509"} + ec +
                      QStringList{"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Bench CA"}) &&
           RunOpenssl(QStringList{"req"} + ec +
                      QStringList{"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"}) &&
           RunOpenssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                       "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"});
}

} // namespace benchpki
