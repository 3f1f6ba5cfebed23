/*
 * Runs setup_logger() with varied settings and judges it by the files it leaves, spdlog's registry
 * and default logger, and the number of threads. Logging is asynchronous, so most tests that read
 * a file call spdlog::shutdown() first: it drops the worker pool, whose destructor works off the
 * queue and joins the worker. The registry is shared by the whole process, so the fixture empties
 * it after each test. Rotation tests write numbered lines of one width, which lets the expected
 * content of each file be calculated. The failure tests run one table of bad settings twice, with
 * a default logger and without.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/spdlog.h>

#include "common/log.h"
#include "install_tree.h"
#include "log_capture.h"
#include "log_files.h"
#include "maps.h"

namespace fs = std::filesystem;
using talvern::test::InstallTree;
using talvern::test::LogCapture;
using talvern::test::ReadFile;
using talvern::test::ReadLines;
using talvern::test::ThreadCount;

namespace {

class SetupLogger : public ::testing::Test {
protected:
    void SetUp() override { settings.set_directory(logs().c_str()); }
    // Frees the name "talvern" for the next test, whose setup would otherwise fail on the existing
    // logger. Tests that have already shut down can pass through here again, since a second
    // shutdown finds nothing left to drop.
    void TearDown() override { spdlog::shutdown(); }

    fs::path logs() const { return tree.path("logs"); }
    fs::path log(const std::string& file) const { return logs() / file; }

    InstallTree tree;
    logger_settings settings;
};

TEST_F(SetupLogger, InstallsAnAsynchronousLoggerThatFlushesEveryLine) {
    const std::size_t threadsBefore = ThreadCount();
    ASSERT_TRUE(setup_logger("talvern", settings));

    spdlog::logger* logger = spdlog::default_logger_raw();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->name(), "talvern");
    EXPECT_EQ(spdlog::get("talvern").get(), logger);
    // A synchronous spdlog::logger would make this cast yield null.
    EXPECT_NE(dynamic_cast<spdlog::async_logger*>(logger), nullptr);
    // The registry holds no pool at this point, so the setup has to make one, and its single
    // worker is the whole difference.
    EXPECT_EQ(ThreadCount(), threadsBefore + 1) << "one worker thread";

    talvern::log::debug("not written at info");
    talvern::log::info("written {}", 1);
    // No shutdown: the worker flushes after every line that passes the level.
    std::string text;
    // Polls for at most 500 * 10 ms = 5 s and stops as soon as the line shows up.
    for (int i = 0; i < 500 && text.find("written 1") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = ReadFile(log("talvern.log"));
    }
    EXPECT_NE(text.find("] [info] written 1\n"), std::string::npos) << text;
    // The debug call came first and would have gone through the same queue, so once "written 1" is
    // in the file, its absence is final and not a matter of timing.
    EXPECT_EQ(text.find("not written"), std::string::npos);
}

TEST_F(SetupLogger, AppendsToAnExistingFile) {
    tree.write("logs/talvern.log", "earlier\n");
    // "%v" writes the bare message without time or level, so the whole file can be compared
    // exactly.
    settings.set_pattern("%v");
    ASSERT_TRUE(setup_logger("talvern", settings));
    talvern::log::info("later");
    spdlog::shutdown();
    EXPECT_EQ(ReadFile(log("talvern.log")), "earlier\nlater\n");
    EXPECT_FALSE(fs::exists(log("talvern.1.log")));
}

TEST_F(SetupLogger, DoesNotRotateAtStartWhateverTheSize) {
    // 3 MiB against a limit of 1 MiB: already too large before the first line is logged.
    const std::string earlier(3 * 1048576, 'e');
    tree.write("logs/talvern.log", earlier);
    settings.set_pattern("%v");
    settings.set_rotate_size(1);
    ASSERT_TRUE(setup_logger("talvern", settings));
    EXPECT_FALSE(fs::exists(log("talvern.1.log")));
    EXPECT_EQ(fs::file_size(log("talvern.log")), earlier.size());

    // The first line that does not fit rotates the file away.
    talvern::log::info("later");
    spdlog::shutdown();
    EXPECT_EQ(ReadFile(log("talvern.log")), "later\n");
    EXPECT_EQ(ReadFile(log("talvern.1.log")), earlier);
}

// Lines of a fixed width, so that where rotation happens can be worked out.
constexpr std::size_t kLineWidth = 1001;  // with its "\n"
constexpr std::size_t kMaxSize = 1048576;
// 1048576 / 1001 = 1047 lines, or 1048047 bytes; one more line would make 1049048 and pass the
// limit.
constexpr std::size_t kLinesPerFile = kMaxSize / kLineWidth;

void WriteNumberedLines(int count) {
    // 7 digits, 1001 - 8 = 993 dots and the newline make 1001 bytes. The width holds only for
    // numbers below 10000000.
    for (int i = 0; i < count; ++i) talvern::log::info("{:07d}{}", i, std::string(kLineWidth - 8, '.'));
}

// Returns the numbers in file order, so a comparison with Range() also catches lines that are
// missing, doubled or out of order. std::stoi reads base 10, so "0001047" gives 1047 despite the
// leading zeros.
std::vector<int> LineNumbers(const fs::path& file) {
    std::vector<int> numbers;
    for (const std::string& line : ReadLines(file)) {
        EXPECT_EQ(line.size() + 1, kLineWidth);
        numbers.push_back(std::stoi(line.substr(0, 7)));
    }
    return numbers;
}

// Half open: Range(1047, 2094) is 1047 to 2093, so neighbouring files can share a bound without
// sharing a line.
std::vector<int> Range(std::size_t first, std::size_t end) {
    std::vector<int> numbers;
    for (std::size_t i = first; i < end; ++i) numbers.push_back(static_cast<int>(i));
    return numbers;
}

TEST_F(SetupLogger, RotatesAtTheMaximumSizeWithTheMostRecentFileFirst) {
    settings.set_pattern("%v");
    settings.set_rotate_size(1);
    settings.set_rotate_count(3);
    ASSERT_TRUE(setup_logger("talvern", settings));
    const std::size_t total = 4 * kLinesPerFile + 100;
    WriteNumberedLines(static_cast<int>(total));
    spdlog::shutdown();

    // A file holds as many whole lines as fit in 1 MiB; the oldest one is gone.
    EXPECT_EQ(LineNumbers(log("talvern.3.log")), Range(1 * kLinesPerFile, 2 * kLinesPerFile));
    EXPECT_EQ(LineNumbers(log("talvern.2.log")), Range(2 * kLinesPerFile, 3 * kLinesPerFile));
    EXPECT_EQ(LineNumbers(log("talvern.1.log")), Range(3 * kLinesPerFile, 4 * kLinesPerFile));
    EXPECT_EQ(LineNumbers(log("talvern.log")), Range(4 * kLinesPerFile, total));
    EXPECT_LE(fs::file_size(log("talvern.1.log")), kMaxSize);
    // Together with the check above, this shows that the file was rotated neither a line too late
    // nor a line too early.
    EXPECT_GT(fs::file_size(log("talvern.1.log")) + kLineWidth, kMaxSize);
    EXPECT_FALSE(fs::exists(log("talvern.4.log")));
}

TEST_F(SetupLogger, RotateCountZeroKeepsNoRotatedFile) {
    settings.set_pattern("%v");
    settings.set_rotate_size(1);
    settings.set_rotate_count(0);
    ASSERT_TRUE(setup_logger("talvern", settings));
    // 2 * 1047 + 10 = 2104 lines: two full files are discarded in turn, and only 2094 to 2103
    // remain.
    const std::size_t total = 2 * kLinesPerFile + 10;
    WriteNumberedLines(static_cast<int>(total));
    spdlog::shutdown();

    EXPECT_EQ(LineNumbers(log("talvern.log")), Range(2 * kLinesPerFile, total));
    EXPECT_FALSE(fs::exists(log("talvern.1.log")));
}

TEST_F(SetupLogger, LargeSizesAreCountedIn64Bits) {
    // 4096 MiB is 2^32 bytes: a 32-bit product would be zero, which the sink refuses.
    for (const std::int32_t size : {4096, 2147483647}) {
        settings.set_rotate_size(size);
        EXPECT_TRUE(setup_logger("talvern", settings)) << size;
        // Without this, the second size would fail on the registered name and not on its value.
        spdlog::shutdown();
    }
}

TEST_F(SetupLogger, LevelOffWritesNothingButCreatesTheFile) {
    // 6 is spdlog::level::off, one above critical, so even the highest message level is filtered
    // out.
    settings.set_level(6);
    ASSERT_TRUE(setup_logger("talvern", settings));
    talvern::log::error("not written");
    spdlog::default_logger_raw()->critical("not written either");
    spdlog::shutdown();
    ASSERT_TRUE(fs::exists(log("talvern.log")));
    EXPECT_EQ(fs::file_size(log("talvern.log")), 0u);
}

TEST_F(SetupLogger, SetsUpAgainAfterShutdown) {
    // "%n" adds the logger's name, which shows that the second logger carries it too.
    settings.set_pattern("%n %v");
    ASSERT_TRUE(setup_logger("talvern", settings));
    talvern::log::info("first");
    spdlog::shutdown();
    // The second setup therefore starts with no default logger to replace.
    EXPECT_EQ(spdlog::default_logger_raw(), nullptr);

    ASSERT_TRUE(setup_logger("talvern", settings));
    EXPECT_NE(spdlog::thread_pool(), nullptr);
    talvern::log::info("second");
    spdlog::shutdown();
    EXPECT_EQ(ReadFile(log("talvern.log")), "talvern first\ntalvern second\n");
}

TEST_F(SetupLogger, UsesAWorkerPoolThatTheRegistryHolds) {
    spdlog::init_thread_pool(16, 1);
    // Not held here, so that the shutdown joins its worker.
    const spdlog::details::thread_pool* pool = spdlog::thread_pool().get();
    // Counted once the pool exists, so its worker is already included and any further one would
    // show.
    const std::size_t threadsBefore = ThreadCount();
    settings.set_pattern("%v");
    ASSERT_TRUE(setup_logger("talvern", settings));
    EXPECT_EQ(spdlog::thread_pool().get(), pool);
    EXPECT_EQ(ThreadCount(), threadsBefore) << "no worker of its own";
    talvern::log::info("through the pool made before");
    spdlog::shutdown();
    EXPECT_EQ(ReadFile(log("talvern.log")), "through the pool made before\n");
}

TEST_F(SetupLogger, SecondSetupUnderTheSameNameFailsAndKeepsTheFirst) {
    ASSERT_TRUE(setup_logger("talvern", settings));
    // Holding the logger does not keep the pool alive, as an async_logger has only a weak pointer
    // to it; the shutdown below can still join the worker.
    const std::shared_ptr<spdlog::logger> first = spdlog::default_logger();

    logger_settings other;
    // A valid directory of its own, so the name is the only thing that can clash.
    other.set_directory(tree.path("other").c_str());
    EXPECT_FALSE(setup_logger("talvern", other));
    EXPECT_EQ(spdlog::default_logger(), first);
    EXPECT_EQ(spdlog::get("talvern"), first);

    // The failure went to the logger that was the default at the time.
    spdlog::shutdown();
    EXPECT_NE(ReadFile(log("talvern.log")).find("[error] setup_logger(): logger with name 'talvern' already exists\n"),
              std::string::npos)
        << ReadFile(log("talvern.log"));
}

// Reads through the interface only, in a fixed order.
class RecordingSettings final : public ilogger_settings {
public:
    std::vector<std::string> calls;

    explicit RecordingSettings(const fs::path& directory) { inner_.set_directory(directory.c_str()); }
    // The comma operator records the call first and then returns the inner value; the other
    // getters work the same way.
    std::int32_t get_level() override { return record("get_level"), inner_.get_level(); }
    // Setters record without forwarding, so a setup that changed its settings would show up in
    // `calls`.
    void set_level(std::int32_t) override { record("set_level"); }
    const char* get_directory() override { return record("get_directory"), inner_.get_directory(); }
    void set_directory(const char*) override { record("set_directory"); }
    const char* get_pattern() override { return record("get_pattern"), inner_.get_pattern(); }
    void set_pattern(const char*) override { record("set_pattern"); }
    std::int32_t get_rotate_size() override { return record("get_rotate_size"), inner_.get_rotate_size(); }
    void set_rotate_size(std::int32_t) override { record("set_rotate_size"); }
    std::int32_t get_rotate_count() override { return record("get_rotate_count"), inner_.get_rotate_count(); }
    void set_rotate_count(std::int32_t) override { record("set_rotate_count"); }

private:
    void record(const char* call) { calls.emplace_back(call); }
    logger_settings inner_;
};

TEST_F(SetupLogger, ReadsTheSettingsThroughTheGettersInOrder) {
    RecordingSettings recording(logs());
    ASSERT_TRUE(setup_logger("talvern", recording));
    // Comparing whole vectors fixes the order and the number of calls, including the two reads of
    // the level, and rules out setters.
    EXPECT_EQ(recording.calls, (std::vector<std::string>{"get_rotate_size", "get_directory", "get_rotate_count",
                                                          "get_level", "get_level", "get_pattern"}));
}

struct FailureCase {
    const char* name;
    // Receives the tree as well, so that a case can create the file it needs to fail on.
    std::function<void(logger_settings&, const InstallTree&)> change;
    std::string message;  // how the logged line starts
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class SetupLoggerFailure : public SetupLogger, public ::testing::WithParamInterface<FailureCase> {};

// 200001 is the first count above the limit, and -1 has to meet the same refusal. A size of -5 is
// expected to be reported as zero, so it must not wrap round to a huge unsigned size, which the
// sink would accept.
const FailureCase kFailures[] = {
    {"too_many_rotated_files", [](logger_settings& s, const InstallTree&) { s.set_rotate_count(200001); },
     "setup_logger(): rotating sink constructor: max_files arg cannot exceed 200000"},
    {"negative_rotate_count", [](logger_settings& s, const InstallTree&) { s.set_rotate_count(-1); },
     "setup_logger(): rotating sink constructor: max_files arg cannot exceed 200000"},
    {"zero_rotate_size", [](logger_settings& s, const InstallTree&) { s.set_rotate_size(0); },
     "setup_logger(): rotating sink constructor: max_size arg cannot be zero"},
    {"negative_rotate_size", [](logger_settings& s, const InstallTree&) { s.set_rotate_size(-5); },
     "setup_logger(): rotating sink constructor: max_size arg cannot be zero"},
    {"directory_is_a_regular_file",
     [](logger_settings& s, const InstallTree& t) { s.set_directory(t.write("plain", "").c_str()); },
     "setup_logger(): Failed opening file "},
};

TEST_P(SetupLoggerFailure, LogsThroughThePreviousDefaultLoggerAndReturnsFalse) {
    GetParam().change(settings, tree);
    LogCapture capture;
    // Taken after the capture is in place, so it is the logger that the failed setup has to leave
    // as the default.
    const spdlog::logger* previous = spdlog::default_logger_raw();

    EXPECT_FALSE(setup_logger("talvern", settings));

    EXPECT_EQ(spdlog::default_logger_raw(), previous);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    // rfind() from position 0 can match only at the start, so this is a prefix test; the text
    // after it, such as a path, may vary.
    EXPECT_EQ(lines[0].text.rfind(GetParam().message, 0), 0u) << lines[0].text;
}

TEST_P(SetupLoggerFailure, FailsQuietlyWithoutAnyDefaultLogger) {
    GetParam().change(settings, tree);
    // Leaves the default logger null, so the failure has nowhere to be reported and setup_logger()
    // must cope with that.
    spdlog::shutdown();
    EXPECT_FALSE(setup_logger("talvern", settings));
    EXPECT_EQ(spdlog::default_logger_raw(), nullptr);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Causes, SetupLoggerFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
