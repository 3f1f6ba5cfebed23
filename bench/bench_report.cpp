#include "bench_report.h"

namespace talvern::bench {

MedianReporter::MedianReporter(OutputOptions options, Figure figure) : ConsoleReporter(options), figure_(figure) {}

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (!median && run.run_type != Run::RT_Iteration) continue;
        const std::optional<double> value = figure_(run);
        if (!value) continue;
        Figures& figures = figures_[{run.run_name.function_name, run.threads}];
        if (median) {
            figures.median = *value;
        } else {
            figures.sum += *value;
            ++figures.count;
        }
    }
}

std::optional<double> MedianReporter::figure(const std::string& name, int64_t threads) const {
    const auto it = figures_.find({name, threads});
    if (it == figures_.end()) return std::nullopt;
    const Figures& figures = it->second;
    if (figures.median) return figures.median;
    return figures.sum / figures.count;
}

std::optional<double> RealTime(const benchmark::BenchmarkReporter::Run& run) { return run.GetAdjustedRealTime(); }

std::optional<double> ItemsPerSecond(const benchmark::BenchmarkReporter::Run& run) {
    const auto items = run.counters.find("items_per_second");
    if (items == run.counters.end()) return std::nullopt;
    return items->second.value;
}

}  // namespace talvern::bench
