/*
 * Holds the fixed file names and the feature-to-plugin table that list generation and path
 * relocation read.
 */
#include "components/plugin_constants.h"

#include "common/install_root.h"

// Built in this order while the library loads: the prefix, then the table.
const std::string g_defaultInstallPrefix = "/opt/varnholtsys";

// Rows may overlap: updatePlugin stands under both UpdateServer and Relay. Lookup is
// case-sensitive, so "relay" finds no row.
const std::map<std::string, std::vector<std::string>> g_featurePlugins = {
    {"Base", {"logSettingsPlugin", "dispatcherPlugin", "generalSettingsPlugin", "serverPlugin", "metricsPlugin"}},
    {"UpdateServer", {"updatePlugin", "syncKitsPlugin", "productManagerPlugin", "patchesUpdate"}},
    {"Relay",
     {"migratePatch", "updatePlugin", "syncKitsPlugin", "productManagerPlugin", "relayPlugin", "patchesUpdate",
      "cachingProxyPlugin"}},
    {"PatchManagerServer", {"patchManagerPlugin"}},
};

// The leading "./" keeps this relative, so appending it to a root path extends the root instead of
// replacing it.
const std::string g_etcDirName = std::string("./") + kConfigDirName;
const std::string g_allPluginsFileName = "allPlugins.xml";
const std::string g_activePluginsFileName = "talvern.xml";
const std::string g_featuresFileName = "features.xml";
