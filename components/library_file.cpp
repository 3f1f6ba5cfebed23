#include "components/library_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace talvern {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// True when all `size` bytes at `offset` were read.
bool ReadAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The furthest byte that a loadable segment needs, or 0 when the headers
// cannot be read (dlopen then gives its own reason). The program headers
// usually follow the ELF header closely: one read takes both.
std::uint64_t LoadableEnd(int fd) {
    alignas(Elf64_Phdr) unsigned char head[2048];
    ssize_t got;
    do {
        got = pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof(Elf64_Ehdr))) return 0;
    Elf64_Ehdr header;
    std::memcpy(&header, head, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != kNativeData || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum == 0 || header.e_phnum == PN_XNUM) {
        return 0;
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    const std::size_t tableSize = segments.size() * sizeof(Elf64_Phdr);
    if (header.e_phoff <= static_cast<std::uint64_t>(got) &&
        tableSize <= static_cast<std::uint64_t>(got) - header.e_phoff) {
        std::memcpy(segments.data(), head + header.e_phoff, tableSize);
    } else if (!ReadAt(fd, segments.data(), tableSize, header.e_phoff)) {
        return 0;
    }
    std::uint64_t furthest = 0;
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type != PT_LOAD) continue;
        std::uint64_t end = 0;
        if (__builtin_add_overflow(segment.p_offset, segment.p_filesz, &end)) {
            end = std::numeric_limits<std::uint64_t>::max();
        }
        if (end > furthest) furthest = end;
    }
    return furthest;
}

}  // namespace

std::string LibraryFileProblem(const char* path) {
    struct stat status;
    // Missing, unreachable or a directory: dlopen's own texts say it best.
    if (stat(path, &status) != 0 || S_ISDIR(status.st_mode)) return {};
    if (!S_ISREG(status.st_mode)) return std::string(path) + ": not a regular file";

    // Unreadable: dlopen fails on it too, with its own text. The size is the
    // one that stat saw: dlopen opens the path again anyway, so checking the
    // opened file once more would close no gap.
    const Descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {};

    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t needed = LoadableEnd(fd.get());
    if (needed <= size) return {};
    return std::string(path) + ": truncated: a loadable segment ends at byte " + std::to_string(needed) +
           ", the file has " + std::to_string(size);
}

}  // namespace talvern
