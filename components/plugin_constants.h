// Process-wide constant data of the component manager.
#pragma once

#include <map>
#include <string>
#include <vector>

extern const std::string g_defaultInstallPrefix;
extern const std::map<std::string, std::vector<std::string>> g_featurePlugins;

extern const std::string g_etcDirName;
extern const std::string g_allPluginsFileName;
extern const std::string g_activePluginsFileName;
extern const std::string g_featuresFileName;
