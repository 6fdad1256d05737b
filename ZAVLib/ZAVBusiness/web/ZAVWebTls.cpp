/*
 * Takes three PEM file paths from the key store and turns them into a Qt TLS configuration.
 * FromSettings copies only the paths; the files are read on every QtConfiguration call, so a
 * replaced file counts from the next configuration built.
 */
#include "ZAVWebTls.h"

#include "ZAVKeyStore.h"
#include "ZAVLogger.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

namespace {

QSslKey LoadKey(const QByteArray &pem)
{
    // QSslKey has to be told the algorithm and stays null when the PEM does not fit it, so an EC
    // key fails as RSA and loads on the second pass.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem);
        if (!key.isNull())
            return key;
    }
    return QSslKey();
}

} // namespace

ZAVWebTls ZAVWebTls::FromSettings()
{
    ZAVWebTls tls;
    tls.caFile = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("web_ca_certificates_file")));
    tls.chainFile = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("web_client_cert_chain_file")));
    tls.keyFile = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("web_client_key_file")));
    return tls;
}

QSslConfiguration ZAVWebTls::QtConfiguration() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Deployments (and tests) may trust a private CA beside the system's; checking stays on.
    if (!caFile.isEmpty()) {
        const auto extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (extra.isEmpty())
            ZAV_LOG(Error) << "no CA certificate could be read from the configured file";
        // setCaCertificates replaces the whole list, so the existing CAs are passed along with the
        // extra ones.
        config.setCaCertificates(config.caCertificates() + extra);
    }
    if (!chainFile.isEmpty())
        config.setLocalCertificateChain(QSslCertificate::fromPath(chainFile, QSsl::Pem));
    if (!keyFile.isEmpty()) {
        QFile file(keyFile);
        if (file.open(QIODevice::ReadOnly))
            config.setPrivateKey(LoadKey(file.readAll()));
    }
    return config;
}
