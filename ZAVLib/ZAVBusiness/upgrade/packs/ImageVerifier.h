#pragma once
#include "ZAVExport.h"
#include "ZAVHashContext.h"
#include <cstdint>

// Verifies a signed image fed in chunks, without holding it whole: the first chunk must carry
// the header and its signature (first key set), the rest is hashed as it comes.
class ZAV_EXPORT ImageVerifier
{
public:
    // 0, or -1 without a name; every image is checked against the expected name.
    int Init(const char *name);
    // 0, or the negative result of the header check. Bytes past the announced payload are ignored.
    int Update(const uint8_t *data, uint32_t length);
    // 0, -1 header never verified, -2 fewer payload bytes than announced, -3 digest differs.
    int Finish();

private:
    static constexpr uint32_t kHeaderCopySize = 448;

    char m_name[32] = {};
    uint8_t m_header[kHeaderCopySize] = {};
    ZAVHashContext m_sha;
    uint32_t m_hashed = 0;
    uint8_t m_parsed = 0;
};
