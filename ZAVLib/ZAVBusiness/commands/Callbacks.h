#pragma once
#include <functional>

// The three ways a device request can end, for a reply of type T. A command method copies the
// members it needs, so the caller's set need not outlive the call; an empty member is skipped.
template <typename T>
struct Callbacks
{
    // Return code 0 and the whole record; the reference is valid during the call only.
    std::function<void(const T &)> success;
    // No reply after the last try, or the link was closed when the request was sent.
    std::function<void()> timeout;
    // The device's error code with the record when one came (null otherwise); code 0 when the
    // reply was too short to hold its record.
    std::function<void(int code, const T *record)> failure;
};
