// Many plugin threads getting and releasing at once: counts must add up and
// every library must be gone once the last references are given back.
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cm_inspector.h"
#include "fixture_paths.h"
#include "log_capture.h"
#include "maps.h"
#include "probe.h"

namespace talvern::test {
namespace {

constexpr int kThreads = 12;
constexpr int kOperations = 100000;

const std::string kFixtureFile = std::filesystem::path(kFixturePlugin).filename().string();

// One plugin thread: takes and gives back references at random, holding at
// most two of each plugin, and remembers what it still holds.
struct Worker {
    std::vector<std::string> plugins;
    std::map<std::string, int> held;
    int failures = 0;

    void run(ISrvComponentManager& cm, unsigned seed, int operations) {
        std::minstd_rand random(seed);
        const IID wanted = IID_IServPlugin;
        for (int i = 0; i < operations; ++i) {
            const std::string& name = plugins[random() % plugins.size()];
            int& count = held[name];
            const bool take = count == 0 || (count == 1 && random() % 2 == 0);
            if (take) {
                void* out = nullptr;
                if (cm.GetComponent(name.c_str(), &wanted, &out) != RESULT_OK || out == nullptr) ++failures;
                ++count;
            } else {
                if (cm.ReleaseComponent(name.c_str()) != 1) ++failures;
                --count;
            }
        }
    }

    void releaseAll(ISrvComponentManager& cm) {
        for (auto& [name, count] : held) {
            for (; count > 0; --count) {
                if (cm.ReleaseComponent(name.c_str()) != 1) ++failures;
            }
        }
    }
};

class LifecycleConcurrency : public ::testing::Test {
protected:
    LifecycleConcurrency() {
        probe::reset();
        probe::set_journal_enabled(false);
        // Held by the start; shared by all threads without a start reference,
        // so that first loads and last releases race; shared by two threads;
        // private to one thread.
        for (int i = 0; i < 4; ++i) add("Held" + std::to_string(i), 2);
        for (int i = 0; i < 2; ++i) add("Shared" + std::to_string(i), 0);
        for (int i = 0; i < kThreads / 2; ++i) add("Pair" + std::to_string(i), 0);
        for (int i = 0; i < kThreads; ++i) add("Private" + std::to_string(i), 0);
        for (int t = 0; t < kThreads; ++t) {
            Worker& w = workers[t];
            w.plugins = {"Held0", "Held1", "Held2", "Held3", "Shared0", "Shared1",
                         "Pair" + std::to_string(t / 2), "Private" + std::to_string(t)};
        }
    }

    void add(const std::string& name, int startup) { PortableCMInspector::addRecord(cm, name, kFixturePlugin, startup); }

    // Runs `body` on every worker's own thread, all released at once.
    template <typename Body>
    void onAllThreads(Body body) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                body(workers[t], t);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }

    // Every record's count is the references that the threads and the start
    // still hold, and its state follows from it.
    void expectConsistent(bool running) {
        int loadedRecords = 0;
        for (const auto& record : PortableCMInspector::list(cm)) {
            int expected = record->heldByStartup ? 1 : 0;
            for (const Worker& w : workers) {
                const auto it = w.held.find(record->name);
                if (it != w.held.end()) expected += it->second;
            }
            const bool loaded = record->loader.plugin() != nullptr;
            EXPECT_EQ(record->refCount, expected) << record->name;
            EXPECT_EQ(loaded, expected > 0) << record->name;
            EXPECT_EQ(record->initialized, loaded) << record->name;
            EXPECT_EQ(record->started, running && loaded) << record->name;
            loadedRecords += loaded ? 1 : 0;
        }
        EXPECT_EQ(probe::live_objects(), loadedRecords);
    }

    void expectAllGone() {
        for (const auto& record : PortableCMInspector::list(cm)) {
            EXPECT_EQ(record->refCount, 0) << record->name;
            EXPECT_EQ(record->loader.plugin(), nullptr) << record->name;
        }
        EXPECT_EQ(probe::live_objects(), 0);
        EXPECT_FALSE(IsMapped(kFixtureFile));
        for (const Worker& w : workers) EXPECT_EQ(w.failures, 0);
        EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
    }

    LogCapture log{spdlog::level::err};
    PortableCM cm;
    Worker workers[kThreads];
};

TEST_F(LifecycleConcurrency, CountsAddUpAfterRacingGetsAndReleases) {
    ISrvComponentManager& m = cm;
    ASSERT_EQ(m.StartPlugins(), RESULT_OK);

    onAllThreads([&](Worker& w, int t) { w.run(m, 1000u + t, kOperations); });
    expectConsistent(true);

    onAllThreads([&](Worker& w, int) { w.releaseAll(m); });
    expectConsistent(true);
    m.StopPlugins();
    expectAllGone();
}

TEST_F(LifecycleConcurrency, PluginThreadsRunOnWhileTheHostStartsAndStops) {
    ISrvComponentManager& m = cm;
    std::atomic<bool> done{false};
    std::thread host([&] {
        while (!done.load()) {
            if (m.StartPlugins() != RESULT_OK) ADD_FAILURE() << "start failed";
            m.StopPlugins();
        }
    });
    onAllThreads([&](Worker& w, int t) { w.run(m, 2000u + t, kOperations / 4); });
    done = true;
    host.join();

    onAllThreads([&](Worker& w, int) { w.releaseAll(m); });
    expectAllGone();
}

}  // namespace
}  // namespace talvern::test
