// The open-files step of the start: limits prepared in a child before it
// starts the service, read back afterwards.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "host/open_files_limit.h"
#include "host/talvern.h"
#include "service_tree.h"

using talvern::test::ChildOptions;
using talvern::test::Reported;
using talvern::test::ServiceTree;

namespace {

std::string LimitText(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

rlim_t ParseLimit(const char* text) {
    return std::string(text) == "unlimited" ? RLIM_INFINITY : static_cast<rlim_t>(std::strtoull(text, nullptr, 10));
}

bool HasCapSysResource() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps >> 24) & 1u;  // CAP_SYS_RESOURCE
        }
    }
    return false;
}

rlimit CurrentLimits() {
    rlimit limits{};
    getrlimit(RLIMIT_NOFILE, &limits);
    return limits;
}

}  // namespace

TEST(OpenFilesWarning, IsTwoLinesOf182Characters) {
    EXPECT_EQ(talvern::kOpenFilesWarning.size(), 182u);
    EXPECT_EQ(talvern::kOpenFilesWarning,
              "Talvern was unable to change its number of open files limit.\n"
              "This may negatively impact the service's performance, severely limiting the number of "
              "simultaneously opened connections.\n");
}

TALVERN_CHILD(start_with_limits) {
    const rlimit prepared{ParseLimit(std::getenv("SOFT")), ParseLimit(std::getenv("HARD"))};
    if (setrlimit(RLIMIT_NOFILE, &prepared) != 0) return 3;
    const int result = start_talvern();
    const rlimit after = CurrentLimits();
    std::cout << "start=" << result << "\nsoft=" << LimitText(after.rlim_cur) << "\nhard=" << LimitText(after.rlim_max)
              << std::endl;
    stop_talvern();
    return 0;
}

struct LimitsCase {
    const char* name;
    rlim_t soft, hard;
    rlim_t softAfter, hardAfter;
    bool refused;  // setrlimit fails: the process may not raise its hard limit
};

void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }

class OpenFilesLimit : public testing::TestWithParam<LimitsCase> {};

TEST_P(OpenFilesLimit, IsSetBeforeTheServiceStarts) {
    const LimitsCase& c = GetParam();
    const bool canRaise = HasCapSysResource();
    const bool needsRaise = c.hard > CurrentLimits().rlim_max || (!c.refused && c.hardAfter > c.hard);
    if (needsRaise && !canRaise) {
        GTEST_SKIP() << "needs a hard open-files limit above the current " << LimitText(CurrentLimits().rlim_max)
                     << ", and this process lacks CAP_SYS_RESOURCE to raise it";
    }
    if (c.refused && canRaise) GTEST_SKIP() << "this process may raise its hard limit, so setrlimit would not fail";

    ServiceTree tree;
    ChildOptions options;
    options.env = {{"SOFT", LimitText(c.soft)}, {"HARD", LimitText(c.hard)}};
    const auto child = tree.runChild("start_with_limits", options);
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "start"), "0") << tree.log();
    EXPECT_EQ(Reported(child.output, "soft"), LimitText(c.softAfter));
    EXPECT_EQ(Reported(child.output, "hard"), LimitText(c.hardAfter));

    const auto messages = tree.messages();
    const std::string warning = "[warning] " + std::string(talvern::kOpenFilesWarning);
    if (c.refused) {
        ASSERT_GE(messages.size(), 3u) << tree.log();
        EXPECT_EQ(messages[0], "[error] could not set the open files limit for the current proceess: "
                               "Operation not permitted ");
        EXPECT_EQ(messages[1], warning);
        EXPECT_EQ(messages[2], "[info] update server starting");
    } else {
        ASSERT_FALSE(messages.empty()) << tree.log();
        EXPECT_EQ(messages[0], "[info] update server starting");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFilesLimit,
    testing::Values(LimitsCase{"HardUnlimited", 65536, RLIM_INFINITY, 10000, RLIM_INFINITY, false},
                    LimitsCase{"HardAboveTarget", 1024, 1048576, 10000, 1048576, false},
                    LimitsCase{"HardJustBelowTarget", 9999, 9999, 10000, 10000, false},
                    LimitsCase{"HardBelowTargetNotRaisable", 1024, 4096, 1024, 4096, true},
                    LimitsCase{"SoftAboveTargetIsLowered", 15000, 20000, 10000, 20000, false},
                    LimitsCase{"HardAtTargetStays", 1024, 10000, 10000, 10000, false}),
    [](const testing::TestParamInfo<LimitsCase>& info) { return std::string(info.param.name); });
