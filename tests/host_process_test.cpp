// What a stop leaves behind in the process, and what process exit does with
// a service that was never stopped.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fixture_paths.h"
#include "host/talvern.h"
#include "maps.h"
#include "probe.h"
#include "service_tree.h"

namespace fs = std::filesystem;
using talvern::test::IsMapped;
using talvern::test::Reported;
using talvern::test::ServiceTree;
using talvern::test::ThreadCount;
using talvern::test::WithJournal;

TALVERN_CHILD(start_stop_and_look) {
    talvern::test::SettleRuntimeThreads();
    const int threadsBefore = static_cast<int>(ThreadCount());
    const int result = start_talvern();
    std::cout << "start=" << result << "\nmapped_while_running=" << IsMapped("/libfixture_plugin.so")
              << "\nthreads_while_running=" << static_cast<int>(ThreadCount()) - threadsBefore << std::endl;
    stop_talvern();
    std::cout << "mapped_after_stop=" << IsMapped("/libfixture_plugin.so")
              << "\nthreads_after_stop=" << static_cast<int>(ThreadCount()) - threadsBefore << std::endl;
    return 0;
}

TEST(NormalStop, LeavesNoPluginLibraryAndNoLoggingThread) {
    ServiceTree tree({"serverPlugin", "updatePlugin"});
    const auto child = tree.runChild("start_stop_and_look", WithJournal(tree));
    ASSERT_EQ(child.status, 0) << child.output;
    ASSERT_EQ(Reported(child.output, "start"), "0") << tree.log();
    EXPECT_EQ(Reported(child.output, "mapped_while_running"), "1");
    EXPECT_EQ(Reported(child.output, "threads_while_running"), "1") << "one logging worker";
    EXPECT_EQ(Reported(child.output, "mapped_after_stop"), "0");
    EXPECT_EQ(Reported(child.output, "threads_after_stop"), "0");

    const auto messages = tree.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "[info] update server shutdown complete");
    const std::vector<std::string> journal{"create serverPlugin", "init serverPlugin",    "create updatePlugin",
                                           "init updatePlugin",   "start serverPlugin",   "start updatePlugin",
                                           "stop serverPlugin",   "stop updatePlugin",    "uninit serverPlugin",
                                           "destroy serverPlugin", "uninit updatePlugin", "destroy updatePlugin"};
    EXPECT_EQ(tree.journal(), journal);
}

TALVERN_CHILD(start_and_exit) {
    // Links the probe into this process from its start, so that its state is
    // built before the manager's holder and outlives it at exit (a library
    // loaded only with the plugins would be torn down first).
    probe::reset();
    std::cout << "start=" << start_talvern() << std::endl;
    return 0;
}

TEST(ExitWithoutStop, DestroysThePluginObjectsWithoutStopOrUninit) {
    ServiceTree tree({"serverPlugin", "updatePlugin"});
    const auto child = tree.runChild("start_and_exit", WithJournal(tree));
    ASSERT_EQ(child.status, 0) << child.output;
    ASSERT_EQ(Reported(child.output, "start"), "0") << tree.log();

    // The records go with the manager's name map, in descending name order.
    const std::vector<std::string> journal{"create serverPlugin", "init serverPlugin",  "create updatePlugin",
                                           "init updatePlugin",   "start serverPlugin", "start updatePlugin",
                                           "destroy updatePlugin", "destroy serverPlugin"};
    EXPECT_EQ(tree.journal(), journal);
    const auto messages = tree.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().rfind("[info] started update server v", 0), 0u) << "nothing logged at exit";
}

TALVERN_CHILD(stop_with_throwing_plugin) {
    probe::Behaviour throwsInStop;
    throwsInStop.throwIn = probe::Phase::Stop;
    probe::set_behaviour("serverPlugin", throwsInStop);
    std::cout << "start=" << start_talvern() << std::endl;
    stop_talvern();
    std::cout << "default_logger=" << (spdlog::default_logger_raw() != nullptr)
              << "\nmapped_after_stop=" << IsMapped("/libfixture_plugin.so") << std::endl;
    return 0;
}

// The stop's handler logs the exception; the manager still goes (its plugins
// without Uninit, since the start references were never given back) and the
// logging is still shut down.
TEST(StopWhenAPluginThrows, LogsItDestroysTheManagerAndShutsLoggingDown) {
    ServiceTree tree({"serverPlugin"});
    const auto child = tree.runChild("stop_with_throwing_plugin", WithJournal(tree));
    ASSERT_EQ(child.status, 0) << child.output;
    ASSERT_EQ(Reported(child.output, "start"), "0") << tree.log();
    EXPECT_EQ(Reported(child.output, "default_logger"), "0");
    EXPECT_EQ(Reported(child.output, "mapped_after_stop"), "0");
    const auto messages = tree.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "[error] void {anonymous}::shutdown_talvern(): stop serverPlugin") << tree.log();
    const std::vector<std::string> journal{"create serverPlugin", "init serverPlugin", "start serverPlugin",
                                           "stop serverPlugin", "destroy serverPlugin"};
    EXPECT_EQ(tree.journal(), journal);
}

TALVERN_CHILD(stop_with_throwing_destroy) {
    probe::reset();
    std::cout << "start=" << start_talvern() << std::endl;
    stop_talvern();
    std::cout << "live_objects=" << probe::live_objects() << std::endl;
    return 0;
}

// The first VhDestroyObject's exception leaves the stop, which logs it; the
// manager's end then destroys the other plugin and logs its exception. No
// object is handed over twice, and the process ends normally.
TEST(StopWhenVhDestroyObjectThrows, DestroysEachObjectOnceAndExitsNormally) {
    ServiceTree tree({"serverPlugin", "updatePlugin"});
    tree.copy(talvern::test::kFixturePluginDestroyThrows, "lib/plugins/libfixture_plugin.so");
    const auto child = tree.runChild("stop_with_throwing_destroy", WithJournal(tree));
    ASSERT_EQ(child.status, 0) << child.output;
    ASSERT_EQ(Reported(child.output, "start"), "0") << tree.log();
    EXPECT_EQ(Reported(child.output, "live_objects"), "0");
    const auto messages = tree.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "[error] void {anonymous}::shutdown_talvern(): destroy serverPlugin")
        << tree.log();
    EXPECT_EQ(messages.back(), "[error] ExportedObject<IServPlugin>::~ExportedObject(): destroy updatePlugin")
        << tree.log();
    const std::vector<std::string> journal{"create serverPlugin",  "init serverPlugin",  "create updatePlugin",
                                           "init updatePlugin",    "start serverPlugin", "start updatePlugin",
                                           "stop serverPlugin",    "stop updatePlugin",  "uninit serverPlugin",
                                           "destroy serverPlugin", "destroy updatePlugin"};
    EXPECT_EQ(tree.journal(), journal);
}
