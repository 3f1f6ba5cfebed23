// Reading what a logger wrote: the lines of a log file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "install_tree.h"
#include "text.h"

namespace talvern::test {

// The lines of a file without their "\n"; empty when it cannot be read.
inline std::vector<std::string> ReadLines(const std::filesystem::path& file) {
    return Lines(ReadFile(file));
}

}  // namespace talvern::test
