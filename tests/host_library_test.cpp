// libtalvern.so as a host process sees it: its dynamic symbol table, and the
// example host driving it in an installation tree.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_paths.h"
#include "install_tree.h"
#include "library_paths.h"
#include "service_tree.h"
#include "text.h"

// POSIX leaves this declaration to the program; it hands the test's own environment to the spawned
// host.
extern char** environ;

namespace fs = std::filesystem;
using talvern::test::InstallTree;
using talvern::test::Lines;
using talvern::test::LogMessages;
using talvern::test::ReadFile;

namespace {

// Looks in three fixed directories, not in PATH, and the first match wins. An empty path means the
// tool is absent, which callers turn into a skipped test.
fs::path Tool(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        if (fs::exists(fs::path(dir) / name)) return fs::path(dir) / name;
    }
    return {};
}

// An installation tree as `cmake --install` lays it out, from the build tree.
void LayOutDemo(const InstallTree& tree) {
    // The host, library, plugins and settings keep the relative places of a real installation. No
    // var directory is made here; the log appears there once the service runs.
    tree.copy(talvern::test::kExampleHost, "bin/talvern-host");
    tree.copy(talvern::test::kTalvernLibrary, "lib/libtalvern.so");
    tree.copy(talvern::test::kExamplePlugin, "lib/plugins/libexample_plugin.so");
    for (const char* file : {"allPlugins.xml", "features.xml", "logsettings.xml"}) {
        tree.copy(fs::path(talvern::test::kSourceDir) / "examples/etc" / file, fs::path("etc") / file);
    }
}

bool Contains(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// Checks the first and last log lines by position and the rest by presence, so the order of
// plugins is left open. A failed ASSERT here leaves this helper but not the calling test.
void ExpectDemoRan(const fs::path& root) {
    const auto messages = LogMessages(ReadFile(root / "var/log/talvern/talvern.log"));
    // front() and back() below are undefined on an empty vector, so an empty log has to stop the
    // helper here.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "[info] update server starting");
    EXPECT_TRUE(Contains(messages, "[info] example plugin 'updatePlugin': borrowed 'syncKitsPlugin', result 0"));
    for (const char* name : {"logSettingsPlugin", "serverPlugin", "metricsPlugin", "updatePlugin", "patchesUpdate"}) {
        EXPECT_TRUE(Contains(messages, "[info] example plugin '" + std::string(name) + "': start")) << name;
        EXPECT_TRUE(Contains(messages, "[info] example plugin '" + std::string(name) + "': uninit")) << name;
    }
    // Absence is checked on the init line, the earlier step, so a relay plugin that was
    // initialised but not started is noticed too.
    EXPECT_FALSE(Contains(messages, "[info] example plugin 'relayPlugin': init")) << "Relay is not enabled";
    EXPECT_EQ(messages.back(), "[info] update server shutdown complete");
}

std::string WithoutIndent(const std::string& line) {
    const auto first = line.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : line.substr(first);
}

// The indented blocks of the README's "Configuration files" section: each
// input file under the name that its first line gives ("<!-- etc/<name> -->"),
// and the lines of the written talvern.xml, the block that begins with the
// XML declaration, without their indentation.
struct ReadmeConfiguration {
    std::map<std::string, std::string> inputs;
    std::vector<std::string> written;
};

ReadmeConfiguration ReadmeConfigurationBlocks() {
    const std::string marker = "<!-- etc/", markerEnd = " -->";
    ReadmeConfiguration found;
    std::vector<std::string> block;
    const auto endBlock = [&] {
        if (block.empty()) return;
        const std::string& first = block.front();
        if (first.rfind(marker, 0) == 0 && first.size() > marker.size() + markerEnd.size() &&
            first.compare(first.size() - markerEnd.size(), markerEnd.size(), markerEnd) == 0) {
            const std::string name = first.substr(marker.size(), first.size() - marker.size() - markerEnd.size());
            std::string content;
            for (const std::string& line : block) content += line + "\n";
            EXPECT_TRUE(found.inputs.emplace(name, content).second) << "two blocks for " << name;
        } else if (first.rfind("<?xml", 0) == 0) {
            EXPECT_TRUE(found.written.empty()) << "two written lists";
            for (const std::string& line : block) found.written.push_back(WithoutIndent(line));
        }
        block.clear();
    };
    bool inSection = false;
    for (const std::string& line : Lines(ReadFile(fs::path(talvern::test::kSourceDir) / "README.md"))) {
        if (line.rfind("## ", 0) == 0) {
            endBlock();
            inSection = line == "## Configuration files";
        } else if (inSection && line.rfind("    ", 0) == 0) {
            block.push_back(line.substr(4));
        } else {
            endBlock();
        }
    }
    endBlock();
    return found;
}

}  // namespace

TEST(LibraryExports, OnlyTheTwoEntryPoints) {
    const fs::path nm = Tool("nm");
    if (nm.empty()) GTEST_SKIP() << "nm (binutils) is not installed";
    // Limiting the list to defined symbols gives each line an address, a type and a name.
    // Undefined symbols have no address and would shift the three-field reads below.
    const auto result = InstallTree::run(nm, {"-D", "--defined-only", talvern::test::kTalvernLibrary});
    ASSERT_EQ(result.status, 0) << result.output;
    std::set<std::string> exported;
    std::istringstream lines(result.output);
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        exported.insert(name);
        // T marks a global symbol in the code section, so exported data or a weak symbol fails
        // even under an expected name.
        EXPECT_EQ(type, "T") << name;
    }
    // Comparing whole sets catches an extra export as well as a missing one.
    EXPECT_EQ(exported, (std::set<std::string>{"start_talvern", "stop_talvern"})) << result.output;
}

TEST(LibraryExports, SonameIsLibtalvernSo) {
    const fs::path readelf = Tool("readelf");
    if (readelf.empty()) GTEST_SKIP() << "readelf (binutils) is not installed";
    const auto result = InstallTree::run(readelf, {"-d", talvern::test::kTalvernLibrary});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Library soname: [libtalvern.so]\n"), std::string::npos) << result.output;
    // With the NODELETE flag, dlclose would leave the library mapped, and the unload test below
    // could not see it go.
    EXPECT_EQ(result.output.find("NODELETE"), std::string::npos) << "the host can unload the library";
    // The loader searches for the soname that dependants recorded, so the file has to carry the
    // same name.
    EXPECT_EQ(fs::path(talvern::test::kTalvernLibrary).filename(), "libtalvern.so");
}

TEST(ExampleHost, RunsTheServiceThroughTheLibrary) {
    if (!talvern::test::kHaveExamples) GTEST_SKIP() << "built without the examples";
    InstallTree tree;
    LayOutDemo(tree);
    // With this option the host ends by itself, so the test needs no signal and can wait for the
    // complete output.
    const auto result = InstallTree::run(tree.path("bin/talvern-host"), {"--run-for", "0"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("start_talvern() returned 0\n"), std::string::npos) << result.output;
    ExpectDemoRan(tree.root());
}

TEST(ExampleHost, FailedStartExitsOneWithTheCode) {
    if (!talvern::test::kHaveExamples) GTEST_SKIP() << "built without the examples";
    InstallTree tree;
    LayOutDemo(tree);
    // Only this settings file is removed, so the failure comes from the start and not from a
    // missing library or plugin.
    fs::remove(tree.path("etc/features.xml"));
    const auto result = InstallTree::run(tree.path("bin/talvern-host"), {"--run-for", "0"});
    // An exit status carries eight bits, in which 1627 would read back as 91. The host exits with
    // 1 and the full code is looked for in its output.
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find("start_talvern() returned 1627\n"), std::string::npos) << result.output;
}

TEST(ExampleHost, StopsOnSigterm) {
    if (!talvern::test::kHaveExamples) GTEST_SKIP() << "built without the examples";
    InstallTree tree;
    LayOutDemo(tree);
    const std::string program = tree.path("bin/talvern-host").string();
    // No run time is passed, so the host keeps running until it is signalled. The cast is needed
    // because posix_spawn takes pointers to non-const characters, though it does not change them.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    const fs::path log = tree.path("var/log/talvern/talvern.log");
    // Waits about 5 seconds at most, 500 polls of 10 ms, for the service to report its start, so
    // that the signal meets a running service. If the time runs out the signal is sent anyway and
    // the checks below tell the outcome.
    for (int i = 0; i < 500 && ReadFile(log).find("started update server") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGTERM);
    int status = 0;
    // Reaps the child before any check can leave the test, so no zombie remains. There is no time
    // limit: a host that ignored the signal would block here.
    waitpid(pid, &status, 0);
    // SIGTERM's default action would end the process by signal; a normal exit shows that the host
    // handled it and shut down.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ExpectDemoRan(tree.root());
}

TEST(InstalledPrefix, RunsTheDemo) {
    if (!talvern::test::kHaveExamples) GTEST_SKIP() << "built without the examples";
    InstallTree tree;
    // Runs the project's real install rules into the temporary tree, so a file they miss fails
    // here although the hand-made layout above would still work.
    const auto install = InstallTree::run(talvern::test::kCMakeCommand,
                                          {"--install", talvern::test::kBinaryDir, "--prefix", tree.root().string()});
    ASSERT_EQ(install.status, 0) << install.output;
    for (const char* file : {"bin/talvern-host", "lib/libtalvern.so", "lib/plugins/libexample_plugin.so",
                             "etc/allPlugins.xml", "etc/features.xml", "etc/logsettings.xml",
                             "include/talvern/plugin_interfaces.h", "include/talvern/plugin_types.h"}) {
        EXPECT_TRUE(tree.exists(file)) << file;
    }
    // The installation must not bring a var directory, which shows that the run below creates the
    // log directory itself.
    EXPECT_FALSE(tree.exists("var"));
    const auto run = InstallTree::run(tree.path("bin/talvern-host"), {"--run-for", "0"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(fs::is_directory(tree.path("var/log/talvern")));
    ExpectDemoRan(tree.root());
}

// The README's configuration files, as they stand there, start the service
// as it says, and the start writes the talvern.xml that it shows.
TEST(ReadmeExamples, StartTheServiceAndWriteTheListShown) {
    if (!talvern::test::kHaveExamples) GTEST_SKIP() << "built without the examples";
    const ReadmeConfiguration readme = ReadmeConfigurationBlocks();
    std::set<std::string> names;
    for (const auto& input : readme.inputs) names.insert(input.first);
    ASSERT_EQ(names, (std::set<std::string>{"allPlugins.xml", "features.xml", "logsettings.xml"}));
    ASSERT_FALSE(readme.written.empty()) << "no talvern.xml shown";

    InstallTree tree;
    LayOutDemo(tree);
    for (const auto& [name, content] : readme.inputs) tree.write(fs::path("etc") / name, content);
    const auto result = InstallTree::run(tree.path("bin/talvern-host"), {"--run-for", "0"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("start_talvern() returned 0\n"), std::string::npos) << result.output;

    const auto messages = LogMessages(ReadFile(tree.path("var/log/talvern/talvern.log")));
    for (const char* name : {"serverPlugin", "patchesUpdate"}) {
        EXPECT_TRUE(Contains(messages, "[info] example plugin '" + std::string(name) + "': start")) << name;
    }
    EXPECT_FALSE(Contains(messages, "[info] example plugin 'relayPlugin': init"));
    for (const std::string& message : messages) EXPECT_NE(message.rfind("[debug]", 0), 0u) << "level info";

    std::vector<std::string> written;
    for (const std::string& line : Lines(tree.read("etc/talvern.xml"))) written.push_back(WithoutIndent(line));
    EXPECT_EQ(written, readme.written);
}

// Unloading the library with the service started destroys the manager then:
// the plugin objects go to VhDestroyObject without Stop or Uninit, and the
// plugin library is closed with it.
TEST(LibraryUnload, WithoutStopDestroysThePluginsWithoutStoppingThem) {
    talvern::test::ServiceTree tree({"serverPlugin"});
    tree.copy(talvern::test::kUnloadHost, "bin/unload_host");
    tree.copy(talvern::test::kTalvernLibrary, "lib/libtalvern.so");
    const auto result = InstallTree::run(tree.path("bin/unload_host"), {}, talvern::test::WithJournal(tree));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(talvern::test::Reported(result.output, "start"), "0") << tree.log();
    EXPECT_EQ(talvern::test::Reported(result.output, "plugin_mapped"), "1");
    EXPECT_EQ(talvern::test::Reported(result.output, "library_mapped_after_unload"), "0");
    EXPECT_EQ(talvern::test::Reported(result.output, "plugin_mapped_after_unload"), "0");
    const std::vector<std::string> journal{"create serverPlugin", "init serverPlugin", "start serverPlugin",
                                           "destroy serverPlugin"};
    EXPECT_EQ(tree.journal(), journal);
    const auto messages = tree.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().rfind("[info] started update server v", 0), 0u) << "nothing logged at unload";
}
