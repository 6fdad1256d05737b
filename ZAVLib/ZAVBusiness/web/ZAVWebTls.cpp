#include "ZAVWebTls.h"

#include "ZAVKeyStore.h"

ZAVWebTls ZAVWebTls::FromSettings()
{
    ZAVWebTls tls;
    tls.caFile = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("web_ca_certificates_file")));
    tls.chainFile = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("web_client_cert_chain_file")));
    tls.keyFile = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("web_client_key_file")));
    return tls;
}
