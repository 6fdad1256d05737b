#include "ZAVSignalWatcher.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QList>

#include <csignal>

namespace {

TEST(ZAVSignalWatcher, StopRequestsArriveOnTheEventLoopAndDefaultsReturn)
{
    struct sigaction before{};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
    {
        ZAVSignalWatcher watcher;
        ASSERT_TRUE(watcher.IsActive());
        QList<int> received;
        QObject::connect(&watcher, &ZAVSignalWatcher::sigTerminate, [&](int signo) { received.append(signo); });

        ASSERT_EQ(raise(SIGTERM), 0);
        // Delivered through the event loop, never inside the handler.
        EXPECT_TRUE(received.isEmpty());
        ASSERT_TRUE(zavtest::WaitFor([&] { return received.size() == 1; }));
        ASSERT_EQ(raise(SIGINT), 0);
        ASSERT_EQ(raise(SIGTERM), 0);
        ASSERT_TRUE(zavtest::WaitFor([&] { return received.size() == 3; }));
        EXPECT_EQ(received, (QList<int>{SIGTERM, SIGINT, SIGTERM}));

        // Only one watcher per process takes the signals.
        ZAVSignalWatcher second;
        EXPECT_FALSE(second.IsActive());
    }
    struct sigaction after{};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    // A watcher made after the first is gone works again.
    ZAVSignalWatcher again;
    EXPECT_TRUE(again.IsActive());
}

} // namespace
