/*
 * Checks how the installation root is derived from the path of the executable. The TALVERN_CHILD
 * bodies run in a process of their own, because they depend on /proc/self/exe or on the root kept
 * for the process; a test starts one by name, and the body reports through its standard output and
 * exit status. The remaining tests call install_root_of and read_executable_link directly on paths
 * inside a temporary tree. Together they pin the two steps: read the link, then take the
 * grandparent directory and resolve it.
 */
#include "common/install_root.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "install_tree.h"

namespace fs = std::filesystem;
using talvern::test::ChildOptions;
using talvern::test::InstallTree;

TALVERN_CHILD(print_install_root) {
    std::cout << install_root().string() << std::flush;
    return 0;
}

// Removes the installation tree under the running executable, asks for the
// root (which must fail), puts the tree's directory back and asks again.
TALVERN_CHILD(install_root_retries_after_failure) {
    // The path has to be taken before the removal, since canonical fails once the executable is
    // gone. The process itself runs on, because the kernel keeps the image of a running program.
    const fs::path root = fs::canonical("/proc/self/exe").parent_path().parent_path();
    fs::remove_all(root);
    try {
        install_root();
        std::cout << "first call did not throw";
        return 1;
    } catch (const fs::filesystem_error& e) {
        std::cout << "threw: " << e.code().message() << "\n";
    }
    // Only the root directory comes back, not the directory of the executable below it. That is
    // enough, because just the grandparent has to exist when it is resolved.
    fs::create_directories(root);
    std::cout << "root: " << install_root().string() << std::flush;
    return 0;
}

// Moves the installation tree after the first use: the root stays what it
// was while a fresh computation follows the move.
TALVERN_CHILD(install_root_is_kept_after_a_move) {
    const fs::path first = install_root();
    const fs::path moved = first.string() + "-moved";
    fs::rename(first, moved);
    const bool kept = install_root() == first;
    // The link /proc/self/exe follows a rename, so a fresh computation sees the new place while
    // install_root() still answers with the value of its first call.
    const bool followed = get_install_root() == moved;
    // The tree goes back to the path under which the parent process knows it.
    fs::rename(moved, first);
    std::cout << (kept ? "kept" : "changed") << " " << (followed ? "followed" : "not followed") << std::flush;
    return 0;
}

TEST(InstallRoot, IsTheParentOfTheExecutablesDirectory) {
    InstallTree tree;
    const auto result = tree.runChild("print_install_root");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, tree.root().string());
}

TEST(InstallRoot, IsComputedOncePerProcess) {
    InstallTree tree;
    const auto result = tree.runChild("install_root_is_kept_after_a_move");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "kept followed");
}

TEST(InstallRoot, LinksAreResolvedOnTheWayToTheRoot) {
    InstallTree tree;
    fs::create_directories(tree.path("real/bin"));
    fs::create_directory_symlink(tree.path("real"), tree.path("alias"));
    EXPECT_EQ(install_root_of(tree.path("alias/bin/server")), tree.path("real"));
    // The grandparent is taken by name first, giving "real/bin/..", and resolving that yields
    // "real".
    EXPECT_EQ(install_root_of(tree.path("real/bin/../bin/server")), tree.path("real"));
}

TEST(InstallRoot, ExecutableNearTheFileSystemRootGivesTheRootDirectory) {
    // The parent of "/" is "/" itself, so taking it twice cannot climb above the root directory.
    EXPECT_EQ(install_root_of("/server"), fs::path("/"));
    EXPECT_EQ(install_root_of("/bin/server"), fs::path("/"));
    // A path with fewer than two directories above the file name has an empty grandparent. It must
    // be returned as it is, since fs::canonical throws on an empty path.
    EXPECT_EQ(install_root_of(""), fs::path());
    EXPECT_EQ(install_root_of("server"), fs::path());
    EXPECT_EQ(install_root_of("bin/server"), fs::path());
}

TEST(InstallRoot, MissingGrandparentThrows) {
    InstallTree tree;
    EXPECT_THROW(install_root_of(tree.path("gone/bin/server")), fs::filesystem_error);
}

TEST(InstallRoot, UnreadableLinkGivesTheEmptyPath) {
    InstallTree tree;
    EXPECT_EQ(read_executable_link(tree.path("no-such-link")), fs::path());
    tree.write("plain-file", "not a link");
    EXPECT_EQ(read_executable_link(tree.path("plain-file")), fs::path());
    EXPECT_EQ(install_root_of(read_executable_link(tree.path("no-such-link"))), fs::path());
}

TEST(InstallRoot, LinkTargetIsCutAt1023Bytes) {
    InstallTree tree;
    // The lengths lie on both sides of the limit: 1022 and 1023 bytes come back whole, 1024 loses
    // one byte and 2000 loses 977. The targets need not exist, because a symbolic link stores its
    // text unresolved.
    for (const std::size_t length : {1022u, 1023u, 1024u, 2000u}) {
        const std::string target = "/" + std::string(length - 1, 'x');
        const fs::path link = tree.path("link-" + std::to_string(length));
        fs::create_symlink(target, link);
        EXPECT_EQ(read_executable_link(link).native(), target.substr(0, 1023)) << length;
    }
}

TEST(InstallRoot, CutLinkTargetIsUsedForTheGrandparent) {
    InstallTree tree;
    // A target of 200-byte names, longer than the buffer: the grandparent
    // is taken of what is left after the cut.
    const std::string name(200, 'd');
    std::string text = tree.root().native();
    // The finished text has at least 1224 bytes, so the cut takes away more than one whole name
    // and the grandparent differs from that of the full text.
    while (text.size() <= 1023 + 200) {
        text += "/" + name;
    }
    const std::string cut = text.substr(0, 1023);
    const fs::path expected = fs::path(cut).parent_path().parent_path();
    fs::create_directories(expected);
    fs::create_symlink(text, tree.path("exe"));
    EXPECT_EQ(install_root_of(read_executable_link(tree.path("exe"))), fs::canonical(expected));
}

// A real process whose executable lies directly under "/", and one a
// single level below it.
TEST(InstallRoot, ProcessesNearTheFileSystemRoot) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The process id keeps runs at the same time apart. Creating entries directly under "/" needs
    // the permission to write there; without it the call throws and the test fails.
    const fs::path nested = "/talvern-test-" + std::to_string(getpid());
    const fs::path top = "/talvern-test-" + std::to_string(getpid()) + "-exe";
    fs::create_directories(nested);
    fs::copy_file(self, nested / "server");
    fs::copy_file(self, top);
    ChildOptions options;
    // The copies are this test program itself, and the variable selects the child body they run.
    options.env.emplace_back("TALVERN_TEST_CHILD", "print_install_root");
    const auto atTop = InstallTree::run(top, {}, options);
    const auto belowTop = InstallTree::run(nested / "server", {}, options);
    fs::remove_all(nested);
    fs::remove(top);
    EXPECT_EQ(atTop.status, 0) << atTop.output;
    EXPECT_EQ(atTop.output, "/");
    EXPECT_EQ(belowTop.status, 0) << belowTop.output;
    EXPECT_EQ(belowTop.output, "/");
}

TEST(InstallRoot, FailedComputationIsRepeatedByTheNextCall) {
    InstallTree tree;
    const auto result = tree.runChild("install_root_retries_after_failure");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "threw: No such file or directory\nroot: " + tree.root().string());
}
