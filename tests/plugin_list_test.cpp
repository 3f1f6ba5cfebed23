// Reading "features.xml" and generating the plugin list under a real
// installation root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "cm_inspector.h"
#include "fixture_paths.h"
#include "install_tree.h"
#include "log_capture.h"

namespace fs = std::filesystem;
using talvern::test::ChildOptions;
using talvern::test::InstallTree;
using talvern::test::LogCapture;
using talvern::test::ReadFile;

namespace {

// Start of the log line for a failed read; ": " and the reader's message follow. The tests compare
// whole lines, so the spelling of the parameter type counts, including the inline namespace that
// libstdc++ puts in it.
const std::string kSignature = "int PortableCM::LoadFeaturesList(const std::filesystem::__cxx11::path&)";
// Differs from whatever a generation would write, so a failed run that touched the file shows up
// as a changed text.
const std::string kEarlierList = "<settings>left by an earlier start</settings>\n";
// Neither entry has a startup attribute. The generated list is expected to hold both in this
// order, with startup="2" added.
const std::string kCatalogue =
    "<settings><plugins>"
    "<plugin name=\"serverPlugin\" dll=\"/opt/varnholtsys/lib/libserver.so\"/>"
    "<plugin name=\"relayPlugin\" dll=\"/opt/varnholtsys/lib/librelay.so\"/>"
    "</plugins></settings>";

// The result is a complete document with one root, so joining two results gives a text with two
// config roots, which one case below relies on.
std::string Features(const std::string& inner) { return "<config><features>" + inner + "</features></config>"; }

// Loads a series of well-formed files and compares the resulting set. Unexpected structure is not
// an error here: a wrong root, a missing element or an empty document gives RESULT_OK and no
// features.
TEST(FeaturesList, EnabledFeaturesAreReadAsWritten) {
    struct Case {
        const char* what;
        std::string content;
        // A set, so the order in the file does not matter and a name given twice counts once.
        std::set<std::string> features;
    };
    // The feature element matches in any letter case, but config, features and the name attribute
    // must be in lower case. The whole element name is compared, so a features element inside
    // features adds nothing. Values are not trimmed: " Relay" and "relay" stay two features.
    // References are resolved, so "a&amp;b&#65;" gives "a&bA", since 65 is the code of "A".
    const Case cases[] = {
        {"two features", Features("<feature name=\"UpdateServer\"/><feature name=\"Relay\"/>"), {"UpdateServer", "Relay"}},
        {"letter case of the element", Features("<Feature name=\"A\"/><FEATURE name=\"B\"/><features name=\"C\"/>"),
         {"A", "B"}},
        {"values kept as written", Features("<feature name=\" Relay\"/><feature name=\"relay\"/><feature name=\"\"/>"),
         {" Relay", "relay", ""}},
        {"entity references resolved", Features("<feature name=\"a&amp;b&#65;\"/>"), {"a&bA"}},
        {"duplicates and Base", Features("<feature name=\"Base\"/><feature name=\"Relay\"/><feature name=\"Relay\"/>"),
         {"Base", "Relay"}},
        {"without name", Features("<feature/><feature Name=\"X\"/><feature name=\"Relay\"/>"), {"Relay"}},
        {"commented out", Features("<!-- <feature name=\"Relay\"/> --><feature name=\"A\"/>"), {"A"}},
        {"nested deeper", Features("<group><feature name=\"Relay\"/></group>"), {}},
        {"second features ignored",
         "<config><features><feature name=\"A\"/></features><features><feature name=\"B\"/></features></config>", {"A"}},
        {"second config ignored", Features("<feature name=\"A\"/>") + Features("<feature name=\"B\"/>"), {"A"}},
        {"Config root", "<Config><features><feature name=\"A\"/></features></Config>", {}},
        {"Features element", "<config><Features><feature name=\"A\"/></Features></config>", {}},
        {"no children", Features(""), {}},
        {"white space only", " \n\t ", {}},
        {"declaration only", "<?xml version=\"1.0\" encoding=\"utf-8\"?>", {}},
        {"comment only", "<!-- nothing -->", {}},
        {"text and other elements", "<other/><config>text<features>more<feature name=\"A\">x<b/></feature></features></config>",
         {"A"}},
    };
    InstallTree tree;
    LogCapture log;
    for (const Case& c : cases) {
        PortableCM cm;
        // Put in beforehand to show that a load replaces the set. Without it, the cases that
        // expect no features would also pass if the load left the set alone.
        PortableCMInspector::features(cm) = {"left over"};
        EXPECT_EQ(cm.LoadFeaturesList(tree.write("etc/features.xml", c.content)), RESULT_OK) << c.what;
        EXPECT_EQ(PortableCMInspector::features(cm), c.features) << c.what;
    }
    // The capture covers the whole loop, so this holds for all the cases above, including the
    // documents that have no config element.
    EXPECT_TRUE(log.lines().empty());
}

// Every failure must return the error code, log exactly one line and leave the feature set empty.
TEST(FeaturesList, FailuresLogTheReaderText) {
    struct Case {
        const char* what;
        const char* content;  // nullptr: no file
        std::string message;
    };
    // A missing file and an empty one give the same message without a line number. Syntax errors
    // carry the line in parentheses: in the third case the stray space after "<" is on the fourth
    // line, hence (4).
    const Case cases[] = {
        {"missing", nullptr, "<unspecified file>: read error"},
        {"zero bytes", "", "<unspecified file>: read error"},
        {"not well-formed", "<config>\n<features>\n<feature name=\"A\"/>\n< feature/>",
         "<unspecified file>(4): expected element name"},
        {"unterminated attribute", "<config name=\"x/>", "<unspecified file>(1): expected ' or \""},
    };
    InstallTree tree;
    const fs::path file = tree.path("etc/features.xml");
    for (const Case& c : cases) {
        // Clears the file of the case before, so that a case without content really runs without a
        // file. Removing a file that does not exist is not an error.
        fs::remove(file);
        if (c.content != nullptr) tree.write("etc/features.xml", c.content);
        // Created anew for each case, so the comparison below sees the lines of one load.
        LogCapture log;
        PortableCM cm;
        PortableCMInspector::features(cm) = {"left over"};
        EXPECT_EQ(cm.LoadFeaturesList(file), RESULT_FUNCTION_FAILED) << c.what;
        EXPECT_EQ(log.lines(), (std::vector<talvern::test::LogLine>{{spdlog::level::err, kSignature + ": " + c.message}}))
            << c.what;
        // The old content is gone, and so is feature "A", which stood ahead of the syntax error in
        // the third case. No partial result is kept.
        EXPECT_TRUE(PortableCMInspector::features(cm).empty()) << c.what;
    }
}

// The path exists but cannot be read as a file. The message is the same as for a missing file.
TEST(FeaturesList, DirectoryFailsWithTheReadError) {
    InstallTree tree;
    LogCapture log;
    PortableCM cm;
    EXPECT_EQ(cm.LoadFeaturesList(tree.path("etc")), RESULT_FUNCTION_FAILED);
    EXPECT_EQ(log.texts(), std::vector<std::string>{kSignature + ": <unspecified file>: read error"});
}

// The generation as the start runs it: the child's installation root is
// the tree. It prints the result, the log lines and the enabled features.
TALVERN_CHILD(generate_plugins_list) {
    LogCapture log;
    PortableCM cm;
    // The try block covers just the generation, so the log lines and features are still printed
    // after an exception.
    try {
        const int result = cm.GeneratePluginsList();
        std::cout << "result " << result << "\n";
    } catch (const fs::filesystem_error& e) {
        // Prints the system's message without the paths from what(), which would differ with the
        // location of the tree.
        std::cout << "threw " << e.code().message() << "\n";
    }
    for (const std::string& line : log.texts()) std::cout << "log " << line << "\n";
    // The features are held in a sorted set, so the expected outputs can name Base before Relay.
    for (const std::string& feature : PortableCMInspector::features(cm)) std::cout << "feature " << feature << "\n";
    // Zero even when the generation failed: the exit status tells whether the child ran through,
    // and the outcome is in the printed text.
    return 0;
}

class Generation : public ::testing::Test {
protected:
    // Runs the generation in a child process and returns what it printed. It can be called
    // repeatedly in one test, and the files in the tree carry over from run to run.
    std::string generate(const ChildOptions& options = {}) {
        const auto result = tree.runChild("generate_plugins_list", options);
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    }
    // Spells the path as the log lines do, with "/./" between root and etc. A normalised path
    // would not compare equal.
    std::string etc(const char* name) const { return tree.root().string() + "/./etc/" + name; }

    InstallTree tree;
};

// The features file names Relay alone; Base comes from the generation itself.
TEST_F(Generation, WritesTheListWithBaseAdded) {
    tree.write("etc/allPlugins.xml", kCatalogue);
    tree.write("etc/features.xml", Features("<feature name=\"Relay\"/>"));
    EXPECT_EQ(generate(), "result 0\nfeature Base\nfeature Relay\n");
    EXPECT_EQ(tree.read("etc/talvern.xml"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings>\n\t<plugins>\n"
              "\t\t<plugin name=\"serverPlugin\" dll=\"/opt/varnholtsys/lib/libserver.so\" startup=\"2\"/>\n"
              "\t\t<plugin name=\"relayPlugin\" dll=\"/opt/varnholtsys/lib/librelay.so\" startup=\"2\"/>\n"
              "\t</plugins>\n</settings>\n");
    // A second run over the finished list must give the same bytes, so generating again neither
    // adds entries nor changes the layout.
    const std::string first = tree.read("etc/talvern.xml");
    EXPECT_EQ(generate(), "result 0\nfeature Base\nfeature Relay\n");
    EXPECT_EQ(tree.read("etc/talvern.xml"), first);
}

// With both inputs missing, just the catalogue is reported, because the run stops at the first
// one. No feature line appears either, so Base has not been added at that point.
TEST_F(Generation, MissingInputsAreReportedCatalogueFirst) {
    tree.write("etc/talvern.xml", kEarlierList);
    EXPECT_EQ(generate(), "result 1627\nlog " + etc("allPlugins.xml") + ": no such file\n");
    tree.write("etc/allPlugins.xml", kCatalogue);
    EXPECT_EQ(generate(), "result 1627\nlog " + etc("features.xml") + ": no such file\n");
    // A link to a target that does not exist counts as a missing file, since the check follows the
    // link.
    fs::create_symlink("nowhere", tree.path("etc/features.xml"));
    EXPECT_EQ(generate(), "result 1627\nlog " + etc("features.xml") + ": no such file\n");
    EXPECT_EQ(tree.read("etc/talvern.xml"), kEarlierList);
}

TEST_F(Generation, FailedFeaturesReadLeavesTheEarlierList) {
    tree.write("etc/allPlugins.xml", kCatalogue);
    tree.write("etc/talvern.xml", kEarlierList);
    tree.write("etc/features.xml", "");
    EXPECT_EQ(generate(), "result 1627\nlog " + kSignature + ": <unspecified file>: read error\n");
    // The name has to be free before a directory can take it. The directory passes the existence
    // check and then fails on reading, just as the empty file does.
    fs::remove(tree.path("etc/features.xml"));
    fs::create_directory(tree.path("etc/features.xml"));
    EXPECT_EQ(generate(), "result 1627\nlog " + kSignature + ": <unspecified file>: read error\n");
    EXPECT_EQ(tree.read("etc/talvern.xml"), kEarlierList);
}

TEST_F(Generation, UnreadableFeaturesFileFails) {
    tree.write("etc/allPlugins.xml", kCatalogue);
    tree.write("etc/talvern.xml", kEarlierList);
    // Mode bits do not stop a privileged user, so the child has to run unprivileged. Checking that
    // the file exists needs no read permission on it, so the failure comes from the read and not
    // from the "no such file" check.
    fs::permissions(tree.write("etc/features.xml", Features("")), fs::perms::none);
    ChildOptions options;
    options.unprivileged = true;
    EXPECT_EQ(generate(options), "result 1627\nlog " + kSignature + ": <unspecified file>: read error\n");
    EXPECT_EQ(tree.read("etc/talvern.xml"), kEarlierList);
}

// The catalogue entry has no name attribute, so activation fails after the features were read. The
// printed "feature Base" shows that Base had been added by then, while the earlier list stays as
// it was.
TEST_F(Generation, FailedActivationIsReturned) {
    tree.write("etc/allPlugins.xml", "<settings><plugins><plugin/></plugins></settings>");
    tree.write("etc/features.xml", Features(""));
    tree.write("etc/talvern.xml", kEarlierList);
    EXPECT_EQ(generate(),
              "result 1627\nlog int PortableCM::ActivateRequiredPlugins(const std::filesystem::__cxx11::path&, "
              "const std::filesystem::__cxx11::path&): No such node (<xmlattr>.name)\nfeature Base\n");
    EXPECT_EQ(tree.read("etc/talvern.xml"), kEarlierList);
}

// Without search permission on etc it cannot be told whether the files exist. That surfaces as an
// exception, not as a "no such file" result.
TEST_F(Generation, ConfigurationDirectoryThatCannotBeSearchedThrows) {
    tree.write("etc/allPlugins.xml", kCatalogue);
    tree.write("etc/features.xml", Features(""));
    fs::permissions(tree.path("etc"), fs::perms::none);
    ChildOptions options;
    options.unprivileged = true;
    EXPECT_EQ(generate(options), "threw Permission denied\n");
    // Gives access back before the tree is destroyed, as an unprivileged process could not list or
    // empty the directory otherwise.
    fs::permissions(tree.path("etc"), fs::perms::owner_all);
}

TEST_F(Generation, SymbolicLinkLoopThrows) {
    // Works because etc is still empty in this test; fs::remove throws on a directory with
    // content. The link made next points to its own name, so resolving it can never end.
    fs::remove(tree.path("etc"));
    fs::create_directory_symlink("etc", tree.path("etc"));
    EXPECT_EQ(generate(), "threw Too many levels of symbolic links\n");
}

}  // namespace
