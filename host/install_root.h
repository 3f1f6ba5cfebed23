// The installation root: the canonical parent of the directory holding the
// running executable, computed once per process.
#pragma once

#include <filesystem>

std::filesystem::path get_install_root();
const std::filesystem::path& install_root();
