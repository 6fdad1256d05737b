#pragma once
#include "ZAVCommand.h"
#include "ZAVExport.h"

#include <QMetaType>

#include <cstdint>
#include <functional>

// One request filed with the request/reply engine: the packed frame, how often it is written
// again, the time between writes, and its handlers. No handler runs unless the hook is set and
// answers true at that moment, so an owner that has gone away is never called; a request whose
// set hook answers false when it is due again is not written again.
struct ZAV_EXPORT CommandCache
{
    using Handler = std::function<void(const ZAVCommand &)>;
    using Hook = std::function<bool()>;

    CommandCache();
    CommandCache(const ZAVCommand &command, Handler ackHandler, Handler timeoutHandler, uint32_t tries,
                 uint32_t timeoutMs, Hook hook);

    // Calls the handler with the command when the handler and the hook are set and the hook
    // answers true; returns whether it was called.
    static bool Call(const Handler &handler, const Hook &hook, const ZAVCommand &command);

    ZAVCommand command;
    // Resends after the first write: a request is written tries + 1 times.
    uint32_t tries = 0;
    // Milliseconds between writes, and from the last write to the time-out.
    uint32_t timeout = 0;
    // Written again before each time-out, without using a try, once a few of the link's
    // measured round trips have passed without its answer (see ZAVCmdIo): for requests that the
    // device answers again when they come twice.
    bool early = false;
    Hook hook;
    Handler ackHandler;
    Handler timeoutHandler;
};

// A request written to the device and waiting for its reply.
struct CommandCacheItem
{
    int64_t lastSendTime = 0;  // monotonic milliseconds of the last write
    uint32_t sendCount = 0;    // writes so far
    // The serial transport's count of accepted bytes once the last write was handed to it: the
    // frame has gone to the line when the transport's count of bytes gone reaches it (0: at once).
    uint64_t lineMark = 0;
    // Copies written since the last write of a try (early requests only), and when the last went.
    uint32_t earlyCopies = 0;
    int64_t lastEarlyTime = 0;
    // The frame waited in the transport's queue at a tick: its time from the write is no round trip.
    bool queued = false;
    // A tick has found the request unanswered since its write.
    bool ticked = false;
    CommandCache cache;
};

Q_DECLARE_METATYPE(CommandCache)
