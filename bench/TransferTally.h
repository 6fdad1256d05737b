#pragma once
// Counts the transfers of one benchmark case: only transfers that ended with success and left the
// file byte for byte in place enter the times; every other one is counted and named, and makes the
// program's exit status fail.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct TransferTally
{
    std::vector<double> seconds;
    int failed = 0;
    int notIdentical = 0;
    int unended = 0;

    // One transfer: ended (false when it ran past the benchmark's own limit), its own success,
    // whether the bytes at the far end are the file's.
    void Add(const std::string &name, double s, bool ended, bool success, bool identical, const std::string &why)
    {
        if (ended && success && identical) {
            seconds.push_back(s);
            return;
        }
        if (!ended)
            ++unended;
        else if (!success)
            ++failed;
        else
            ++notIdentical;
        std::fprintf(stderr, "FAILED TRANSFER %s after %.2f s: %s\n", name.c_str(), s,
                     !ended ? "did not end" : !success ? why.c_str() : "ended with a file that differs");
    }
    int Failures() const { return failed + notIdentical + unended; }
    double Mean() const
    {
        double sum = 0;
        for (double s : seconds)
            sum += s;
        return seconds.empty() ? 0 : sum / double(seconds.size());
    }
    double Worst() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
    double Best() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }

    // Counters of the case, against the line's own time for the file's bytes.
    void Report(benchmark::State &state, double lineSeconds) const
    {
        state.counters["ok"] = double(seconds.size());
        state.counters["failed"] = failed;
        state.counters["not_identical"] = notIdentical;
        state.counters["unended"] = unended;
        state.counters["mean_s"] = Mean();
        state.counters["best_s"] = Best();
        state.counters["worst_s"] = Worst();
        state.counters["mean_over_line"] = seconds.empty() ? 0 : Mean() / lineSeconds;
        state.counters["worst_over_line"] = seconds.empty() ? 0 : Worst() / lineSeconds;
        state.counters["line_share"] = seconds.empty() ? 0 : lineSeconds / Mean();
    }
};

// Every case's tally by benchmark name; main prints them and fails the run when any failed.
inline std::map<std::string, TransferTally> &Tallies()
{
    static std::map<std::string, TransferTally> tallies;
    return tallies;
}

// A summary line per case, with the lossy cases over the lossless case of the same kind when it
// ran in this process. The exit status: 0 only when every transfer ended whole.
inline int SummariseTallies(double lineSecondsFor(const std::string &name))
{
    int failures = 0;
    for (const auto &entry : Tallies()) {
        const TransferTally &t = entry.second;
        const double line = lineSecondsFor(entry.first);
        failures += t.Failures();
        std::printf("%s: %zu ok, %d failed, %d not identical, %d not ended; mean %.2f s (%.2fx line), worst %.2f s "
                    "(%.2fx line), line share %.3f\n",
                    entry.first.c_str(), t.seconds.size(), t.failed, t.notIdentical, t.unended, t.Mean(),
                    t.Mean() / line, t.Worst(), t.Worst() / line, t.Mean() > 0 ? line / t.Mean() : 0.0);
    }
    if (failures > 0) {
        std::fprintf(stderr, "BENCHMARK FAILED: %d transfers failed, differ or did not end\n", failures);
        return 1;
    }
    return 0;
}

// Each case beside its lossless twin (losslessOf names it; an empty name or the case itself: none)
// when both ran in this process: the case's mean and worst over the twin's mean, and the twin's
// own spread, all from transfers that ended whole.
template <typename LosslessOf>
inline void SummariseAgainstLossless(LosslessOf losslessOf)
{
    for (const auto &entry : Tallies()) {
        const std::string twin = losslessOf(entry.first);
        if (twin.empty() || twin == entry.first)
            continue;
        const auto it = Tallies().find(twin);
        if (it == Tallies().end() || it->second.seconds.empty() || entry.second.seconds.empty())
            continue;
        const TransferTally &t = entry.second;
        const double base = it->second.Mean();
        std::printf("%s against %s (mean %.2f s, worst %.2f s): %zu of %zu whole, mean %.2fx, worst %.2fx\n",
                    entry.first.c_str(), twin.c_str(), base, it->second.Worst(), t.seconds.size(),
                    t.seconds.size() + size_t(t.Failures()), t.Mean() / base, t.Worst() / base);
    }
}
