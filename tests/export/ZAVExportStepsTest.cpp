// The step table that the exporters' FTP dialogues run on: steps in order, the first failure ends
// the run with its code, a step that answers twice moves the run on once, and nothing runs or is
// reported once the owner's watch has died.
#include "ZAVExportSteps.h"
#include "ZAVLifeToken.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Outcome
{
    int ends = 0;
    bool ok = false;
    int code = -1;
    QJsonObject error;
};

TEST(ExportStepsTest, RunsInOrderAndEndsOnceWithTheFailedStep)
{
    struct Case
    {
        const char *name;
        int failAt;          // -1: none fails
        bool answerTwice;    // every step answers twice (a peer's late duplicate)
        std::vector<int> begun;
        bool ok;
        int code;
    };
    const std::vector<Case> cases = {
        {"all succeed", -1, false, {0, 1, 2}, true, 0},
        {"the second fails", 1, false, {0, 1}, false, 12},
        {"the first fails", 0, false, {0}, false, 11},
        {"duplicate answers", -1, true, {0, 1, 2}, true, 0},
        {"a duplicate after a failure", 1, true, {0, 1}, false, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZAVLifeToken life;
        std::vector<int> begun;
        std::vector<ZAVExportSteps::Step> steps;
        for (int i = 0; i < 3; ++i)
            steps.push_back({11 + i, [&, i](ZAVExportSteps::Next next) {
                                 begun.push_back(i);
                                 const bool ok = i != c.failAt;
                                 const QJsonObject error = ok ? QJsonObject() : QJsonObject{{"ERROR_SUB_CODE", i}};
                                 next(ok, error);
                                 if (c.answerTwice)
                                     next(!ok, QJsonObject());
                             }});
        Outcome out;
        ZAVExportSteps::Run(steps, life.Watch(), [&](bool ok, int code, QJsonObject error) {
            ++out.ends;
            out.ok = ok;
            out.code = code;
            out.error = error;
        });
        EXPECT_EQ(begun, c.begun);
        EXPECT_EQ(out.ends, 1);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.code, c.code);
        if (!c.ok) {
            EXPECT_EQ(out.error, (QJsonObject{{"ERROR_SUB_CODE", c.failAt}}));
        }
    }
}

TEST(ExportStepsTest, NothingGoesOnOnceTheOwnerIsGone)
{
    ZAVLifeToken life;
    ZAVExportSteps::Next pending;
    int begun = 0, ends = 0;
    std::vector<ZAVExportSteps::Step> steps = {
        {1, [&](ZAVExportSteps::Next next) { ++begun; pending = next; }},
        {2, [&](ZAVExportSteps::Next next) { ++begun; next(true, QJsonObject()); }},
    };
    ZAVExportSteps::Run(steps, life.Watch(), [&](bool, int, QJsonObject) { ++ends; });
    EXPECT_EQ(begun, 1);
    life.Revoke();
    pending(true, QJsonObject()); // the server's answer after the owner went
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(ends, 0);

    ZAVExportSteps::Run(steps, ZAVLifeWatch(), [&](bool, int, QJsonObject) { ++ends; });
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(ends, 0);
}

} // namespace
