/*
 * Replaces spdlog's process-wide default logger with one that writes to an in-memory sink, and
 * puts the former logger back on destruction. Captures that overlap must end in reverse order.
 */
#include "log_capture.h"

#include <algorithm>

namespace talvern::test {

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<CaptureSink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    if (previous_) spdlog::set_default_logger(previous_);
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const LogLine& line : sink_->lines()) out.push_back(line.text);
    return out;
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& text) const {
    // The search runs on a copy, and the text must match whole, not in part.
    const auto lines = sink_->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LogLine& l) { return l.level == level && l.text == text; });
}

}  // namespace talvern::test
