/*
 * Reads the current limits first, because setrlimit writes the soft and hard values together and a
 * sufficient hard limit has to be carried over. If either call fails, the step ends with an error
 * line and the general warning.
 */
#include "host/open_files_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"

namespace talvern {
namespace {

constexpr rlim_t kOpenFilesTarget = 10000;

}  // namespace

void set_open_files_limit() {
    rlimit limits{};
    if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        // Kept at once, before another library call can change errno.
        const int error = errno;
        log::error("could not get the open files limit for the current proceess: {} ", std::strerror(error));
        log::write_text(spdlog::level::warn, kOpenFilesWarning);
        return;
    }
    limits.rlim_cur = kOpenFilesTarget;
    // A hard limit of 4096 becomes 10000, which needs privilege; an unlimited one compares as
    // larger and stays.
    if (limits.rlim_max <= kOpenFilesTarget - 1) limits.rlim_max = kOpenFilesTarget;
    if (setrlimit(RLIMIT_NOFILE, &limits) != 0) {
        const int error = errno;
        log::error("could not set the open files limit for the current proceess: {} ", std::strerror(error));
        log::write_text(spdlog::level::warn, kOpenFilesWarning);
    }
}

}  // namespace talvern
