// Fuzzes the charging hub's work-parameter replies as its command set cuts them (a one-byte return
// code, then the record): the 0x82 reply record and the 0x81 reply's value. The input is the frame
// as a decoder hands it on; byte 0 picks the reply and the frame version (bit 0: 0x81, bit 1: V3).
//
// Whatever the bytes: exactly one callback; a success carries return code 0 and a record copied
// from the bytes after it, never from past the frame; a failure the code the payload starts with.
//
// The seeds are replies written by tests/devsim/zavframes.py, the independent codec of both frame
// versions.
#include "OnAckT.h"
#include "ZAVCmdPacker.h"
#include "ZAVCommand.h"
#include "ZAVHvRecords.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

constexpr unsigned int kCodeSize = 1;

template <typename T>
void Reply(const ZAVCommand &frame, void (*use)(const T &, const std::vector<uint8_t> &))
{
    int calls = 0;
    int code = -1;
    bool succeeded = false;
    T kept{};
    OnAckT<T>(
        frame, kCodeSize,
        [&](const T &record) {
            ++calls;
            succeeded = true;
            kept = record;
        },
        [&](int c, const T *) {
            ++calls;
            code = c;
        });
    Check(calls == 1);
    if (frame.protocolType != 2 && frame.protocolType != 4) {
        Check(!succeeded);
        return;
    }
    const std::vector<uint8_t> payload = MakeCmdPacker(frame)->payload;
    if (!payload.empty() && payload[0] != 0)
        Check(!succeeded && code == payload[0]);
    if (succeeded) {
        Check(!payload.empty() && payload[0] == 0);
        use(kept, payload);
    }
}

void UseWorkParam(const zav_arg_get_charger_get_work_param_rsp &r, const std::vector<uint8_t> &payload)
{
    Check(payload.size() >= kCodeSize + sizeof r);
    Check(std::memcmp(&r, payload.data() + kCodeSize, sizeof r) == 0);
    const uint32_t value = uint32_t(payload[1]) | uint32_t(payload[2]) << 8 | uint32_t(payload[3]) << 16
        | uint32_t(payload[4]) << 24;
    Check(uint32_t(r.value.Value()) == value);
}

// A reply of the return code alone makes a value of 0 (the code's own bytes).
void UseSetAnswer(const int32_t &v, const std::vector<uint8_t> &payload)
{
    int32_t expected = 0;
    Check(payload.size() == kCodeSize || payload.size() >= kCodeSize + sizeof expected);
    if (payload.size() > kCodeSize)
        std::memcpy(&expected, payload.data() + kCodeSize, sizeof expected);
    Check(v == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ZAVCommand frame;
    frame.protocolType = (data[0] & 2) ? 4 : 2;
    frame.frame = QByteArray(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1));
    if (data[0] & 1)
        Reply<int32_t>(frame, &UseSetAnswer);
    else
        Reply<zav_arg_get_charger_get_work_param_rsp>(frame, &UseWorkParam);
    return 0;
}
