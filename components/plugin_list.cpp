#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/install_root.h"
#include "common/log.h"
#include "common/xml.h"
#include "components/plugin_constants.h"
#include "components/plugin_elements.h"
#include "components/portable_cm.h"

namespace {

namespace pt = boost::property_tree;

std::filesystem::path EtcFile(const std::filesystem::path& root, const std::string& fileName) {
    std::filesystem::path file = root;
    file /= g_etcDirName;
    file /= fileName;
    return file;
}

// Attribute values are stored as text in the tree, so the modes are converted once, to "2" and
// "4".
const std::string kStartupRunText = std::to_string(kStartupRun);
const std::string kStartupSkipText = std::to_string(kStartupSkip);

// The plugin elements among the children of "settings.plugins", in
// document order.
std::vector<pt::ptree*> PluginElements(pt::ptree& tree) {
    std::vector<pt::ptree*> plugins;
    talvern::ForEachPlugin(tree, [&plugins](pt::ptree& element) { plugins.push_back(&element); });
    return plugins;
}

}  // namespace

int PortableCM::GeneratePluginsList() {
    const std::filesystem::path root = install_root();
    const std::filesystem::path featuresPath = EtcFile(root, g_featuresFileName);
    const std::filesystem::path cataloguePath = EtcFile(root, g_allPluginsFileName);
    const std::filesystem::path activeListPath = EtcFile(root, g_activePluginsFileName);

    if (!std::filesystem::exists(cataloguePath)) {
        talvern::log::error("{}: no such file", cataloguePath.native());
        return RESULT_FUNCTION_FAILED;
    }
    if (!std::filesystem::exists(featuresPath)) {
        talvern::log::error("{}: no such file", featuresPath.native());
        return RESULT_FUNCTION_FAILED;
    }
    if (const int result = LoadFeaturesList(featuresPath); result != RESULT_OK) return result;
    // Added after loading, because LoadFeaturesList clears the set first. Base plugins therefore
    // run even when the features file names none.
    m_enabledFeatures.insert("Base");
    return ActivateRequiredPlugins(cataloguePath, activeListPath);
}

int PortableCM::LoadFeaturesList(const std::filesystem::path& featuresPath) {
    m_enabledFeatures.clear();
    try {
        const pt::ptree tree = talvern::xml::ReadDocument(featuresPath);
        if (const auto features = tree.get_child_optional("config.features")) {
            talvern::ForEachElement(*features, "feature", [this](const pt::ptree& feature) {
                if (const auto name = feature.get_optional<std::string>("<xmlattr>.name")) {
                    m_enabledFeatures.insert(*name);
                }
            });
        }
        return RESULT_OK;
    } catch (...) {
        talvern::log::current_exception("int PortableCM::LoadFeaturesList(const std::filesystem::__cxx11::path&)");
        return RESULT_FUNCTION_FAILED;
    }
}

int PortableCM::ActivateRequiredPlugins(const std::filesystem::path& cataloguePath,
                                        const std::filesystem::path& activeListPath) {
    try {
        pt::ptree tree = talvern::xml::ReadDocument(cataloguePath);
        const std::vector<pt::ptree*> plugins = PluginElements(tree);
        // Every plugin is reset first, so a startup value already in the catalogue cannot survive.
        // With only Base enabled, serverPlugin ends at 2 and relayPlugin at 4.
        for (pt::ptree* plugin : plugins) plugin->put("<xmlattr>.startup", kStartupSkipText);
        if (!m_enabledFeatures.empty()) {
            // One pass over the plugins with the rows of all enabled features
            // together: the same marks as a pass per feature, and every plugin
            // still needs its name.
            std::unordered_set<std::string_view> needed;
            // The views point into the strings of the constant table, which outlives this call. A
            // feature without a row adds nothing, and plugins shared by several rows collapse into
            // one entry.
            for (const std::string& feature : m_enabledFeatures) {
                const auto row = g_featurePlugins.find(feature);
                if (row != g_featurePlugins.end()) needed.insert(row->second.begin(), row->second.end());
            }
            for (pt::ptree* plugin : plugins) {
                // Throws when the name is missing, which abandons the whole run before the active
                // list is written.
                const std::string& name = plugin->get_child("<xmlattr>.name").data();
                if (needed.count(name) != 0) plugin->put("<xmlattr>.startup", kStartupRunText);
            }
        }
        talvern::xml::WriteDocument(activeListPath, tree);
        return RESULT_OK;
    } catch (...) {
        talvern::log::current_exception(
            "int PortableCM::ActivateRequiredPlugins(const std::filesystem::__cxx11::path&, "
            "const std::filesystem::__cxx11::path&)");
        return RESULT_FUNCTION_FAILED;
    }
}
