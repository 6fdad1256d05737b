/*
 * Builds the binary log pack in memory, enciphers it and encodes text fields for the upload.
 * Integers go through AppendLe, so the byte order does not depend on the machine.
 */
#include "ZAVUpgradeLogPack.h"

#include "ZAVAes.h"

namespace {

void AppendLe(QByteArray &out, uint64_t value, int bytes)
{
    // The lowest byte goes first: 1001 (0x3E9) in four bytes becomes E9 03 00 00.
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void AppendRecord(QByteArray &out, uint32_t uploadValue, int32_t type, const QByteArray &bytes)
{
    AppendLe(out, uploadValue, 4);
    AppendLe(out, static_cast<uint32_t>(type), 4);
    // The service reads the length as a signed 64-bit count.
    AppendLe(out, static_cast<uint64_t>(static_cast<int64_t>(bytes.size())), 8);
    out.append(bytes);
}

const int kServiceLogType = 1001;
const int kMaxKeyText = 27;
const int kKeyBytes = 32;

} // namespace

QByteArray UpgradeLogPack(uint32_t uploadValue, const QByteArray &serviceLog,
                          const std::vector<std::pair<int32_t, QByteArray>> &records)
{
    QByteArray pack;
    AppendLe(pack, 0x55CC4321u, 4);
    // A record has 16 bytes before its content, so an empty service log and no further records
    // give a pack of 20 bytes.
    AppendRecord(pack, uploadValue, kServiceLogType, serviceLog);
    for (const auto &record : records)
        AppendRecord(pack, uploadValue, record.first, record.second);
    return pack;
}

QByteArray EncipherUpgradeLogPack(const QByteArray &pack, const QByteArray &keyText)
{
    // The limit also keeps the padding count below positive: 27 characters leave 5 zero bytes to
    // add.
    if (keyText.isEmpty() || keyText.size() > kMaxKeyText)
        return QByteArray();
    QByteArray key = keyText;
    key.append(QByteArray(kKeyBytes - key.size(), '\0'));
    return AesEncryptWithByteKey(pack, key);
}

// For example, "a b/ü" becomes "a%20b%2F%C3%BC".
QByteArray PercentEncodedField(const QString &text)
{
    // QByteArray::toPercentEncoding leaves exactly the unreserved set alone and writes upper case.
    return text.toUtf8().toPercentEncoding();
}
