// Small POSIX file helpers: an owned descriptor and reads that survive
// signals and short counts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace talvern {

// Owns one file descriptor and closes it when it goes. -1 owns nothing.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

private:
    int m_fd;
};

// Reads until `size` bytes are in or the end of the file comes, again after
// a signal or a short read. The count read (less than `size` only at the
// end), or -1 with errno set on an error.
ssize_t ReadFully(int fd, void* into, std::size_t size) noexcept;

// The same from byte `offset` on, leaving the file position alone (pread).
// A byte whose offset the file offset type cannot hold is never read: -1
// with EOVERFLOW, not the end of the file.
ssize_t ReadFullyAt(int fd, void* into, std::size_t size, std::uint64_t offset) noexcept;

}  // namespace talvern
