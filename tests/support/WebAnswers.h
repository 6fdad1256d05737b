#pragma once
// The web side of a rig's barrier before the clock moves: an answer still on its way from a
// server must reach the code under test first, or a slow server on a loaded machine would look
// like a time-out that only the moved clock caused. Files read off the main thread are waited
// for the same way.
#include "ZAVLocalImage.h"
#include "ZAVTestUtil.h"
#include "ZAVWebFileGetter.h"

#include <algorithm>

namespace upgradetest {

// Waits in the event loop until every web request of the process has had its final answer,
// except those a test server holds back on purpose (their end is the clock's). True when it had
// to wait, so the caller settles the link again before it moves the clock. Bounded: requests
// still open after a whole wait are left to the clock as well, and later calls do not wait for
// them again (only for requests beyond them).
inline bool AwaitWebAnswers()
{
    static int leftToClock = 0;
    const auto open = [] { return ZAVWebFileGetter::OpenRequests() - zavtest::WebAnswersHeld(); };
    leftToClock = std::min(leftToClock, std::max(open(), 0));
    if (open() <= leftToClock)
        return false;
    if (zavtest::WaitFor([&] { return open() <= leftToClock; }, 30000))
        return true;
    leftToClock = open();
    return false;
}

// A module file still read on its worker thread is handed over before the clock moves: reading
// it takes none of the clock's time. True when it had to wait.
inline bool AwaitLocalReads()
{
    if (ZAVLocalImage::ReadsUnderWay() == 0)
        return false;
    zavtest::WaitFor([] { return ZAVLocalImage::ReadsUnderWay() == 0; }, 30000);
    return true;
}

// Both: what a rig that drives module upgrades waits for before it moves the clock.
inline bool AwaitAnswers()
{
    return AwaitWebAnswers() || AwaitLocalReads();
}

} // namespace upgradetest
