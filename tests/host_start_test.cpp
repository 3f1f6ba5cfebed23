// The start-up sequence end to end, each case in a child process whose
// installation root is a tree of its own.
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "host/build_info.h"
#include "host/component_manager_slot.h"
#include "host/talvern.h"
#include "probe.h"
#include "service_tree.h"

namespace fs = std::filesystem;
using talvern::test::ChildOptions;
using talvern::test::Reported;
using talvern::test::ServiceTree;
using talvern::test::WithJournal;

namespace {

// Behaviours of the fixture plugins chosen by the parent through the env.
void ApplyBehaviours() {
    // The variable holds a plugin's name: FAIL_INIT=serverPlugin sets an init result of 5 for that
    // plugin alone. The 5 does not come out of the start, as the BasePluginFails row expects
    // -2147024264. An unset variable gives a null pointer and leaves the plugins as they are.
    if (const char* name = std::getenv("FAIL_INIT")) {
        probe::Behaviour b;
        b.initResult = 5;
        probe::set_behaviour(name, b);
    }
    // Read independently of FAIL_INIT. The exception thrown from the start phase carries the text
    // "start serverPlugin", which the ExceptionWhilePluginsStart row expects in the log.
    if (const char* name = std::getenv("THROW_IN_START")) {
        probe::Behaviour b;
        b.throwIn = probe::Phase::Start;
        probe::set_behaviour(name, b);
    }
}

// Prints 1 while spdlog has a default logger and 0 once spdlog::shutdown() has dropped it. The raw
// getter is enough, since the pointer is only compared with null.
void ReportLogging() { std::cout << "default_logger=" << (spdlog::default_logger_raw() != nullptr) << std::endl; }

// Builds the expected line from the same build constants as the program, so a new version or
// commit needs no change here. The "[info] " prefix is part of it because tree.messages() yields
// the level along with the text.
std::string Banner() {
    using namespace talvern::build;
    return "[info] started update server v" + std::string(kServerVersion) + " (" +
           std::string(kServerCommit).substr(0, 8) + ", " + kServerBranch + "), deps v" + kDepsVersion + " (" +
           std::string(kDepsCommit).substr(0, 8) + ", " + kDepsBranch + ")";
}

}  // namespace

// The child exits with 0 even when the start fails. Its status therefore only tells that it ran to
// the end, and the parent reads the outcome from the printed key=value lines.
TALVERN_CHILD(start_then_stop) {
    ApplyBehaviours();
    const int result = start_talvern();
    // The manager slot has to be read before stop_talvern(), so that "held" describes what the
    // start itself left behind.
    std::cout << "start=" << result << "\nheld=" << (g_componentManager != nullptr) << std::endl;
    // Also called after a failed start. The StartFailure rows list a single shutdown line, so this
    // call must not add a second one.
    stop_talvern();
    ReportLogging();
    return 0;
}

// One way for the start to fail: how to bring it about, through the tree or the environment, and
// the return value, log and plugin calls that must follow.
struct FailedStart {
    const char* name;
    // Runs in the parent, on a fresh tree, before the child is launched.
    std::function<void(const ServiceTree&)> prepare;
    std::vector<std::pair<std::string, std::string>> env;
    // What start_talvern() returns. It is a signed int, so a code with the top bit set is
    // negative: 0x80070278 becomes -2147024264, the number the log line shows too.
    int result;
    std::vector<std::string> messages;  // the log's messages, in full; "*" matches any one message
    std::vector<std::string> journal;   // the fixture plugins' calls, in full
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its reports;
// without it the struct would be shown as raw bytes.
void PrintTo(const FailedStart& c, std::ostream* os) { *os << c.name; }

// The instances register as Rows/StartFailure, so the plain tests further down can use the suite
// name StartFailure without sharing this fixture.
class StartFailure : public testing::TestWithParam<FailedStart> {};

TEST_P(StartFailure, LogsTheStepDestroysTheManagerAndShutsDown) {
    const FailedStart& c = GetParam();
    ServiceTree tree;
    c.prepare(tree);
    const auto child = tree.runChild("start_then_stop", WithJournal(tree, c.env));
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "start"), std::to_string(c.result)) << child.output;
    // A start that fails must leave the global slot empty, or a later start would find a manager
    // there.
    EXPECT_EQ(Reported(child.output, "held"), "0");
    EXPECT_EQ(Reported(child.output, "default_logger"), "0") << "the logging library is shut down";

    // The sizes are compared with ASSERT, which ends the test on a difference, so the loop cannot
    // index past the end of c.messages.
    const auto messages = tree.messages();
    ASSERT_EQ(messages.size(), c.messages.size()) << tree.log();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // A "*" still takes up one position. In the row ExceptionFromGeneration the messages at 0
        // and 2 are compared in full, and the one at 1 only has to exist.
        if (c.messages[i] != "*") {
            EXPECT_EQ(messages[i], c.messages[i]) << tree.log();
        }
    }
    // Compares order as well as content. An empty list says that the start failed before any
    // plugin was created.
    EXPECT_EQ(tree.journal(), c.journal);
}

// The first three rows stop at successive steps: writing the plugin list, reading it back,
// starting the plugins. The last two leave by an exception and expect -1 instead of a step's own
// code. The closing lambda turns each name into the test's name, so names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartFailure,
    testing::Values(
        FailedStart{"PluginListNotGenerated",
                    [](const ServiceTree& t) { fs::remove(t.path("etc/features.xml")); },
                    {},
                    1627,
                    {"[info] update server starting", "*", "[error] could not generate the plugins list, err=1627",
                     "[info] update server shutdown complete"},
                    {}},
        // The list is written into the void and read back empty.
        FailedStart{"PluginListNotRead",
                    [](const ServiceTree& t) { fs::create_symlink("/dev/null", t.path("etc/talvern.xml")); },
                    {},
                    1627,
                    {"[info] update server starting", "*", "[error] could not initialize plugins, err=1627",
                     "[info] update server shutdown complete"},
                    {}},
        FailedStart{"BasePluginFails",
                    [](const ServiceTree& t) { t.writeCatalogue({"serverPlugin", "updatePlugin"}); },
                    {{"FAIL_INIT", "serverPlugin"}},
                    static_cast<int>(0x80070278u),
                    {"[info] update server starting", "*", "[error] could not start plugins, err=-2147024264",
                     "[info] update server shutdown complete"},
                    {"create serverPlugin", "init serverPlugin", "destroy serverPlugin"}},
        // The existence test of the catalogue throws.
        FailedStart{"ExceptionFromGeneration",
                    [](const ServiceTree& t) {
                        // The link points to itself. A missing file would merely make an existence
                        // test answer false, while following this link ends in an error that
                        // std::filesystem::exists throws.
                        fs::remove(t.path("etc/allPlugins.xml"));
                        fs::create_symlink("allPlugins.xml", t.path("etc/allPlugins.xml"));
                    },
                    {},
                    -1,
                    {"[info] update server starting", "*", "[info] update server shutdown complete"},
                    {}},
        // Unwinding disposes of the loaded plugin without Stop or Uninit.
        FailedStart{"ExceptionWhilePluginsStart",
                    [](const ServiceTree&) {},
                    {{"THROW_IN_START", "serverPlugin"}},
                    -1,
                    {"[info] update server starting", "[error] int start_talvern(): start serverPlugin",
                     "[info] update server shutdown complete"},
                    {"create serverPlugin", "init serverPlugin", "start serverPlugin", "destroy serverPlugin"}}),
    [](const testing::TestParamInfo<FailedStart>& info) { return std::string(info.param.name); });

// Looks into the message that the ExceptionFromGeneration row leaves open with "*". It is tested
// in parts because the wording between them belongs to the standard library.
TEST(StartFailure, ExceptionFromGenerationIsLoggedWithTheStartSignature) {
    ServiceTree tree;
    fs::remove(tree.path("etc/allPlugins.xml"));
    fs::create_symlink("allPlugins.xml", tree.path("etc/allPlugins.xml"));
    const auto child = tree.runChild("start_then_stop");
    ASSERT_EQ(Reported(child.output, "start"), "-1") << child.output;
    const auto messages = tree.messages();
    ASSERT_EQ(messages.size(), 3u) << tree.log();
    // rfind with position 0 can only match at the very start, so a result of 0 means that the
    // message begins with this prefix.
    EXPECT_EQ(messages[1].rfind("[error] int start_talvern(): filesystem error: ", 0), 0u) << messages[1];
    EXPECT_NE(messages[1].find("Too many levels of symbolic links"), std::string::npos) << messages[1];
}

// Only the second message matters here; the PluginListNotGenerated row covers the step line that
// follows it and the return value.
TEST(StartFailure, MissingFileNamesThePathBeforeTheStepLine) {
    ServiceTree tree;
    fs::remove(tree.path("etc/features.xml"));
    tree.runChild("start_then_stop");
    const auto messages = tree.messages();
    ASSERT_GE(messages.size(), 2u) << tree.log();
    // The "./" is intended: operator/ joins paths without normalising them, so the expected text
    // keeps the dot, as in <root>/./etc/features.xml.
    EXPECT_EQ(messages[1], "[error] " + (tree.root() / "./etc/features.xml").string() + ": no such file");
}

// Before the "update server starting" line nothing is shut down: the line goes
// to the logging library's own console logger, which stays installed.
struct EarlyFailure {
    const char* name;
    std::function<void(const ServiceTree&)> prepare;
    // A fragment to look for in the child's console output, not in the log file, which does not
    // exist yet at this point.
    std::string line;
};

void PrintTo(const EarlyFailure& c, std::ostream* os) { *os << c.name; }

class StartFailsEarly : public testing::TestWithParam<EarlyFailure> {};

// The counterpart of StartFailure: a failure in the logging set-up must leave spdlog's default
// logger in place, and no later step may have run.
TEST_P(StartFailsEarly, ReturnsMinusOneWithoutShutdown) {
    const EarlyFailure& c = GetParam();
    ServiceTree tree;
    c.prepare(tree);
    const auto child = tree.runChild("start_then_stop", WithJournal(tree));
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "start"), "-1") << child.output;
    EXPECT_NE(child.output.find(c.line), std::string::npos) << child.output;
    // Neither the starting line nor the shutdown line may appear, since both contain "update
    // server".
    EXPECT_EQ(child.output.find("update server"), std::string::npos) << child.output;
    EXPECT_EQ(Reported(child.output, "default_logger"), "1") << "the logging library was not shut down";
    // Without a plugin list and without any plugin call, the start cannot have gone beyond the
    // logging set-up.
    EXPECT_FALSE(tree.exists("etc/talvern.xml"));
    EXPECT_TRUE(tree.journal().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartFailsEarly,
    testing::Values(
        // The log file cannot be opened: init_libs answers false.
        EarlyFailure{"LoggerNotSetUp",
                     [](const ServiceTree& t) {
                         // The path exists but is a regular file, so no log file can be opened
                         // beneath it.
                         t.write("not-a-directory", "");
                         t.writeLogSettings("<directory>" + t.path("not-a-directory").string() + "</directory>");
                     },
                     "[info] init_libs() failed"},
        // The log directory cannot be created: init_libs throws.
        EarlyFailure{"LogDirectoryNotCreated", [](const ServiceTree& t) { t.write("var", "a file"); },
                     "[error] int start_talvern(): filesystem error: "}),
    [](const testing::TestParamInfo<EarlyFailure>& info) { return std::string(info.param.name); });

// Leaves three traces between the starts: a deleted plugin list, a changed soft limit and the
// manager's address. A second start that did any work would disturb at least one. The parent must
// pass TREE, from which the paths are built.
TALVERN_CHILD(start_twice) {
    const int first = start_talvern();
    // Changes that a second start would undo if it ran the sequence.
    std::filesystem::remove(std::filesystem::path(std::getenv("TREE")) / "etc/talvern.xml");
    // The current limits are read first because setrlimit sets both values, and the hard one has
    // to stay as it is. It must be at least 4000, or the call fails and the reported soft limit is
    // not 4000.
    rlimit limits{};
    getrlimit(RLIMIT_NOFILE, &limits);
    limits.rlim_cur = 4000;
    setrlimit(RLIMIT_NOFILE, &limits);
    // Used for comparison only; the slot keeps ownership.
    PortableCM* const installed = g_componentManager.get();

    const int second = start_talvern();
    // Read again, so that the printed value is the one in force after the second start and not the
    // one assigned above.
    getrlimit(RLIMIT_NOFILE, &limits);
    std::cout << "first=" << first << "\nsecond=" << second << "\nsoft=" << limits.rlim_cur
              << "\nsame_manager=" << (g_componentManager.get() == installed) << "\nlist_written="
              << std::filesystem::exists(std::filesystem::path(std::getenv("TREE")) / "etc/talvern.xml") << std::endl;
    stop_talvern();
    return 0;
}

TEST(StartWhileStarted, ReturnsZeroAndTouchesNothing) {
    ServiceTree tree;
    const auto child = tree.runChild("start_twice", WithJournal(tree, {{"TREE", tree.root().string()}}));
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "first"), "0") << tree.log();
    EXPECT_EQ(Reported(child.output, "second"), "0");
    EXPECT_EQ(Reported(child.output, "soft"), "4000");
    EXPECT_EQ(Reported(child.output, "same_manager"), "1");
    EXPECT_EQ(Reported(child.output, "list_written"), "0");
    // The messages of a single cycle: the second start may log neither another starting line nor
    // another banner.
    const std::vector<std::string> expected{"[info] update server starting", Banner(),
                                            "[info] update server shutdown complete"};
    EXPECT_EQ(tree.messages(), expected);
    const std::vector<std::string> journal{"create serverPlugin", "init serverPlugin", "start serverPlugin",
                                           "stop serverPlugin", "uninit serverPlugin", "destroy serverPlugin"};
    EXPECT_EQ(tree.journal(), journal);
}

// The stop in the middle takes down the logging and the manager, so the second start has to build
// both again. "held" is printed before the final stop.
TALVERN_CHILD(start_stop_start) {
    const int first = start_talvern();
    stop_talvern();
    const int second = start_talvern();
    std::cout << "first=" << first << "\nsecond=" << second << "\nheld=" << (g_componentManager != nullptr)
              << std::endl;
    stop_talvern();
    ReportLogging();
    return 0;
}

TEST(StartAfterStop, RunsTheWholeSequenceAgain) {
    ServiceTree tree;
    const auto child = tree.runChild("start_stop_start", WithJournal(tree));
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "first"), "0") << tree.log();
    EXPECT_EQ(Reported(child.output, "second"), "0") << tree.log();
    EXPECT_EQ(Reported(child.output, "held"), "1");
    EXPECT_EQ(Reported(child.output, "default_logger"), "0");
    const std::vector<std::string> cycle{"[info] update server starting", Banner(),
                                         "[info] update server shutdown complete"};
    // The second half is copied from cycle, not from twice itself: inserting a vector's own range
    // into it is undefined, as growth may move the elements.
    std::vector<std::string> twice = cycle;
    twice.insert(twice.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(tree.messages(), twice);
    const std::vector<std::string> calls{"create serverPlugin", "init serverPlugin",   "start serverPlugin",
                                         "stop serverPlugin",   "uninit serverPlugin", "destroy serverPlugin"};
    // Six calls per cycle make twelve entries. The second cycle creates the plugin anew instead of
    // reusing the first one.
    std::vector<std::string> journal = calls;
    journal.insert(journal.end(), calls.begin(), calls.end());
    EXPECT_EQ(tree.journal(), journal);
}

// The length checks give the last check its meaning: with 40 characters there is a ninth one, and
// finding the first nine in the line would show that the id was not cut at eight.
TEST(Banner, ShowsEightCharactersOfEachCommitId) {
    ASSERT_EQ(std::string(talvern::build::kServerCommit).size(), 40u);
    ASSERT_EQ(std::string(talvern::build::kDepsCommit).size(), 40u);
    ServiceTree tree;
    const auto child = tree.runChild("start_then_stop");
    ASSERT_EQ(Reported(child.output, "start"), "0") << child.output << tree.log();
    const auto messages = tree.messages();
    ASSERT_EQ(messages.size(), 3u) << tree.log();
    EXPECT_EQ(messages[1], Banner());
    EXPECT_EQ(messages[1].find(std::string(talvern::build::kServerCommit).substr(0, 9)), std::string::npos);
}

// The process has done no logging set-up, so spdlog's built-in default logger must still be there
// afterwards.
TALVERN_CHILD(stop_without_start) {
    stop_talvern();
    ReportLogging();
    return 0;
}

// Three chances to log a shutdown: the failed start and two stops. Only the first may take it.
TALVERN_CHILD(stop_after_failed_start_and_twice) {
    std::cout << "start=" << start_talvern() << std::endl;
    stop_talvern();
    stop_talvern();
    return 0;
}

TEST(Stop, WithoutStartDoesNothing) {
    ServiceTree tree;
    const auto child = tree.runChild("stop_without_start");
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "default_logger"), "1");
    // The default log directory lies under var, so its absence shows that no logging was set up.
    EXPECT_FALSE(tree.exists("var"));
    EXPECT_EQ(child.output.find("update server"), std::string::npos) << child.output;
}

TEST(Stop, AfterAFailedStartOrASecondTimeDoesNothing) {
    ServiceTree tree;
    fs::remove(tree.path("etc/features.xml"));
    const auto child = tree.runChild("stop_after_failed_start_and_twice");
    ASSERT_EQ(Reported(child.output, "start"), "1627") << child.output;
    const auto messages = tree.messages();
    // Guards back(), which is undefined on an empty vector.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "[info] update server shutdown complete");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "[info] update server shutdown complete"), 1);
    EXPECT_EQ(child.output.find("update server"), std::string::npos) << child.output;
}

// After a stop no default logger exists: the failure line of a later start
// has nowhere to go and is dropped.
TALVERN_CHILD(restart_with_broken_logging) {
    const fs::path tree = std::getenv("TREE");
    const int first = start_talvern();
    stop_talvern();
    // The first cycle left its log directory here; it must go before a file can take the name var.
    fs::remove_all(tree / "var");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the second start meets it.
    std::ofstream(tree / "var") << "a file where the log directory's parent should be";
    const int second = start_talvern();
    std::cout << "first=" << first << "\nsecond=" << second << std::endl;
    ReportLogging();
    stop_talvern();
    return 0;
}

TEST(StartAfterStop, FailingLoggingSetUpReturnsMinusOneQuietly) {
    ServiceTree tree;
    ChildOptions options;
    options.env = {{"TREE", tree.root().string()}};
    const auto child = tree.runChild("restart_with_broken_logging", options);
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "first"), "0") << child.output;
    EXPECT_EQ(Reported(child.output, "second"), "-1") << child.output;
    EXPECT_EQ(Reported(child.output, "default_logger"), "0");
    // The failure line contains "start_talvern". In a process that never stopped, the same failure
    // prints it on the console, as the LogDirectoryNotCreated case shows.
    EXPECT_EQ(child.output.find("start_talvern"), std::string::npos) << child.output;
}
