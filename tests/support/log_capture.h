// Installs a capturing sink as the default logger for the life of the object.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace talvern::test {

// One captured message: its level and its bare text, without time, logger name or pattern.
struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogLine& other) const { return level == other.level && text == other.text; }
};

// Lets a failed assertion print the line readably, such as "[info] started".
inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    const auto level = spdlog::level::to_string_view(line.level);
    return out << '[' << std::string(level.data(), level.size()) << "] " << line.text;
}

// The base class holds mutex_ while it calls sink_it_ and flush_, so those two must not lock it
// again; lines() and clear() are called from outside and take it themselves.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view that is valid only during this call, so the text is copied.
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();
    // A copy would restore the previous logger a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const { return sink_->lines(); }
    std::vector<std::string> texts() const;
    bool contains(spdlog::level::level_enum level, const std::string& text) const;
    void clear() { sink_->clear(); }

private:
    // Shared with the capturing logger, which may outlive this object.
    std::shared_ptr<CaptureSink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace talvern::test
