#include "service_tree.h"

#include <pthread.h>

#include <thread>
#include <utility>

#include "fixture_paths.h"
#include "host/talvern.h"

namespace talvern::test {

ServiceTree::ServiceTree(const std::vector<std::string>& plugins, const std::vector<std::string>& features) {
    copy(kFixturePlugin, "lib/plugins/libfixture_plugin.so");
    writeCatalogue(plugins);
    writeFeatures(features);
}

void ServiceTree::writeCatalogue(const std::vector<std::string>& plugins) const {
    std::vector<std::pair<std::string, std::string>> libraries;
    for (const std::string& name : plugins) libraries.emplace_back(name, "libfixture_plugin.so");
    writeCatalogueOfLibraries(libraries);
}

void ServiceTree::writeCatalogueOfLibraries(const std::vector<std::pair<std::string, std::string>>& plugins) const {
    std::string xml = "<settings>\n\t<plugins>\n";
    for (const auto& [name, file] : plugins) {
        xml += "\t\t<plugin name=\"" + name + "\" dll=\"/opt/varnholtsys/lib/plugins/" + file + "\"/>\n";
    }
    xml += "\t</plugins>\n</settings>\n";
    write("etc/allPlugins.xml", xml);
}

void ServiceTree::writeFeatures(const std::vector<std::string>& features) const {
    std::string xml = "<config>\n\t<features>\n";
    for (const std::string& name : features) xml += "\t\t<feature name=\"" + name + "\"/>\n";
    xml += "\t</features>\n</config>\n";
    write("etc/features.xml", xml);
}

void ServiceTree::writeLogSettings(const std::string& settingsBody) const {
    write("etc/logsettings.xml", "<settings>" + settingsBody + "</settings>\n");
}

std::vector<std::string> ServiceTree::messages() const { return LogMessages(log()); }

std::vector<std::string> ServiceTree::journal() const { return Lines(ReadFile(journalFile())); }

ChildOptions WithJournal(const ServiceTree& tree, std::vector<std::pair<std::string, std::string>> env) {
    ChildOptions options;
    options.env = std::move(env);
    options.env.push_back(tree.journalEnv());
    return options;
}

void SettleRuntimeThreads() { std::thread([] {}).join(); }

std::optional<int> StartAndStopOnStack(std::size_t stackBytes) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::nullopt;
    int result = 0;
    pthread_t thread;
    const auto body = [](void* out) -> void* {
        *static_cast<int*>(out) = start_talvern();
        stop_talvern();
        return nullptr;
    };
    const bool made = pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
                      pthread_create(&thread, &attributes, body, &result) == 0;
    pthread_attr_destroy(&attributes);
    if (!made) return std::nullopt;
    pthread_join(thread, nullptr);
    return result;
}

// A line of the default pattern reads "<date> <time> talvern [P:..][T:..] [level] text".
std::vector<std::string> LogMessages(const std::string& log) {
    std::vector<std::string> messages;
    for (const std::string& line : Lines(log)) {
        // In "... [P:7][T:9] [info] up" the first search finds the bracket before T and the second
        // the one after 9; skipping two characters leaves "[info] up".
        const auto thread = line.find("][T:");
        const auto level = thread == std::string::npos ? std::string::npos : line.find("] [", thread);
        if (level != std::string::npos) {
            messages.push_back(line.substr(level + 2));
        } else if (!messages.empty()) {
            // A line without the header continues the message before it; such lines ahead of the
            // first message are dropped.
            messages.back() += "\n" + line;
        }
    }
    return messages;
}

std::string Reported(const std::string& output, const std::string& key) {
    for (const std::string& line : Lines(output)) {
        // Looking back from position 0 matches only at the start of the line, and the first
        // matching line wins.
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

}  // namespace talvern::test
