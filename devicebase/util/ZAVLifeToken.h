#pragma once
#include "ZAVExport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

// Work that can outlive its owner (a request's handler, a timer, a continuation after a device
// answer) holds a watch on the owner's token and does nothing once the token is gone. The watch
// holds no reference to the owner itself, so nothing is captured by reference across an
// asynchronous step: a continuation captures the watch and values, and checks the watch first.
//
//   ZAVLifeToken m_life;                              // member of the owner
//   cmdSet->Query(..., m_life.Watch().Guard([this](const R &r) { OnReply(r); }));
//
// The check is cheap and may be made on any thread; the owner is only touched on its own thread.
class ZAVLifeWatch
{
public:
    ZAVLifeWatch() = default; // watches nothing: never alive

    bool IsAlive() const { return m_state && m_state->load(std::memory_order_acquire); }
    explicit operator bool() const { return IsAlive(); }

    // The same check as a callable, for interfaces that take a std::function<bool()> gate.
    std::function<bool()> Hook() const
    {
        return [state = m_state]() { return state && state->load(std::memory_order_acquire); };
    }

    // fn wrapped so that it runs only while the owner lives; the wrapper returns nothing.
    template <typename F>
    auto Guard(F fn) const
    {
        return [state = m_state, fn = std::move(fn)](auto &&...args) mutable {
            if (state && state->load(std::memory_order_acquire))
                fn(std::forward<decltype(args)>(args)...);
        };
    }

private:
    friend class ZAVLifeToken;
    explicit ZAVLifeWatch(std::shared_ptr<std::atomic<bool>> state) : m_state(std::move(state)) {}
    std::shared_ptr<std::atomic<bool>> m_state;
};

// Held by the owner, by value; alive from construction until Revoke or destruction.
class ZAV_EXPORT ZAVLifeToken
{
public:
    ZAVLifeToken();
    ~ZAVLifeToken();
    ZAVLifeToken(const ZAVLifeToken &) = delete;
    ZAVLifeToken &operator=(const ZAVLifeToken &) = delete;

    ZAVLifeWatch Watch() const;
    bool IsAlive() const;
    // Every watch taken so far dies, and so do those taken later.
    void Revoke();
    // Every watch taken so far dies; watches taken from now on live. For an owner that starts
    // its work over and must ignore whatever answers the earlier round still brings.
    void Renew();

private:
    std::shared_ptr<std::atomic<bool>> m_state;
};
