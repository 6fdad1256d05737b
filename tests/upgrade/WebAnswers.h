#pragma once
// The web side of a rig's barrier before the clock moves: an answer still on its way from a
// server must reach the code under test first, or a slow server on a loaded machine would look
// like a time-out that only the moved clock caused.
#include "ZAVTestUtil.h"
#include "ZAVWebFileGetter.h"

namespace upgradetest {

// Waits in the event loop until every web request of the process has had its final answer,
// except those a test server holds back on purpose (their end is the clock's). True when it had
// to wait, so the caller settles the link again before it moves the clock. Bounded: a request
// that stays open past it is left to the clock as well.
inline bool AwaitWebAnswers()
{
    const auto waiting = [] { return ZAVWebFileGetter::OpenRequests() > zavtest::WebAnswersHeld(); };
    if (!waiting())
        return false;
    return zavtest::WaitFor([&] { return !waiting(); }, 30000);
}

} // namespace upgradetest
