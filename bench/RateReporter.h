#pragma once
// Prints as the console reporter does and keeps each benchmark's bytes per second, run by run, so
// a program can set ours beside its peer's. A run that failed is left out of the figures.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (!run.error_occurred && it != run.counters.end())
                rates[run.run_name.function_name].push_back(it->second.value);
        }
    }
    std::map<std::string, std::vector<double>> rates;
};
