// The examination of a library's ELF header and program header table, as
// the dynamic loader and the unwinder rely on them, before dlopen. Each step
// is empty when it finds nothing wrong and otherwise says what is; the
// caller puts the file's path in front.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace talvern::elf {

// More program headers than real libraries ever have (fewer than 20); see
// the count step.
inline constexpr std::uint64_t kMaxProgramHeaders = 128;

// The size of the program header table that `header` announces.
inline std::uint64_t TableSize(const Elf64_Ehdr& header) { return std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr); }

// The program header table as read from the file. The entries are copied
// out one by one: the table need not be aligned where it was read to.
class ProgramHeaders {
public:
    ProgramHeaders(const unsigned char* bytes, std::size_t count) noexcept : m_bytes(bytes), m_count(count) {}

    std::size_t size() const noexcept { return m_count; }
    Elf64_Phdr operator[](std::size_t index) const noexcept {
        Elf64_Phdr entry;
        std::memcpy(&entry, m_bytes + index * sizeof entry, sizeof entry);
        return entry;
    }

private:
    const unsigned char* m_bytes;
    std::size_t m_count;
};

// The header: the ELF header at the start of the `size` bytes read from the
// file's start, when the steps below apply to it: an ELF file of this
// machine's class and byte order whose table entries have this class's
// size, whatever the rest of the header says. Nothing otherwise (the file
// is left to dlopen and its own text).
std::optional<Elf64_Ehdr> ExaminedHeader(const unsigned char* head, std::size_t size) noexcept;

// From the header alone, before anything of the table is read: the table
// must lie wholly inside the file of `fileSize` bytes, and have no more
// than kMaxProgramHeaders entries.
std::string TableBoundsProblem(const Elf64_Ehdr& header, std::uint64_t fileSize);
std::string CountProblem(const Elf64_Ehdr& header);

// The loadable segments: at least one; none reaching past the end of the
// file or with more bytes in the file than in memory; each ending inside
// the user address space; in ascending order and apart once rounded to
// pages.
std::string SegmentProblem(const ProgramHeaders& table, std::uint64_t fileSize);

// The headers that name a part of the image, each inside one loadable
// segment: inside its file-backed part, at the same distance between file
// offset and address, where the bytes come from the file; for PT_GNU_RELRO,
// from inside its memory to no further than its last page. At most one PT_DYNAMIC; a PT_PHDR describes the table.
// Only for a table in which SegmentProblem found nothing wrong.
std::string LayoutProblem(const Elf64_Ehdr& header, const ProgramHeaders& table);

}  // namespace talvern::elf
