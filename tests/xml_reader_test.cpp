// The checked XML reader: the nesting bound, the tree it builds, and what
// it takes for a file that cannot be read safely.
#include "common/xml.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "install_tree.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using talvern::test::InstallTree;

namespace {

// The line of the refusal, or nothing when the walk lets the text pass.
std::optional<long> RefusedAt(std::string_view text) {
    try {
        talvern::xml::CheckDepth(text, "doc.xml");
        return std::nullopt;
    } catch (const pt::xml_parser_error& e) {
        EXPECT_EQ(e.filename(), "doc.xml");
        EXPECT_EQ(e.message(), "elements nested deeper than 64 levels");
        return static_cast<long>(e.line());
    }
}

// `levels` elements one inside the other, each opened on a line of its own
// by `open`; `filler` stands between each level and the next.
std::string Nest(int levels, const std::string& open, const std::string& filler = "",
                 const std::string& close = "</e>") {
    std::string text;
    // The filler shares a line with the opening tag after it, so while neither holds a newline,
    // level n opens on line n. The closing tags all follow on the last line.
    for (int i = 0; i < levels; ++i) text += (i == 0 ? "" : filler) + open + "\n";
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

TEST(DepthCheck, ConstructsThatHoldMarkupAreNotCountedAsElements) {
    struct Case {
        const char* what;
        std::string prefix;  // before the outermost element, one line
        std::string open;    // the tag opening each level
        std::string filler;  // inside each level, before the next
        std::string close = "</e>";
    };
    const std::string many = "<b><b><b><b><b><b><b><b>";
    const Case cases[] = {
        {"plain", "", "<e>", ""},
        {"comment", "<!-- " + many + " -->", "<e>", "<!--" + many + "-- -->"},
        {"CDATA", "", "<e>", "<![CDATA[" + many + "]]>"},
        {"processing instruction", "<?xml version=\"1.0\"?>", "<e>", "<?pi " + many + " ?>"},
        {"doctype with an internal subset",
         "<!DOCTYPE e [ <!ELEMENT e ANY> <!ENTITY x \"<b><b>\"> <!ATTLIST e a CDATA '<b>'> ]>", "<e>", ""},
        {"doctype with brackets inside brackets", "<!DOCTYPE e [ <!ENTITY x \"[<b>]\"> <b><b> ]>", "<e>", ""},
        {"blanks of every kind at the top", " \t\r ", "<e>", ""},
        {"quoted <, > and / in attribute values", "", "<e a=\"/>\" b='<b>' c=\"></b>\" d = '\"/'>", ""},
        {"self-closing children", "", "<e>", "<c/><c x=\"1\"/><c />"},
        {"text and references", "", "<e>", "some &lt;b&gt; text &amp; &#47; more"},
        {"closing tags with blanks", "", "<e >", "<c></c  >", "</e\n >"},
        {"other markup declarations", "<!ELEMENT e ANY>", "<e>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string prefix = c.prefix.empty() ? "" : c.prefix + "\n";
        const long prefixLines = c.prefix.empty() ? 0 : 1;
        EXPECT_EQ(RefusedAt(prefix + Nest(64, c.open, c.filler, c.close)), std::nullopt);
        EXPECT_EQ(RefusedAt(prefix + Nest(65, c.open, c.filler, c.close)), prefixLines + 65);
    }
}

TEST(DepthCheck, BoundAndSiblings) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<long> line;
    };
    std::string siblings = "<r>";
    for (int i = 0; i < 5000; ++i) siblings += "<c a=\"1\"/>\n";
    siblings += "</r>";
    const Case cases[] = {
        {"self-closing element one past the bound", Nest(64, "<e>").insert(64 * 4, "<c/>"), 65},
        {"5,000 self-closing siblings", siblings, std::nullopt},
        {"100,000 levels", Nest(100000, "<e>"), 65},
        {"closed levels do not count", Nest(60, "<e>") + "\n" + Nest(60, "<e>"), std::nullopt},
        {"byte order mark", "\xEF\xBB\xBF" + Nest(65, "<e>"), 65},
        {"no doctype without a blank after '<!DOCTYPE'", "<r><!DOCTYPEr [>\n" + Nest(65, "<e>") + "]></r>", 65},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(RefusedAt(c.text), c.line) << c.what;
    // What an empty stream or vector gives: no data at all.
    EXPECT_NO_THROW(talvern::xml::CheckDepth(std::string_view(), "doc.xml"));
}

// Where the reader would stop, the walk stops and the reader's own error
// is what the caller sees, however deep the rest of the text goes.
TEST(DepthCheck, LeavesWhatItCannotFollowToTheReader) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const std::string deep = Nest(100000, "<e>");
    std::string atTheBound;  // 64 levels opened, each on a line of its own
    for (int i = 0; i < 64; ++i) atTheBound += "<e>\n";
    const Case cases[] = {
        {"unterminated comment", "<r>\n<!-- " + deep, "<unspecified file>(100002): unexpected end of data"},
        {"unterminated CDATA", "<r>\n<![CDATA[ " + deep, "<unspecified file>(100002): unexpected end of data"},
        {"unterminated processing instruction", "<r>\n<?pi " + deep, "<unspecified file>(100002): unexpected end of data"},
        {"unterminated doctype subset", "<r>\n<!DOCTYPE r [" + deep, "<unspecified file>(100002): unexpected end of data"},
        // Without a '>' after it no element ends its tag, but the walk would meet one past the bound.
        {"unterminated declaration", atTheBound + "<!x\n<e", "<unspecified file>(66): unexpected end of data"},
        {"element without a name", "<r>\n< " + deep, "<unspecified file>(2): expected element name"},
        {"empty element name", "<r>\n<>" + deep, "<unspecified file>(2): expected element name"},
        {"closing tag without '>'", "<r><c></c x" + deep, "<unspecified file>(1): expected >"},
        {"'/' without '>'", "<r><c/x>" + deep, "<unspecified file>(1): expected >"},
        {"'?' after an element name", "<r><c?>" + deep, "<unspecified file>(1): expected >"},
        {"'<' as an attribute name", "<r><c <='1'>" + deep, "<unspecified file>(1): expected >"},
        {"'?' as an attribute name", "<r><c ?='1'>" + deep, "<unspecified file>(1): expected >"},
        {"'!' as an attribute name", "<r><c !='1'>" + deep, "<unspecified file>(1): expected >"},
        {"attribute without '='", "<r a!'x'>" + deep, "<unspecified file>(1): expected ="},
        {"unquoted attribute value", "<r a=|1|>" + deep, "<unspecified file>(1): expected ' or \""},
        {"unterminated attribute value", "<r a=\"" + deep, "<unspecified file>(100001): expected ' or \""},
        {"text at the top", "x" + deep, "<unspecified file>(1): expected <"},
        {"zero byte", std::string("<r>\0", 4) + deep, "<unspecified file>(1): unexpected end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RefusedAt(c.text), std::nullopt);
        std::vector<char> text(c.text.begin(), c.text.end());
        pt::ptree tree;
        try {
            talvern::xml::ParseText(text, tree, talvern::xml::kReadFlags, std::string());
            ADD_FAILURE() << "parsed";
        } catch (const pt::xml_parser_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// The text is a view, as ParseText passes its buffer before the reader's
// terminating zero is added: every start of a document, seen as a view
// inside the whole and as a buffer of its own size, is walked as the same
// start copied into a string. Markup of every kind stands at the bound, so
// that a walk that runs on past the end meets an element too deep.
TEST(DepthCheck, ReadsNothingPastTheEndOfItsText) {
    std::string document =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE r [ <!ENTITY x \"[]\"> ]>\n<!-- c -->\n"
        "<r a=\"&#65;\" bb = 'x'>t &amp; &#x42;<cc/><cc >u</cc >\n";
    for (int i = 1; i < 64; ++i) document += "<ee>\n";
    document += "<!-- c --><![CDATA[ d ]]><?pi p?><!DOCTYPE x><!DOCTYPE y [ [] ]><!x y>v <ee></ee>";
    for (int i = 1; i < 64; ++i) document += "</ee>";
    document += "</r>";
    ASSERT_EQ(RefusedAt(document), 68);
    for (std::size_t size = 0; size <= document.size(); ++size) {
        const std::optional<long> expected = RefusedAt(document.substr(0, size));
        EXPECT_EQ(RefusedAt(std::string_view(document.data(), size)), expected) << size;
        const std::vector<char> own(document.begin(), document.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(RefusedAt(std::string_view(own.data(), own.size())), expected) << size;
    }
}

// A character reference the reader rejects is an error of the reader, the
// one it gives, however deep the elements after it go; one it takes does
// not stop the count. In element text and in attribute values alike.
TEST(DepthCheck, StopsAtTheCharacterReferencesTheReaderRejects) {
    struct Case {
        const char* what;
        std::string references;
        std::string error;  // the reader's message; empty when it takes them
    };
    const Case cases[] = {
        {"decimal and hex", "&#65;&#x41;&#x2f;", ""},
        {"the highest code point", "&#x10FFFF;&#1114111;", ""},
        {"no digits (a zero byte)", "&#;&#x;", ""},
        {"hex digits in a decimal reference", "&#1a;&#0F;", ""},
        {"a decimal that wraps around to zero", "&#18446744073709551616;", ""},
        {"named, unknown and bare ampersands", "&amp;&amp &lt &; & &&#38; &x;", ""},
        {"decimal without ';'", "&#65", "expected ;"},
        {"hex without ';'", "&amp;&#x41 ", "expected ;"},
        {"'&#' alone", "&#", "expected ;"},
        {"upper-case X", "&#X41;", "expected ;"},
        {"decimal past U+10FFFF", "&#1114112;", "invalid numeric character entity"},
        {"hex past U+10FFFF", "&#65;&#x110000;", "invalid numeric character entity"},
    };
    const int flagSets[] = {0, pt::xml_parser::no_comments, pt::xml_parser::trim_whitespace, talvern::xml::kReadFlags};
    for (const Case& c : cases) {
        for (const std::string& open : {"<r>" + c.references, "<r a=\"" + c.references + "\">"}) {
            // 65 levels under the outermost element: the 64th, on line 65, is one
            // past the bound.
            const std::string document = open + "\n" + Nest(65, "<e>") + "</r>";
            SCOPED_TRACE(document.substr(0, 40));
            if (c.error.empty()) {
                EXPECT_EQ(RefusedAt(document), 65);
                std::istringstream stream(document);
                pt::ptree tree;
                EXPECT_NO_THROW(pt::read_xml(stream, tree, talvern::xml::kReadFlags));
                continue;
            }
            EXPECT_EQ(RefusedAt(document), std::nullopt);
            for (const int flags : flagSets) {
                std::string expected;
                try {
                    std::istringstream stream(document);
                    pt::ptree tree;
                    pt::read_xml(stream, tree, flags);
                } catch (const pt::xml_parser_error& e) {
                    EXPECT_EQ(e.message(), c.error);
                    expected = e.what();
                }
                std::vector<char> text(document.begin(), document.end());
                pt::ptree tree;
                try {
                    talvern::xml::ParseText(text, tree, flags, std::string());
                    ADD_FAILURE() << "parsed, flags " << flags;
                } catch (const pt::xml_parser_error& e) {
                    EXPECT_EQ(std::string(e.what()), expected) << "flags " << flags;
                }
            }
        }
    }
}

// Markup that the reader does not translate references in: a reference it
// would reject there is no stop, and the text after the markup is still
// searched for references of its own.
TEST(DepthCheck, ReadsNoReferenceInsideMarkupTheReaderSkips) {
    struct Case {
        const char* what;
        std::string before;  // before the outermost element
        std::string inside;  // inside it, before its text "x"
    };
    const std::string bad = "&#1114112;";
    const Case cases[] = {
        {"comment", "", "<!-- " + bad + " -->"},
        {"CDATA", "", "<![CDATA[ " + bad + " ]]>"},
        {"processing instruction", "", "<?pi " + bad + " ?>"},
        {"doctype", "", "<!DOCTYPE r [ <!ENTITY e \"" + bad + "\"> ]>"},
        {"other markup declaration", "", "<!ENTITY e '" + bad + "'>"},
        {"element name", "", "<c" + bad + "/>"},
        {"attribute name", "", "<c " + bad + "=\"1\"/>"},
        {"closing tag name", "", "<c></c" + bad + ">"},
        {"comment before the outermost element", "<!-- " + bad + " -->", ""},
        {"declaration before the outermost element", "<?xml version=\"1.0\" x='" + bad + "'?>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& text : {std::string("x"), std::string("x &#65; y"), std::string()}) {
            const std::string document = c.before + "<r>" + c.inside + text + "\n" + Nest(65, "<e>") + "</r>";
            EXPECT_EQ(RefusedAt(document), 65) << document.substr(0, 60);
            std::istringstream stream(document);
            pt::ptree tree;
            EXPECT_NO_THROW(pt::read_xml(stream, tree, talvern::xml::kReadFlags));
        }
        // A reference the reader rejects in the text after the markup still stops the walk.
        EXPECT_EQ(RefusedAt(c.before + "<r>" + c.inside + "x" + bad + "\n" + Nest(65, "<e>") + "</r>"), std::nullopt);
    }
}

// The tree is the one read_xml builds, for every combination of flags.
TEST(ParseText, BuildsTheTreeThatReadXmlBuilds) {
    // Covers entities, CDATA, mixed text, a byte order mark, references to character zero, two
    // top-level elements and blank input. Each must be accepted by read_xml under every flag set,
    // since an exception from it would fail the test.
    const std::string documents[] = {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- head -->\n<settings>\n  <plugins a=\"1\" b=' x '>\n"
        "    <plugin name=\"a&amp;b\" dll=\"&#47;opt&#x2F;lib.so\"/>\n    <!-- note -->\n"
        "    text  with\t blanks <Plugin/> tail &lt;&gt;&quot;&apos;\n  </plugins>\n</settings>\n",
        "\xEF\xBB\xBF<r><![CDATA[ raw <x> ]]>after<c>one</c><c>two</c><?pi x?><!DOCTYPE r></r>",
        "<r a=\"&#0;cut\">t&#0;u</r><second/>",
        "   ",
        "<r>\n<!-- only -->\n</r>",
    };
    // The flags change how comments, blanks and split text end up in the tree, so each document is
    // compared under each set.
    const int flagSets[] = {0, pt::xml_parser::no_comments, pt::xml_parser::trim_whitespace,
                            talvern::xml::kReadFlags, pt::xml_parser::no_concat_text};
    for (const std::string& document : documents) {
        for (const int flags : flagSets) {
            // Reading uses up the stream, so each round needs a new one.
            std::istringstream stream(document);
            pt::ptree expected;
            pt::read_xml(stream, expected, flags);
            std::vector<char> text(document.begin(), document.end());
            pt::ptree actual;
            talvern::xml::ParseText(text, actual, flags, std::string());
            // Tree equality covers names, values and the order of children, so attributes and
            // comments stored as nodes are compared too.
            EXPECT_TRUE(actual == expected) << "flags " << flags << ": " << document;
        }
    }
}

TEST(ReadStream, TakesTheWholeStreamAndReportsItsErrors) {
    std::string big = "<r>";
    // Makes about 269,000 characters, so a read that stopped after a first block would lose
    // elements.
    for (int i = 0; i < 20000; ++i) big += "<c n=\"" + std::to_string(i) + "\"/>";
    big += "</r>";
    std::istringstream stream(big);
    pt::ptree tree;
    talvern::xml::ReadStream(stream, tree, talvern::xml::kReadFlags);
    EXPECT_EQ(tree.get_child("r").size(), 20000u);
    // The count alone would not show that the end is intact; the last child's attribute does.
    EXPECT_EQ(tree.get_child("r").back().second.get<std::string>("<xmlattr>.n"), "19999");

    // The depth bound holds for streams as well, and the error carries the line of the 65th level.
    std::istringstream deep(Nest(65, "<e>"));
    try {
        talvern::xml::ReadStream(deep, tree, talvern::xml::kReadFlags);
        ADD_FAILURE() << "parsed";
    } catch (const pt::xml_parser_error& e) {
        EXPECT_EQ(std::string(e.what()), "<unspecified file>(65): elements nested deeper than 64 levels");
    }
}

// The files are made for real, one of each kind, and the links show that the answer depends on the
// target and not on the link itself.
TEST(SpecialFile, OnlyWhatIsNeitherARegularFileNorADirectoryAfterLinks) {
    InstallTree tree;
    const fs::path regular = tree.write("etc/regular.xml", "<r/>");
    const fs::path fifo = tree.path("etc/fifo");
    // A fatal check, because the cases below need the FIFO to exist.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socketPath = tree.path("etc/socket");
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most one byte less than the array holds keeps the final zero from the cleared
        // structure.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        // Binding creates the socket's file, which stays on disk after the descriptor is closed.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    fs::create_symlink(fifo, tree.path("etc/link-to-fifo"));
    fs::create_symlink(regular, tree.path("etc/link-to-regular"));
    // The target does not exist, so following this link finds nothing, and it must be judged like
    // the missing file.
    fs::create_symlink("nowhere", tree.path("etc/dangling"));

    struct Case {
        fs::path file;
        bool special;
    };
    // Opening a FIFO to read can block until a writer comes, and /dev/zero has no end, yet both
    // must be classified here without hanging.
    const Case cases[] = {
        {regular, false},           {tree.path("etc"), false},           {tree.path("etc/missing"), false},
        {tree.path("etc/dangling"), false}, {tree.path("etc/link-to-regular"), false},
        {fifo, true},               {socketPath, true},                  {tree.path("etc/link-to-fifo"), true},
        {"/dev/null", true},        {"/dev/zero", true},
    };
    for (const Case& c : cases) EXPECT_EQ(talvern::xml::IsSpecialFile(c.file), c.special) << c.file;
}

}  // namespace
