#include "host/install_root.h"

#include <gtest/gtest.h>

#include <iostream>

#include "install_tree.h"

using talvern::test::InstallTree;

TALVERN_CHILD(print_install_root) {
    std::cout << install_root().string() << std::flush;
    return 0;
}

TEST(InstallRoot, IsTheParentOfTheExecutablesDirectory) {
    InstallTree tree;
    const auto result = tree.runChild("print_install_root");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, tree.root().string());
}
