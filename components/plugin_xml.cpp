#include "components/plugin_xml.h"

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

}  // namespace talvern::xml
