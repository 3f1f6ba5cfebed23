// Reading and writing of the XML configuration files.
//
// Every document the system reads goes through the checked readers below:
// the property tree's reader recurses once per level of nesting, so a deep
// document would exhaust the stack; and a file that is not a regular file
// (a FIFO, a device) could make a read wait or never end.
#pragma once

#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace talvern::xml {

// Comments are not kept; element text is trimmed and its inner white space
// collapsed. Attribute values stay as written.
inline constexpr int kReadFlags =
    boost::property_tree::xml_parser::no_comments | boost::property_tree::xml_parser::trim_whitespace;

// The deepest nesting of elements a document may have (the real files have 3).
inline constexpr int kMaxDepth = 64;

// Repeated elements ("plugin", "feature") are matched ignoring case.
bool IsElement(const std::string& key, const char* name);

// True when `file`, after links are followed, exists and is neither a
// regular file nor a directory (a FIFO, a socket, a device): reading it
// could wait or never end. Asks the file system only, never opens the file.
bool IsSpecialFile(const std::filesystem::path& file) noexcept;

// Throws the reader's own error, boost::property_tree::xml_parser_error
// with `fileName` and the line of the element, when elements of `text` nest
// deeper than kMaxDepth. Constant stack, one pass. It follows the reader's
// tokens only far enough to count levels: at anything the reader would
// reject (a character reference "&#...;" it cannot translate included) it
// stops and leaves the report to the reader.
void CheckDepth(std::string_view text, const std::string& fileName);

// read_xml of the bytes in `text` (parsed in place, so changed), after
// CheckDepth; the reader's errors as read_xml gives them.
void ParseText(std::vector<char>& text, boost::property_tree::ptree& tree, int flags,
               const std::string& fileName);

// read_xml(stream, tree, flags) checked: the stream's whole content is
// taken and parsed with ParseText. An error of the stream's own buffer
// passes as it is thrown.
void ReadStream(std::istream& stream, boost::property_tree::ptree& tree, int flags);

// The whole file parsed without a source name given to the reader. A file
// that is special (see IsSpecialFile), cannot be opened or read, or is
// empty, gives the reader's "read error".
boost::property_tree::ptree ReadDocument(const std::filesystem::path& file);

// Writes the tree as "talvern.xml" is laid out: an utf-8 declaration, one
// tab per level. A file that cannot be opened (a FIFO included, as opening
// one waits for a reader) gives "<file>: cannot open file", a failed write
// (the final flush included) "<file>: write error".
void WriteDocument(const std::filesystem::path& file, const boost::property_tree::ptree& tree);

}  // namespace talvern::xml
