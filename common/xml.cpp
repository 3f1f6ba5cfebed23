#include "common/xml.h"

#include <fstream>
#include <locale>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>

namespace talvern::xml {

bool IsElement(const std::string& key, const char* name) {
    return boost::algorithm::iequals(key, name, std::locale());
}

boost::property_tree::ptree ReadDocument(const std::filesystem::path& file) {
    std::stringstream text;
    {
        std::ifstream in(file, std::ios::in);
        // Nothing copied (unopenable, unreadable or empty file) leaves
        // `text` failed, which the reader reports.
        text << in.rdbuf();
    }
    boost::property_tree::ptree tree;
    boost::property_tree::xml_parser::read_xml(text, tree, kReadFlags);
    return tree;
}

void WriteDocument(const std::filesystem::path& file, const boost::property_tree::ptree& tree) {
    namespace xp = boost::property_tree::xml_parser;
    const std::string name = file.string();
    std::ofstream stream(name.c_str());
    if (!stream) throw xp::xml_parser_error("cannot open file", name, 0);
    stream.imbue(std::locale());
    xp::write_xml_internal(stream, tree, name, boost::property_tree::xml_writer_settings<std::string>('\t', 1, "utf-8"));
    // The writer checks the stream before the buffered tail reaches the
    // file; a list that did not reach the disk whole must not pass.
    stream.close();
    if (!stream) throw xp::xml_parser_error("write error", name, 0);
}

}  // namespace talvern::xml
