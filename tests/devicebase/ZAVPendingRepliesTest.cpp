// The requests a view holds for its managers: each answered once when the device goes, unless it
// has heard something already; nothing of the manager's after that.
#include "ZAVPendingReplies.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <functional>
#include <memory>
#include <vector>

namespace {

using Reply = ZAVPendingReplies::Reply;

struct Front
{
    std::vector<QJsonObject> heard;
    Reply Writer()
    {
        return [this](const QJsonObject &o) { heard.push_back(o); };
    }
};

const QJsonObject kGone{{"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "gone"}};

TEST(ZAVPendingRepliesTest, EachUnansweredRequestHearsTheFailureOnce)
{
    ZAVPendingReplies pending;
    Front answered, progressing, silent, dropped;
    const Reply a = pending.Track(answered.Writer());
    const Reply p = pending.Track(progressing.Writer());
    Reply s = pending.Track(silent.Writer());
    // A manager that lets its reply go without answering: the request is still held.
    pending.Track(dropped.Writer());
    EXPECT_EQ(pending.Count(), 4u);

    a({{"ERROR", "success"}});
    p({{"progress", 10}});
    p({{"progress", 20}});
    EXPECT_EQ(pending.Count(), 2u);

    pending.FailAll(kGone);
    EXPECT_EQ(pending.Count(), 0u);
    pending.FailAll(kGone);
    // What the managers send afterwards reaches nobody; the requests answered before go on.
    s({{"ERROR", "success"}});
    p({{"progress", 30}});

    EXPECT_EQ(answered.heard, (std::vector<QJsonObject>{{{"ERROR", "success"}}}));
    EXPECT_EQ(progressing.heard, (std::vector<QJsonObject>{{{"progress", 10}}, {{"progress", 20}}, {{"progress", 30}}}));
    EXPECT_EQ(silent.heard, (std::vector<QJsonObject>{kGone}));
    EXPECT_EQ(dropped.heard, (std::vector<QJsonObject>{kGone}));
}

// A tracked reply that outlives the tracker (a manager answering after the view is gone) passes
// its answer on to the writer it was given, which is the one to drop it.
TEST(ZAVPendingRepliesTest, RepliesOutliveTheirTracker)
{
    Front front;
    Reply late;
    {
        ZAVPendingReplies pending;
        late = pending.Track(front.Writer());
    }
    late({{"ERROR", "success"}});
    EXPECT_EQ(front.heard.size(), 1u);
}

// A held request is answered at most once: by its own end, or with the answer it was held with
// when the owner ends it (EndAll, FailAll, or its own end); nothing of it reaches the front end
// after that, nor after the owner is gone. EndAll leaves tracked requests to their replies.
TEST(ZAVPendingRepliesTest, HeldRequestsAreAnsweredOnceWithTheirOwnEnd)
{
    const QJsonObject timeout{{"ERROR", "timeout"}};
    const QJsonObject late{{"ERROR", "success"}};
    struct Case
    {
        const char *name;
        std::function<void(std::unique_ptr<ZAVPendingReplies> &)> end;
        size_t trackedHeard; // what the tracked request beside it heard from the end
    };
    const std::vector<Case> cases{
        {"EndAll", [](std::unique_ptr<ZAVPendingReplies> &p) { p->EndAll(); }, 0},
        {"FailAll", [](std::unique_ptr<ZAVPendingReplies> &p) { p->FailAll(kGone); }, 1},
        {"the owner goes", [](std::unique_ptr<ZAVPendingReplies> &p) { p.reset(); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = std::make_unique<ZAVPendingReplies>();
        Front answered, waiting, tracked;
        const Reply a = pending->Hold(answered.Writer(), timeout);
        const Reply w = pending->Hold(waiting.Writer(), timeout);
        pending->Hold(Reply(), timeout); // an empty reply is held but never called
        pending->Track(tracked.Writer());
        EXPECT_EQ(pending->Count(), 4u);
        a(late);
        a(late);
        EXPECT_EQ(pending->Count(), 3u);

        c.end(pending);
        if (pending) {
            EXPECT_EQ(pending->Count(), c.trackedHeard == 0 ? 1u : 0u);
            pending->EndAll();
        }
        w(late);

        EXPECT_EQ(answered.heard, (std::vector<QJsonObject>{late}));
        EXPECT_EQ(waiting.heard, (std::vector<QJsonObject>{timeout}));
        EXPECT_EQ(tracked.heard.size(), c.trackedHeard);
    }
}

} // namespace
