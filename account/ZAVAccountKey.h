#pragma once
#include <QByteArray>
#include <QString>

#include <string>

// The key that enciphers what the account keeps on disk (the user token and id, the last update
// answer): 32 random bytes made on the first start of this installation and kept in a file only
// its owner can read, so one installation's stored tokens mean nothing to another's.
class ZAVAccountKey
{
public:
    // The key, made and stored when missing; empty when it can neither be read nor stored.
    static QByteArray Key();
    static QString FilePath();
    // AesContext format as lower-case hex under the key; empty text stays empty.
    static QString EncryptToHex(const QString &text);
    static QString DecryptFromHex(const QString &hex);
};
