#pragma once
// Prints as the console reporter does and keeps, run by run, each benchmark's rate (bytes per
// second, or items per second when it counts no bytes) and real time in seconds, so a program can
// set ours beside its peer's. A run that failed is counted and left out of the figures; the
// aggregates of repetitions are left out too (each repetition is kept).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <vector>

class RateReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string name = run.run_name.function_name;
            if (run.error_occurred) {
                ++failed[name];
                continue;
            }
            seconds[name].push_back(run.iterations > 0 ? run.real_accumulated_time / double(run.iterations) : 0);
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                it = run.counters.find("items_per_second");
            if (it != run.counters.end())
                rates[name].push_back(it->second.value);
        }
    }
    std::map<std::string, std::vector<double>> rates;
    std::map<std::string, std::vector<double>> seconds; // real time of one iteration
    std::map<std::string, int> failed;
};

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

inline double Mean(const std::vector<double> &values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}
