// Reading what a logger wrote: the lines of a log file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "install_tree.h"

namespace talvern::test {

// The lines of a file without their "\n"; empty when it cannot be read.
inline std::vector<std::string> ReadLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    const std::string text = ReadFile(file);
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace talvern::test
