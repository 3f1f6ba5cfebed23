// Loading the registry from "talvern.xml".
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cm_inspector.h"
#include "common/install_root.h"
#include "components/plugin_path.h"
#include "install_tree.h"
#include "log_capture.h"

namespace fs = std::filesystem;
using talvern::test::ChildOptions;
using talvern::test::InstallTree;
using talvern::test::LogCapture;
using talvern::test::LogLine;

namespace {

// Precedes the message when reading or evaluating the document fails. A file that cannot be opened
// is reported with another text, without this prefix.
const std::string kSignature = "virtual int PortableCM::Init(const def_char*)";

std::string List(const std::string& elements) { return "<settings><plugins>" + elements + "</plugins></settings>"; }

// A plain copy of one registered record. The records themselves are held by shared pointers, which
// compare by address and so could not be checked against literal values.
struct Entry {
    std::string name;
    std::string dll;  // as relocated under the test process's root
    int startup;
    bool operator==(const Entry& o) const { return name == o.name && dll == o.dll && startup == o.startup; }
};
// Lets GoogleTest print readable entries when a comparison fails. It has to stay in the namespace
// of Entry to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << e.name << " " << e.dll << " " << e.startup;
}

// Members are destroyed in reverse order, so the manager goes first, while the log capture and the
// files still exist.
class Registry : public ::testing::Test {
protected:
    // Loads into the fixture's one manager, so repeated calls add up. The path returned by write
    // lives until the end of the full expression, which keeps the c_str() pointer valid during
    // Init.
    int init(const std::string& content) { return cm.Init(tree.write("etc/talvern.xml", content).c_str()); }
    // Copies the records in list order, which is the order of the entries in the file.
    std::vector<Entry> listed() {
        std::vector<Entry> out;
        for (const auto& r : PortableCMInspector::list(cm)) out.push_back({r->name, r->dll, r->startup});
        return out;
    }
    // Joins the strings without a separator, just as relocation does: under("1") is the root
    // directly followed by "1".
    static std::string under(const std::string& rest) { return install_root().native() + rest; }

    InstallTree tree;
    LogCapture log;
    PortableCM cm;
};

// Each entry after p1 breaks one condition: startup is 4, missing or not a number, the name is
// missing, or dll is empty or missing. Such entries are passed over without an error and without a
// log line.
TEST_F(Registry, OnlyCompleteEntriesMarkedToStartAreRegistered) {
    const std::string d = " dll=\"/opt/varnholtsys/lib/lib.so\"";
    EXPECT_EQ(init(List("<plugin name=\"p1\" startup=\"2\"" + d + "/>"
                        "<plugin name=\"p2\" startup=\"4\"" + d + "/>"
                        "<plugin name=\"p3\"" + d + "/>"
                        "<plugin name=\"p4\" startup=\"x\"" + d + "/>"
                        "<plugin startup=\"2\"" + d + "/>"
                        "<plugin name=\"p6\" startup=\"2\" dll=\"\"/>"
                        "<plugin name=\"p7\" startup=\"2\"/>")),
              RESULT_OK);
    EXPECT_EQ(listed(), (std::vector<Entry>{{"p1", under("/lib/lib.so"), 2}}));
    EXPECT_EQ(PortableCMInspector::map(cm).size(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Registry, StartupTexts) {
    struct Case {
        const char* text;
        bool registered;
        int startup;
    };
    // Surrounding white space, a sign and leading zeros are accepted, but the rest must be one
    // decimal number that fits in 32 bits, so "2.0", "0x2" and "1 2" are refused. The value 4
    // means not registered in every spelling, as "+4", "04" and " 4" show, while 3 and -4 pass:
    // the comparison is made on the number and not on the text. The lowest value is written as
    // -2147483647 - 1 because 2147483648 does not fit in an int literal.
    const Case cases[] = {
        {"2", true, 2},        {" 2 ", true, 2},      {"\t2\n", true, 2},  {"+2", true, 2},
        {"002", true, 2},      {"-4", true, -4},      {"3", true, 3},      {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2x", false, 0},      {"2.0", false, 0},     {"0x2", false, 0},   {"1 2", false, 0},
        {"", false, 0},        {" ", false, 0},       {"2147483648", false, 0}, {"-2147483649", false, 0},
        {"99999999999", false, 0}, {"+", false, 0},   {"- 2", false, 0},   {"4", false, 0},
        {"+4", false, 0},      {"04", false, 0},      {" 4", false, 0},
    };
    for (const Case& c : cases) {
        // Init appends to what is already there, so a shared manager would make the size check
        // below depend on the cases before.
        PortableCM fresh;
        tree.write("etc/talvern.xml",
                   List(std::string("<plugin name=\"a\" dll=\"x.so\" startup=\"") + c.text + "\"/>"));
        ASSERT_EQ(fresh.Init(tree.path("etc/talvern.xml").c_str()), RESULT_OK) << '"' << c.text << '"';
        const auto& list = PortableCMInspector::list(fresh);
        // Has to be an ASSERT, because front() on an empty list is undefined.
        ASSERT_EQ(list.size(), c.registered ? 1u : 0u) << '"' << c.text << '"';
        if (c.registered) {
            EXPECT_EQ(list.front()->startup, c.startup) << '"' << c.text << '"';
        }
    }
    EXPECT_TRUE(log.lines().empty());
}

// Takes the root as an argument, so roots such as "" and "/" can be tried without an installation.
TEST(PluginPath, PrefixIsCutOnceAndTheRootPutInFront) {
    struct Case {
        const char* root;
        const char* dll;
        const char* full;
    };
    // The first occurrence of the prefix is cut out wherever it stands, then the root is put in
    // front with nothing between. So "/data" + prefix + "/x.so" becomes "/data/x.so" and then
    // "/srv/app/data/x.so". A second occurrence stays, letter case counts, and a relative path is
    // glued to the root: "lib/libx.so" gives "/srv/applib/libx.so".
    const Case cases[] = {
        {"/srv/app", "/opt/varnholtsys/lib/libx.so", "/srv/app/lib/libx.so"},
        {"/srv/app", "lib/libx.so", "/srv/applib/libx.so"},
        {"/srv/app", "/usr/lib/libx.so", "/srv/app/usr/lib/libx.so"},
        {"/srv/app", "/opt/varnholtsys/opt/varnholtsys/x.so", "/srv/app/opt/varnholtsys/x.so"},
        {"/srv/app", "/data/opt/varnholtsys/x.so", "/srv/app/data/x.so"},
        {"/srv/app", "/opt/varnholtsys2/x.so", "/srv/app2/x.so"},
        {"/srv/app", "/opt/varnholtsys", "/srv/app"},
        {"/srv/app", "/opt/Varnholtsys/x.so", "/srv/app/opt/Varnholtsys/x.so"},
        {"/srv/app", " /opt/varnholtsys/x.so ", "/srv/app /x.so "},
        {"", "/opt/varnholtsys/lib/libx.so", "/lib/libx.so"},
        {"", "lib/libx.so", "lib/libx.so"},
        {"/", "/opt/varnholtsys/lib/libx.so", "//lib/libx.so"},
    };
    for (const Case& c : cases) EXPECT_EQ(RelocatePluginPath(c.dll, c.root), c.full) << c.root << " " << c.dll;
}

TEST_F(Registry, RepeatedNamesStayInTheListAndTheLastOneIsFound) {
    ASSERT_EQ(init(List("<plugin name=\"A\" dll=\"1\" startup=\"2\"/><plugin name=\"A\" dll=\"2\" startup=\"2\"/>"
                        "<plugin name=\"B\" dll=\"3\" startup=\"2\"/>")),
              RESULT_OK);
    EXPECT_EQ(listed(), (std::vector<Entry>{{"A", under("1"), 2}, {"A", under("2"), 2}, {"B", under("3"), 2}}));
    // Taken by reference on purpose: a copy of the map would hold further shared pointers and
    // raise the use counts checked below.
    auto& map = PortableCMInspector::map(cm);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("A"), *std::next(PortableCMInspector::list(cm).begin()));
    // The second A is owned by the list and the map together. The first A lost its map entry to it
    // and is now owned by the list alone, hence the count of 1 on the next line.
    EXPECT_EQ(map.at("A").use_count(), 2);
    EXPECT_EQ(PortableCMInspector::list(cm).front().use_count(), 1);
}

// After two loads the list is A, B, A, B, while the map still has two names. They point to the
// records of the second load, at index 2 and 3.
TEST_F(Registry, SecondCallAppendsAndReplacesTheMapEntries) {
    const std::string content = List("<plugin name=\"A\" dll=\"1\" startup=\"2\"/><plugin name=\"B\" dll=\"2\" startup=\"2\"/>");
    ASSERT_EQ(init(content), RESULT_OK);
    ASSERT_EQ(init(content), RESULT_OK);
    const auto& list = PortableCMInspector::list(cm);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(PortableCMInspector::map(cm).size(), 2u);
    EXPECT_EQ(PortableCMInspector::map(cm).at("A"), *std::next(list.begin(), 2));
    EXPECT_EQ(PortableCMInspector::map(cm).at("B"), list.back());
}

// The element name must be "plugin" as a whole, in any letter case, so plugins, plugin2 and plug
// do not match. Direct children of the first plugins element count; the entry in the group, the
// commented one and the one in the second plugins element are left out.
TEST_F(Registry, ElementsAreMatchedByNameIgnoringCase) {
    ASSERT_EQ(init("<settings><plugins x=\"1\">"
                   "<Plugin name=\"a\" dll=\"1\" startup=\"2\"/><PLUGIN name=\"b\" dll=\"2\" startup=\"2\"/>"
                   "<plugins name=\"c\" dll=\"3\" startup=\"2\"/><plugin2 name=\"d\" dll=\"4\" startup=\"2\"/>"
                   "<plug name=\"e\" dll=\"5\" startup=\"2\"/>"
                   "<group><plugin name=\"f\" dll=\"6\" startup=\"2\"/></group>"
                   "<!-- <plugin name=\"g\" dll=\"7\" startup=\"2\"/> -->"
                   "</plugins><plugins><plugin name=\"h\" dll=\"8\" startup=\"2\"/></plugins></settings>"),
              RESULT_OK);
    EXPECT_EQ(listed(), (std::vector<Entry>{{"a", under("1"), 2}, {"b", under("2"), 2}}));
}

// Names and paths are not trimmed, and references are resolved, so "&#47;y" becomes "/y". An empty
// name is valid as long as the attribute is there, and a dll of three spaces counts as not empty.
// Attribute names are matched with letter case: Name or DLL alone makes the entry incomplete, and
// Name next to name has no effect.
TEST_F(Registry, ValuesAreTakenAsWritten) {
    ASSERT_EQ(init(List("<plugin name=\" a \" dll=\" x \" startup=\"2\"/><plugin name=\"\" dll=\"   \" startup=\"2\"/>"
                        "<plugin name=\"&lt;&amp;&gt;\" dll=\"&#47;y\" startup=\"2\" Name=\"other\"/>"
                        "<plugin Name=\"n\" dll=\"z\" startup=\"2\"/><plugin name=\"n\" DLL=\"z\" startup=\"2\"/>")),
              RESULT_OK);
    EXPECT_EQ(listed(), (std::vector<Entry>{{" a ", under(" x "), 2}, {"", under("   "), 2}, {"<&>", under("/y"), 2}}));
    EXPECT_EQ(PortableCMInspector::map(cm).count(""), 1u);
}

// Both documents go into the same manager. As neither adds anything, one check of the list at the
// end covers both.
TEST_F(Registry, NoPluginElementsGiveAnEmptyRegistry) {
    for (const char* content : {"<settings><plugins/></settings>", "<settings><plugins><other/></plugins></settings>"}) {
        EXPECT_EQ(init(content), RESULT_OK) << content;
    }
    EXPECT_TRUE(PortableCMInspector::list(cm).empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Registry, DocumentFailuresLogTheReaderText) {
    struct Case {
        const char* what;
        const char* content;
        std::string message;
    };
    // An empty document is accepted by the reader and fails afterwards, when settings.plugins is
    // looked up. Just the last case is a syntax error, with the line of the lone "<" in
    // parentheses.
    const Case cases[] = {
        {"empty", "", "No such node (settings.plugins)"},
        {"white space only", "\n \n", "No such node (settings.plugins)"},
        {"declaration only", "<?xml version=\"1.0\"?>\n", "No such node (settings.plugins)"},
        {"root in other case", "<Settings><plugins/></Settings>", "No such node (settings.plugins)"},
        {"no plugins", "<settings><plugin/></settings>", "No such node (settings.plugins)"},
        {"not well-formed", "<settings>\n<plugins>\n<plugin name=\"a\" dll=\"b\" startup=\"2\"/>\n<",
         "<unspecified file>(4): expected element name"},
    };
    for (const Case& c : cases) {
        PortableCM fresh;
        // The capture belongs to the fixture and outlives the case, so the line of the case before
        // has to go first.
        log.clear();
        tree.write("etc/talvern.xml", c.content);
        EXPECT_EQ(fresh.Init(tree.path("etc/talvern.xml").c_str()), RESULT_FUNCTION_FAILED) << c.what;
        EXPECT_EQ(log.lines(), (std::vector<LogLine>{{spdlog::level::err, kSignature + ": " + c.message}})) << c.what;
        // In the last case a complete entry stands before the syntax error. It is not registered
        // either, as a document that fails to parse leaves nothing behind.
        EXPECT_TRUE(PortableCMInspector::list(fresh).empty()) << c.what;
        EXPECT_TRUE(PortableCMInspector::map(fresh).empty()) << c.what;
    }
}

// A null path is handled like a file that cannot be opened, and the log line then ends after the
// colon.
TEST_F(Registry, FileThatCannotBeOpened) {
    const std::string missing = tree.path("etc/none.xml").string();
    EXPECT_EQ(cm.Init(missing.c_str()), RESULT_FUNCTION_FAILED);
    EXPECT_EQ(cm.Init(nullptr), RESULT_FUNCTION_FAILED);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{spdlog::level::err, "couldn't open the settings file: " + missing},
                                                 {spdlog::level::err, "couldn't open the settings file: "}}));
    EXPECT_TRUE(PortableCMInspector::list(cm).empty());
}

TEST_F(Registry, DirectoryFailsWithTheStreamText) {
    EXPECT_EQ(cm.Init(tree.path("etc").c_str()), RESULT_FUNCTION_FAILED);
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    // A search backwards from position 0 can match at the start alone, so this checks how the line
    // begins. What follows is not compared.
    EXPECT_EQ(lines[0].rfind(kSignature + ": basic_filebuf::underflow error reading the file", 0), 0u) << lines[0];
}

// The whole load under a real installation root; the list is given as the
// start gives it, relative to nothing but the root.
TALVERN_CHILD(init_under_root) {
    // A child process is used so that install_root() yields the tree and not the root of the test
    // process.
    PortableCM cm;
    const std::string list = (install_root() / "etc/talvern.xml").string();
    LogCapture log;
    std::cout << "result " << cm.Init(list.c_str()) << "\n";
    for (const auto& r : PortableCMInspector::list(cm)) std::cout << r->name << " " << r->dll << "\n";
    for (const std::string& line : log.texts()) std::cout << "log " << line << "\n";
    return 0;
}

// Plugin a gets the root of the tree in place of the fixed prefix. Plugin b is marked with startup
// 4 and must not appear in the output.
TEST(RegistryUnderRoot, LibraryPathsMoveUnderTheInstallationRoot) {
    InstallTree tree;
    tree.write("etc/talvern.xml", List("<plugin name=\"a\" dll=\"/opt/varnholtsys/lib/liba.so\" startup=\"2\"/>"
                                       "<plugin name=\"b\" dll=\"/opt/varnholtsys/lib/libb.so\" startup=\"4\"/>"));
    const auto result = tree.runChild("init_under_root");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "result 0\na " + tree.root().string() + "/lib/liba.so\n");
}

TEST(RegistryUnderRoot, UnreadableListCannotBeOpened) {
    InstallTree tree;
    // The content itself is valid, so the missing permission is the one thing that can fail. As
    // mode bits do not bind a privileged user, the child runs unprivileged.
    fs::permissions(tree.write("etc/talvern.xml", List("")), fs::perms::none);
    ChildOptions options;
    options.unprivileged = true;
    const auto result = tree.runChild("init_under_root", options);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "result 1627\nlog couldn't open the settings file: " + tree.path("etc/talvern.xml").string() + "\n");
}

}  // namespace
