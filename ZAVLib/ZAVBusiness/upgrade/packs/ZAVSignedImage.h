#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <cstdint>

// The signed container of firmware pack configurations and images ("IM*H"): a header that an
// RSA-2048 signature covers, the 256-byte signature, then the payload whose SHA-256 the header
// carries. All fields little-endian.
//
//   0 magic "IM*H" | 8 total size | 16 header size | 20 signature size | 24 payload size
//   40 auth key id | 64 image name (NUL-terminated, up to 156) | 156 chunk count (signed)
//   160 payload SHA-256 | 192 chunk table, 32 bytes per entry (id, data offset, size)
//
// Diagnostics go to standard output; callers log their own failure lines.

// One entry of the chunk table, copied out of the container.
struct ImageChunkEntry
{
    uint32_t chunkId = 0;
    uint32_t dataOffset = 0; // from the payload start
    uint32_t size = 0;
};

// True when data is a well-formed container whose header signature and payload digest verify
// with the maker's keys.
ZAV_EXPORT bool IsFileSignCheckOk(const QByteArray &data);
// A copy of the first chunk, taken from the payload start; empty when the chunk table does not
// describe one inside the container. Call only after IsFileSignCheckOk accepted the same bytes.
ZAV_EXPORT QByteArray GetSignFilePayload(const QByteArray &data);

// 0 when the container verifies (first key set, then the second); -1 header or signature,
// -2 payload digest not computable, -3 payload digest differs. name null: no name test.
ZAV_EXPORT int VerifyImage(const uint8_t *image, uint32_t size, const char *name);
// Header and signature with the first key set only; the payload offset on success, else -1.
ZAV_EXPORT int VerifyImageHeader(const uint8_t *image, uint32_t size, const char *name);

// Chunk look-ups on a container of size bytes. An entry is returned only when it lies in the
// signed header and its data inside the container; data (may be null) receives its start.
ZAV_EXPORT bool GetImageChunk(const uint8_t *image, uint32_t size, int index, ImageChunkEntry *entry,
                              const uint8_t **data);
ZAV_EXPORT bool FindImageChunk(const uint8_t *image, uint32_t size, uint32_t chunkId,
                               ImageChunkEntry *entry, const uint8_t **data);
