#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Signing keys made with the openssl command line for this test program, and signed containers
// written by the independent Python writer (signed_image.py).
namespace upgradetest {

struct KeyFiles
{
    QString set1Prak, set1Rrak, set2Prak, set2Rrak; // private keys whose public halves are the settings
    QString rogue;                                  // a key the settings do not know
    QString exponent3;                              // a key with public exponent 3
};

// Generates the keys once per program and installs the public halves as the key settings.
const KeyFiles &Keys();
// Setting names of the four image keys.
QString SettingName(const QString &setAndId);
// Base64 of the DER public key of a private key file.
QByteArray PublicKeyBase64(const QString &privatePem);
QByteArray PublicKeyDer(const QString &privatePem);

struct ImageSpec
{
    QString key;
    QString auth = QStringLiteral("PRAK");
    QString name;
    QList<QByteArray> chunks;
    QStringList extra; // further options of the writer, e.g. {"--header-size", "192"}
};
QByteArray MakeImage(const ImageSpec &spec);
// Pack configuration XML from a JSON description {"release": {...}, "modules": [...]}.
QByteArray MakeConfig(const QByteArray &jsonSpec);
// A signature of a SHA-256 digest made outside our code: "pkcs1", "no-null" or "raw".
QByteArray SignDigest(const QString &key, const QByteArray &digest, const QString &variant);
// The 524-byte stored key record of a key, computed by the Python writer.
QByteArray KeyRecord(const QString &privatePem);

QString NewDir();
QByteArray ReadFile(const QString &path);
void WriteFile(const QString &path, const QByteArray &data);

} // namespace upgradetest
