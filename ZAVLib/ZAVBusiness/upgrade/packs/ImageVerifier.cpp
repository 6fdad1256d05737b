/*
 * Checks a signed image that arrives in chunks. Init clears the state and stores the expected
 * name, Update verifies the header out of the first chunk and hashes the payload behind it, and
 * Finish compares the count and the hash with the header copy. The calls must come in that order,
 * because each relies on the state the one before left.
 */
#include "ImageVerifier.h"

#include "ZAVSignedImage.h"
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kSignatureBytes = 256;

uint32_t Le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

int ImageVerifier::Init(const char *name)
{
    if (!name) {
        std::printf("must set image name for verification\n");
        return -1;
    }
    std::memset(m_name, 0, sizeof(m_name));
    std::memset(m_header, 0, sizeof(m_header));
    m_hashed = 0;
    m_parsed = 0;
    Sha256Init(&m_sha);
    // At most 31 characters are copied, so the last zero of the cleared buffer still ends a name
    // that was cut.
    std::strncpy(m_name, name, sizeof(m_name) - 1);
    return 0;
}

int ImageVerifier::Update(const uint8_t *data, uint32_t length)
{
    if (!m_parsed) {
        const int payloadStart = VerifyImageHeader(data, length, m_name);
        if (payloadStart < 0) {
            std::printf("failed to verify image hader\n");
            return payloadStart;
        }
        // The copy keeps what precedes the last 256 bytes before the payload: the header fields.
        const uint32_t headerBytes = static_cast<uint32_t>(payloadStart) - kSignatureBytes;
        // A payload start below 256 wraps the unsigned subtraction to a huge number, so this test
        // refuses it too.
        if (headerBytes > kHeaderCopySize) {
            std::printf("failed to verify image hader\n");
            return -1;
        }
        std::memcpy(m_header, data, headerBytes);
        m_parsed = 1;
        data += payloadStart;
        length -= static_cast<uint32_t>(payloadStart);
    }
    const uint32_t payloadSize = Le32(m_header + 24);
    // With 1000 bytes announced and 900 hashed, a 300-byte chunk feeds only 100.
    const uint32_t feed = std::min(length, payloadSize - m_hashed);
    Sha256Update(&m_sha, data, feed);
    m_hashed += feed;
    return 0;
}

int ImageVerifier::Finish()
{
    if (!m_parsed) {
        std::printf("haven't parsed header\n");
        return -1;
    }
    if (m_hashed != Le32(m_header + 24)) {
        std::printf("failed: image data is not enough\n");
        return -2;
    }
    const uint8_t *digest = Sha256Final(&m_sha);
    if (!digest || std::memcmp(digest, m_header + 160, 32) != 0) {
        std::printf("failed: payload digest is not consistent\n");
        return -3;
    }
    return 0;
}
