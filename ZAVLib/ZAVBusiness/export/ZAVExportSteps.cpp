/*
 * Adapts export steps to the general step engine: a step's true becomes an Ok answer and its false
 * a Fail carrying the error object, which comes back to end as outcome.detail.
 */
#include "ZAVExportSteps.h"
#include "ZAVSteps.h"

#include <utility>

void ZAVExportSteps::Run(std::vector<Step> steps, ZAVLifeWatch watch, End end)
{
    std::vector<ZAVSteps::Step> table;
    table.reserve(steps.size());
    for (Step &step : steps) {
        ZAVSteps::Step general;
        // The code travels with the step, so begin reports just its error object.
        general.failCode = step.failCode;
        general.begin = [begin = std::move(step.begin)](ZAVSteps::Next next) {
            begin([next](bool ok, QJsonObject error) {
                next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, QString(), error));
            });
        };
        table.push_back(std::move(general));
    }
    ZAVSteps::Run(std::move(table), std::move(watch), nullptr, [end](const ZAVSteps::Outcome &outcome) {
        if (end)
            end(outcome.Succeeded(), outcome.code, outcome.detail);
    });
}
