// What /proc/self says about this process: mapped libraries, threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "text.h"

namespace talvern::test {

// True while a file whose path ends in `fileName` is mapped into this process.
inline bool IsMapped(const std::string& fileName) {
    std::ifstream maps("/proc/self/maps");
    for (const std::string& line : Lines(maps)) {
        if (line.size() >= fileName.size() && line.compare(line.size() - fileName.size(), fileName.size(), fileName) == 0) {
            return true;
        }
    }
    return false;
}

// The number of threads of this process.
inline std::size_t ThreadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace talvern::test
