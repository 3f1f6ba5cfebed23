// The plugin lifecycle against its physical floor, measured in one run, with
// the start's plugin names and registry:
//   - get and release of a plugin that the start holds, called through the
//     manager table a plugin obtains from its host interface, against two
//     string_view lookups in a transparent map of as many names, with a
//     recursive-mutex lock and unlock each; also on 1, 2, 4 and 8 threads,
//     each with a plugin of its own, and the floor likewise;
//   - first get and last release (load, Init, Start, Stop, Uninit, unload)
//     against the least the loader must do: examine the file (stat, open,
//     one read of its headers, close), then dlopen, two dlsym, create,
//     destroy and dlclose of the library; the same without the examination
//     as a reference; and the loader's examination alone against the least
//     one;
//   - start and stop of 100 plugins against 100 such raw cycles, one after
//     the other and with all 100 libraries open at once.
// The ratios, the thread scaling and where the threaded records lie in
// memory are printed after the table.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "cm_inspector.h"
#include "components/library_file.h"
#include "components/plugin_constants.h"
#include "components/portable_cm.h"

namespace {

constexpr int kThreadedPlugins = 8;
constexpr int kManyPlugins = 100;
constexpr std::size_t kCacheLine = 64;

// Nobody holds it: each get loads it and each release unloads it.
constexpr const char* kColdPlugin = "relayPlugin";

// Every plugin of the built-in feature table once, in table order: what a
// start with all features enabled registers and holds.
std::vector<std::string> StartPluginNames() {
    std::vector<std::string> names;
    for (const auto& [feature, plugins] : g_featurePlugins) {
        for (const std::string& name : plugins) {
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
    }
    return names;
}

// Everything the benchmarks share: plugin library copies (a library that is
// already mapped would not be loaded for real) and the managers.
struct Setting {
    std::filesystem::path dir;
    std::vector<std::string> names;
    std::vector<std::string> heldLibraries;
    std::string coldLibrary;
    std::vector<std::string> manyNames;
    std::vector<std::string> manyLibraries;

    PortableCM held;  // the start's registry, every plugin held by the start
    PortableCM cold;  // the same names registered, nothing held
    PortableCM many;  // kManyPlugins plugins of start mode 2, each its own library

    // The manager table as a plugin of the held set reaches it.
    IPlgComponentManager* heldTable = nullptr;
    IPlgComponentManager* coldTable = nullptr;

    struct FloorRecord {
        std::recursive_mutex mutex;
    };
    std::map<std::string, std::shared_ptr<FloorRecord>, std::less<>> floorMap;

    Setting() : names(StartPluginNames()) {
        if (names.size() < static_cast<std::size_t>(kThreadedPlugins)) throw std::runtime_error("too few plugins");
        char pattern[] = "/tmp/talvern-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;

        for (const std::string& name : names) {
            heldLibraries.push_back(copyPlugin("held-" + name));
            PortableCMInspector::addRecord(held, name, heldLibraries.back(), kStartupRun);
            floorMap.emplace(name, std::make_shared<FloorRecord>());
        }
        if (static_cast<ISrvComponentManager&>(held).StartPlugins() != RESULT_OK) throw std::runtime_error("start failed");
        heldTable = hostOf(heldLibraries.front())->GetPlgComponentManager();

        coldLibrary = copyPlugin("cold-" + std::string(kColdPlugin));
        for (std::size_t i = 0; i < names.size(); ++i) {
            PortableCMInspector::addRecord(cold, names[i], names[i] == kColdPlugin ? coldLibrary : heldLibraries[i],
                                           kStartupRun);
        }
        // Running, as after a start, but with none of its plugins loaded.
        PortableCMInspector::setSuspendStart(cold, false);
        coldTable = static_cast<IServMain&>(cold).GetPlgComponentManager();

        // The start's plugins, then catalogue plugins outside the table.
        for (int i = 0; i < kManyPlugins; ++i) {
            manyNames.push_back(i < static_cast<int>(names.size()) ? names[i] : "plugin" + std::to_string(i));
            manyLibraries.push_back(copyPlugin("many-" + manyNames.back()));
            PortableCMInspector::addRecord(many, manyNames.back(), manyLibraries.back(), kStartupRun);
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

    // The host interface that the plugin of this loaded library got in Init.
    static IServMain* hostOf(const std::string& library) {
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) throw std::runtime_error("plugin library not loaded");
        using HostFn = IServMain* (*)();
        const auto host = reinterpret_cast<HostFn>(dlsym(handle, "BenchPluginHost"));
        IServMain* const answer = host != nullptr ? host() : nullptr;
        dlclose(handle);
        if (answer == nullptr) throw std::runtime_error("plugin got no host interface");
        return answer;
    }
};

Setting* g_setting = nullptr;

const char* ThreadPlugin(const benchmark::State& state) {
    return g_setting->names[state.thread_index() % kThreadedPlugins].c_str();
}

void GetReleaseHeld(benchmark::State& state) {
    IPlgComponentManager* const cm = g_setting->heldTable;
    const char* name = ThreadPlugin(state);
    const IID wanted = IID_IServPlugin;
    for (auto _ : state) {
        void* out = nullptr;
        if (cm->GetComponent(name, &wanted, &out) != RESULT_OK) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(out);
        cm->ReleaseComponent(name);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetReleaseHeld)->ThreadRange(1, kThreadedPlugins)->UseRealTime();

void FloorLookupLock(benchmark::State& state) {
    auto& map = g_setting->floorMap;
    const char* name = ThreadPlugin(state);
    for (auto _ : state) {
        for (int twice = 0; twice < 2; ++twice) {
            // A name only known at run time, as callers of the manager pass it.
            benchmark::DoNotOptimize(name);
            auto it = map.find(std::string_view(name));
            benchmark::DoNotOptimize(it);
            it->second->mutex.lock();
            it->second->mutex.unlock();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorLookupLock)->ThreadRange(1, kThreadedPlugins)->UseRealTime();

void FirstGetLastRelease(benchmark::State& state) {
    IPlgComponentManager* const cm = g_setting->coldTable;
    const IID wanted = IID_IServPlugin;
    for (auto _ : state) {
        void* out = nullptr;
        if (cm->GetComponent(kColdPlugin, &wanted, &out) != RESULT_OK) state.SkipWithError("get failed");
        cm->ReleaseComponent(kColdPlugin);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FirstGetLastRelease)->UseRealTime();

// What examining a library before dlopen cannot do without: a stat, an
// open, one read of its headers and a close.
bool ExamineFile(const char* path) {
    struct stat status;
    if (stat(path, &status) != 0) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[2048];
    const bool read = pread(fd, head, sizeof head, 0) > 0;
    benchmark::DoNotOptimize(head);
    close(fd);
    return read;
}

bool RawCycle(const char* path, const char* name, bool examine = true) {
    if (examine && !ExamineFile(path)) return false;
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
        if (!RawCycle(path, kColdPlugin)) state.SkipWithError("raw cycle failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorRawCycle)->UseRealTime();

void FloorBareRawCycle(benchmark::State& state) {
    const char* path = g_setting->coldLibrary.c_str();
    for (auto _ : state) {
        if (!RawCycle(path, kColdPlugin, false)) state.SkipWithError("raw cycle failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorBareRawCycle)->UseRealTime();

// The loader's examination of a library file before dlopen, against the
// least examination of the floors above: the difference is what its checks
// of the headers cost a load.
void ExamineLibraryFile(benchmark::State& state) {
    const char* path = g_setting->coldLibrary.c_str();
    for (auto _ : state) {
        std::string problem = talvern::LibraryFileProblem(path);
        if (!problem.empty()) state.SkipWithError("library refused");
        benchmark::DoNotOptimize(problem);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ExamineLibraryFile)->UseRealTime();

void FloorExamineFile(benchmark::State& state) {
    const char* path = g_setting->coldLibrary.c_str();
    for (auto _ : state) {
        if (!ExamineFile(path)) state.SkipWithError("examination failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorExamineFile)->UseRealTime();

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
    const Setting& s = *g_setting;
    for (auto _ : state) {
        for (int i = 0; i < kManyPlugins; ++i) {
            if (!RawCycle(s.manyLibraries[i].c_str(), s.manyNames[i].c_str())) state.SkipWithError("raw cycle failed");
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorManyRawCycles)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same loader work with all 100 libraries open at once, as the two
// phases of the start keep them: how much of the gap the loader itself makes.
void FloorManyLoadedTogether(benchmark::State& state) {
    const Setting& s = *g_setting;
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
            if (!ExamineFile(s.manyLibraries[i].c_str())) state.SkipWithError("examination failed");
            o.handle = dlopen(s.manyLibraries[i].c_str(), RTLD_NOW);
            auto create = reinterpret_cast<VhCreateObjectFn>(dlsym(o.handle, "VhCreateObject"));
            o.destroy = reinterpret_cast<VhDestroyObjectFn>(dlsym(o.handle, "VhDestroyObject"));
            if (create(s.manyNames[i].c_str(), &base, &o.object) != RESULT_OK) state.SkipWithError("create failed");
        }
        for (int i = 0; i < kManyPlugins; ++i) {
            open[i].destroy(s.manyNames[i].c_str(), open[i].object);
            dlclose(open[i].handle);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FloorManyLoadedTogether)->UseRealTime()->Unit(benchmark::kMillisecond);

// Where the records of the threaded plugins lie: records whose bytes share
// a cache line would make the threads of different plugins contend.
void PrintRecordPlacement() {
    std::vector<std::pair<std::uintptr_t, std::string>> records;
    for (int i = 0; i < kThreadedPlugins; ++i) {
        const auto record = PortableCMInspector::find(g_setting->held, g_setting->names[i]);
        records.emplace_back(reinterpret_cast<std::uintptr_t>(record.get()), record->name);
    }
    std::sort(records.begin(), records.end());
    const std::size_t size = sizeof(PortableCM::PLUGININFO);
    std::uintptr_t closest = UINTPTR_MAX;
    int sharing = 0;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::uintptr_t gap = records[i].first - (records[i - 1].first + size);
        closest = std::min(closest, gap);
        const std::uintptr_t lastLine = (records[i - 1].first + size - 1) / kCacheLine;
        if (records[i].first / kCacheLine <= lastLine) ++sharing;
    }
    std::printf("  records of the %d threaded plugins: %zu bytes each, aligned to %zu, closest gap %zu bytes, "
                "%d neighbour pairs sharing a %zu-byte line\n",
                kThreadedPlugins, size, alignof(PortableCM::PLUGININFO), static_cast<std::size_t>(closest), sharing,
                kCacheLine);
    std::printf("   ");
    for (const auto& [address, name] : records) {
        std::printf(" %s@%#zx+%zu", name.c_str(), static_cast<std::size_t>(address / kCacheLine * kCacheLine),
                    static_cast<std::size_t>(address % kCacheLine));
    }
    std::printf("\n");
}

// The console table as usual, and each run's throughput kept for the ratios:
// the medians of the repetitions, or the single run when there are none.
class SummaryReporter final : public talvern::bench::MedianReporter {
public:
    SummaryReporter()
        : MedianReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular, talvern::bench::ItemsPerSecond) {}

    void printSummary() const {
        // Fewer CPUs than cores when the run is pinned (taskset).
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        const int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
        std::printf("\nSummary on %u cores, %d usable by this run (ratio = system time / floor time)\n",
                    std::thread::hardware_concurrency(), usable);
        ratio("get+release of a plugin held by the start", "GetReleaseHeld", "FloorLookupLock", "<= 1.20");
        ratio("first get + last release of a small plugin", "FirstGetLastRelease", "FloorRawCycle", "<= 1.10");
        ratio("  the same, floor without examining the file", "FirstGetLastRelease", "FloorBareRawCycle", "reference");
        ratio("  examination of the file by the loader", "ExamineLibraryFile", "FloorExamineFile", "reference");
        ratio("start+stop of 100 plugins, all open at once", "StartStopMany", "FloorManyLoadedTogether", "<= 1.10");
        ratio("  the same, floor one after the other", "StartStopMany", "FloorManyRawCycles", "reference");
        scaling("get+release throughput, distinct plugins:", "GetReleaseHeld", "[target 8 thr >= 6x]");
        scaling("  floor throughput, distinct records:     ", "FloorLookupLock", "[reference]");
        PrintRecordPlacement();
    }

private:
    double rate(const std::string& name, int64_t threads) const { return figure(name, threads).value_or(0.0); }

    void ratio(const char* what, const std::string& system, const std::string& floor, const char* target) const {
        const double s = rate(system, 1);
        const double f = rate(floor, 1);
        if (s <= 0 || f <= 0) return;
        std::printf("  %-44s %10.3f us  floor %10.3f us  ratio %.3f  [target %s]\n", what, 1e6 / s, 1e6 / f, f / s,
                    target);
    }

    void scaling(const char* what, const std::string& name, const char* target) const {
        const double one = rate(name, 1);
        if (one <= 0) return;
        std::printf("  %s", what);
        for (int threads = 1; threads <= kThreadedPlugins; threads *= 2) {
            const double r = rate(name, threads);
            if (r > 0) std::printf("  %d thr %6.2f M/s (%.2fx)", threads, r / 1e6, r / one);
        }
        std::printf("   %s\n", target);
    }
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
