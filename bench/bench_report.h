// What the benchmarks' summaries compare: the console table as usual, and one
// figure per benchmark kept for the ratios printed after it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvern::bench {

// Keeps, for each benchmark (function name and thread count), the median of
// its repetitions (seen even when only the aggregates are shown), or the
// mean of its runs when there is no median. A run's figure is what
// `figure` takes from it; failed runs and runs without a figure count not.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    using Figure = std::optional<double> (*)(const Run& run);

    MedianReporter(OutputOptions options, Figure figure);

    void ReportRuns(const std::vector<Run>& runs) override;

    // Nothing when the benchmark had no run with a figure.
    std::optional<double> figure(const std::string& name, int64_t threads = 1) const;

private:
    struct Figures {
        std::optional<double> median;
        double sum = 0;
        int count = 0;
    };

    Figure figure_;
    std::map<std::pair<std::string, int64_t>, Figures> figures_;
};

// Figures for the reporter: a run's real time per iteration, in the unit of
// its table; its "items_per_second", nothing when it processed no items.
std::optional<double> RealTime(const benchmark::BenchmarkReporter::Run& run);
std::optional<double> ItemsPerSecond(const benchmark::BenchmarkReporter::Run& run);

}  // namespace talvern::bench
