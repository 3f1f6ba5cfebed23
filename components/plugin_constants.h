// Process-wide constant data of the component manager.
#pragma once

#include <map>
#include <string>
#include <vector>

// The start mode of an entry in the plugin lists: run at start, or never
// loaded.
enum PluginStartup : int {
    kStartupRun = 2,
    kStartupSkip = 4,
};

extern const std::string g_defaultInstallPrefix;
extern const std::map<std::string, std::vector<std::string>> g_featurePlugins;

extern const std::string g_etcDirName;
extern const std::string g_allPluginsFileName;
extern const std::string g_activePluginsFileName;
extern const std::string g_featuresFileName;
