#include "ZAVExportSteps.h"

#include <memory>
#include <utility>

namespace {
struct Run
{
    std::vector<ZAVExportSteps::Step> steps;
    size_t index = 0;
    ZAVLifeWatch watch;
    ZAVExportSteps::End end;
};

void Advance(const std::shared_ptr<Run> &run)
{
    if (!run->watch)
        return;
    if (run->index >= run->steps.size()) {
        const ZAVExportSteps::End end = std::move(run->end);
        if (end)
            end(true, 0, QJsonObject());
        return;
    }
    const size_t at = run->index++;
    // A step that answers twice (a late duplicate from a peer) moves the run on only once.
    auto answered = std::make_shared<bool>(false);
    run->steps[at].begin([run, at, answered](bool ok, QJsonObject error) {
        if (*answered || !run->watch)
            return;
        *answered = true;
        if (ok) {
            Advance(run);
            return;
        }
        const ZAVExportSteps::End end = std::move(run->end);
        if (end)
            end(false, run->steps[at].failCode, std::move(error));
    });
}
} // namespace

void ZAVExportSteps::Run(std::vector<Step> steps, ZAVLifeWatch watch, End end)
{
    auto run = std::make_shared<::Run>();
    run->steps = std::move(steps);
    run->watch = std::move(watch);
    run->end = std::move(end);
    Advance(run);
}
