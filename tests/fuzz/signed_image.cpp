// Fuzzes the readers of firmware files: the signed container (whole-file check, header check,
// payload and chunk look-ups, the streaming verifier fed in slices), the pack configuration XML
// read out of a checked container, the server's pack list entry, and the DER form of the
// image-signing keys.
//
// Input: byte 0 picks the mode; for containers byte 1 picks the name test and the slice sizes of
// the streaming verifier, and the rest is the file; the other modes take the rest as it is.
//
// The signed seeds were written by tests/upgrade/signed_image.py with a throwaway RSA-2048 key
// whose public half is kImageKey below; its private half was not kept. New signed seeds need a
// new pair: replace kImageKey and write every signed seed again.
#include "ImageVerifier.h"
#include "RsaPublicKey.h"
#include "ZAVKeyStore.h"
#include "ZAVSignedImage.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kImageKey[] =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA0L6b0/L7Ol7B6oCXnlw5OKih9299/3esvu+VsjXvfXxrqjGjfttWSNbiMMyzYdbV"
    "cF82Kto5VK7o09JGc/Gh3DvtmLNW0AKRaYkl1k+ynU6mfH9ZqGrXvMWRwCUsyaTTspShnDqA9c3mWaSeyBZgFXlV4sIN+HDtpmNIVgEQKcHU"
    "kkjQz5lcHkmG17Ose1KUnt/2G10kVpQnaXX8DUE3YByLml7Q/EgSYnCoBfKNJPyCnfTAU3EW9yUQB+/iTDPznMZM0A0HxgQ9HfI1HOXzaDeC"
    "uw25TtuFGO9ZhNu8Hd4WdalfMXofnQsYsZUyc2rH8UauxzJjNyxFZFuYpDKCSwIDAQAB";

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void Config(const QByteArray &xml)
{
    tagFIRM_PACK_CFG_INFO2 info;
    info.ParseFirmPackCfg(xml);
    uint64_t sum = 0;
    for (const FirmPackModule &module : info.modules) {
        Check(module.base_sha1.isEmpty() && !module.group.isEmpty());
        sum += module.size;
    }
    Check(info.total_size == sum);
}

// Every chunk the look-ups hand out lies inside the container.
void CheckChunk(const uint8_t *image, uint32_t size, const ImageChunkEntry &entry, const uint8_t *at)
{
    Check(at >= image && at <= image + size);
    Check(entry.size <= static_cast<uint64_t>(image + size - at));
}

void Container(const uint8_t *image, uint32_t size, uint8_t flags)
{
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char *>(image), static_cast<int>(size));

    const bool ok = IsFileSignCheckOk(data);
    const QByteArray payload = GetSignFilePayload(data);
    Check(payload.size() <= data.size());
    const QByteArray checked = GetCheckedCfgData(data);
    if (ok) {
        Check(VerifyImage(image, size, nullptr) == 0);
        Check(checked == payload);
    } else {
        Check(checked.isEmpty());
    }
    Config(checked);

    // The name the header carries (up to its first zero byte), or a name that is not in it.
    std::string name = "wrong";
    if ((flags & 1) && size >= 156)
        name.assign(reinterpret_cast<const char *>(image + 64), strnlen(reinterpret_cast<const char *>(image + 64), 92));
    const int start = VerifyImageHeader(image, size, (flags & 2) ? name.c_str() : nullptr);
    Check(start < 0 || static_cast<uint32_t>(start) <= size);

    for (int index = -1; index < 18; ++index) {
        ImageChunkEntry entry;
        const uint8_t *at = nullptr;
        if (!GetImageChunk(image, size, index, &entry, &at))
            continue;
        CheckChunk(image, size, entry, at);
        ImageChunkEntry found;
        const uint8_t *foundAt = nullptr;
        if (FindImageChunk(image, size, entry.chunkId, &found, &foundAt)) {
            Check(found.chunkId == entry.chunkId);
            CheckChunk(image, size, found, foundAt);
        }
    }
    ImageChunkEntry any;
    const uint8_t *anyAt = nullptr;
    if (FindImageChunk(image, size, 0x100u + (flags >> 4), &any, &anyAt))
        CheckChunk(image, size, any, anyAt);

    // The streaming verifier: the first slice carries the header, the rest comes in small
    // slices. What it accepts, the whole-file check with the same name accepts too.
    ImageVerifier verifier;
    Check(verifier.Init(name.c_str()) == 0);
    const uint32_t first = std::min<uint32_t>(size, 448 + 256 + (flags >> 2) * 16u);
    int result = verifier.Update(image, first);
    const uint32_t step = 1 + (flags >> 2) * 37u;
    for (uint32_t at = first; result == 0 && at < size; at += step)
        result = verifier.Update(image + at, std::min(step, size - at));
    if (result == 0 && verifier.Finish() == 0)
        Check(VerifyImage(image, size, name.c_str()) == 0);
}

void PackListEntry(const QByteArray &json)
{
    tagFIRM_PACK_CFG_INFO2 info;
    info.ParseFirmPackListItem(QJsonDocument::fromJson(json).object());
    for (const QString &role : info.roles)
        Check(!role.isNull());
}

void KeyDer(const QByteArray &der)
{
    RsaPublicKey key;
    if (RsaPublicKeyFromDer(der, &key))
        Check(key.len == 64 && (key.exponent == 3 || key.exponent == 65537));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("ZAV_KEYS_FILE", ZAV_FUZZ_KEYS_FILE, 0);
    static QCoreApplication app(*argc, *argv);
    for (const char *name : {"firmware_sign_key_set1_PRAK", "firmware_sign_key_set1_RRAK",
                             "firmware_sign_key_set2_PRAK", "firmware_sign_key_set2_rrak"})
        ZAVKeyStore::SetOverride(QString::fromLatin1(name), QByteArray(kImageKey));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    switch (data[0] & 3) {
    case 0:
        Container(data + 2, static_cast<uint32_t>(size - 2), data[1]);
        break;
    case 1:
        Config(rest);
        break;
    case 2:
        PackListEntry(rest);
        break;
    default:
        KeyDer(rest);
        break;
    }
    return 0;
}
