#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <QString>
#include <string>

// The cipher wrappers the rest of the system enciphers through. Each call builds its own cipher
// object, so they may run on any threads at once; none throws: input the cipher cannot take
// (empty data to decrypt, a key of the wrong length, bad hexadecimal) gives an empty result.

// AES-256-CBC, zero IV, key = the UTF-8 text (32 bytes). The padding stays in the result.
ZAV_EXPORT QByteArray AesDecryptWithTextKey(const QByteArray &data, const QString &key);
// The same with the 32 key bytes used directly.
ZAV_EXPORT QByteArray AesDecryptWithByteKey(const QByteArray &data, const QByteArray &key);
// AES-256-CBC, zero IV, PKCS#7 padding (a whole block of padding for a multiple of 16).
ZAV_EXPORT QByteArray AesEncryptWithTextKey(const QByteArray &data, const QString &key);
// AES-256-CBC, zero IV, padded only up to the next multiple of 16 (none for a multiple of 16).
ZAV_EXPORT QByteArray AesEncryptWithByteKey(const QByteArray &data, const QByteArray &key);

// AesContext buffer format with AES-256; the key is the text's UTF-8 bytes cut at 32 and filled
// up to 32 with '_'.
ZAV_EXPORT QByteArray AesContextEncryptWithTextKey(const QByteArray &data, const QString &key);
ZAV_EXPORT QByteArray AesContextDecryptWithTextKey(const QByteArray &data, const QString &key);
// AesContext format of a NUL-terminated text under 32 key bytes, as lower-case hexadecimal.
ZAV_EXPORT std::string AesContextEncryptToHex(const char *text, const unsigned char *key32);
// Inverse of AesContextEncryptToHex; empty for bad hexadecimal or a null argument.
ZAV_EXPORT std::string AesContextDecryptFromHex(const char *hex, const unsigned char *key32);

// One 16-byte block given as 32 hexadecimal digits, deciphered / enciphered with AES under the
// key setting "hex_block_key" (16, 24 or 32 bytes); 32 lower-case hexadecimal digits, or empty
// when the input is not 32 hexadecimal digits or the key is missing.
ZAV_EXPORT QByteArray DecryptHexBlock(const QByteArray &hex);
ZAV_EXPORT QByteArray EncryptHexBlock(const QByteArray &hex);

// The 32-byte AesContext key formed from a text: '_' * 32 with the text's first bytes over it.
ZAV_EXPORT QByteArray AesContextKeyFromText(const QString &key);
