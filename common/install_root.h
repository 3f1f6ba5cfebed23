// The installation root: the canonical parent of the directory holding the
// running executable, computed once per process.
#pragma once

#include <filesystem>

// The configuration folder under the installation root.
inline constexpr const char* kConfigDirName = "etc/";

std::filesystem::path get_install_root();
const std::filesystem::path& install_root();

// The two steps of get_install_root, apart so that they can be exercised on
// links and paths other than the running process's own.
// The target of `link` as read into a 1024-byte buffer (at most 1023 bytes
// kept); the empty path when the link cannot be read.
std::filesystem::path read_executable_link(const std::filesystem::path& link);
// The canonical grandparent of `executable`, or the empty path when it has
// none. Throws what std::filesystem::canonical throws.
std::filesystem::path install_root_of(const std::filesystem::path& executable);
