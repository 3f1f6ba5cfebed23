/*
 * Runs init_libs() in child processes and checks where the log file appears, which lines reach it
 * and how the set-up fails. A test prepares an installation tree, starts one of two children by
 * name, then judges the exit status, the output and the files left in the tree. One child logs an
 * info and a debug line, so the number of lines in the file shows the level in force. The other
 * succeeds only if a filesystem_error leaves init_libs().
 */
#include "logging/logging.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include <spdlog/spdlog.h>

#include "common/log.h"
#include "install_tree.h"
#include "log_files.h"

namespace fs = std::filesystem;
using talvern::test::ChildOptions;
using talvern::test::InstallTree;
using talvern::test::ReadLines;

// Exit status 1 means that init_libs() answered false, which
// DirectoryNamingARegularFileFailsTheSetup relies on.
TALVERN_CHILD(init_libs_and_log) {
    // Printed for the parent, which compares it with the process id in the log line.
    std::cout << "pid " << getpid() << std::endl;
    if (!init_libs()) return 1;
    talvern::log::info("hello from the child");
    talvern::log::debug("detail from the child");
    // Releases the loggers, so what they hold is written before the parent reads the file.
    spdlog::shutdown();
    return 0;
}

// A normal return counts as failure whether init_libs() answers true or false; only the exception
// gives status 0.
TALVERN_CHILD(init_libs_expecting_filesystem_error) {
    try {
        init_libs();
    } catch (const fs::filesystem_error& e) {
        // Carries the system's error text to the parent, which looks for "Permission denied" in
        // it.
        std::cout << e.what() << std::endl;
        return 0;
    }
    return 1;
}

namespace {

std::string Settings(const std::string& children) { return "<settings>" + children + "</settings>"; }

// '#' in the shape stands for one digit, '*' for one or more.
bool MatchesShape(const std::string& text, const std::string& shape) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t t = 0;
    for (const char s : shape) {
        if (s == '#' || s == '*') {
            if (t == text.size() || !digit(text[t])) return false;
            ++t;
            while (s == '*' && t < text.size() && digit(text[t])) ++t;
        } else if (t == text.size() || text[t++] != s) {
            return false;
        }
    }
    // Text left over after the shape is used up is a mismatch too.
    return t == text.size();
}

TEST(InitLibs, WithoutSettingsLogsAtInfoUnderTheRootInTheDefaultPattern) {
    InstallTree tree;
    const auto result = tree.runChild("init_libs_and_log");
    ASSERT_EQ(result.status, 0) << result.output;
    const auto at = result.output.find("pid ");
    ASSERT_NE(at, std::string::npos) << result.output;
    // The 4 skips "pid ", and stol stops at the first character that is not a digit, so whatever
    // follows in the output does no harm.
    const std::string pid = std::to_string(std::stol(result.output.substr(at + 4)));

    const auto lines = ReadLines(tree.path("var/log/talvern/talvern.log"));
    // One line, not two: the child's debug line is below the default level.
    ASSERT_EQ(lines.size(), 1u) << result.output;
    EXPECT_TRUE(MatchesShape(lines[0], "####-##-## ##:##:##.### talvern [P:" + pid + "][T:*] [info] hello from the child"))
        << lines[0];
}

struct DirectoryCase {
    const char* name;
    std::function<void(const InstallTree&)> prepare;
    // A function because the root is known only once the test has made its tree.
    std::function<fs::path(const InstallTree&)> logFile;
    std::size_t lines;  // 2 with the debug line
};

void PrintTo(const DirectoryCase& c, std::ostream* out) { *out << c.name; }

// Each case changes one thing about the settings or the tree. The malformed file names the
// directory logs but lacks a closing '>', so the log must turn up in the default place and not in
// logs.
const DirectoryCase kDirectories[] = {
    {"relative_directory_under_the_root",
     [](const InstallTree& t) { t.write("etc/logsettings.xml", Settings("<directory>logs</directory>")); },
     [](const InstallTree& t) { return t.path("logs/talvern.log"); }, 1},
    {"absolute_directory_as_written_with_its_parents",
     [](const InstallTree& t) {
         t.write("etc/logsettings.xml", Settings("<directory>" + t.path("a/b/c").string() + "</directory>"));
     },
     [](const InstallTree& t) { return t.path("a/b/c/talvern.log"); }, 1},
    {"existing_directory",
     [](const InstallTree& t) {
         fs::create_directories(t.path("logs"));
         t.write("etc/logsettings.xml", Settings("<directory>logs</directory>"));
     },
     [](const InstallTree& t) { return t.path("logs/talvern.log"); }, 1},
    {"level_from_the_file",
     [](const InstallTree& t) { t.write("etc/logsettings.xml", Settings("<level>debug</level>")); },
     [](const InstallTree& t) { return t.path("var/log/talvern/talvern.log"); }, 2},
    {"malformed_file_keeps_the_defaults",
     [](const InstallTree& t) { t.write("etc/logsettings.xml", "<settings><directory>logs</directory"); },
     [](const InstallTree& t) { return t.path("var/log/talvern/talvern.log"); }, 1},
};

class InitLibsDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(InitLibsDirectory, LogsWhereTheSettingsSay) {
    InstallTree tree;
    GetParam().prepare(tree);
    const auto result = tree.runChild("init_libs_and_log");
    ASSERT_EQ(result.status, 0) << result.output;
    // Checks place and level at once: the count is taken from the file at the expected path.
    EXPECT_EQ(ReadLines(GetParam().logFile(tree)).size(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Settings, InitLibsDirectory, ::testing::ValuesIn(kDirectories),
                         [](const ::testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

// The other kind of failure: init_libs() answers false here, giving status 1, whereas the denied
// cases below end in an exception.
TEST(InitLibs, DirectoryNamingARegularFileFailsTheSetup) {
    InstallTree tree;
    tree.write("etc/logsettings.xml", Settings("<directory>plain</directory>"));
    tree.write("plain", "kept");
    const auto result = tree.runChild("init_libs_and_log");
    EXPECT_EQ(result.status, 1) << result.output;
    // Logged through the console logger that is the default before any set-up.
    EXPECT_NE(result.output.find("setup_logger(): Failed opening file " + tree.path("plain").string() + "/talvern.log"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(tree.read("plain"), "kept");
}

// A directory that an unprivileged process cannot create, with the tree that makes it so.
struct DeniedCase {
    const char* name;
    std::function<void(const InstallTree&)> prepare;
    const char* directory;  // relative to the root, must not come to exist
};

void PrintTo(const DeniedCase& c, std::ostream* out) { *out << c.name; }

const DeniedCase kDenied[] = {
    // Root-owned 0755 parent: the creation fails.
    {"parent_not_writable", [](const InstallTree& t) { fs::create_directories(t.path("var/log")); },
     "var/log/talvern"},
    // Root-owned 0700 parent: already asking whether the directory exists fails.
    {"parent_not_searchable",
     [](const InstallTree& t) {
         fs::create_directories(t.path("private"));
         // Leaves group and others without search permission, so they cannot look up any name
         // inside.
         fs::permissions(t.path("private"), fs::perms::owner_all);
         t.write("etc/logsettings.xml", Settings("<directory>private/logs</directory>"));
     },
     "private/logs"},
};

class InitLibsDenied : public ::testing::TestWithParam<DeniedCase> {};

TEST_P(InitLibsDenied, FilesystemErrorLeavesInitLibs) {
    InstallTree tree;
    GetParam().prepare(tree);
    ChildOptions options;
    // Root passes over permission bits, so a privileged child would create the directory and
    // nothing would fail.
    options.unprivileged = true;
    const auto result = tree.runChild("init_libs_expecting_filesystem_error", options);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Permission denied"), std::string::npos) << result.output;
    // Asked by the parent, which made the tree and can look into the closed directory.
    EXPECT_FALSE(tree.exists(GetParam().directory));
}

INSTANTIATE_TEST_SUITE_P(Permissions, InitLibsDenied, ::testing::ValuesIn(kDenied),
                         [](const ::testing::TestParamInfo<DeniedCase>& info) { return std::string(info.param.name); });

}  // namespace
