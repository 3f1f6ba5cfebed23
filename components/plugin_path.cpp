/*
 * Moves a library path from the default prefix to the given root: with root "/srv/t",
 * "/opt/varnholtsys/lib/a.so" becomes "/srv/t/lib/a.so".
 */
#include "components/plugin_path.h"

#include "components/plugin_constants.h"

std::string RelocatePluginPath(std::string dll, const std::string& rootText) {
    const std::string::size_type at = dll.find(g_defaultInstallPrefix);
    if (at != std::string::npos) dll.erase(at, g_defaultInstallPrefix.size());
    return rootText + dll;
}
