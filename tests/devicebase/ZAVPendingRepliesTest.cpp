// The requests a view holds for its managers: each answered once when the device goes, unless it
// has heard something already; nothing of the manager's after that.
#include "ZAVPendingReplies.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <functional>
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

} // namespace
