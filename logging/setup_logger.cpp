#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>

#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "common/file_io.h"
#include "common/log.h"
#include "logging/logging.h"

namespace {

// The sink opens its file with a blocking open for appending, which on a
// FIFO waits until some process opens it for reading, possibly for ever. A
// FIFO is therefore first opened without blocking: that fails with ENXIO
// exactly when nothing reads it. Anything else is left to the sink.
void RefuseFifoWithoutReader(const std::string& file) {
    struct stat status;
    if (::stat(file.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
    const talvern::FileDescriptor probe(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!probe && errno == ENXIO) throw std::runtime_error(file + ": a FIFO with no reader");
}

}  // namespace

bool setup_logger(const std::string& name, ilogger_settings& settings) {
    try {
        // A size of zero or less is left to the sink, which refuses a zero size.
        const std::int64_t megabytes = settings.get_rotate_size();
        const std::uint64_t size = megabytes > 0 ? static_cast<std::uint64_t>(megabytes) * 1048576u : 0u;
        const std::string file = std::string(settings.get_directory()) + "/" + name + ".log";
        const auto count = static_cast<std::size_t>(settings.get_rotate_count());
        RefuseFifoWithoutReader(file);

        // The factory creates the global worker pool (8192 messages, one
        // thread) when there is none, and registers the logger under its name.
        std::shared_ptr<spdlog::logger> logger =
            spdlog::async_factory_impl<spdlog::async_overflow_policy::block>::create<spdlog::sinks::rotating_file_sink_mt>(
                name, file, size, count, false);
        if (!logger) return false;

        logger->set_level(static_cast<spdlog::level::level_enum>(settings.get_level()));
        logger->flush_on(static_cast<spdlog::level::level_enum>(settings.get_level()));
        logger->set_formatter(
            std::make_unique<spdlog::pattern_formatter>(settings.get_pattern(), spdlog::pattern_time_type::local, "\n"));
        spdlog::set_default_logger(std::move(logger));
        return true;
    } catch (const std::exception& e) {
        talvern::log::error("{}(): {}", "setup_logger", e.what());
        return false;
    } catch (...) {
        return false;
    }
}
