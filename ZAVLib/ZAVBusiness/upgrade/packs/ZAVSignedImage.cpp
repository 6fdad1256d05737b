/*
 * Checks signed image containers and cuts their payload and chunks out. ReadFields decodes the
 * fixed 192-byte header into ImageFields once the bytes are known to be there, and the other
 * functions work from that record. Verification goes from the header's layout to the RSA signature
 * over the header, and then to the payload digest, which may be believed only because the
 * signature covers it. The chunk functions test bounds but verify nothing, so a caller must have
 * verified the same bytes first. No state is kept between calls, and pointers handed out point
 * into the caller's buffer.
 */
#include "ZAVSignedImage.h"

#include "RsaPublicKey.h"
#include "ZAVHashContext.h"
#include "ZAVImageKeys.h"
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kMagic = 0x482A4D49; // "IM*H"
constexpr uint32_t kFixedHeaderSize = 192;
constexpr uint32_t kSignatureBytes = 256;
constexpr uint32_t kChunkEntrySize = 32;
constexpr uint32_t kNameOffset = 64;
constexpr uint32_t kNameEnd = 156;
constexpr uint32_t kDigestOffset = 160;

uint32_t Le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The fixed part of the header, read once its 192 bytes are known to be there.
struct ImageFields
{
    uint32_t magic = 0;
    uint32_t total = 0;
    uint32_t headerSize = 0;
    uint32_t signatureSize = 0;
    uint32_t payloadSize = 0;
    uint32_t authKeyId = 0;
    int32_t chunkCount = 0;
    const uint8_t *name = nullptr;
    size_t nameLength = 0;
    const uint8_t *digest = nullptr;

    // Added in 64 bits: two 32-bit sizes near their maximum would otherwise wrap round to a small
    // offset that passes the bounds tests.
    uint64_t PayloadStart() const { return uint64_t(headerSize) + signatureSize; }
    // End of the chunk table from the image start; two entries give 192 + 2 * 32 = 256. A negative
    // count is taken as no table, so that it cannot turn into a huge unsigned length.
    uint64_t TableEnd() const
    {
        return kFixedHeaderSize + uint64_t(chunkCount > 0 ? chunkCount : 0) * kChunkEntrySize;
    }
};

bool ReadFields(const uint8_t *image, uint64_t size, ImageFields *f)
{
    if (!image || size < kFixedHeaderSize)
        return false;
    f->magic = Le32(image);
    f->total = Le32(image + 8);
    f->headerSize = Le32(image + 16);
    f->signatureSize = Le32(image + 20);
    f->payloadSize = Le32(image + 24);
    f->authKeyId = Le32(image + 40);
    f->chunkCount = static_cast<int32_t>(Le32(image + 156));
    f->name = image + kNameOffset;
    // The name field holds 156 - 64 = 92 bytes and need not end in a NUL when it is full, hence
    // the bounded length.
    f->nameLength = strnlen(reinterpret_cast<const char *>(f->name), kNameEnd - kNameOffset);
    f->digest = image + kDigestOffset;
    return true;
}

const char *Shown(const char *name)
{
    return name ? name : "";
}

// The header tests of one key set, with that set's diagnostics.
int VerifyHeaderWithSet(const uint8_t *image, uint32_t size, const char *name, int set)
{
    // The order matters: sizes first, then name and key id, and the costly signature test last.
    // Nothing past the fixed header is read until the container is known to hold the header and
    // the signature.
    ImageFields f;
    if (!ReadFields(image, size, &f) || size < f.PayloadStart()) {
        std::printf("too short image size");
        return -1;
    }
    // The signature is always read as 256 bytes, and the digest and chunk table are trusted
    // only inside the signed bytes.
    if (f.signatureSize < kSignatureBytes || f.headerSize < f.TableEnd() || f.PayloadStart() > INT32_MAX) {
        std::printf("invalid image layout\n");
        return -1;
    }
    // Lengths are compared before the bytes, so a stored name that merely begins with the wanted
    // one does not match.
    if (name && (f.nameLength != std::strlen(name) || std::memcmp(f.name, name, f.nameLength) != 0)) {
        std::printf("wrong image name\n");
        return -1;
    }
    RsaPublicKey key;
    switch (ZAVImageKeys::Select(set, f.authKeyId, &key)) {
    case ZAVImageKeys::Pick::UnknownId:
        std::printf("invalid auth key: 0x%08x\n", f.authKeyId);
        return -1;
    case ZAVImageKeys::Pick::Unavailable:
        std::printf("failed to auth the image: %s\n", Shown(name));
        return -1;
    case ZAVImageKeys::Pick::Found:
        break;
    }
    uint8_t digest[32];
    if (!Sha256Hash(image, f.headerSize, digest)
        || RsaVerify(key, image + f.headerSize, kSignatureBytes, digest, sizeof(digest)) != 1) {
        std::printf("failed to auth the image: %s\n", Shown(name));
        return -1;
    }
    // The layout test above kept this offset within INT32_MAX, so the cast stays positive and a
    // negative result can stand for failure.
    return static_cast<int>(f.PayloadStart());
}

bool ReadChunk(const uint8_t *image, uint32_t size, const ImageFields &f, int index,
               ImageChunkEntry *entry, const uint8_t **data)
{
    if (index < 0 || index >= f.chunkCount)
        return false;
    // Entry 0 lies at 192 to 224 and entry 2 at 256 to 288. An entry must end inside the header,
    // since bytes behind it are not covered by the signature.
    const uint64_t at = kFixedHeaderSize + uint64_t(index) * kChunkEntrySize;
    if (at + kChunkEntrySize > f.headerSize || at + kChunkEntrySize > size)
        return false;
    ImageChunkEntry e;
    e.chunkId = Le32(image + at);
    e.dataOffset = Le32(image + at + 4);
    e.size = Le32(image + at + 8);
    // The entry's offset counts from the payload start. The sum is in 64 bits, so a large offset
    // plus a large size cannot wrap back into the container.
    const uint64_t start = f.PayloadStart() + e.dataOffset;
    if (start + e.size > size)
        return false;
    if (entry)
        *entry = e;
    if (data)
        *data = image + start;
    return true;
}

} // namespace

int VerifyImageHeader(const uint8_t *image, uint32_t size, const char *name)
{
    return VerifyHeaderWithSet(image, size, name, 1);
}

int VerifyImage(const uint8_t *image, uint32_t size, const char *name)
{
    // The second key set is tried only when the first one fails. A container that verifies with
    // the second set therefore still leaves the first set's failure line on the output, although
    // the result is 0.
    if (VerifyImageHeader(image, size, name) < 0 && VerifyHeaderWithSet(image, size, name, 2) < 0) {
        std::printf("failed to verify the image: %s\n", Shown(name));
        return -1;
    }
    ImageFields f;
    // Cannot fail here, because a header that verified has already passed the same size test.
    ReadFields(image, size, &f);
    uint8_t digest[32];
    if (f.PayloadStart() + f.payloadSize > size
        || !Sha256Hash(image + f.PayloadStart(), f.payloadSize, digest)) {
        std::printf("failed to calculate payload digest\n");
        return -2;
    }
    if (std::memcmp(digest, f.digest, sizeof(digest)) != 0) {
        std::printf("failed: payload digest is not consistent\n");
        return -3;
    }
    return 0;
}

bool IsFileSignCheckOk(const QByteArray &data)
{
    const auto *image = reinterpret_cast<const uint8_t *>(data.constData());
    ImageFields f;
    if (data.size() <= static_cast<int>(kFixedHeaderSize) || !ReadFields(image, data.size(), &f))
        return false;
    // The stored total must equal the real length, so a truncated container or one with bytes
    // appended is refused. Header 224, signature 256 and payload 1000 need a total of 1480.
    if (f.magic != kMagic || f.total != static_cast<uint32_t>(data.size()))
        return false;
    // Summed in 64 bits, so that sizes that wrap around 32 bits cannot fake the total.
    if (f.PayloadStart() + f.payloadSize != f.total)
        return false;
    return VerifyImage(image, static_cast<uint32_t>(data.size()), nullptr) == 0;
}

QByteArray GetSignFilePayload(const QByteArray &data)
{
    const auto *image = reinterpret_cast<const uint8_t *>(data.constData());
    ImageFields f;
    if (!ReadFields(image, data.size(), &f) || f.chunkCount < 1)
        return QByteArray();
    // End of the first table entry: 192 + 32 = 224.
    const uint64_t entryEnd = kFixedHeaderSize + kChunkEntrySize;
    if (entryEnd > f.headerSize || entryEnd > static_cast<uint64_t>(data.size()))
        return QByteArray();
    // The first chunk starts at the payload start; its stored data offset is not applied.
    const uint32_t firstSize = Le32(image + kFixedHeaderSize + 8);
    const uint64_t start = f.PayloadStart();
    if (firstSize > f.payloadSize || start + firstSize > static_cast<uint64_t>(data.size()))
        return QByteArray();
    return QByteArray(data.constData() + start, static_cast<int>(firstSize));
}

bool GetImageChunk(const uint8_t *image, uint32_t size, int index, ImageChunkEntry *entry,
                   const uint8_t **data)
{
    ImageFields f;
    if (!ReadFields(image, size, &f))
        return false;
    return ReadChunk(image, size, f, index, entry, data);
}

bool FindImageChunk(const uint8_t *image, uint32_t size, uint32_t chunkId, ImageChunkEntry *entry,
                    const uint8_t **data)
{
    ImageFields f;
    if (!ReadFields(image, size, &f))
        return false;
    for (int i = 0; i < f.chunkCount; ++i) {
        ImageChunkEntry e;
        const uint8_t *at = nullptr;
        // A bad entry ends the whole search instead of being skipped. When an id occurs twice, the
        // first entry wins.
        if (!ReadChunk(image, size, f, i, &e, &at))
            return false; // the table left the signed header or the container
        if (e.chunkId == chunkId) {
            if (entry)
                *entry = e;
            if (data)
                *data = at;
            return true;
        }
    }
    return false;
}
