// Writing "talvern.xml" from the catalogue and the enabled features.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "cm_inspector.h"
#include "components/plugin_constants.h"
#include "fixture_paths.h"
#include "install_tree.h"
#include "log_capture.h"

namespace fs = std::filesystem;
using talvern::test::InstallTree;
using talvern::test::LogCapture;
using talvern::test::ReadFile;

namespace {

// The function name that starts each logged error. It spells path with the inline namespace
// __cxx11 of libstdc++, and the comparisons are exact, so a changed parameter list of
// ActivateRequiredPlugins has to be repeated here.
const std::string kSignature =
    "int PortableCM::ActivateRequiredPlugins(const std::filesystem::__cxx11::path&, "
    "const std::filesystem::__cxx11::path&)";
// Stands for an existing list. It has no plugins element, so it cannot be mistaken for something a
// run has written.
const std::string kEarlierList = "<settings>left by an earlier start</settings>\n";

fs::path Golden(const std::string& name) { return fs::path(talvern::test::kSourceDir) / "tests/golden" / name; }

std::string Plugins(const std::string& elements) {
    return "<settings><plugins>" + elements + "</plugins></settings>";
}

// Gives each test its own tree, log capture and component manager. The two paths are built from
// the tree and so must be declared after it; tests may point them elsewhere before calling
// activate.
class Activation : public ::testing::Test {
protected:
    int activate(const std::set<std::string>& features) {
        // Replaces the whole set, so a second call in the same test does not inherit features from
        // the first.
        PortableCMInspector::features(cm) = features;
        return cm.ActivateRequiredPlugins(catalogue, active);
    }
    std::string written() const { return ReadFile(active); }
    void writeCatalogue(const std::string& content) { tree.write("etc/allPlugins.xml", content); }

    InstallTree tree;
    LogCapture log;
    PortableCM cm;
    fs::path catalogue = tree.path("etc/allPlugins.xml");
    fs::path active = tree.path("etc/talvern.xml");
};

TEST_F(Activation, WritesTheGoldenList) {
    struct Case {
        const char* input;
        std::set<std::string> features;
        const char* expected;
    };
    const Case cases[] = {
        {"catalogue.xml", {"Base", "UpdateServer"}, "catalogue.base_update.xml"},
        {"bare.xml", {}, "bare.no_features.xml"},
    };
    for (const Case& c : cases) {
        tree.copy(Golden(c.input), "etc/allPlugins.xml");
        // Later cases overwrite the catalogue and the list of earlier ones, so the output is
        // compared inside the loop.
        ASSERT_EQ(activate(c.features), RESULT_OK) << c.input;
        EXPECT_EQ(written(), ReadFile(Golden(c.expected))) << c.input;
    }
    // Successful runs log nothing at the level captured here.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Activation, TwoRunsWriteTheSameBytes) {
    tree.copy(Golden("catalogue.xml"), "etc/allPlugins.xml");
    ASSERT_EQ(activate({"Base", "Relay", "UpdateServer", "PatchManagerServer"}), RESULT_OK);
    const std::string first = written();
    // Without the removal, a second run that wrote nothing would still pass on the bytes of the
    // first.
    fs::remove(active);
    // The same four features in another order; std::set sorts them, so both runs start from equal
    // sets.
    ASSERT_EQ(activate({"PatchManagerServer", "UpdateServer", "Relay", "Base"}), RESULT_OK);
    EXPECT_EQ(written(), first);
}

TEST_F(Activation, StartModesFollowTheFeatureTable) {
    struct Case {
        std::set<std::string> features;
        const char* name;
        const char* startup;
    };
    // A plugin gets "2" when an enabled feature lists it and "4" otherwise. With UpdateServer and
    // Relay enabled, updatePlugin and cachingProxyPlugin both get "2". Names are compared exactly:
    // the feature "relay", the plugin "ServerPlugin" and "serverPlugin " with a trailing blank
    // find no match and get "4".
    const Case cases[] = {
        {{"Base", "UpdateServer"}, "serverPlugin", "2"},
        {{"Base", "UpdateServer"}, "updatePlugin", "2"},
        {{"Base", "UpdateServer"}, "relayPlugin", "4"},
        {{"UpdateServer", "Relay"}, "updatePlugin", "2"},
        {{"UpdateServer", "Relay"}, "cachingProxyPlugin", "2"},
        {{"relay"}, "relayPlugin", "4"},
        {{"NoSuchFeature"}, "serverPlugin", "4"},
        {{"PatchManagerServer"}, "patchManagerPlugin", "2"},
        {{"Base"}, "ServerPlugin", "4"},
        {{"Base"}, "serverPlugin ", "4"},
        {{}, "serverPlugin", "4"},
    };
    for (const Case& c : cases) {
        // The catalogue says "2" in each case, so an expected "4" shows that its start mode is
        // replaced and not merely passed on. The other attributes keep their values and places.
        writeCatalogue(Plugins(std::string("<plugin name=\"") + c.name + "\" startup=\"2\" dll=\"x\"/>"));
        ASSERT_EQ(activate(c.features), RESULT_OK) << c.name;
        EXPECT_EQ(written(), std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings>\n\t<plugins>\n"
                                         "\t\t<plugin name=\"") +
                                 c.name + "\" startup=\"" + c.startup + "\" dll=\"x\"/>\n\t</plugins>\n</settings>\n")
            << c.name;
    }
    // Pins the size of the feature table, so adding a feature there also calls for a look at the
    // cases above.
    EXPECT_EQ(g_featurePlugins.size(), 4u);
}

TEST_F(Activation, SameNameGetsTheSameModeEveryTime) {
    // These elements have no startup attribute, so it is added after the name. The repeated plugin
    // stays in the list twice, in its original position.
    writeCatalogue(Plugins("<plugin name=\"metricsPlugin\"/><plugin name=\"x\"/><plugin name=\"metricsPlugin\"/>"));
    ASSERT_EQ(activate({"Base"}), RESULT_OK);
    EXPECT_EQ(written(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings>\n\t<plugins>\n"
              "\t\t<plugin name=\"metricsPlugin\" startup=\"2\"/>\n"
              "\t\t<plugin name=\"x\" startup=\"4\"/>\n"
              "\t\t<plugin name=\"metricsPlugin\" startup=\"2\"/>\n"
              "\t</plugins>\n</settings>\n");
}

// Every failure leaves the earlier list as it was and logs one line.
TEST_F(Activation, FailuresLeaveTheEarlierListUntouched) {
    struct Case {
        const char* what;
        const char* catalogue;  // nullptr: no file at all
        std::string message;
    };
    // A missing file and an empty one fail alike when read, while blanks or a lone comment parse
    // well and fail only at the lookup of settings.plugins. The number in brackets is the line of
    // the syntax error, 3 in both cases. In "plugin without name" the first element is fine and
    // the second is not, yet the list must not be written in part.
    const Case cases[] = {
        {"missing", nullptr, "<unspecified file>: read error"},
        {"empty", "", "<unspecified file>: read error"},
        {"white space only", " \n\t\n", "No such node (settings.plugins)"},
        {"declaration only", "<?xml version=\"1.0\"?>", "No such node (settings.plugins)"},
        {"comment only", "<!-- <settings><plugins/></settings> -->", "No such node (settings.plugins)"},
        {"not well-formed", "<settings>\n<plugins>\n< plugin/>", "<unspecified file>(3): expected element name"},
        {"unclosed", "<settings>\n<plugins>\n</settings>", "<unspecified file>(3): unexpected end of data"},
        {"wrong root case", "<Settings><plugins/></Settings>", "No such node (settings.plugins)"},
        {"no plugins", "<settings><Plugins/></settings>", "No such node (settings.plugins)"},
        {"plugin without name", "<settings><plugins><plugin name=\"a\"/><Plugin/></plugins></settings>",
         "No such node (<xmlattr>.name)"},
        {"name spelt otherwise", "<settings><plugins><plugin Name=\"a\"/></plugins></settings>",
         "No such node (<xmlattr>.name)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away the catalogue of the previous case; otherwise a case with nullptr would read
        // that one.
        fs::remove(catalogue);
        if (c.catalogue != nullptr) writeCatalogue(c.catalogue);
        tree.write("etc/talvern.xml", kEarlierList);
        log.clear();
        EXPECT_EQ(activate({"Base"}), RESULT_FUNCTION_FAILED);
        // Comparing the whole vector also proves that there is exactly one line, which is why the
        // log is cleared for each case.
        EXPECT_EQ(log.lines(), (std::vector<talvern::test::LogLine>{{spdlog::level::err, kSignature + ": " + c.message}}));
        EXPECT_EQ(written(), kEarlierList);
    }
}

TEST_F(Activation, CatalogueThatIsADirectoryFailsWithTheReadError) {
    // On Linux a directory can be opened for reading but yields no data, so this ends in the same
    // message as a missing file.
    fs::create_directories(catalogue);
    tree.write("etc/talvern.xml", kEarlierList);
    EXPECT_EQ(activate({"Base"}), RESULT_FUNCTION_FAILED);
    EXPECT_TRUE(log.contains(spdlog::level::err, kSignature + ": <unspecified file>: read error"));
    EXPECT_EQ(written(), kEarlierList);
}

TEST_F(Activation, PluginWithoutNamePassesWhenNoFeatureIsEnabled) {
    // With no feature enabled, the name is not needed to choose the mode, so the element passes
    // with "4". The same gap fails the run as soon as "Base" is enabled, as the failure table
    // shows.
    writeCatalogue(Plugins("<plugin/>"));
    EXPECT_EQ(activate({}), RESULT_OK);
    EXPECT_EQ(written(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings>\n\t<plugins>\n"
                         "\t\t<plugin startup=\"4\"/>\n\t</plugins>\n</settings>\n");
}

TEST_F(Activation, ListThatCannotBeOpenedForWriting) {
    writeCatalogue(Plugins("<plugin name=\"a\"/>"));
    // A directory in the place of the list makes the opening fail. Unlike the read errors, this
    // message names the file.
    fs::create_directories(active);
    EXPECT_EQ(activate({"Base"}), RESULT_FUNCTION_FAILED);
    EXPECT_TRUE(log.contains(spdlog::level::err, kSignature + ": " + active.string() + ": cannot open file"));
    EXPECT_TRUE(fs::is_directory(active));
}

TEST_F(Activation, ListThatCannotBeWritten) {
    // Opening /dev/full succeeds and writing to it fails for lack of space, so the error shows
    // only when the data is written out. Systems without the device skip the test.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    writeCatalogue(Plugins("<plugin name=\"a\"/>"));
    active = "/dev/full";
    EXPECT_EQ(activate({"Base"}), RESULT_FUNCTION_FAILED);
    EXPECT_TRUE(log.contains(spdlog::level::err, kSignature + ": /dev/full: write error"));
}

TEST_F(Activation, FeaturesAreLeftAsTheyWere) {
    writeCatalogue(Plugins("<plugin name=\"a\"/>"));
    ASSERT_EQ(activate({"Base", "Other"}), RESULT_OK);
    // "Other" matches no entry of the feature table and must still be in the set after the run.
    EXPECT_EQ(PortableCMInspector::features(cm), (std::set<std::string>{"Base", "Other"}));
}

}  // namespace
