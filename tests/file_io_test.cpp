#include "common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "install_tree.h"

namespace {

using talvern::FileDescriptor;
using talvern::ReadFullyAt;

// A byte that no offset of the file can name is an error, not the end of
// the file; an offset past the end that it can name is the end.
TEST(ReadFullyAt, AnOffsetBeyondTheFileOffsetTypeIsAnError) {
    talvern::test::InstallTree tree;
    const std::string path = tree.write("data", "0123456789").string();
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

    struct Case {
        const char* label;
        std::uint64_t offset;
        ssize_t expected;
        int error;  // errno when -1
        const char* read;
    };
    const Case cases[] = {
        {"inside", 4, 4, 0, "4567"},
        {"running past the end", 8, 2, 0, "89"},
        {"past the end", 1000, 0, 0, ""},
        {"one past the largest offset", kMax + 1, -1, EOVERFLOW, ""},
        {"far past it", std::numeric_limits<std::uint64_t>::max(), -1, EOVERFLOW, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        char buffer[4] = {};
        errno = 0;
        const ssize_t got = ReadFullyAt(fd.get(), buffer, sizeof buffer, c.offset);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got < 0 ? errno : 0, c.error);
        EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), c.read);
    }
}

}  // namespace
