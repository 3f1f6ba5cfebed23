// The whole checked read (ReadStream, so ParseText and CheckDepth) against
// read_xml from a string stream, under the same flags: the first byte
// chooses them, its low two bits one of kReaderFlags and bit 2 adds
// no_concat_text, which ParseText builds as read_xml does though no reader
// of the system asks for it. The rest is the document.
//
// Where the nesting check lets the document pass, both give the same tree,
// or throw the same error (what(), so file, line and message). The tree
// is then no deeper than the bound.
//
// Where the check refuses (the one intended difference), the checked read
// throws that very error, and the reader must have got as far as the
// refused element without an error of its own: the document cut just
// before that element's '<', with kMaxDepth "</>" after it (the reader
// does not match closing names), reads with read_xml to a tree exactly
// kMaxDepth deep. A rejection the reader makes before that element, lost
// behind the depth error, fails here. The whole document, read by read_xml,
// then either fails (at or after the refused element) or is deeper than
// the bound.
#include <optional>
#include <sstream>
#include <string>

#include "common/xml.h"
#include "fuzz_support.h"

namespace {

namespace pt = boost::property_tree;

struct Outcome {
    bool parsed = false;
    pt::ptree tree;
    std::string what;  // the error, when not parsed
    unsigned long line = 0;
};

template <typename Read>
Outcome Run(const std::string& document, Read read) {
    Outcome outcome;
    std::istringstream stream(document);
    try {
        read(stream, outcome.tree);
        outcome.parsed = true;
    } catch (const pt::xml_parser_error& e) {
        outcome.what = e.what();
        outcome.line = e.line();
    }
    return outcome;
}

// The nesting check's error for `text`, nothing when it lets it pass.
std::optional<std::string> DepthError(const std::string& text) {
    try {
        talvern::xml::CheckDepth(text, std::string());
        return std::nullopt;
    } catch (const pt::xml_parser_error& e) {
        return std::string(e.what());
    }
}

bool Refused(const std::string& text) { return DepthError(text).has_value(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t choice = size > 0 ? data[0] : 0;
    const int flags = talvern::fuzz::ReaderFlags(choice) | ((choice & 4) != 0 ? pt::xml_parser::no_concat_text : 0);
    const std::string document = talvern::fuzz::DocumentAfterChoice(data, size);

    const Outcome checked =
        Run(document, [flags](std::istream& in, pt::ptree& tree) { talvern::xml::ReadStream(in, tree, flags); });
    const Outcome unchecked =
        Run(document, [flags](std::istream& in, pt::ptree& tree) { pt::read_xml(in, tree, flags); });

    const std::optional<std::string> depthError = DepthError(document);
    if (!depthError) {
        if (checked.parsed != unchecked.parsed) __builtin_trap();
        if (checked.parsed) {
            if (!(checked.tree == unchecked.tree) || talvern::fuzz::Depth(checked.tree) > talvern::xml::kMaxDepth) __builtin_trap();
        } else if (checked.what != unchecked.what || checked.line != unchecked.line) {
            __builtin_trap();
        }
        return 0;
    }

    // The checked read gives the depth error and nothing else.
    if (checked.parsed || checked.what != *depthError) __builtin_trap();

    // The refused element: the shortest refused start of the document ends
    // in its '<' and the first letter of its name (the check follows a
    // start as it follows the whole, up to where the start ends).
    std::size_t low = 0;  // not refused
    std::size_t high = document.size();  // refused
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        (Refused(document.substr(0, middle)) ? high : low) = middle;
    }
    if (high < 2 || document[high - 2] != '<') __builtin_trap();
    std::string cut = document.substr(0, high - 2);
    for (int i = 0; i < talvern::xml::kMaxDepth; ++i) cut += "</>";
    const Outcome reached = Run(cut, [flags](std::istream& in, pt::ptree& tree) { pt::read_xml(in, tree, flags); });
    if (!reached.parsed || talvern::fuzz::Depth(reached.tree) != talvern::xml::kMaxDepth) __builtin_trap();

    if (unchecked.parsed && talvern::fuzz::Depth(unchecked.tree) <= talvern::xml::kMaxDepth) __builtin_trap();
    return 0;
}
