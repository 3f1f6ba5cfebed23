// Every reader of the configuration files against documents nested too
// deep and against files that are no regular files: each case runs in a
// child under a time limit, and must end by itself with the reader's own
// result and log line.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cm_inspector.h"
#include "install_tree.h"
#include "log_capture.h"
#include "logging/logging.h"
#include "service_tree.h"

namespace fs = std::filesystem;
using talvern::test::ChildOptions;
using talvern::test::InstallTree;
using talvern::test::LogCapture;
using talvern::test::Reported;
using talvern::test::ServiceTree;

namespace {

// The log lines begin with the reader's full signature as the compiler spells it, so a changed
// parameter type or a dropped "virtual" in PortableCM has to be repeated in these strings.
const std::string kFeaturesSignature = "int PortableCM::LoadFeaturesList(const std::filesystem::__cxx11::path&)";
const std::string kActivationSignature =
    "int PortableCM::ActivateRequiredPlugins(const std::filesystem::__cxx11::path&, "
    "const std::filesystem::__cxx11::path&)";
const std::string kInitSignature = "virtual int PortableCM::Init(const def_char*)";
const std::string kTooDeep = "elements nested deeper than 64 levels";

// A ceiling for every child: a reader that waits is killed and the case fails.
const std::vector<std::string> kTimeLimit = {"/usr/bin/timeout", "-s", "KILL", "30"};

// One reader's file: a valid document whose meaningful part comes first,
// then `x` elements nested inside the innermost of the reader's own ones.
struct Reader {
    // The texts and the two numbers depend on each other: FirstTooDeepLine() and Nested() compute
    // from headLines and headDepth, so a line added to `head` must be counted here as well.
    const char* name;       // the file in etc/
    const char* head;       // the opening lines of the document
    const char* tail;       // its closing lines
    int headLines;          // lines of `head`
    int headDepth;          // elements still open after `head`
};

// Two lines but only one open element, as level closes on its own line. The value debug differs
// from the default info, which shows whether the file was used.
const Reader kLogSettings{"logsettings.xml", "<settings>\n<level>debug</level>\n", "</settings>\n", 2, 1};
const Reader kFeatures{"features.xml", "<config>\n<features>\n<feature name=\"UpdateServer\"/>\n",
                       "</features>\n</config>\n", 3, 2};
const Reader kCatalogue{"allPlugins.xml",
                        "<settings>\n<plugins>\n<plugin name=\"serverPlugin\" "
                        "dll=\"/opt/varnholtsys/lib/plugins/libserverPlugin.so\"/>\n",
                        "</plugins>\n</settings>\n", 3, 2};
// One entry, so a list that is accepted registers exactly one plugin.
const Reader kList{"talvern.xml",
                   "<settings>\n<plugins>\n<plugin name=\"a\" dll=\"/opt/varnholtsys/lib/a.so\" startup=\"2\"/>\n",
                   "</plugins>\n</settings>\n", 3, 2};

// The document with elements nested `depth` levels deep in all.
std::string Nested(const Reader& r, int depth) {
    // The depth includes the elements `head` leaves open: depth 64 with headDepth 2 adds 62 `x`
    // elements. Each tag has its own line, so the line number in the error message identifies the
    // level that was refused.
    const int levels = depth - r.headDepth;
    std::string text = r.head;
    for (int i = 0; i < levels; ++i) text += "<x>\n";
    for (int i = 0; i < levels; ++i) text += "</x>\n";
    return text + r.tail;
}

// The siblings add just one level however many there are. The quoted "/>" in the attribute must
// not be mistaken for the end of the tag by whatever counts the depth.
std::string Siblings(const Reader& r, int count) {
    std::string text = r.head;
    for (int i = 0; i < count; ++i) text += "<x a=\"/>\"/>\n";
    return text + r.tail;
}

// The line of the first element past the bound in Nested().
int FirstTooDeepLine(const Reader& r) { return r.headLines + 65 - r.headDepth; }

// The last three kinds are what a plain open and read cannot cope with: a FIFO waits for a writer,
// /dev/zero never ends and a socket file cannot be opened.
enum class Kind { document, fifo, devZero, socket };

struct BadFile {
    const char* name;
    Kind kind;
    int depth = 0;     // Kind::document: nesting, or 0 for siblings
    // Has a meaning for documents only. It stays false for the other kinds, which Expected()
    // counts as not taken because of their kind.
    bool refused = false;
};

// Depths 64 and 65 pin the bound from both sides. A hundred thousand levels would exhaust the
// stack of a reader that recursed without a limit.
const BadFile kBadFiles[] = {
    {"AtTheBound", Kind::document, 64, false},
    {"OnePastTheBound", Kind::document, 65, true},
    {"HundredThousandLevels", Kind::document, 100000, true},
    {"FiveThousandSelfClosingSiblings", Kind::document, 0, false},
    {"Fifo", Kind::fifo},
    {"LinkToDevZero", Kind::devZero},
    {"Socket", Kind::socket},
};

// A failed ASSERT here or in Place() returns from that helper only; the failure is recorded, but
// the calling test carries on.
void MakeSocket(const fs::path& file) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly smaller, so that the terminating zero fits into sun_path as well. A long temporary
    // directory can therefore fail this check.
    ASSERT_LT(file.native().size(), sizeof address.sun_path);
    std::strncpy(address.sun_path, file.c_str(), sizeof address.sun_path - 1);
    // Binding is what creates the file, and it stays on disk after the descriptor is closed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

void Place(const InstallTree& tree, const Reader& r, const BadFile& bad) {
    const fs::path file = tree.path(fs::path("etc") / r.name);
    // The name must be free, because mkfifo, create_symlink and bind all fail on an existing one.
    // Removing a file that is not there is no error.
    fs::remove(file);
    switch (bad.kind) {
        case Kind::document:
            tree.write(fs::path("etc") / r.name, bad.depth > 0 ? Nested(r, bad.depth) : Siblings(r, 5000));
            break;
        case Kind::fifo:
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            break;
        case Kind::devZero:
            fs::create_symlink("/dev/zero", file);
            break;
        case Kind::socket:
            MakeSocket(file);
            break;
    }
}

// Runs the reader named by TALVERN_READER on the file named by
// TALVERN_FILE, and prints its result, its log lines and what it read.
TALVERN_CHILD(read_config) {
    // The parent test has to put both variables into the child's environment.
    const std::string reader = std::getenv("TALVERN_READER");
    const fs::path file = std::getenv("TALVERN_FILE");
    // This reader returns no result, so the level alone tells whether the file was taken.
    if (reader == "logsettings.xml") {
        logger_settings settings;
        read_logger_settings(file, settings);
        std::cout << "level=" << settings.get_level() << "\n";
        return 0;
    }
    // Created before the reader runs, so that its log lines are caught.
    LogCapture log;
    PortableCM cm;
    std::string read;
    int result = 0;
    if (reader == "features.xml") {
        result = cm.LoadFeaturesList(file);
        for (const std::string& feature : PortableCMInspector::features(cm)) read += "feature=" + feature + "\n";
    } else if (reader == "allPlugins.xml") {
        const fs::path list = file.parent_path() / "talvern.xml";
        // The features are put in directly, which leaves the catalogue as the only configuration
        // file this call has to read.
        PortableCMInspector::features(cm) = {"Base", "UpdateServer"};
        result = cm.ActivateRequiredPlugins(file, list);
        // Whether the list exists afterwards shows that a refused catalogue does not leave a list
        // behind.
        read = "written=" + std::to_string(fs::exists(list)) + "\n";
    } else {
        result = cm.Init(file.c_str());
        read = "registered=" + std::to_string(PortableCMInspector::list(cm).size()) + "\n";
    }
    // The order result, log lines, findings is the one Expected() builds; the two must change
    // together.
    std::cout << "result=" << result << "\n";
    for (const std::string& line : log.texts()) std::cout << "log=" << line << "\n";
    std::cout << read;
    return 0;
}

// What the child prints for a reader and a bad file.
std::string Expected(const Reader& r, const BadFile& bad, const fs::path& file) {
    const bool taken = bad.kind == Kind::document && !bad.refused;
    // For every reader here the line is 66: 2 + 65 - 1 for the log settings, 3 + 65 - 2 for the
    // others.
    const std::string tooDeep = "<unspecified file>(" + std::to_string(FirstTooDeepLine(r)) + "): " + kTooDeep;
    const std::string failure = bad.kind == Kind::document ? tooDeep : "<unspecified file>: read error";
    // Readers are told apart by address, so callers must pass the constants above and not copies.
    // Level 1 is debug from the document, 2 the default. A document nested too deep also gives 2,
    // although its level comes first, because nothing is applied before the parse succeeds.
    if (&r == &kLogSettings) return taken ? "level=1\n" : "level=2\n";
    if (&r == &kFeatures) {
        return taken ? "result=0\nfeature=UpdateServer\n" : "result=1627\nlog=" + kFeaturesSignature + ": " + failure + "\n";
    }
    if (&r == &kCatalogue) {
        return taken ? "result=0\nwritten=1\n"
                     : "result=1627\nlog=" + kActivationSignature + ": " + failure + "\nwritten=0\n";
    }
    if (taken) return "result=0\nregistered=1\n";
    // Init reports a file that is not regular with a line of its own, naming the path, where the
    // other two readers pass on the parser's read error.
    const std::string line = bad.kind == Kind::document ? kInitSignature + ": " + tooDeep
                                                        : "couldn't open the settings file: " + file.string();
    return "result=1627\nlog=" + line + "\nregistered=0\n";
}

// Holds a pointer to the reader, which keeps the address that Expected() compares.
struct ReaderCase {
    const Reader* reader;
    BadFile bad;
};

// GoogleTest finds this by argument type; without it a failing case would be shown as raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.reader->name << " " << c.bad.name; }

class EveryReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(EveryReader, EndsByItselfWithTheReadersResult) {
    const ReaderCase& c = GetParam();
    InstallTree tree;
    Place(tree, *c.reader, c.bad);
    const fs::path file = tree.path(fs::path("etc") / c.reader->name);
    ChildOptions options;
    options.env = {{"TALVERN_READER", c.reader->name}, {"TALVERN_FILE", file.string()}};
    options.wrapper = kTimeLimit;
    // A child that hangs is killed after 30 seconds and then fails the status check below.
    const auto child = tree.runChild("read_config", options);
    ASSERT_EQ(child.status, 0) << child.output;
    // The whole output is compared, so an additional log line fails the case too.
    EXPECT_EQ(child.output, Expected(*c.reader, c.bad, file));
}

// Four readers times seven files give 28 cases.
std::vector<ReaderCase> AllReaderCases() {
    std::vector<ReaderCase> cases;
    for (const Reader* r : {&kLogSettings, &kFeatures, &kCatalogue, &kList}) {
        for (const BadFile& bad : kBadFiles) cases.push_back({r, bad});
    }
    return cases;
}

// Test names may not contain a dot, so the extension is cut: "logsettings.xml" with "Fifo" becomes
// "logsettings_Fifo".
std::string CaseName(const ::testing::TestParamInfo<ReaderCase>& info) {
    std::string name = info.param.reader->name;
    name = name.substr(0, name.find('.'));
    return name + "_" + info.param.bad.name;
}

INSTANTIATE_TEST_SUITE_P(Files, EveryReader, ::testing::ValuesIn(AllReaderCases()), CaseName);

// The start on a thread with a small stack, as a host may call it.
TALVERN_CHILD(start_on_small_stack) {
    const std::optional<int> result = talvern::test::StartAndStopOnStack(512 * 1024);
    if (!result) return 3;
    std::cout << "start=" << *result << std::endl;
    return 0;
}

struct StartCase {
    const Reader* reader;
    BadFile bad;
    int result;
    // May contain {etc} or {root}, which the test replaces, since the tree's location is known
    // only at run time.
    std::vector<std::string> errors;  // the error lines of the log, in full
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.reader->name << " " << c.bad.name; }

class StartOnSmallStack : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartOnSmallStack, SurvivesTheBadFile) {
    const StartCase& c = GetParam();
    // A complete installation that would start; Place() then spoils just one of its files.
    ServiceTree tree({"serverPlugin"}, {"UpdateServer"});
    Place(tree, *c.reader, c.bad);
    ChildOptions options;
    options.wrapper = kTimeLimit;
    const auto child = tree.runChild("start_on_small_stack", options);
    // The child exits with 0 even when the start fails. The start's own result is in the output
    // and is checked next.
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_EQ(Reported(child.output, "start"), std::to_string(c.result)) << child.output;

    std::vector<std::string> errors;
    for (const std::string& message : tree.messages()) {
        // Searching backwards from position 0 matches only at the beginning, so this selects the
        // lines logged as errors.
        if (message.rfind("[error] ", 0) == 0) errors.push_back(message);
    }
    std::vector<std::string> expected;
    // The activation messages spell the directory with "./" and the Init message does not, hence
    // two placeholders.
    const std::string etc = tree.root().string() + "/./etc/";
    for (std::string line : c.errors) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"{etc}", etc},
                                       {"{root}", tree.root().string()}}) {
            // Replaces the first occurrence only, which is enough as no expected line uses a
            // placeholder twice.
            if (const auto at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
        }
        expected.push_back(line);
    }
    EXPECT_EQ(errors, expected) << tree.log();
    const auto messages = tree.messages();
    // Protects front() and back(), which must not be called on an empty vector.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "[info] update server starting");
    // Holds for failed starts as well, because they run the same shutdown sequence as
    // stop_talvern().
    EXPECT_EQ(messages.back(), "[info] update server shutdown complete");
}

const BadFile kDeep{"HundredThousandLevels", Kind::document, 100000, true};
const BadFile kFifo{"Fifo", Kind::fifo};
const BadFile kDevZero{"LinkToDevZero", Kind::devZero};
const BadFile kSocket{"Socket", Kind::socket};

const std::string kNotGenerated = "[error] could not generate the plugins list, err=1627";
const std::string kNotInitialised = "[error] could not initialize plugins, err=1627";
std::string DeepAt(const Reader& r) {
    return "<unspecified file>(" + std::to_string(FirstTooDeepLine(r)) + "): " + kTooDeep;
}

// Filled during static initialisation from the strings above, so it has to stay below them in this
// file. A refused features file, catalogue or list write fails while the list is generated; only a
// list that was written but cannot be read back fails in Init.
const StartCase kStartCases[] = {
    // The settings are optional: the defaults stand and the start goes on.
    {&kLogSettings, kDeep, 0, {}},
    {&kLogSettings, kFifo, 0, {}},
    {&kLogSettings, kDevZero, 0, {}},
    {&kLogSettings, kSocket, 0, {}},
    {&kFeatures, kDeep, 1627, {"[error] " + kFeaturesSignature + ": " + DeepAt(kFeatures), kNotGenerated}},
    {&kFeatures, kFifo, 1627, {"[error] " + kFeaturesSignature + ": <unspecified file>: read error", kNotGenerated}},
    {&kFeatures, kDevZero, 1627, {"[error] " + kFeaturesSignature + ": <unspecified file>: read error", kNotGenerated}},
    {&kFeatures, kSocket, 1627, {"[error] " + kFeaturesSignature + ": <unspecified file>: read error", kNotGenerated}},
    {&kCatalogue, kDeep, 1627, {"[error] " + kActivationSignature + ": " + DeepAt(kCatalogue), kNotGenerated}},
    {&kCatalogue, kFifo, 1627, {"[error] " + kActivationSignature + ": <unspecified file>: read error", kNotGenerated}},
    {&kCatalogue, kDevZero, 1627,
     {"[error] " + kActivationSignature + ": <unspecified file>: read error", kNotGenerated}},
    {&kCatalogue, kSocket, 1627, {"[error] " + kActivationSignature + ": <unspecified file>: read error", kNotGenerated}},
    // The start writes the list before it reads it: a deep list is replaced,
    // a FIFO or a socket cannot be written, and what goes into /dev/zero
    // cannot be read back.
    {&kList, kDeep, 0, {}},
    {&kList, kFifo, 1627, {"[error] " + kActivationSignature + ": {etc}talvern.xml: cannot open file", kNotGenerated}},
    {&kList, kDevZero, 1627, {"[error] couldn't open the settings file: {root}/etc/talvern.xml", kNotInitialised}},
    {&kList, kSocket, 1627, {"[error] " + kActivationSignature + ": {etc}talvern.xml: cannot open file", kNotGenerated}},
};

// Names the cases as CaseName() does; the function itself cannot be used because the parameter
// type differs.
INSTANTIATE_TEST_SUITE_P(Files, StartOnSmallStack, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             std::string name = info.param.reader->name;
                             return name.substr(0, name.find('.')) + "_" + info.param.bad.name;
                         });

}  // namespace
