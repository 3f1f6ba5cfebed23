// One start/stop cycle under valgrind's memcheck.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "host/talvern.h"
#include "service_tree.h"

namespace fs = std::filesystem;
using talvern::test::ChildOptions;
using talvern::test::Reported;
using talvern::test::ServiceTree;

// Returns 0 whatever the start gives, so an exit status of 99 comes from valgrind alone.
TALVERN_CHILD(one_cycle) {
    const int result = start_talvern();
    stop_talvern();
    std::cout << "start=" << result << std::endl;
    return 0;
}

TEST(Valgrind, OneCycleLosesNothing) {
    const fs::path valgrind = "/usr/bin/valgrind";
    if (!fs::exists(valgrind)) GTEST_SKIP() << "valgrind is not installed (scripts/install-deps.sh installs it)";
    ServiceTree tree({"serverPlugin", "updatePlugin"});
    ChildOptions options;
    // The child runs behind this command line. Only definite leaks count as errors, and any error
    // turns the exit status into 99.
    options.wrapper = {valgrind.string(), "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
                       "--error-exitcode=99"};
    const auto child = tree.runChild("one_cycle", options);
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "start"), "0") << child.output << tree.log();
    // Memcheck prints the "definitely lost" line only if heap blocks remain at exit; when all are
    // freed it says that no leaks are possible. Either text passes.
    const bool nothingLost = child.output.find("definitely lost: 0 bytes") != std::string::npos ||
                             child.output.find("no leaks are possible") != std::string::npos;
    EXPECT_TRUE(nothingLost) << child.output;
    EXPECT_NE(child.output.find("ERROR SUMMARY: 0 errors"), std::string::npos) << child.output;
}
