#pragma once
#include "Callbacks.h"
#include "ZAVCmdPacker.h"
#include "ZAVCommand.h"
#include "ZAVExport.h"
#include "ZAVWireReader.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

// Cutting of a reply payload into its return code and its typed record. The engine knows no
// reply types: it hands the raw reply to the request's ack handler, which is OnAckT for the
// command's T (see OnAckT below). A reply ends in at most one of success or failure; the
// time-out is the engine's and reaches the set through OnAckTimeout.
//
// Payload: S bytes of return code (little-endian, unsigned, into a 32-bit int that starts at 0),
// then the record, then anything, which is ignored. The record is copied out of the payload, so
// a record never refers to the frame's bytes.

namespace zav_reply {

template <typename T, typename = void>
struct HasReadWire : std::false_type
{
};
template <typename T>
struct HasReadWire<T, std::void_t<decltype(T::ReadWire(std::declval<ZAVWireReader &>(), std::declval<T &>()))>>
    : std::true_type
{
};

// Bytes the record must have in the reply: its wire image, or the size the record names when it
// carries a variable part of its own.
template <typename T>
constexpr size_t WireSize()
{
    if constexpr (std::is_same<T, std::vector<char>>::value)
        return 0;    // the raw form takes any length
    else if constexpr (HasReadWire<T>::value)
        return T::kWireSize;
    else
        return sizeof(T);
}

template <typename T>
bool ReadRecord(ZAVWireReader &reader, T &out)
{
    if constexpr (std::is_integral<T>::value)
        return reader.ReadInt(out);
    else if constexpr (HasReadWire<T>::value)
        return T::ReadWire(reader, out);
    else
        return reader.ReadRecord(out);
}

// Log lines of the parser, written where the callbacks run.
ZAV_EXPORT void LogSizeLine(const char *module, size_t payloadSize, size_t recordSize, unsigned int returnCodeSize);
ZAV_EXPORT void LogNoFailureCallback();

// Return-code sizes the parser reads; a larger one cannot be held by the 32-bit code.
constexpr unsigned int kMaxReturnCodeSize = 4;

template <typename T>
void CutTyped(const void *data, size_t n, unsigned int S, const std::function<void(const T &)> &success,
              const std::function<void(int, const T *)> &failure)
{
    constexpr size_t N = WireSize<T>();
    // Records of up to four bytes can be made of the return code itself when nothing follows it.
    constexpr bool shortForm = N <= 4;
    // A refusal carries a record of the code's own bytes only when the code holds the whole
    // record: a wider one would be made up of zeros the device never sent (a resume request too
    // short to carry its block number would name block 0xF0).
    const bool refusalOfCode = shortForm && N <= S;

    if (S > kMaxReturnCodeSize) {
        // No caller binds such a size; the request still ends, as a failure without record.
        LogSizeLine("OnAckT1", n, N, S);
        if (failure)
            failure(0, nullptr);
        return;
    }

    ZAVWireReader payload(data, n);
    if (S == 0 || n < S) {
        LogSizeLine("OnAckT2", n, N, S);
        T record{};
        if (n >= N && ReadRecord(payload, record)) {
            if (success)
                success(record);
        } else if (failure) {
            failure(0, nullptr);
        }
        return;
    }

    uint32_t raw = 0;
    payload.ReadLe(raw, S);
    const int code = static_cast<int>(raw);

    // The record made of the return code's own low bytes (short form, nothing after the code).
    auto recordOfCode = [raw]() {
        const uint8_t bytes[4] = {static_cast<uint8_t>(raw), static_cast<uint8_t>(raw >> 8),
                                  static_cast<uint8_t>(raw >> 16), static_cast<uint8_t>(raw >> 24)};
        ZAVWireReader reader(bytes, sizeof(bytes));
        T record{};
        ReadRecord(reader, record);
        return record;
    };

    if (code == 0) {
        T record{};
        if (n >= S + N && ReadRecord(payload, record)) {
            if (success)
                success(record);
        } else if (shortForm && n == S) {
            if (success)
                success(recordOfCode());
        } else if (failure) {
            failure(0, nullptr);
        }
        return;
    }

    if (!failure) {
        LogNoFailureCallback();
        return;
    }
    T record{};
    if (n >= S + N && ReadRecord(payload, record)) {
        failure(code, &record);
    } else if (refusalOfCode && n == S) {
        const T fromCode = recordOfCode();
        failure(code, &fromCode);
    } else {
        failure(code, nullptr);
    }
}

// The raw form: the record is whatever follows the return code.
ZAV_EXPORT void CutRaw(const void *data, size_t n, unsigned int S,
                       const std::function<void(const std::vector<char> &)> &success,
                       const std::function<void(int, const std::vector<char> *)> &failure);

template <typename T>
void Cut(const void *data, size_t n, unsigned int S, const std::function<void(const T &)> &success,
         const std::function<void(int, const T *)> &failure)
{
    if constexpr (std::is_same<T, std::vector<char>>::value)
        CutRaw(data, n, S, success, failure);
    else
        CutTyped<T>(data, n, S, success, failure);
}

} // namespace zav_reply

// The ack handler of a request with a reply of type T: the payload of the reply frame (V1 or V3)
// cut into return code and record. Anything that is no frame of either version is no reply and
// ends as a failure without record, whatever the form, since a raw reply of zero bytes would
// otherwise pass for a successful one.
template <typename T>
void OnAckT(const ZAVCommand &reply, unsigned int returnCodeSize, std::function<void(const T &)> success,
            std::function<void(int, const T *)> failure)
{
    if (reply.protocolType != 2 && reply.protocolType != 4) {
        zav_reply::LogSizeLine("OnAckT2", 0, zav_reply::WireSize<T>(), returnCodeSize);
        if (failure)
            failure(0, nullptr);
        return;
    }
    const std::shared_ptr<ZAVCmdPacker> packer = MakeCmdPacker(reply);
    zav_reply::Cut<T>(packer->payload.data(), packer->payload.size(), returnCodeSize, success, failure);
}

// The time-out handler of every request: the command is not looked at.
ZAV_EXPORT void OnAckTimeout(const ZAVCommand &command, std::function<void()> timeout);
