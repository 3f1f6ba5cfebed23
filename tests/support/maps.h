// What /proc/self/maps says about mapped libraries.
#pragma once

#include <fstream>
#include <string>

namespace talvern::test {

// True while a file whose path ends in `fileName` is mapped into this process.
inline bool IsMapped(const std::string& fileName) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= fileName.size() && line.compare(line.size() - fileName.size(), fileName.size(), fileName) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace talvern::test
