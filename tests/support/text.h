// Text as the tests read it: the lines of a log, a journal, a child's
// output or a /proc file.
#pragma once

#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace talvern::test {

// The lines of what is left in `in`, without their "\n"; a last line without
// one counts too, so an empty stream has none and "a\n\n" has "a" and "".
inline std::vector<std::string> Lines(std::istream& in) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The lines of a text (as above).
inline std::vector<std::string> Lines(const std::string& text) {
    std::istringstream in(text);
    return Lines(in);
}

}  // namespace talvern::test
