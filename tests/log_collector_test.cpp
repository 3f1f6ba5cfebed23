// The log file var/log/talvern/talvern.log as a FIFO that a collector, a
// process of its own, reads: one that reads until the end of its input, one
// that goes away after its first read, and one that comes back later. The
// service runs in a child under a time limit, as a host whose SIGPIPE has
// its default action; it must end by itself, with its usual results and its
// signal state as it found it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "background_process.h"
#include "common/file_io.h"
#include "common/log.h"
#include "host/talvern.h"
#include "install_tree.h"
#include "service_tree.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvern::test::BackgroundProcess;
using talvern::test::ChildOptions;
using talvern::test::ChildResult;
using talvern::test::LogMessages;
using talvern::test::ReadFile;
using talvern::test::Reported;
using talvern::test::ServiceTree;

namespace {

const std::vector<std::string> kTimeLimit = {"/usr/bin/timeout", "-s", "KILL", "30"};

// SIGPIPE's disposition and the signals blocked in the calling thread.
std::string SignalState() {
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    std::string state = action.sa_handler == SIG_DFL ? "default" : action.sa_handler == SIG_IGN ? "ignored" : "caught";
    state += " flags " + std::to_string(action.sa_flags) + ", blocked:";
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&mask, signal) == 1) state += " " + std::to_string(signal);
    }
    return state;
}

// Asked without staying a writer: a non-blocking open for writing fails
// with ENXIO exactly when no process has the FIFO open for reading.
bool HasReader(const char* fifo) {
    return static_cast<bool>(talvern::FileDescriptor(::open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC)));
}

template <typename Condition>
bool Within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The logging library's report of a failed write, on this process's standard error.
bool ReportedFailedWrite() { return ReadFile("/proc/self/fd/2").find(": Broken pipe}") != std::string::npos; }

// A host that starts the service, logs TALVERN_LINES numbered lines and
// stops it. With TALVERN_AWAY it first waits until the collector of the
// FIFO TALVERN_FIFO has gone and logs while no one reads, until the library
// has reported a failed write; with TALVERN_RETURN it then makes that file
// and waits until the collector is back.
TALVERN_CHILD(collected_service) {
    std::signal(SIGPIPE, SIG_DFL);  // whatever the test runner left
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &own, nullptr);

    const std::string before = SignalState();
    const int result = start_talvern();
    const std::string afterStart = SignalState();
    if (std::getenv("TALVERN_AWAY") != nullptr) {
        const char* fifo = std::getenv("TALVERN_FIFO");
        if (!Within(10s, [&] { return !HasReader(fifo); })) return 4;
        int i = 0;
        if (!Within(10s, [&] {
                talvern::log::info("while away {}", i++);
                return ReportedFailedWrite();
            })) {
            return 5;
        }
        if (const char* back = std::getenv("TALVERN_RETURN")) {
            std::ofstream{back};
            if (!Within(10s, [&] { return HasReader(fifo); })) return 6;
        }
    }
    const int lines = std::atoi(std::getenv("TALVERN_LINES"));
    for (int i = 0; i < lines; ++i) talvern::log::info("host line {:04d}", i);
    stop_talvern();
    std::cout << "start=" << result << "\nstopped=1\nsignals_before=" << before << "\nsignals_after_start=" << afterStart
              << "\nsignals_after_stop=" << SignalState() << std::endl;
    return 0;
}

std::vector<std::string> HostLines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(fmt::format("[info] host line {:04d}", i));
    return lines;
}

class FifoLog : public ::testing::Test {
protected:
    using Env = std::vector<std::pair<std::string, std::string>>;

    ChildResult runService(Env env) const {
        ChildOptions options;
        options.env = std::move(env);
        options.env.emplace_back("TALVERN_FIFO", fifo().string());
        options.wrapper = kTimeLimit;
        return tree.runChild("collected_service", options);
    }

    // The messages of a run with TALVERN_LINES `lines` into a regular log file.
    std::vector<std::string> reference(int lines) {
        const ChildResult child = runService({{"TALVERN_LINES", std::to_string(lines)}});
        EXPECT_EQ(child.status, 0) << child.output;
        std::vector<std::string> messages = tree.messages();
        fs::remove(fifo());
        return messages;
    }

    // Makes the log a FIFO and starts `script` on it with /bin/sh: $1 the
    // FIFO, $2 what it collects, $3 the file that brings it back, $4 what it
    // collects after its return. Returns once it waits in its open of the
    // FIFO, for the service to open it for writing.
    void startCollector(const std::string& script) {
        fs::create_directories(fifo().parent_path());
        ASSERT_EQ(mkfifo(fifo().c_str(), 0600), 0);
        collector.emplace("/bin/sh", std::vector<std::string>{"-c", script, "sh", fifo().string(), collected().string(),
                                                              back().string(), collectedLater().string()});
        const fs::path wchan = "/proc/" + std::to_string(collector->pid()) + "/wchan";
        ASSERT_TRUE(Within(10s, [&] { return ReadFile(wchan) == "wait_for_partner"; }))
            << "the collector is not seen waiting in its open of the FIFO: " << ReadFile(wchan);
    }

    // The start and the stop gave their usual results, no signal ended the
    // host, and its signal state is the one it had.
    static void ExpectUsualRun(const ChildResult& child) {
        ASSERT_EQ(child.status, 0) << child.output;
        EXPECT_EQ(Reported(child.output, "start"), "0") << child.output;
        EXPECT_EQ(Reported(child.output, "stopped"), "1") << child.output;
        const std::string before = Reported(child.output, "signals_before");
        EXPECT_EQ(before.rfind("default flags ", 0), 0u) << before;
        EXPECT_NE(before.find(", blocked: " + std::to_string(SIGUSR2)), std::string::npos) << before;
        EXPECT_EQ(Reported(child.output, "signals_after_start"), before);
        EXPECT_EQ(Reported(child.output, "signals_after_stop"), before);
    }

    fs::path fifo() const { return tree.logFile(); }
    fs::path collected() const { return tree.path("collected.log"); }
    fs::path back() const { return tree.path("back"); }
    fs::path collectedLater() const { return tree.path("collected-later.log"); }

    ServiceTree tree;
    std::optional<BackgroundProcess> collector;
};

// More lines than the FIFO holds: the service waits for the collector.
TEST_F(FifoLog, ACollectorReadingUntilTheEndGetsWhatAFileGets) {
    const std::vector<std::string> expected = reference(2000);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(expected.front(), "[info] update server starting");
    ASSERT_EQ(expected.back(), "[info] update server shutdown complete");
    startCollector(R"(exec cat "$1" > "$2")");

    ExpectUsualRun(runService({{"TALVERN_LINES", "2000"}}));
    EXPECT_EQ(collector->wait(10s), 0) << "the collector saw the end of its input";
    EXPECT_EQ(LogMessages(ReadFile(collected())), expected);
}

struct LeavingCase {
    const char* name;
    const char* script;  // see FifoLog::startCollector
    bool keepsFirstLine;
};

void PrintTo(const LeavingCase& c, std::ostream* out) { *out << c.name; }

class LeavingCollector : public FifoLog, public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(LeavingCollector, CostsLinesNotTheProcess) {
    const std::vector<std::string> expected = reference(0);
    ASSERT_FALSE(expected.empty());
    startCollector(GetParam().script);

    const ChildResult child = runService({{"TALVERN_AWAY", "1"}, {"TALVERN_LINES", "100"}});
    ExpectUsualRun(child);
    EXPECT_EQ(collector->wait(10s), 0);
    const std::vector<std::string> first{expected.front()};
    EXPECT_EQ(LogMessages(ReadFile(collected())), GetParam().keepsFirstLine ? first : std::vector<std::string>{});
    // The logging library's own report of a failed write, on standard error.
    EXPECT_NE(child.output.find("] [talvern] {Failed flush to file " + fifo().string() + ": Broken pipe}\n"),
              std::string::npos)
        << child.output;
}

const LeavingCase kLeavingCases[] = {
    {"AfterItsFirstRead", R"(exec head -n 1 "$1" > "$2")", true},
    // Gone before the service has opened the FIFO for writing itself.
    {"AsSoonAsItHasOpened", R"(: < "$1")", false},
};

INSTANTIATE_TEST_SUITE_P(Leaves, LeavingCollector, ::testing::ValuesIn(kLeavingCases),
                         [](const ::testing::TestParamInfo<LeavingCase>& info) { return info.param.name; });

TEST_F(FifoLog, ACollectorThatComesBackGetsTheLinesFromItsReturnOn) {
    const std::vector<std::string> expected = reference(0);
    ASSERT_FALSE(expected.empty());
    // The shell reads the first line a byte at a time, so the rest stays in the FIFO.
    startCollector(R"({ IFS= read -r line && printf '%s\n' "$line"; } < "$1" > "$2"
until [ -e "$3" ]; do sleep 0.01; done
exec cat "$1" > "$4")");

    const ChildResult child =
        runService({{"TALVERN_AWAY", "1"}, {"TALVERN_RETURN", back().string()}, {"TALVERN_LINES", "2000"}});
    ExpectUsualRun(child);
    EXPECT_EQ(collector->wait(10s), 0);
    EXPECT_EQ(LogMessages(ReadFile(collected())), std::vector<std::string>{expected.front()});

    // What the FIFO still held and what was queued before the return may
    // come first; from the return on nothing is missing.
    const std::vector<std::string> later = LogMessages(ReadFile(collectedLater()));
    const std::vector<std::string> lines = HostLines(2000);
    const auto first = std::find(later.begin(), later.end(), lines.front());
    ASSERT_NE(first, later.end()) << ReadFile(collectedLater());
    ASSERT_GE(later.end() - first, static_cast<std::ptrdiff_t>(lines.size()) + 1);
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(lines.size())), lines);
    EXPECT_EQ(later.back(), "[info] update server shutdown complete");
}

}  // namespace
