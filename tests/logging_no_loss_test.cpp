/*
 * Floods the asynchronous logger from several threads, then reads back every file in the log
 * directory and counts how often each line turns up. Each line carries its thread and its index,
 * so a lost line and a repeated one can be told apart.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/log.h"
#include "install_tree.h"
#include "log_files.h"

namespace fs = std::filesystem;
using talvern::test::InstallTree;
using talvern::test::ReadLines;

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 100000;

// Far more callers than the queue holds: with the blocking policy they wait
// for room, so every line reaches the files, each exactly once.
TEST(LoggingUnderLoad, NoLineIsLostOrRepeated) {
    InstallTree tree;
    logger_settings settings;
    settings.set_directory(tree.path("logs").c_str());
    // A small rotation size forces several files, while the high count leaves room to keep them
    // all; a file deleted by rotation would look like lost lines.
    settings.set_rotate_size(1);
    settings.set_rotate_count(1000);
    ASSERT_TRUE(setup_logger("talvern", settings));

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i) talvern::log::info("line {} {}", t, i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The shutdown lets the queue drain and closes the files, so it must come before the directory
    // is read.
    spdlog::shutdown();

    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLinesPerThread, 0));
    std::size_t files = 0;
    std::size_t malformed = 0;
    for (const auto& entry : fs::directory_iterator(tree.path("logs"))) {
        ++files;
        for (const std::string& line : ReadLines(entry.path())) {
            const auto at = line.rfind("[info] line ");
            int t = -1;
            int i = -1;
            if (at == std::string::npos ||
                std::sscanf(line.c_str() + at, "[info] line %d %d", &t, &i) != 2 || t < 0 || t >= kThreads ||
                i < 0 || i >= kLinesPerThread) {
                ++malformed;
                continue;
            }
            ++seen[t][i];
        }
    }
    // The current file and 1000 rotated ones make 1001, and at that number older files may already
    // have been deleted. The test stops here, because the counts below would then prove nothing.
    ASSERT_LT(files, 1001u) << "rotation dropped files";
    EXPECT_GT(files, 2u) << "the test should rotate";
    EXPECT_EQ(malformed, 0u);
    std::size_t missing = 0;
    std::size_t repeated = 0;
    for (const auto& counts : seen) {
        for (const int count : counts) {
            missing += count == 0;
            repeated += count > 1;
        }
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(repeated, 0u);
}

}  // namespace
