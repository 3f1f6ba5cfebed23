#include "common/xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <locale>

#include <boost/property_tree/detail/rapidxml.hpp>

#include "common/file_io.h"

namespace talvern::xml {

namespace xp = boost::property_tree::xml_parser;
namespace rx = boost::property_tree::detail::rapidxml;

bool IsElement(const std::string& key, const char* name) {
    // As boost::algorithm::iequals in the global locale, with the facet
    // looked up once rather than once per character.
    const std::size_t size = std::strlen(name);
    if (key.size() != size) return false;
    const std::locale locale;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    for (std::size_t i = 0; i < size; ++i) {
        if (ctype.toupper(key[i]) != ctype.toupper(name[i])) return false;
    }
    return true;
}

bool IsSpecialFile(const std::filesystem::path& file) noexcept {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return false;
    return !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

namespace {

// The character classes of the property tree's reader.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNameChar(char c) { return !IsSpace(c) && c != '/' && c != '>' && c != '?' && c != '\0'; }
bool IsAttributeNameChar(char c) {
    return !IsSpace(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' && c != '!' && c != '\0';
}

// Walks the document the way the reader tokenises it, counting open
// elements, and stops where the reader would throw. A zero byte ends the
// reader's input, so it ends the walk too.
class DepthWalk {
public:
    explicit DepthWalk(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
        if (!text.empty()) {
            if (const void* zero = std::memchr(text.data(), '\0', text.size())) end_ = static_cast<const char*>(zero);
        }
    }

    // The '<' of the first element past the bound; nullptr when there is
    // none, or when the reader would stop before one.
    const char* tooDeep() {
        if (end_ - p_ >= 3 && p_[0] == '\xEF' && p_[1] == '\xBB' && p_[2] == '\xBF') p_ += 3;
        for (;;) {
            if (depth_ == 0) {
                skipSpace();
                if (p_ == end_ || *p_ != '<') return nullptr;
            } else {
                // Text runs up to the next '<'.
                const char* const text = p_;
                p_ = static_cast<const char*>(std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_)));
                if (p_ == nullptr || !referencesPass(text, p_)) return nullptr;
                if (at(1) == '/') {
                    p_ += 2;
                    skipName();
                    skipSpace();
                    if (at(0) != '>') return nullptr;
                    ++p_;
                    --depth_;
                    continue;
                }
            }
            const char* const open = p_++;
            switch (markup()) {
                case Step::stop:
                    return nullptr;
                case Step::tooDeep:
                    return open;
                case Step::next:
                    break;
            }
        }
    }

private:
    enum class Step { next, stop, tooDeep };

    char at(std::ptrdiff_t offset) const { return end_ - p_ > offset ? p_[offset] : '\0'; }
    bool startsWith(std::string_view s) const {
        return static_cast<std::size_t>(end_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
    }
    void skipSpace() {
        while (p_ != end_ && IsSpace(*p_)) ++p_;
    }
    void skipName() {
        while (p_ != end_ && IsNameChar(*p_)) ++p_;
    }
    bool skipPast(std::string_view terminator) {
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const std::size_t found = rest.find(terminator);
        if (found == std::string_view::npos) return false;
        p_ += found + terminator.size();
        return true;
    }
    static Step goOnIf(bool ok) { return ok ? Step::next : Step::stop; }

    // False when the text or attribute value [from, to) holds a character
    // reference the reader rejects: "&#" (decimal) or "&#x" (hex) and the
    // digits of the reader's table (a-f and A-F count in decimal too),
    // summed as it sums them, in an unsigned long that may wrap, then not
    // ';' or a code past U+10FFFF. Named references and any other '&' it
    // takes as they stand. `to` is '<' or the quote: no digit, no ';'.
    // Each range is searched on its own: an '&' in markup that the reader
    // skips (a comment, CDATA, a name) lies in none.
    static bool referencesPass(const char* from, const char* to) {
        for (const char* q = from; q != to;) {
            q = static_cast<const char*>(std::memchr(q, '&', static_cast<std::size_t>(to - q)));
            if (q == nullptr) return true;
            if (++q == to || *q != '#') continue;
            ++q;
            const bool hex = q != to && *q == 'x';
            if (hex) ++q;
            unsigned long code = 0;
            for (; q != to; ++q) {
                const unsigned char digit = rx::internal::lookup_tables<0>::lookup_digits[static_cast<unsigned char>(*q)];
                if (digit == 0xFF) break;
                code = code * (hex ? 16 : 10) + digit;
            }
            if (code > 0x10FFFF || q == to || *q != ';') return false;
        }
        return true;
    }

    // After a '<' that does not close an element.
    Step markup() {
        if (at(0) == '?') {  // XML declaration or processing instruction
            ++p_;
            return goOnIf(skipPast("?>"));
        }
        if (at(0) != '!') return element();
        if (startsWith("!--")) {
            p_ += 3;
            return goOnIf(skipPast("-->"));
        }
        if (startsWith("![CDATA[")) {
            p_ += 8;
            return goOnIf(skipPast("]]>"));
        }
        if (startsWith("!DOCTYPE") && IsSpace(at(8))) {
            p_ += 9;
            return doctype();
        }
        ++p_;
        return goOnIf(skipPast(">"));
    }

    // Ends at the first '>' outside square brackets; quotes mean nothing
    // to the reader here.
    Step doctype() {
        while (p_ != end_) {
            const char c = *p_++;
            if (c == '>') return Step::next;
            if (c != '[') continue;
            for (std::size_t open = 1; open > 0; ++p_) {
                if (p_ == end_) return Step::stop;
                if (*p_ == '[') ++open;
                if (*p_ == ']') --open;
            }
        }
        return Step::stop;
    }

    Step element() {
        const char* const name = p_;
        skipName();
        if (p_ == name) return Step::stop;
        if (depth_ >= kMaxDepth) return Step::tooDeep;
        skipSpace();
        while (p_ != end_ && IsAttributeNameChar(*p_)) {
            while (p_ != end_ && IsAttributeNameChar(*p_)) ++p_;
            skipSpace();
            if (at(0) != '=') return Step::stop;
            ++p_;
            skipSpace();
            const char quote = at(0);
            if (quote != '"' && quote != '\'') return Step::stop;
            ++p_;
            // Everything up to the closing quote is the value: '<', '>' and '/' included.
            const char* const value = p_;
            p_ = static_cast<const char*>(std::memchr(p_, quote, static_cast<std::size_t>(end_ - p_)));
            if (p_ == nullptr || !referencesPass(value, p_)) return Step::stop;
            ++p_;
            skipSpace();
        }
        if (at(0) == '>') {
            ++p_;
            ++depth_;
            return Step::next;
        }
        if (at(0) == '/' && at(1) == '>') {
            p_ += 2;
            return Step::next;
        }
        return Step::stop;
    }

    const char* p_;
    const char* end_;
    int depth_ = 0;
};

bool ReadWholeFile(const std::filesystem::path& file, std::vector<char>& text) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;

    // One byte more than the size, so that the end is seen without growing.
    std::size_t capacity = 64 * 1024;
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        capacity = static_cast<std::size_t>(status.st_size) + 1;
    }
    std::size_t size = 0;
    for (;;) {
        text.resize(capacity);
        const ssize_t got = ReadFully(fd.get(), text.data() + size, capacity - size);
        if (got < 0) return false;
        size += static_cast<std::size_t>(got);
        if (size < capacity) break;
        capacity *= 2;
    }
    text.resize(size);
    return true;
}

using Tree = boost::property_tree::ptree;

// Adds a parsed node to the tree exactly as the reader's read_xml_node
// does (the same keys, values and order, texts cut at the same places),
// but each child is copied into its parent from one temporary holding an
// empty tree, not from three: every copy of a tree allocates.
void AddNode(const rx::xml_node<char>* node, Tree& parent, int flags, const Tree& empty) {
    switch (node->type()) {
        case rx::node_element: {
            Tree& element = parent.push_back(Tree::value_type(node->name(), empty))->second;
            if (node->first_attribute() != nullptr) {
                Tree& attributes = element.push_back(Tree::value_type(xp::xmlattr<std::string>(), empty))->second;
                for (const rx::xml_attribute<char>* a = node->first_attribute(); a; a = a->next_attribute()) {
                    attributes.push_back(Tree::value_type(a->name(), empty))->second.data().assign(a->value(),
                                                                                                a->value_size());
                }
            }
            for (const rx::xml_node<char>* child = node->first_node(); child; child = child->next_sibling()) {
                AddNode(child, element, flags, empty);
            }
            break;
        }
        case rx::node_data:
        case rx::node_cdata:
            if (flags & xp::no_concat_text) {
                parent.push_back(Tree::value_type(xp::xmltext<std::string>(), Tree(node->value())));
            } else {
                parent.data().append(node->value(), node->value_size());
            }
            break;
        case rx::node_comment:
            if (!(flags & xp::no_comments)) {
                parent.push_back(Tree::value_type(xp::xmlcomment<std::string>(),
                                                  Tree(std::string(node->value(), node->value_size()))));
            }
            break;
        default:
            break;
    }
}

}  // namespace

void CheckDepth(std::string_view text, const std::string& fileName) {
    DepthWalk walk(text);
    if (const char* const open = walk.tooDeep()) {
        const long line = static_cast<long>(std::count(text.data(), open, '\n')) + 1;
        BOOST_PROPERTY_TREE_THROW(xp::xml_parser_error(
            "elements nested deeper than " + std::to_string(kMaxDepth) + " levels", fileName, line));
    }
}

void ParseText(std::vector<char>& text, boost::property_tree::ptree& tree, int flags, const std::string& fileName) {
    CheckDepth(std::string_view(text.data(), text.size()), fileName);
    text.push_back('\0');
    // From here on as read_xml parses what it has read.
    try {
        constexpr int kTrim = rx::parse_normalize_whitespace | rx::parse_trim_whitespace;
        rx::xml_document<char> document;
        if (flags & xp::no_comments) {
            if (flags & xp::trim_whitespace) {
                document.parse<kTrim>(text.data());
            } else {
                document.parse<0>(text.data());
            }
        } else {
            if (flags & xp::trim_whitespace) {
                document.parse<kTrim | rx::parse_comment_nodes>(text.data());
            } else {
                document.parse<rx::parse_comment_nodes>(text.data());
            }
        }
        const boost::property_tree::ptree empty;
        boost::property_tree::ptree local;
        for (const rx::xml_node<char>* child = document.first_node(); child; child = child->next_sibling()) {
            AddNode(child, local, flags, empty);
        }
        tree.swap(local);
    } catch (rx::parse_error& e) {
        const long line = static_cast<long>(std::count(text.data(), e.where<char>(), '\n')) + 1;
        BOOST_PROPERTY_TREE_THROW(xp::xml_parser_error(e.what(), fileName, line));
    }
}

void ReadStream(std::istream& stream, boost::property_tree::ptree& tree, int flags) {
    std::vector<char> text;
    // The first look fills the stream's buffer, so that a file that opens
    // but cannot be read fails with the buffer's own error, as read_xml does.
    if (std::streambuf* buffer = stream.rdbuf();
        buffer != nullptr && !std::istream::traits_type::eq_int_type(buffer->sgetc(), std::istream::traits_type::eof())) {
        std::size_t size = 0;
        for (std::size_t capacity = 64 * 1024;; capacity *= 2) {
            text.resize(capacity);
            size += static_cast<std::size_t>(buffer->sgetn(text.data() + size, static_cast<std::streamsize>(capacity - size)));
            if (size < capacity) break;
        }
        text.resize(size);
    }
    if (!stream.good()) BOOST_PROPERTY_TREE_THROW(xp::xml_parser_error("read error", std::string(), 0));
    ParseText(text, tree, flags, std::string());
}

boost::property_tree::ptree ReadDocument(const std::filesystem::path& file) {
    std::vector<char> text;
    if (IsSpecialFile(file) || !ReadWholeFile(file, text) || text.empty()) {
        BOOST_PROPERTY_TREE_THROW(xp::xml_parser_error("read error", std::string(), 0));
    }
    boost::property_tree::ptree tree;
    ParseText(text, tree, kReadFlags, std::string());
    return tree;
}

void WriteDocument(const std::filesystem::path& file, const boost::property_tree::ptree& tree) {
    const std::string name = file.string();
    // Opening a FIFO for writing waits for a reader that may never come.
    struct stat status {};
    if (::stat(name.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
        throw xp::xml_parser_error("cannot open file", name, 0);
    }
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
