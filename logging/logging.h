// Logging configuration ("logsettings.xml") and the asynchronous rotating
// logger installed as the default logger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

class ilogger_settings {
public:
    virtual ~ilogger_settings() = default;
    virtual std::int32_t get_level() = 0;
    virtual void set_level(std::int32_t level) = 0;
    virtual const char* get_directory() = 0;
    virtual void set_directory(const char* directory) = 0;
    virtual const char* get_pattern() = 0;
    virtual void set_pattern(const char* pattern) = 0;
    virtual std::int32_t get_rotate_size() = 0;
    virtual void set_rotate_size(std::int32_t size) = 0;
    virtual std::int32_t get_rotate_count() = 0;
    virtual void set_rotate_count(std::int32_t count) = 0;
};

class logger_settings final : public ilogger_settings {
public:
    std::int32_t get_level() override { return level; }
    void set_level(std::int32_t value) override { level = value; }
    const char* get_directory() override { return directory.c_str(); }
    void set_directory(const char* value) override { directory = value; }
    const char* get_pattern() override { return pattern.c_str(); }
    void set_pattern(const char* value) override { pattern = value; }
    std::int32_t get_rotate_size() override { return rotateSize; }
    void set_rotate_size(std::int32_t value) override { rotateSize = value; }
    std::int32_t get_rotate_count() override { return rotateCount; }
    void set_rotate_count(std::int32_t value) override { rotateCount = value; }

private:
    std::int32_t level = 2;
    std::string directory = "var/log/talvern";
    std::string pattern = "%Y-%m-%d %T.%e %n [P:%P][T:%t] [%l] %v";
    std::int32_t rotateSize = 10;
    std::int32_t rotateCount = 3;
};

// Overrides `settings` from the settings file `file`, value by value; a
// missing or broken file leaves what it could not supply as it was. Never
// throws.
void read_logger_settings(const std::filesystem::path& file, ilogger_settings& settings) noexcept;

// Installs the logger `name` built from `settings` as the default logger.
bool setup_logger(const std::string& name, ilogger_settings& settings);

// Reads "logsettings.xml", makes sure the log directory exists and sets the
// "talvern" logger up. Filesystem errors leave it as exceptions.
bool init_libs();
