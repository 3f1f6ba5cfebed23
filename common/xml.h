// Reading and writing of the XML configuration files.
#pragma once

#include <filesystem>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace talvern::xml {

// Comments are not kept; element text is trimmed and its inner white space
// collapsed. Attribute values stay as written.
inline constexpr int kReadFlags =
    boost::property_tree::xml_parser::no_comments | boost::property_tree::xml_parser::trim_whitespace;

// Repeated elements ("plugin", "feature") are matched ignoring case.
bool IsElement(const std::string& key, const char* name);

// The whole file parsed from memory, as the reader names no source file.
// A file that cannot be opened or read, or is empty, gives the reader's
// "read error".
boost::property_tree::ptree ReadDocument(const std::filesystem::path& file);

// Writes the tree as "talvern.xml" is laid out: an utf-8 declaration, one
// tab per level. A file that cannot be opened gives "<file>: cannot open
// file", a failed write (the final flush included) "<file>: write error".
void WriteDocument(const std::filesystem::path& file, const boost::property_tree::ptree& tree);

}  // namespace talvern::xml
