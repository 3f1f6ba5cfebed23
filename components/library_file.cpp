#include "components/library_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "common/file_io.h"
#include "components/elf_headers.h"

namespace talvern {
namespace {

// The first read: the ELF header and, as linkers lay files out, the program
// header table right behind it.
constexpr std::size_t kHeadSize = 2048;

std::string Refused(const char* path, const std::string& problem) { return std::string(path) + ": " + problem; }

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
    if (got < 0) return {};
    const std::optional<Elf64_Ehdr> header = elf::ExaminedHeader(head, static_cast<std::size_t>(got));
    if (!header) return {};
    if (std::string problem = elf::TableBoundsProblem(*header, size); !problem.empty()) return Refused(path, problem);
    if (std::string problem = elf::CountProblem(*header); !problem.empty()) return Refused(path, problem);

    // Inside the file and of a bounded size: read a second time only when
    // it lies beyond the first read. A file that changed since stat is left
    // to dlopen.
    const std::uint64_t tableSize = elf::TableSize(*header);
    std::vector<unsigned char> external;
    const unsigned char* bytes = nullptr;
    if (header->e_phoff + tableSize <= static_cast<std::uint64_t>(got)) {
        bytes = head + header->e_phoff;
    } else {
        external.resize(tableSize);
        if (ReadFullyAt(fd.get(), external.data(), tableSize, header->e_phoff) != static_cast<ssize_t>(tableSize)) {
            return {};
        }
        bytes = external.data();
    }
    const elf::ProgramHeaders table(bytes, header->e_phnum);
    if (std::string problem = elf::SegmentProblem(table, size); !problem.empty()) return Refused(path, problem);
    if (std::string problem = elf::LayoutProblem(*header, table); !problem.empty()) return Refused(path, problem);
    return {};
}

}  // namespace talvern
