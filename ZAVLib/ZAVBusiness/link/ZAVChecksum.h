#pragma once
#include "ZAVExport.h"

#include <cstdint>

// Checksums of the device protocol and of the data it carries.
//
// CRC8: the reflected CRC-8/MAXIM table (polynomial 0x31), initial value 0x77, no final XOR;
// it covers a frame header, CRC8 byte excluded. CRC16: the reflected CCITT table (that of
// CRC-16/KERMIT), initial value 0x3692, no final XOR, stored low byte first behind the bytes it
// covers. A header or frame is good when the CRC over it, stored CRC included, is 0.
//
// Every length is processed in full: a buffer is never silently cut to a 16-bit count.
// A null pointer counts as no bytes.

ZAV_EXPORT uint8_t Crc8Update(const uint8_t *data, uint32_t length);
ZAV_EXPORT uint16_t Crc16Update(const uint8_t *data, uint32_t length);
ZAV_EXPORT uint16_t Crc16UpdateSeeded(const uint8_t *data, uint32_t length, uint16_t start);
// As Crc16UpdateSeeded, but a null pointer yields 0xFFFF.
ZAV_EXPORT uint16_t Crc16Compute(const uint8_t *data, uint32_t length, uint16_t start);
// Writes the CRC16 of bytes 0 to n-3 into bytes n-2 (low) and n-1 (high); nothing when n <= 2.
ZAV_EXPORT void AppendCrc16(uint8_t *data, uint32_t n);
// True when bytes n-2 and n-1 hold the CRC16 of the bytes before them; false for n <= 2.
ZAV_EXPORT bool VerifyCrc16(const uint8_t *data, uint32_t n);
ZAV_EXPORT bool VerifyVectorCrc16(const uint8_t *data, uint32_t n);
// Standard CRC-32 (that of zlib), continued from a previous result; start 0 begins a new one.
ZAV_EXPORT uint32_t Crc32Update(const uint8_t *data, uint32_t length, uint32_t start);
