#include "host/talvern.h"

#include <filesystem>
#include <memory>

#include <spdlog/spdlog.h>

#include "common/install_root.h"
#include "common/log.h"
#include "components/plugin_constants.h"
#include "components/portable_cm.h"
#include "host/build_info.h"
#include "host/component_manager_slot.h"
#include "host/open_files_limit.h"
#include "logging/logging.h"

namespace {

// The logging library pins itself in memory, so after this library is
// unloaded with the service started its registry would still hold a logger
// and a worker built from this library's code, and destroy them at process
// exit. Defined before the holder below, so destroyed after it: the logging
// set up here goes when this library goes. Making the registry first keeps
// it alive until then at process exit as well.
class LoggingTeardown {
public:
    LoggingTeardown() { spdlog::default_logger_raw(); }
    ~LoggingTeardown() {
        if (!up) return;
        try {
            spdlog::shutdown();
        } catch (...) {
        }
    }
    LoggingTeardown(const LoggingTeardown&) = delete;
    LoggingTeardown& operator=(const LoggingTeardown&) = delete;

    bool up = false;  // set up by a start, not shut down since
};

LoggingTeardown g_loggingTeardown;

}  // namespace

// Destroyed at process exit or library unload; a manager still held then
// goes without StopPlugins.
std::unique_ptr<PortableCM> g_componentManager;

namespace {

void shutdown_talvern() noexcept {
    try {
        if (g_componentManager) g_componentManager->StopPlugins();
        talvern::log::info("update server shutdown complete");
    } catch (...) {
        talvern::log::current_exception("void {anonymous}::shutdown_talvern()");
    }
    g_componentManager.reset();
    try {
        spdlog::shutdown();
    } catch (...) {
        // No logger is left to take it.
    }
    g_loggingTeardown.up = false;
}

}  // namespace

extern "C" TALVERN_EXPORT int start_talvern() {
    if (g_componentManager) return RESULT_OK;

    // Set once logging is up and the open-files step is over: from then on a
    // failure runs the shutdown sequence.
    bool shutdownOnFailure = false;
    try {
        g_loggingTeardown.up = true;
        if (!init_libs()) {
            talvern::log::info("init_libs() failed");
            return RESULT_FAILURE;
        }
        talvern::set_open_files_limit();

        shutdownOnFailure = true;
        talvern::log::info("update server starting");
        auto manager = std::make_unique<PortableCM>();
        ISrvComponentManager& cm = *manager;

        // A failed step: its line, the plugins stopped once any may have
        // been loaded, the manager gone, then the shutdown sequence.
        const auto fail = [&](fmt::format_string<int> line, int result, bool stopPlugins) {
            talvern::log::error(line, result);
            if (stopPlugins) cm.StopPlugins();
            manager.reset();
            shutdown_talvern();
            return result;
        };
        if (const int result = manager->GeneratePluginsList(); result != RESULT_OK) {
            return fail("could not generate the plugins list, err={}", result, false);
        }
        const std::filesystem::path pluginList = install_root() / kConfigDirName / g_activePluginsFileName;
        if (const int result = cm.Init(pluginList.c_str()); result != RESULT_OK) {
            return fail("could not initialize plugins, err={}", result, true);
        }
        if (const int result = cm.StartPlugins(); result != RESULT_OK) {
            return fail("could not start plugins, err={}", result, true);
        }

        g_componentManager = std::move(manager);
        talvern::log::info("started update server v{} ({:.8}, {}), deps v{} ({:.8}, {})",
                           talvern::build::kServerVersion, talvern::build::kServerCommit,
                           talvern::build::kServerBranch, talvern::build::kDepsVersion,
                           talvern::build::kDepsCommit, talvern::build::kDepsBranch);
        return RESULT_OK;
    } catch (...) {
        talvern::log::current_exception("int start_talvern()");
    }
    if (shutdownOnFailure) shutdown_talvern();
    return RESULT_FAILURE;
}

extern "C" TALVERN_EXPORT void stop_talvern() {
    if (g_componentManager) shutdown_talvern();
}
