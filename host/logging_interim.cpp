// Interim stand-in until the logging set-up lands; removed then.
#include <filesystem>

#include <spdlog/async.h>
#include <spdlog/spdlog.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "host/install_root.h"
#include "host/logging.h"

bool setup_logger(const std::string& name, ilogger_settings& settings) {
    try {
        // The factory registers the logger under its name, so a second call with the same name
        // throws and ends in the handler below. A rotate size of 10 gives 10485760 bytes.
        auto logger = spdlog::create_async<spdlog::sinks::rotating_file_sink_mt>(
            name, std::string(settings.get_directory()) + "/" + name + ".log",
            static_cast<std::size_t>(settings.get_rotate_size()) * 1048576u,
            static_cast<std::size_t>(settings.get_rotate_count()), false);
        logger->set_level(static_cast<spdlog::level::level_enum>(settings.get_level()));
        // With the same threshold as set_level, every message that is logged is also flushed.
        logger->flush_on(static_cast<spdlog::level::level_enum>(settings.get_level()));
        logger->set_pattern(settings.get_pattern());
        // Comes last, so a failure further up leaves the previous default logger in place.
        spdlog::set_default_logger(logger);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("{}(): {}", "setup_logger", e.what());
        return false;
    }
}

bool init_libs() {
    logger_settings settings;
    // A relative directory lands under the root, while an absolute one would replace it.
    const std::filesystem::path directory = install_root() / settings.get_directory();
    settings.set_directory(directory.c_str());
    if (!std::filesystem::exists(directory)) std::filesystem::create_directories(directory);
    return setup_logger("talvern", settings);
}
