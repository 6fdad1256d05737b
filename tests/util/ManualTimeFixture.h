#pragma once
#include "ZAVClock.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QObject>

#include <memory>

// Every test of the fixture runs on a manual clock: timers fire when the test moves it, never on
// their own. context is the object whose thread runs the timers (the test's).
class ManualTime : public ::testing::Test
{
public:
    void SetUp() override
    {
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
    }
    void TearDown() override
    {
        QCoreApplication::processEvents();
        ZAVClock::Install(nullptr);
    }
    std::shared_ptr<ZAVManualClock> clock;
    QObject context;
};
