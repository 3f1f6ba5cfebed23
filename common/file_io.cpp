#include "common/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace talvern {

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

namespace {

// `step(bytes, count, done)` reads once, as read(2) or pread(2) would.
template <typename Step>
ssize_t Fill(void* into, std::size_t size, Step step) noexcept {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = step(bytes + done, size - done, done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t ReadFully(int fd, void* into, std::size_t size) noexcept {
    return Fill(into, size, [fd](unsigned char* at, std::size_t count, std::size_t) { return ::read(fd, at, count); });
}

ssize_t ReadFullyAt(int fd, void* into, std::size_t size, std::uint64_t offset) noexcept {
    constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    return Fill(into, size, [fd, offset](unsigned char* at, std::size_t count, std::size_t done) -> ssize_t {
        if (offset > kMaxOffset || done > kMaxOffset - offset) {
            errno = EOVERFLOW;
            return -1;
        }
        return ::pread(fd, at, count, static_cast<off_t>(offset + done));
    });
}

}  // namespace talvern
