#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

// The real peers the cipher tests compare against: OpenSSL's command line and the Python
// AesContext peer (python3-cryptography).
namespace cryptopeer {

// `openssl enc -<cipher> -K key -iv iv [-nopad] [-d]` over data; fails the test on error.
QByteArray OpenSsl(const QString &cipher, const QByteArray &key, const QByteArray &iv,
                   const QByteArray &data, bool decrypt, bool nopad);
QByteArray ContextPeer(const QString &command, const QByteArray &key, const QByteArray &data);
QByteArray Hex(const char *hex);
QByteArray Bytes(int n, int seed);

} // namespace cryptopeer
