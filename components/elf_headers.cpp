#include "components/elf_headers.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

namespace talvern::elf {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif

static_assert(sizeof(void*) == 8, "the files examined are those of a 64-bit machine");

// Where user space ends: no mapping of a library reaches past it, so no
// segment of a library may end beyond it either.
#if defined(__x86_64__)
// 47 bits with four-level page tables; five-level ones map higher only on request.
constexpr std::uint64_t kUserSpaceEnd = std::uint64_t{1} << 47;
#elif defined(__aarch64__)
constexpr std::uint64_t kUserSpaceEnd = std::uint64_t{1} << 48;
#else
#error "the end of this machine's user address space is not known"
#endif

std::uint64_t PageSize() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }

std::uint64_t PageUp(std::uint64_t address, std::uint64_t page) { return (address + page - 1) / page * page; }

// `end` may lie past 2^64: it is summed without wrapping.
std::string Truncated(const char* what, unsigned __int128 end, std::uint64_t size) {
    return fmt::format("truncated: {} ends at byte {}, the file has {}", what, end, size);
}

const char* TypeName(Elf64_Word type) {
    switch (type) {
        case PT_LOAD: return "PT_LOAD";
        case PT_DYNAMIC: return "PT_DYNAMIC";
        case PT_INTERP: return "PT_INTERP";
        case PT_NOTE: return "PT_NOTE";
        case PT_PHDR: return "PT_PHDR";
        case PT_TLS: return "PT_TLS";
        case PT_GNU_EH_FRAME: return "PT_GNU_EH_FRAME";
        case PT_GNU_PROPERTY: return "PT_GNU_PROPERTY";
        case PT_GNU_RELRO: return "PT_GNU_RELRO";
        default: return "?";
    }
}

// "program header 3 (PT_LOAD: offset 0x4d28, address 0x5d28, 920 bytes in
// the file, 928 in memory)"
std::string Entry(std::size_t index, const Elf64_Phdr& entry) {
    return fmt::format("program header {} ({}: offset {:#x}, address {:#x}, {} bytes in the file, {} in memory)", index,
                       TypeName(entry.p_type), entry.p_offset, entry.p_vaddr, entry.p_filesz, entry.p_memsz);
}

// Whether `size` bytes from `at` on fit into `room` bytes.
bool Within(std::uint64_t at, std::uint64_t size, std::uint64_t room) { return at <= room && size <= room - at; }

// Whether `part` lies inside the loadable segment `segment`, which ends
// inside the user address space. What the loader or the unwinder reads of it
// is its memory, which must come from the file at the segment's own distance
// between offset and address; but PT_TLS's memory is each thread's own
// block, filled from its bytes in the file, and PT_GNU_RELRO names memory to
// protect, whatever fills it. The loader protects the whole pages from the
// one that holds its start up to the one that holds its end, and some
// linkers round that end up to a page, past the segment's memory: it must
// start in the segment's memory and end inside the segment's last page.
bool Inside(const Elf64_Phdr& part, const Elf64_Phdr& segment) {
    if (part.p_type == PT_GNU_RELRO) {
        const std::uint64_t segmentEnd = segment.p_vaddr + segment.p_memsz;
        return part.p_vaddr >= segment.p_vaddr && part.p_vaddr <= segmentEnd &&
               Within(part.p_vaddr, part.p_memsz, PageUp(segmentEnd, PageSize()));
    }
    const std::uint64_t size = part.p_type == PT_TLS ? part.p_filesz : std::max(part.p_filesz, part.p_memsz);
    // The address is compared after the offset is found inside the
    // segment's file part, which lies inside the user address space.
    return part.p_offset >= segment.p_offset && Within(part.p_offset - segment.p_offset, size, segment.p_filesz) &&
           part.p_vaddr - segment.p_vaddr == part.p_offset - segment.p_offset;
}

bool InsideASegment(const Elf64_Phdr& part, const ProgramHeaders& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Elf64_Phdr segment = table[i];
        if (segment.p_type == PT_LOAD && Inside(part, segment)) return true;
    }
    return false;
}

}  // namespace

std::optional<Elf64_Ehdr> ExaminedHeader(const unsigned char* head, std::size_t size) noexcept {
    if (size < sizeof(Elf64_Ehdr)) return std::nullopt;
    Elf64_Ehdr header;
    std::memcpy(&header, head, sizeof header);
    // Another format or class, the other byte order or an entry size that
    // is not this class's: dlopen reports each well by itself.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != kNativeData || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return std::nullopt;
    }
    return header;
}

std::string TableBoundsProblem(const Elf64_Ehdr& header, std::uint64_t fileSize) {
    // dlopen adds the table's size to e_phoff without a check: a sum that
    // wraps makes it read far outside its buffer, one past the end of the
    // file makes it fail only after it has reserved the whole table on the
    // stack.
    const unsigned __int128 end = static_cast<unsigned __int128>(header.e_phoff) + TableSize(header);
    return end <= fileSize ? std::string() : Truncated("the program header table", end, fileSize);
}

// The dynamic loader copies a program header table that does not lie within
// the first few hundred bytes of the file onto the calling thread's stack,
// e_phnum × 56 bytes (PN_XNUM taken as it stands), before it looks at a
// single entry: 65535 entries take 3.5 MiB and overrun any thread's stack.
// Real libraries have fewer than 20. Measured with a start of the service on
// a thread of its own: with a sound library it needs 73 KiB of stack (it
// dies on 72 KiB), and on 73 KiB it still loads one with 128 entries moved
// to its end; on 96 KiB 512 entries load and 1024 end the process, on
// 512 KiB 4096 load and 8192 do not.
std::string CountProblem(const Elf64_Ehdr& header) {
    if (header.e_phnum <= kMaxProgramHeaders) return {};
    return fmt::format("{} program headers, more than the {} that a library may have", header.e_phnum,
                       kMaxProgramHeaders);
}

std::string SegmentProblem(const ProgramHeaders& table, std::uint64_t fileSize) {
    // Touching a mapping past the end of the file raises SIGBUS. Checked over
    // all segments first: a copy cut short is the commonest damage.
    unsigned __int128 furthest = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Elf64_Phdr segment = table[i];
        if (segment.p_type != PT_LOAD) continue;
        furthest = std::max(furthest, static_cast<unsigned __int128>(segment.p_offset) + segment.p_filesz);
    }
    if (furthest > fileSize) return Truncated("a loadable segment", furthest, fileSize);

    // dlopen reserves one range from the first segment's start to the last
    // one's end and maps each segment into it in turn, whole pages, the file
    // part first: a segment out of order, on another's pages or with more
    // file than memory lands outside the range or on its neighbour.
    const std::uint64_t page = PageSize();
    std::optional<std::size_t> previous;
    std::uint64_t previousStart = 0;
    std::uint64_t previousEnd = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Elf64_Phdr segment = table[i];
        if (segment.p_type != PT_LOAD) continue;
        if (segment.p_filesz > segment.p_memsz) {
            return fmt::format("{} has more bytes in the file than in memory", Entry(i, segment));
        }
        const unsigned __int128 end = static_cast<unsigned __int128>(segment.p_vaddr) + segment.p_memsz;
        if (end > kUserSpaceEnd) {
            return fmt::format("{} ends at address {:#x}, past the user address space", Entry(i, segment), end);
        }
        const std::uint64_t start = segment.p_vaddr / page * page;
        if (previous && start < previousEnd) {
            return fmt::format("{} lies inside or below the pages of program header {} ({:#x} to {:#x})",
                               Entry(i, segment), *previous, previousStart, previousEnd);
        }
        previous = i;
        previousStart = start;
        previousEnd = PageUp(static_cast<std::uint64_t>(end), page);
    }
    return previous ? std::string() : "no loadable segment";
}

std::string LayoutProblem(const Elf64_Ehdr& header, const ProgramHeaders& table) {
    std::optional<std::size_t> dynamic;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Elf64_Phdr part = table[i];
        switch (part.p_type) {
            case PT_DYNAMIC:
                // dlopen would take the last one.
                if (dynamic) return fmt::format("more than one PT_DYNAMIC (program headers {} and {})", *dynamic, i);
                dynamic = i;
                break;
            case PT_PHDR:
                // dlopen reads the table again through it.
                if (part.p_offset != header.e_phoff || part.p_filesz != TableSize(header)) {
                    return fmt::format("{} does not describe the program header table ({} bytes at offset {:#x})",
                                       Entry(i, part), TableSize(header), header.e_phoff);
                }
                break;
            case PT_TLS:
                if (part.p_memsz == 0) continue;  // dlopen passes over an empty one
                break;
            case PT_INTERP:
            case PT_NOTE:
            case PT_GNU_EH_FRAME:
            case PT_GNU_PROPERTY:
            case PT_GNU_RELRO:
                break;
            default:
                continue;
        }
        if (!InsideASegment(part, table)) {
            return fmt::format("{} lies in the {} of no loadable segment", Entry(i, part),
                               part.p_type == PT_GNU_RELRO ? "memory" : "file-backed part");
        }
    }
    return {};
}

}  // namespace talvern::elf
