// The nesting check against the reader itself: a document it lets pass
// never builds a tree deeper than the bound, and one it refuses is one the
// reader would either reject or build deeper than the bound. The first
// byte chooses the reader's flags (kReaderFlags); the rest is the document.
#include <sstream>
#include <string>
#include <vector>

#include "common/xml.h"
#include "fuzz_support.h"

namespace pt = boost::property_tree;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int flags = talvern::fuzz::ReaderFlags(size > 0 ? data[0] : 0);
    const std::string input = talvern::fuzz::DocumentAfterChoice(data, size);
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
    if (parsed && (talvern::fuzz::Depth(unchecked) > talvern::xml::kMaxDepth) != refused) __builtin_trap();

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
