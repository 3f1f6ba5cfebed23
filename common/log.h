// The one way the system logs: through the logging library's default logger
// of the moment. When no default logger exists (after spdlog::shutdown and
// before the next set-up) the line is dropped.
//
// The raw pointer is read without holding a reference. That is sound because
// the default logger is replaced or dropped only by start_talvern and
// stop_talvern (the set-up and the shutdown), while no plugin runs and so no
// other thread logs.
#pragma once

#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace talvern::log {

template <typename... Args>
inline void write(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format,
                  Args&&... args) {
    if (spdlog::logger* logger = spdlog::default_logger_raw()) {
        logger->log(level, format, std::forward<Args>(args)...);
    }
}

// A message logged as it stands, not as a format string.
inline void write_text(spdlog::level::level_enum level, std::string_view text) {
    if (spdlog::logger* logger = spdlog::default_logger_raw()) logger->log(level, text);
}

template <typename... Args>
inline void trace(spdlog::format_string_t<Args...> format, Args&&... args) {
    write(spdlog::level::trace, format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void debug(spdlog::format_string_t<Args...> format, Args&&... args) {
    write(spdlog::level::debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void info(spdlog::format_string_t<Args...> format, Args&&... args) {
    write(spdlog::level::info, format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void warn(spdlog::format_string_t<Args...> format, Args&&... args) {
    write(spdlog::level::warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
inline void error(spdlog::format_string_t<Args...> format, Args&&... args) {
    write(spdlog::level::err, format, std::forward<Args>(args)...);
}

// Logs the exception being handled as one error line under `signature`:
// "{}: {}" with the text of a standard exception or the diagnostic report of
// a Boost exception, "{}: unknown exception" for anything else. Call it only
// from inside a catch block. Never throws.
void current_exception(const char* signature) noexcept;

}  // namespace talvern::log
