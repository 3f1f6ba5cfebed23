// A program running beside the test, as another process does beside the
// service: started without waiting for it, and killed and reaped when the
// object goes if it has not ended by then.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvern::test {

class BackgroundProcess {
public:
    // Runs `program` with `args`, its standard input, output and error on /dev/null.
    BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Its exit code (128 + signal when a signal ended it) once it has ended,
    // waiting up to `limit`; nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace talvern::test
