// The open-files step of the start: limits prepared in a child before it
// starts the service, read back afterwards. A child either sets real limits
// itself or runs with the interposer preloaded, whose virtual limits it may
// raise as this machine's processes may not, and whose calls can be made to
// fail.
#include <dlfcn.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "host/open_files_limit.h"
#include "fixture_paths.h"
#include "host/talvern.h"
#include "service_tree.h"
#include "text.h"

using talvern::test::ChildOptions;
using talvern::test::Lines;
using talvern::test::PreloadValue;
using talvern::test::Reported;
using talvern::test::ServiceTree;

namespace {

std::string LimitText(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

rlim_t ParseLimit(const char* text) {
    return std::string(text) == "unlimited" ? RLIM_INFINITY : static_cast<rlim_t>(std::strtoull(text, nullptr, 10));
}

bool HasCapSysResource() {
    std::ifstream status("/proc/self/status");
    for (const std::string& line : Lines(status)) {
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
    if (std::getenv("SOFT") != nullptr) {
        const rlimit prepared{ParseLimit(std::getenv("SOFT")), ParseLimit(std::getenv("HARD"))};
        if (setrlimit(RLIMIT_NOFILE, &prepared) != 0) return 3;
    }
    const int result = start_talvern();
    // Failures made by the interposer end here, so that the limits can be read back.
    if (auto recover = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "talvern_nofile_interposer_recover"))) {
        recover();
    }
    const rlimit after = CurrentLimits();
    std::cout << "start=" << result << "\nsoft=" << LimitText(after.rlim_cur) << "\nhard=" << LimitText(after.rlim_max)
              << std::endl;
    stop_talvern();
    return 0;
}

enum class Limits {
    Real,     // set by the child with setrlimit before the start
    Virtual,  // held by the preloaded interposer, as a privileged process could set them
};

struct LimitsCase {
    const char* name;
    Limits limits;
    rlim_t soft, hard;
    rlim_t softAfter, hardAfter;
    const char* error = nullptr;  // the error line logged before the warning, if any
    bool refused = false;         // Real: setrlimit fails because the process may not raise its hard limit
    int getErrno = 0;             // Virtual: getrlimit fails with this
    int setErrno = 0;             // Virtual: setrlimit fails with this
};

void PrintTo(const LimitsCase& c, std::ostream* os) { *os << c.name; }

class OpenFilesLimit : public testing::TestWithParam<LimitsCase> {};

TEST_P(OpenFilesLimit, IsSetBeforeTheServiceStarts) {
    const LimitsCase& c = GetParam();
    ChildOptions options;
    if (c.limits == Limits::Real) {
        const bool canRaise = HasCapSysResource();
        const bool needsRaise = c.hard > CurrentLimits().rlim_max || (!c.refused && c.hardAfter > c.hard);
        if (needsRaise && !canRaise) {
            GTEST_SKIP() << "needs a hard open-files limit above the current " << LimitText(CurrentLimits().rlim_max)
                         << ", and this process lacks CAP_SYS_RESOURCE to raise it";
        }
        if (c.refused && canRaise) GTEST_SKIP() << "this process may raise its hard limit, so setrlimit would not fail";
        options.env = {{"SOFT", LimitText(c.soft)}, {"HARD", LimitText(c.hard)}};
    } else {
        options.env = {{"LD_PRELOAD", PreloadValue(talvern::test::kNofileInterposer)},
                       {"TALVERN_NOFILE_SOFT", LimitText(c.soft)},
                       {"TALVERN_NOFILE_HARD", LimitText(c.hard)},
                       {"TALVERN_NOFILE_GET_ERRNO", std::to_string(c.getErrno)},
                       {"TALVERN_NOFILE_SET_ERRNO", std::to_string(c.setErrno)}};
    }

    ServiceTree tree;
    const auto child = tree.runChild("start_with_limits", options);
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "start"), "0") << tree.log();
    EXPECT_EQ(Reported(child.output, "soft"), LimitText(c.softAfter));
    EXPECT_EQ(Reported(child.output, "hard"), LimitText(c.hardAfter));

    const auto messages = tree.messages();
    const std::string warning = "[warning] " + std::string(talvern::kOpenFilesWarning);
    if (c.error != nullptr) {
        ASSERT_GE(messages.size(), 3u) << tree.log();
        EXPECT_EQ(messages[0], "[error] " + std::string(c.error));
        EXPECT_EQ(messages[1], warning);
        EXPECT_EQ(messages[2], "[info] update server starting");
    } else {
        ASSERT_FALSE(messages.empty()) << tree.log();
        EXPECT_EQ(messages[0], "[info] update server starting");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFilesLimit,
    testing::Values(
        LimitsCase{"HardUnlimited", Limits::Virtual, 65536, RLIM_INFINITY, 10000, RLIM_INFINITY},
        LimitsCase{"HardAboveTarget", Limits::Virtual, 1024, 1048576, 10000, 1048576},
        LimitsCase{"HardJustBelowTarget", Limits::Virtual, 9999, 9999, 10000, 10000},
        LimitsCase{"HardBelowTargetNotRaisable", Limits::Real, 1024, 4096, 1024, 4096,
                   "could not set the open files limit for the current proceess: Operation not permitted ", true},
        LimitsCase{"SoftAboveTargetIsLowered", Limits::Real, 15000, 20000, 10000, 20000},
        LimitsCase{"HardAtTargetStays", Limits::Real, 1024, 10000, 10000, 10000},
        // The text follows errno: neither failure is reported with a fixed message.
        LimitsCase{"GetFails", Limits::Virtual, 1024, 4096, 1024, 4096,
                   "could not get the open files limit for the current proceess: Bad address ", false, EFAULT},
        LimitsCase{"SetFailsWithAnotherErrno", Limits::Virtual, 1024, 4096, 1024, 4096,
                   "could not set the open files limit for the current proceess: Invalid argument ", false, 0, EINVAL}),
    [](const testing::TestParamInfo<LimitsCase>& info) { return std::string(info.param.name); });
