#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <spdlog/async.h>
#include <spdlog/details/registry.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "common/file_io.h"
#include "common/log.h"
#include "logging/logging.h"

namespace {

// The sink opens its file with a blocking open for appending, which on a
// FIFO waits until some process opens it for reading, possibly for ever. A
// FIFO is therefore first opened for writing without blocking, which fails
// with ENXIO exactly when nothing reads it: the start is refused. Otherwise
// that descriptor stays open until the sink has its own, as closing it
// earlier would leave the FIFO without a writer, which a collector that reads
// until the end of its input takes for that end, and goes. A read end of our
// own, opened without blocking, is held across the sink's open too, so that
// the open returns at once even if the collector went in between. Neither
// outlives the set-up: a reader of our own would keep the FIFO open once the
// collector has gone, so that it fills and then blocks the worker and every
// caller for ever; without one, the lines written then fail and are lost.
// Anything but a FIFO is left to the sink.
class FifoHold {
public:
    explicit FifoHold(const std::string& file) {
        struct stat status;
        if (::stat(file.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
        m_writer = talvern::FileDescriptor(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!m_writer) {
            if (errno == ENXIO) throw std::runtime_error(file + ": a FIFO with no reader");
            return;
        }
        m_reader = talvern::FileDescriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }

private:
    talvern::FileDescriptor m_writer;
    talvern::FileDescriptor m_reader;
};

// The worker does all the writing. A write to a FIFO that no one reads any
// more fails with EPIPE and raises SIGPIPE in the writing thread, which by
// default ends the process: the worker blocks it, so that the failure goes to
// the library's error handler and only the line is lost. The signal then
// stays pending on the worker alone and goes with it. The host's disposition
// and its threads' masks are left as they are.
void BlockSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// The factory creates the global worker pool (8192 messages, one thread)
// when there is none, and registers the logger under its name. The pool is
// made here first, the same but with a worker that blocks SIGPIPE, under the
// pool lock that the factory takes too; a pool that the registry already
// holds is used as it is.
std::shared_ptr<spdlog::logger> CreateLogger(const std::string& name, const std::string& file, std::uint64_t size,
                                             std::size_t count) {
    auto& registry = spdlog::details::registry::instance();
    const std::lock_guard<std::recursive_mutex> poolLock(registry.tp_mutex());
    if (!registry.get_tp()) registry.set_tp(std::make_shared<spdlog::details::thread_pool>(8192, 1, BlockSigpipe));
    return spdlog::async_factory_impl<spdlog::async_overflow_policy::block>::create<spdlog::sinks::rotating_file_sink_mt>(
        name, file, size, count, false);
}

}  // namespace

bool setup_logger(const std::string& name, ilogger_settings& settings) {
    try {
        // A size of zero or less is left to the sink, which refuses a zero size.
        const std::int64_t megabytes = settings.get_rotate_size();
        const std::uint64_t size = megabytes > 0 ? static_cast<std::uint64_t>(megabytes) * 1048576u : 0u;
        const std::string file = std::string(settings.get_directory()) + "/" + name + ".log";
        const auto count = static_cast<std::size_t>(settings.get_rotate_count());
        std::shared_ptr<spdlog::logger> logger;
        {
            const FifoHold hold(file);
            logger = CreateLogger(name, file, size, count);
        }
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
