// The caller's cost of one info line through the system's logging wrapper,
// against a direct call on the same asynchronous logger. The worker thread
// writes and flushes every line to a file; each batch stays below the queue's
// 8192 messages and starts on an empty queue, so callers never wait for room
// and only the queuing is timed.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <spdlog/async.h>
#include <spdlog/spdlog.h>

#include "common/log.h"
#include "logging/logging.h"

namespace {

constexpr int kBatch = 4096;

void WaitForEmptyQueue() {
    while (spdlog::thread_pool()->queue_size() != 0) std::this_thread::yield();
}

struct ThroughWrapper {
    static void line(spdlog::logger*, int i) { talvern::log::info("benchmark line {}", i); }
};
struct Direct {
    static void line(spdlog::logger* logger, int i) { logger->info("benchmark line {}", i); }
};

template <typename Call>
double BatchSeconds() {
    spdlog::logger* const logger = spdlog::default_logger_raw();
    WaitForEmptyQueue();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) Call::line(logger, i);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - start).count();
}

// Both calls in the same iterations, taking turns at going first: timed
// apart, the two drift with the worker's disk writes far more than they differ.
// One iteration is a batch of each; the counters are per line.
void BM_InfoLineWrapperAgainstDirect(benchmark::State& state) {
    double wrapper = 0;
    double direct = 0;
    bool wrapperFirst = true;
    for (auto _ : state) {
        double w = 0;
        double d = 0;
        if (wrapperFirst) {
            w = BatchSeconds<ThroughWrapper>();
            d = BatchSeconds<Direct>();
        } else {
            d = BatchSeconds<Direct>();
            w = BatchSeconds<ThroughWrapper>();
        }
        wrapperFirst = !wrapperFirst;
        state.SetIterationTime(w + d);
        wrapper += w;
        direct += d;
    }
    const double lines = static_cast<double>(state.iterations()) * kBatch;
    state.counters["wrapper_ns"] = 1e9 * wrapper / lines;
    state.counters["direct_ns"] = 1e9 * direct / lines;
    state.counters["ratio"] = direct > 0 ? wrapper / direct : 0;
}
BENCHMARK(BM_InfoLineWrapperAgainstDirect)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::string directory = (fs::temp_directory_path() / "talvern-bench-XXXXXX").string();
    if (mkdtemp(directory.data()) == nullptr) return 1;
    logger_settings settings;
    settings.set_directory(directory.c_str());
    if (!setup_logger("talvern", settings)) return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    spdlog::shutdown();
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    return 0;
}
