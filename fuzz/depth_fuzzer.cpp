// The nesting check against the reader itself: a document it lets pass
// never builds a tree deeper than the bound, and one it refuses is one the
// reader would either reject or build deeper than the bound. The first
// byte chooses the reader's flags (kReaderFlags); the rest is the document.
#include <sstream>
#include <string>
#include <vector>

#include "common/xml.h"
#include "fuzz_support.h"

namespace {

namespace pt = boost::property_tree;

// Levels of elements; the keys that hold attributes, comments and text are
// no elements. Inputs are short (-max_len), so the recursion is shallow.
int Depth(const pt::ptree& tree) {
    int deepest = 0;
    for (const auto& [key, child] : tree) {
        if (key == "<xmlattr>" || key == "<xmlcomment>" || key == "<xmltext>") continue;
        const int depth = 1 + Depth(child);
        if (depth > deepest) deepest = depth;
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int flags = talvern::fuzz::ReaderFlags(size > 0 ? data[0] : 0);
    const std::string input = size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : std::string();
    bool refused = false;
    try {
        talvern::xml::CheckDepth(input, std::string());
    } catch (const pt::xml_parser_error&) {
        refused = true;
    }

    // The reader alone, without the check.
    pt::ptree unchecked;
    bool parsed = true;
    try {
        std::istringstream stream(input);
        pt::read_xml(stream, unchecked, flags);
    } catch (const pt::xml_parser_error&) {
        parsed = false;
    }
    if (parsed && (Depth(unchecked) > talvern::xml::kMaxDepth) != refused) __builtin_trap();

    if (!refused) {
        std::vector<char> text(input.begin(), input.end());
        pt::ptree checked;
        bool parsedChecked = true;
        try {
            talvern::xml::ParseText(text, checked, flags, std::string());
        } catch (const pt::xml_parser_error&) {
            parsedChecked = false;
        }
        if (parsedChecked != parsed || (parsed && !(checked == unchecked))) __builtin_trap();
    }
    return 0;
}
