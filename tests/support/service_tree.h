// An installation tree set up for the whole service: a catalogue naming
// copies of the fixture plugin, a feature list, and readers for the log and
// for what a child process reports.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "install_tree.h"
#include "text.h"

namespace talvern::test {

class ServiceTree : public InstallTree {
public:
    // etc/allPlugins.xml names `plugins` (each served by a copy of the
    // fixture plugin in lib/plugins, dll written under the default prefix);
    // etc/features.xml enables `features`.
    explicit ServiceTree(const std::vector<std::string>& plugins = {"serverPlugin"},
                         const std::vector<std::string>& features = {"UpdateServer"});

    void writeCatalogue(const std::vector<std::string>& plugins) const;
    // The same with each plugin's own library: {name, file in lib/plugins}.
    void writeCatalogueOfLibraries(const std::vector<std::pair<std::string, std::string>>& plugins) const;
    void writeFeatures(const std::vector<std::string>& features) const;
    void writeLogSettings(const std::string& settingsBody) const;  // the inside of <settings>

    std::filesystem::path logFile() const { return path("var/log/talvern/talvern.log"); }
    std::string log() const { return ReadFile(logFile()); }
    // The log's messages as "[level] text"; a message of several lines keeps them.
    std::vector<std::string> messages() const;

    std::filesystem::path journalFile() const { return path("journal.txt"); }
    // What the fixture plugins recorded in children run with journal() in their env.
    std::vector<std::string> journal() const;
    std::pair<std::string, std::string> journalEnv() const { return {"TALVERN_PROBE_JOURNAL", journalFile().string()}; }
};

// Options for a child whose fixture plugins record their calls for
// tree.journal(), with `env` set in it as well.
ChildOptions WithJournal(const ServiceTree& tree, std::vector<std::pair<std::string, std::string>> env = {});

// Splits log text into messages (see ServiceTree::messages).
std::vector<std::string> LogMessages(const std::string& log);

// The value after "<key>=" on a line of a child's output; empty when absent.
std::string Reported(const std::string& output, const std::string& key);

// Starts and joins one thread, so that a helper thread that a runtime starts
// with the first thread (ThreadSanitizer's) is there before threads are counted.
void SettleRuntimeThreads();

// Calls start_talvern and then stop_talvern on a new thread with a stack of
// `stackBytes`, as a host may; the start's result, or nothing when no such
// thread could be made.
std::optional<int> StartAndStopOnStack(std::size_t stackBytes);

}  // namespace talvern::test
