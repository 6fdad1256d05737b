/*
 * Runs outside tools to make the RSA keys and signed files the upgrade tests feed to the code
 * under test. Keys() has to run before a signature is verified, because it also puts the matching
 * public halves into the process-wide key store. The other helpers each write into a fresh folder,
 * run openssl or the Python writer there and read the result back as bytes. A tool that fails is
 * recorded as a test failure with its error output, but the helper still returns, usually with
 * empty bytes.
 */
#include "UpgradeTestKeys.h"

#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include <QDir>
#include <QFile>
#include <QUuid>
#include <gtest/gtest.h>

namespace upgradetest {

namespace {

const char *kScript = "upgrade/signed_image.py";

// The options stand before the key size because genrsa takes the bit count last: {"-3"} gives
// "genrsa -out <path> -3 2048".
QString GenerateKey(const QString &dir, const QString &name, const QStringList &options = {})
{
    const QString path = dir + "/" + name + ".pem";
    QByteArray err;
    const int rc = zavtest::RunProgram("openssl", QStringList{"genrsa", "-out", path} + options + QStringList{"2048"},
                                       nullptr, &err);
    EXPECT_EQ(rc, 0) << err.constData();
    return path;
}

} // namespace

QString NewDir()
{
    // Id128 is the UUID as 32 hex digits without braces or dashes, so two calls never share a
    // folder and fixed names such as image.bin cannot collide.
    const QString dir = zavtest::TempRoot() + "/upgrade-" + QUuid::createUuid().toString(QUuid::Id128);
    QDir().mkpath(dir);
    return dir;
}

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives the same empty array as an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

void WriteFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // The assertion leaves only this function; the caller carries on without the file.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

QString SettingName(const QString &setAndId)
{
    return "firmware_sign_key_" + setAndId;
}

QByteArray PublicKeyDer(const QString &privatePem)
{
    QByteArray out, err;
    const int rc = zavtest::RunProgram("openssl", {"pkey", "-in", privatePem, "-pubout", "-outform", "DER"}, &out, &err);
    EXPECT_EQ(rc, 0) << err.constData();
    return out;
}

QByteArray PublicKeyBase64(const QString &privatePem)
{
    return PublicKeyDer(privatePem).toBase64();
}

const KeyFiles &Keys()
{
    // The static local runs this block on the first call only. rogue and exponent3 get no setting.
    static const KeyFiles keys = [] {
        const QString dir = NewDir();
        KeyFiles k;
        k.set1Prak = GenerateKey(dir, "set1_PRAK");
        k.set1Rrak = GenerateKey(dir, "set1_RRAK");
        k.set2Prak = GenerateKey(dir, "set2_PRAK");
        k.set2Rrak = GenerateKey(dir, "set2_rrak");
        k.rogue = GenerateKey(dir, "rogue");
        k.exponent3 = GenerateKey(dir, "exp3", {"-3"});
        ZAVKeyStore::SetOverride(SettingName("set1_PRAK"), PublicKeyBase64(k.set1Prak));
        ZAVKeyStore::SetOverride(SettingName("set1_RRAK"), PublicKeyBase64(k.set1Rrak));
        ZAVKeyStore::SetOverride(SettingName("set2_PRAK"), PublicKeyBase64(k.set2Prak));
        // SettingName keeps the case it is given, so this id is spelled with a lower-case rrak,
        // unlike the one of set1.
        ZAVKeyStore::SetOverride(SettingName("set2_rrak"), PublicKeyBase64(k.set2Rrak));
        return k;
    }();
    return keys;
}

QByteArray MakeImage(const ImageSpec &spec)
{
    const QString dir = NewDir();
    QStringList args{"build", "--key", spec.key, "--out", dir + "/image.bin", "--auth", spec.auth,
                     "--name", spec.name};
    // Chunks are passed in list order, as chunk0.bin, chunk1.bin and so on.
    for (int i = 0; i < spec.chunks.size(); ++i) {
        const QString path = dir + QStringLiteral("/chunk%1.bin").arg(i);
        WriteFile(path, spec.chunks.at(i));
        args << "--chunk" << path;
    }
    args << spec.extra;
    QByteArray err;
    const int rc = zavtest::RunPython(kScript, args, nullptr, &err);
    EXPECT_EQ(rc, 0) << err.constData();
    return ReadFile(dir + "/image.bin");
}

QByteArray MakeConfig(const QByteArray &jsonSpec)
{
    const QString out = NewDir() + "/pack.cfg";
    QByteArray err;
    const int rc = zavtest::RunPython(kScript, {"config", "--spec", QString::fromUtf8(jsonSpec), "--out", out}, nullptr, &err);
    EXPECT_EQ(rc, 0) << err.constData();
    return ReadFile(out);
}

QByteArray SignDigest(const QString &key, const QByteArray &digest, const QString &variant)
{
    const QString out = NewDir() + "/sig.bin";
    QByteArray err;
    // The digest travels as hex text, 64 digits for SHA-256.
    const int rc = zavtest::RunPython(kScript, {"sign-digest", "--key", key, "--digest", QString::fromLatin1(digest.toHex()),
                                                "--variant", variant, "--out", out},
                                      nullptr, &err);
    EXPECT_EQ(rc, 0) << err.constData();
    return ReadFile(out);
}

QByteArray KeyRecord(const QString &privatePem)
{
    const QString dir = NewDir();
    WriteFile(dir + "/pub.der", PublicKeyDer(privatePem));
    QByteArray err;
    const int rc = zavtest::RunPython(kScript, {"key-record", "--pub", dir + "/pub.der", "--out", dir + "/key.rec"}, nullptr, &err);
    EXPECT_EQ(rc, 0) << err.constData();
    return ReadFile(dir + "/key.rec");
}

} // namespace upgradetest
