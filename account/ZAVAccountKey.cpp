/*
 * Keeps a 32-byte key in a file under the application data folder and uses it to turn texts into
 * hex and back. Both conversions call Key() anew, which reads the file and makes a new key when
 * the file is missing or has the wrong length, so nothing is held in memory between calls. An
 * empty result stands for empty input as well as for a key that could not be had.
 */
#include "ZAVAccountKey.h"

#include "ZAVAes.h"
#include "ZAVLogger.h"
#include "ZAVPrivateFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
constexpr int kKeyBytes = 32;
}

QString ZAVAccountKey::FilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/account.key";
}

QByteArray ZAVAccountKey::Key()
{
    const QString path = FilePath();
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) {
        // One byte more than the key is asked for, so a file that is too long reads as 33 bytes
        // and is refused, just as a short one is.
        const QByteArray key = existing.read(kKeyBytes + 1);
        if (key.size() == kKeyBytes)
            return key;
        ZAV_LOG(Error) << "the account key file is damaged; a new key is made";
    }
    if (!ZAVPrivateFolder::Make(QFileInfo(path).absolutePath()))
        return QByteArray();
    QByteArray key(kKeyBytes, '\0');
    // fillRange counts 32-bit words: 32 / 4 = 8 words fill the 32 bytes.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), kKeyBytes / 4);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QByteArray();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(key);
    // A key that was not stored is not handed out, or texts enciphered under it could not be read
    // at the next call.
    if (!file.commit())
        return QByteArray();
    return key;
}

QString ZAVAccountKey::EncryptToHex(const QString &text)
{
    const QByteArray key = Key();
    if (text.isEmpty() || key.size() != kKeyBytes)
        return QString();
    const QByteArray plain = text.toUtf8();
    return QString::fromStdString(
        AesContextEncryptToHex(plain.constData(), reinterpret_cast<const unsigned char *>(key.constData())));
}

QString ZAVAccountKey::DecryptFromHex(const QString &hex)
{
    const QByteArray key = Key();
    if (hex.isEmpty() || key.size() != kKeyBytes)
        return QString();
    const QByteArray text = hex.toLatin1();
    return QString::fromStdString(
        AesContextDecryptFromHex(text.constData(), reinterpret_cast<const unsigned char *>(key.constData())));
}
