#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

// The upgrade-log pack the log service takes: the header word 0x55CC4321, then records of
// (upload value u32, type u32, length u64, bytes), all little-endian, the service's log first
// (type 1001), then one record per (type, bytes) given, in order.
ZAV_EXPORT QByteArray UpgradeLogPack(uint32_t uploadValue, const QByteArray &serviceLog,
                                     const std::vector<std::pair<int32_t, QByteArray>> &records);
// The pack enciphered under the key text (at most 27 characters, extended with zero bytes to 32):
// AES-256-CBC, zero IV, padded only up to a multiple of 16. Empty when the key is empty or longer.
ZAV_EXPORT QByteArray EncipherUpgradeLogPack(const QByteArray &pack, const QByteArray &keyText);
// UTF-8, every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper case).
ZAV_EXPORT QByteArray PercentEncodedField(const QString &text);
