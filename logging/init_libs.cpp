/*
 * Loads the settings over their defaults, places a relative log directory under the installation
 * root and creates it if absent, then lets setup_logger open its file there.
 */
#include <filesystem>

#include "common/install_root.h"
#include "logging/logging.h"

bool init_libs() {
    namespace fs = std::filesystem;
    logger_settings settings;
    const fs::path& root = install_root();
    read_logger_settings(root / kConfigDirName / "logsettings.xml", settings);

    const fs::path directory(settings.get_directory());
    if (!directory.has_root_directory()) settings.set_directory((root / directory).c_str());

    const fs::path resolved(settings.get_directory());
    if (!fs::exists(resolved)) fs::create_directories(resolved);

    return setup_logger("talvern", settings);
}
