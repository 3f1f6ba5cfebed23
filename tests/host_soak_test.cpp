// Many start/stop cycles in one process: nothing the service takes may stay
// behind once it has stopped.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "host/talvern.h"
#include "service_tree.h"
#include "text.h"

namespace fs = std::filesystem;
using talvern::test::ChildOptions;
using talvern::test::Lines;
using talvern::test::Reported;
using talvern::test::ServiceTree;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented cycles are slow, and the sanitizers' own allocator is not
// what mallinfo2 reports on; leaks are theirs to find there.
constexpr int kCycles = 200;
constexpr bool kMeasureHeap = false;
#else
constexpr int kCycles = 1000;
constexpr bool kMeasureHeap = true;
#endif
constexpr int kWarmUpCycles = 10;

int CountEntries(const fs::path& directory) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++count;
    return count;
}

int MappedPluginLibraries() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (const std::string& line : Lines(maps)) {
        if (line.find("/lib/plugins/") != std::string::npos) ++count;
    }
    return count;
}

struct Usage {
    int descriptors, threads, mappings;
    std::size_t heap;
};

Usage Measure() {
    return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"), MappedPluginLibraries(),
            kMeasureHeap ? mallinfo2().uordblks : 0};
}

}  // namespace

TALVERN_CHILD(soak) {
    talvern::test::SettleRuntimeThreads();
    const Usage initial = Measure();
    Usage warm{};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUpCycles) warm = Measure();
        const int result = start_talvern();
        if (result != 0) {
            std::cout << "failed_cycle=" << cycle << "\nresult=" << result << std::endl;
            return 1;
        }
        stop_talvern();
    }
    const Usage final = Measure();
    std::cout << "descriptors=" << final.descriptors - initial.descriptors
              << "\nthreads=" << final.threads - initial.threads << "\nmappings=" << final.mappings - initial.mappings
              << "\nheap_growth=" << static_cast<long long>(final.heap) - static_cast<long long>(warm.heap)
              << std::endl;
    return 0;
}

TEST(Soak, StartStopCyclesReturnEveryResource) {
    ServiceTree tree({"serverPlugin", "metricsPlugin", "updatePlugin"});
    const auto child = tree.runChild("soak");
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "descriptors"), "0");
    EXPECT_EQ(Reported(child.output, "threads"), "0");
    EXPECT_EQ(Reported(child.output, "mappings"), "0");
    // Allocator bookkeeping may move a little; a leak of even a few bytes a
    // cycle would show over the cycles after the warm-up.
    const long long growth = std::stoll(Reported(child.output, "heap_growth"));
    EXPECT_LT(growth, 16 * 1024) << kCycles << " cycles, " << growth << " bytes more in use";
    EXPECT_NE(tree.log().find("update server shutdown complete"), std::string::npos);
}
