#pragma once
#include "ZAVExport.h"

#include <QSslConfiguration>
#include <QString>

// The TLS settings of the web client, read once from the settings and applied the same way by
// both HTTP stacks (Qt's for the requests, libcurl's for the big downloads): extra CA
// certificates trusted beside the system's, the client certificate chain and its private key.
// Peer verification is always on; nothing here can turn it off.
struct ZAV_EXPORT ZAVWebTls
{
    QString caFile;    // PEM, empty: the system's CAs only
    QString chainFile; // PEM client certificate chain, empty: none
    QString keyFile;   // PEM private key of the chain's first certificate

    static ZAVWebTls FromSettings();
    // Qt's form: the default configuration with peer verification, the extra CAs and the
    // client chain and key. An unreadable CA file is logged and leaves the system's CAs only.
    QSslConfiguration QtConfiguration() const;
};
