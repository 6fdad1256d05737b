/*
 * Builds requests for the request/reply engine and puts the request's hook in front of each
 * handler call. Both constructors register the types with Qt, so a request can travel through a
 * queued signal as soon as one exists.
 */
#include "CommandCache.h"

#include <mutex>

namespace {
void RegisterTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qRegisterMetaType<ZAVCommand>("ZAVCommand");
        qRegisterMetaType<CommandCache>("CommandCache");
        // The reply dispatcher's signal passes the request by reference across threads.
        qRegisterMetaType<CommandCache>("CommandCache&");
    });
}
} // namespace

CommandCache::CommandCache()
{
    RegisterTypes();
}

CommandCache::CommandCache(const ZAVCommand &command, Handler ackHandler, Handler timeoutHandler,
                           uint32_t tries, uint32_t timeoutMs, Hook hook)
    : command(command)
    , tries(tries)
    , timeout(timeoutMs)
    , hook(std::move(hook))
    , ackHandler(std::move(ackHandler))
    , timeoutHandler(std::move(timeoutHandler))
{
    RegisterTypes();
}

bool CommandCache::Call(const Handler &handler, const Hook &hook, const ZAVCommand &command)
{
    // Calling an empty std::function throws, so both are tested before hook() runs; the hook is
    // asked last, right before the handler.
    if (!handler || !hook || !hook())
        return false;
    handler(command);
    return true;
}
