#include "components/library_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/file_io.h"

namespace talvern {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif

#if defined(__x86_64__)
constexpr Elf64_Half kNativeMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kNativeMachine = EM_AARCH64;
#else
constexpr Elf64_Half kNativeMachine = EM_NONE;  // no 64-bit file is taken as this machine's
#endif

// The dynamic loader copies a program header table that does not lie within
// the first few hundred bytes of the file onto the calling thread's stack,
// e_phnum × 56 bytes, before it looks at a single entry; 65535 entries take
// 3.5 MiB and overrun any thread's stack. Real libraries have fewer than 20
// entries; 128 (7 KiB) leaves them ample room and still fits a thread with
// as little as 64 KiB of stack beside what dlopen itself needs.
constexpr std::uint64_t kMaxProgramHeaders = 128;

// The first read: the ELF header and, as linkers lay files out, the program
// header table right behind it.
constexpr std::size_t kHeadSize = 2048;

std::string Decimal(unsigned __int128 value) {
    char digits[40];
    char* at = digits + sizeof digits;
    do {
        *--at = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(at, digits + sizeof digits);
}

// `end` may lie past 2^64: a table's end is summed without wrapping.
std::string Truncated(const char* path, const char* what, unsigned __int128 end, std::uint64_t size) {
    return std::string(path) + ": truncated: " + what + " ends at byte " + Decimal(end) + ", the file has " +
           std::to_string(size);
}

// True when dlopen would go on to read the program header table of this
// header: everything it checks before that matches. Where something does
// not, dlopen refuses the file with a text of its own.
bool LoaderReadsTable(const Elf64_Ehdr& header) {
    const unsigned char abi = header.e_ident[EI_OSABI];
    return header.e_ident[EI_VERSION] == EV_CURRENT && (abi == ELFOSABI_SYSV || abi == ELFOSABI_GNU) &&
           header.e_version == EV_CURRENT && header.e_machine == kNativeMachine &&
           (header.e_type == ET_DYN || header.e_type == ET_EXEC);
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
    const FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    const auto size = static_cast<std::uint64_t>(status.st_size);

    alignas(Elf64_Phdr) unsigned char head[kHeadSize];
    const ssize_t got = ReadFullyAt(fd.get(), head, sizeof head, 0);
    if (got < static_cast<ssize_t>(sizeof(Elf64_Ehdr))) return {};
    Elf64_Ehdr header;
    std::memcpy(&header, head, sizeof header);
    // Another format or class, the other byte order, an entry size that is
    // not this class's, or no table: dlopen reports each well by itself.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != kNativeData || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum == 0) {
        return {};
    }

    // dlopen takes e_phnum as it stands (PN_XNUM included) and adds the
    // table's size to e_phoff without a check: a sum that wraps makes it read
    // far outside its buffer, one past the end of the file makes it fail
    // only after it has reserved the whole table on the stack.
    const bool loaderReadsTable = LoaderReadsTable(header);
    const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    const unsigned __int128 tableEnd = static_cast<unsigned __int128>(header.e_phoff) + tableSize;
    if (tableEnd > size) {
        return loaderReadsTable ? Truncated(path, "the program header table", tableEnd, size)
                                : std::string();
    }
    const bool tooMany = loaderReadsTable && header.e_phnum > kMaxProgramHeaders;
    if (header.e_phnum == PN_XNUM && !tooMany) return {};

    std::vector<Elf64_Phdr> external;
    const unsigned char* table;
    if (tableEnd <= static_cast<std::uint64_t>(got)) {
        table = head + header.e_phoff;
    } else {
        external.resize(header.e_phnum);
        if (ReadFullyAt(fd.get(), external.data(), tableSize, header.e_phoff) != static_cast<ssize_t>(tableSize)) {
            return {};
        }
        table = reinterpret_cast<const unsigned char*>(external.data());
    }

    // The furthest byte that a loadable segment needs: touching a mapping
    // past the end of the file raises SIGBUS.
    std::uint64_t furthest = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, table + i * sizeof segment, sizeof segment);
        if (segment.p_type != PT_LOAD) continue;
        std::uint64_t end = 0;
        if (__builtin_add_overflow(segment.p_offset, segment.p_filesz, &end)) {
            end = std::numeric_limits<std::uint64_t>::max();
        }
        if (end > furthest) furthest = end;
    }
    if (furthest > size) return Truncated(path, "a loadable segment", furthest, size);
    if (tooMany) {
        return std::string(path) + ": " + std::to_string(header.e_phnum) + " program headers, more than the " +
               std::to_string(kMaxProgramHeaders) + " that a library may have";
    }
    return {};
}

}  // namespace talvern
