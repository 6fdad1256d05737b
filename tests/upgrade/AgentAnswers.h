#pragma once
// The answers a firmware service agent gives one request, recorded so that a test sees how often
// it answered and with what.
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <functional>
#include <memory>

namespace upgradetest {

struct Answers
{
    int calls = 0;
    bool ok = false;
    QJsonObject result;
};

inline std::function<void(bool, const QJsonObject &)> Record(const std::shared_ptr<Answers> &a)
{
    return [a](bool ok, const QJsonObject &result) {
        ++a->calls;
        a->ok = ok;
        a->result = result;
    };
}

// Waits for the answer, then lets queued events run so that a second answer would be seen.
inline bool WaitAnswer(const std::shared_ptr<Answers> &a, int timeoutMs = 60000)
{
    const bool done = zavtest::WaitFor([&]() { return a->calls > 0; }, timeoutMs);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    return done;
}

} // namespace upgradetest
