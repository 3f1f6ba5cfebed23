// The plugin lifecycle against its physical floor, measured in one run:
//   - get and release of a plugin that the start holds, against two name
//     lookups with a recursive-mutex lock and unlock each; also on 1, 2, 4
//     and 8 threads, each with a plugin of its own;
//   - first get and last release (load, Init, Start, Stop, Uninit, unload)
//     against dlopen, two dlsym, create, destroy and dlclose of the library;
//   - start and stop of 100 plugins against 100 such raw cycles.
// The ratios are printed after the table.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "cm_inspector.h"
#include "components/portable_cm.h"

namespace {

constexpr int kThreadedPlugins = 8;
constexpr int kManyPlugins = 100;

// Everything the benchmarks share: plugin library copies (a library that is
// already mapped would not be loaded for real) and the managers.
struct Setting {
    std::filesystem::path dir;
    std::string coldLibrary;
    std::vector<std::string> manyLibraries;

    PortableCM held;  // kThreadedPlugins plugins held by the start
    PortableCM cold;  // one plugin, nothing holds it
    PortableCM many;  // kManyPlugins plugins of start mode 2, each its own library

    struct FloorRecord {
        std::recursive_mutex mutex;
    };
    std::map<std::string, std::shared_ptr<FloorRecord>> floorMap;

    Setting() {
        char pattern[] = "/tmp/talvern-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        coldLibrary = copyPlugin("cold");
        for (int i = 0; i < kManyPlugins; ++i) manyLibraries.push_back(copyPlugin("many" + std::to_string(i)));

        for (int i = 0; i < kThreadedPlugins; ++i) {
            const std::string name = "p" + std::to_string(i);
            PortableCMInspector::addRecord(held, name, BENCH_PLUGIN_PATH, 2);
            floorMap.emplace(name, std::make_shared<FloorRecord>());
        }
        if (static_cast<ISrvComponentManager&>(held).StartPlugins() != RESULT_OK) throw std::runtime_error("start failed");

        PortableCMInspector::addRecord(cold, "cold", coldLibrary, 0);
        PortableCMInspector::setSuspendStart(cold, false);

        for (int i = 0; i < kManyPlugins; ++i) {
            PortableCMInspector::addRecord(many, "m" + std::to_string(i), manyLibraries[i], 2);
        }
    }

    ~Setting() {
        static_cast<ISrvComponentManager&>(held).StopPlugins();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string copyPlugin(const std::string& stem) {
        const std::filesystem::path to = dir / ("lib" + stem + ".so");
        std::filesystem::copy_file(BENCH_PLUGIN_PATH, to);
        return to.string();
    }
};

Setting* g_setting = nullptr;

const char* const kThreadNames[kThreadedPlugins] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};

void GetReleaseHeld(benchmark::State& state) {
    ISrvComponentManager& cm = g_setting->held;
    const char* name = kThreadNames[state.thread_index() % kThreadedPlugins];
    const IID wanted = IID_IServPlugin;
    for (auto _ : state) {
        void* out = nullptr;
        if (cm.GetComponent(name, &wanted, &out) != RESULT_OK) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(out);
        cm.ReleaseComponent(name);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetReleaseHeld)->ThreadRange(1, kThreadedPlugins)->UseRealTime();

void FloorLookupLock(benchmark::State& state) {
    auto& map = g_setting->floorMap;
    const char* name = kThreadNames[0];
    for (auto _ : state) {
        for (int twice = 0; twice < 2; ++twice) {
            // A name only known at run time, as callers of the manager pass it.
            benchmark::DoNotOptimize(name);
            auto it = map.find(name);
            benchmark::DoNotOptimize(it);
            it->second->mutex.lock();
            it->second->mutex.unlock();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorLookupLock)->UseRealTime();

void FirstGetLastRelease(benchmark::State& state) {
    ISrvComponentManager& cm = g_setting->cold;
    const IID wanted = IID_IServPlugin;
    for (auto _ : state) {
        void* out = nullptr;
        if (cm.GetComponent("cold", &wanted, &out) != RESULT_OK) state.SkipWithError("get failed");
        cm.ReleaseComponent("cold");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FirstGetLastRelease)->UseRealTime();

bool RawCycle(const char* path, const char* name) {
    void* handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr) return false;
    auto create = reinterpret_cast<VhCreateObjectFn>(dlsym(handle, "VhCreateObject"));
    auto destroy = reinterpret_cast<VhDestroyObjectFn>(dlsym(handle, "VhDestroyObject"));
    const IID base = IID_IVhBaseInterface;
    void* object = nullptr;
    const bool ok = create != nullptr && destroy != nullptr && create(name, &base, &object) == RESULT_OK;
    if (ok) destroy(name, object);
    dlclose(handle);
    return ok;
}

void FloorRawCycle(benchmark::State& state) {
    const char* path = g_setting->coldLibrary.c_str();
    for (auto _ : state) {
        if (!RawCycle(path, "cold")) state.SkipWithError("raw cycle failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorRawCycle)->UseRealTime();

void StartStopMany(benchmark::State& state) {
    ISrvComponentManager& cm = g_setting->many;
    for (auto _ : state) {
        if (cm.StartPlugins() != RESULT_OK) state.SkipWithError("start failed");
        cm.StopPlugins();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StartStopMany)->UseRealTime()->Unit(benchmark::kMillisecond);

void FloorManyRawCycles(benchmark::State& state) {
    const auto& libraries = g_setting->manyLibraries;
    for (auto _ : state) {
        for (int i = 0; i < kManyPlugins; ++i) {
            if (!RawCycle(libraries[i].c_str(), "many")) state.SkipWithError("raw cycle failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorManyRawCycles)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same loader work with all 100 libraries open at once, as the two
// phases of the start keep them: how much of the gap the loader itself makes.
void FloorManyLoadedTogether(benchmark::State& state) {
    const auto& libraries = g_setting->manyLibraries;
    struct Open {
        void* handle;
        VhDestroyObjectFn destroy;
        void* object;
    };
    std::vector<Open> open(kManyPlugins);
    const IID base = IID_IVhBaseInterface;
    for (auto _ : state) {
        for (int i = 0; i < kManyPlugins; ++i) {
            Open& o = open[i];
            o.handle = dlopen(libraries[i].c_str(), RTLD_NOW);
            auto create = reinterpret_cast<VhCreateObjectFn>(dlsym(o.handle, "VhCreateObject"));
            o.destroy = reinterpret_cast<VhDestroyObjectFn>(dlsym(o.handle, "VhDestroyObject"));
            if (create("many", &base, &o.object) != RESULT_OK) state.SkipWithError("create failed");
        }
        for (Open& o : open) {
            o.destroy("many", o.object);
            dlclose(o.handle);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorManyLoadedTogether)->UseRealTime()->Unit(benchmark::kMillisecond);

// The console table as usual, and each run's throughput kept for the ratios.
class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    // Ratios come from the medians of the repetitions, or from the single
    // run when there are none.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration) continue;
            const auto items = run.counters.find("items_per_second");
            if (items == run.counters.end()) continue;
            const std::string k = key(run.run_name.function_name, run.threads);
            if (median || medians_.count(k) == 0) rates_[k] = items->second.value;
            if (median) medians_.insert(k);
        }
    }

    void printSummary() const {
        std::printf("\nSummary on %u cores (ratio = system time / floor time)\n", std::thread::hardware_concurrency());
        ratio("get+release of a plugin held by the start", "GetReleaseHeld", "FloorLookupLock", "<= 1.30");
        ratio("first get + last release of a small plugin", "FirstGetLastRelease", "FloorRawCycle", "<= 1.10");
        ratio("start+stop of 100 plugins", "StartStopMany", "FloorManyRawCycles", "<= 1.15");
        ratio("  the same, floor with all 100 open at once", "StartStopMany", "FloorManyLoadedTogether", "reference");
        const double one = rate("GetReleaseHeld", 1);
        if (one > 0) {
            std::printf("  get+release throughput, distinct plugins:");
            for (int threads = 1; threads <= kThreadedPlugins; threads *= 2) {
                const double r = rate("GetReleaseHeld", threads);
                if (r > 0) std::printf("  %d thr %.2f M/s (%.2fx)", threads, r / 1e6, r / one);
            }
            std::printf("   [target 8 thr >= 5x]\n");
        }
    }

private:
    static std::string key(const std::string& name, int64_t threads) { return name + "/" + std::to_string(threads); }

    double rate(const std::string& name, int64_t threads) const {
        const auto it = rates_.find(key(name, threads));
        return it == rates_.end() ? 0.0 : it->second;
    }

    void ratio(const char* what, const std::string& system, const std::string& floor, const char* target) const {
        const double s = rate(system, 1);
        const double f = rate(floor, 1);
        if (s <= 0 || f <= 0) return;
        std::printf("  %-44s %10.3f us  floor %10.3f us  ratio %.3f  [target %s]\n", what, 1e6 / s, 1e6 / f, f / s,
                    target);
    }

    std::map<std::string, double> rates_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions in random order, so that a drifting machine shifts the
    // system and its floor alike; the command line can override these.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_display_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    Setting setting;
    g_setting = &setting;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}
