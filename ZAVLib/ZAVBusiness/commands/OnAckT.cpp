/*
 * Cuts replies whose record is plain bytes, and holds the log lines and the time-out handler that
 * need no template. CutRaw works through the cases in order, code too wide, no code, payload
 * shorter than the code, then the code's value, and calls at most one callback. The vectors it
 * passes are locals, so a callback must copy what it wants to keep.
 */
#include "OnAckT.h"

#include "ZAVLogger.h"

namespace zav_reply {

void LogSizeLine(const char *module, size_t payloadSize, size_t recordSize, unsigned int returnCodeSize)
{
    ZAV_LOG_AS(module, Error)
        << QStringLiteral("callback returncode size exception!iRetAllSize:%1,iParamSize:%2,returnCodeSize:%3")
               .arg(static_cast<qulonglong>(payloadSize))
               .arg(static_cast<qulonglong>(recordSize))
               .arg(returnCodeSize);
}

void LogNoFailureCallback()
{
    ZAV_LOG_AS("OnAckT", Error) << "_failure callback is nullptr!";
}

void CutRaw(const void *data, size_t n, unsigned int S,
            const std::function<void(const std::vector<char> &)> &success,
            const std::function<void(int, const std::vector<char> *)> &failure)
{
    if (S > kMaxReturnCodeSize) {
        LogSizeLine("OnAckT1", n, 0, S);
        if (failure)
            failure(0, nullptr);
        return;
    }
    ZAVWireReader payload(data, n);
    if (S == 0) {
        const std::vector<char> all = payload.RestVector();
        if (success)
            success(all);
        return;
    }
    // A payload too short for its code is a failure with code 0 and the bytes that did arrive, for
    // example one byte when S is 2.
    if (n < S) {
        const std::vector<char> all = payload.RestVector();
        if (failure)
            failure(0, &all);
        return;
    }
    uint32_t raw = 0;
    // With S 2, the bytes 05 01 give code 261.
    payload.ReadLe(raw, S);
    const int code = static_cast<int>(raw);
    if (code == 0) {
        const std::vector<char> rest = payload.RestVector();
        if (success)
            success(rest);
    } else if (n > S) {
        const std::vector<char> rest = payload.RestVector();
        if (failure)
            failure(code, &rest);
    } else {
        // Nothing after the code: the caller gets the code's own bytes.
        ZAVWireReader whole(data, n);
        const std::vector<char> all = whole.RestVector();
        if (failure)
            failure(code, &all);
    }
}

} // namespace zav_reply

void OnAckTimeout(const ZAVCommand &, std::function<void()> timeout)
{
    if (timeout)
        timeout();
}
