// A 64-bit ELF file held in a string, as the tests damage copies of the
// fixture plugin: its header, its program header table, and the table moved
// to the end of the file. Each helper throws on input that is too short or
// is no such file, so that a test built on a wrong image fails loudly
// instead of damaging zeros.
#pragma once

#include <elf.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace talvern::test {

inline Elf64_Ehdr ElfHeader(const std::string& bytes) {
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header) {
        throw std::runtime_error(fmt::format("ELF image: {} bytes, less than an ELF header", bytes.size()));
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        throw std::runtime_error("ELF image: not a 64-bit ELF file");
    }
    return header;
}

inline void SetElfHeader(std::string& bytes, const Elf64_Ehdr& header) {
    if (bytes.size() < sizeof header) {
        throw std::runtime_error(fmt::format("ELF image: {} bytes, less than an ELF header", bytes.size()));
    }
    std::memcpy(bytes.data(), &header, sizeof header);
}

namespace detail {

// The offset of the program header table, checked to lie inside `bytes`
// with `count` entries of this class's size.
inline std::size_t TableOffset(const std::string& bytes, const Elf64_Ehdr& header, std::size_t count) {
    if (header.e_phentsize != sizeof(Elf64_Phdr)) {
        throw std::runtime_error(fmt::format("ELF image: program header entries of {} bytes", header.e_phentsize));
    }
    if (header.e_phoff > bytes.size() || count > (bytes.size() - header.e_phoff) / sizeof(Elf64_Phdr)) {
        throw std::runtime_error(fmt::format("ELF image: {} program headers at offset {} run past its {} bytes", count,
                                             header.e_phoff, bytes.size()));
    }
    return static_cast<std::size_t>(header.e_phoff);
}

}  // namespace detail

// The entries of the program header table, as the header places them.
inline std::vector<Elf64_Phdr> ProgramHeaders(const std::string& bytes) {
    const Elf64_Ehdr header = ElfHeader(bytes);
    const std::size_t offset = detail::TableOffset(bytes, header, header.e_phnum);
    std::vector<Elf64_Phdr> table(header.e_phnum);
    std::memcpy(table.data(), bytes.data() + offset, table.size() * sizeof(Elf64_Phdr));
    return table;
}

// Writes `table` over the entries where the header places them; it has as
// many entries as the header says.
inline void SetProgramHeaders(std::string& bytes, const std::vector<Elf64_Phdr>& table) {
    const Elf64_Ehdr header = ElfHeader(bytes);
    if (table.size() != header.e_phnum) {
        throw std::runtime_error(fmt::format("ELF image: {} program headers for a table of {}", table.size(),
                                             header.e_phnum));
    }
    const std::size_t offset = detail::TableOffset(bytes, header, table.size());
    std::memcpy(bytes.data() + offset, table.data(), table.size() * sizeof(Elf64_Phdr));
}

// `bytes` padded to 8 bytes with `table` behind, and the header pointing
// at it (e_phoff and e_phnum).
inline std::string WithTableAtEnd(std::string bytes, const std::vector<Elf64_Phdr>& table) {
    Elf64_Ehdr header = ElfHeader(bytes);
    if (table.size() > PN_XNUM) throw std::runtime_error(fmt::format("ELF image: {} program headers", table.size()));
    bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
    header.e_phoff = bytes.size();
    header.e_phnum = static_cast<Elf64_Half>(table.size());
    SetElfHeader(bytes, header);
    bytes.append(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(Elf64_Phdr));
    return bytes;
}

// An address far above every segment of the fixture plugin.
inline constexpr std::uint64_t kUnmappedAddress = 0x10000000;

// The index of the `nth` entry (from 0) of `type` in `table`.
inline std::size_t EntryOf(const std::vector<Elf64_Phdr>& table, Elf64_Word type, std::size_t nth = 0) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].p_type == type && seen++ == nth) return i;
    }
    throw std::runtime_error(fmt::format("ELF image: {} program headers of type {:#x}, not {}", seen, type, nth + 1));
}

// Entry `nth` (from 0) of the loadable segments.
inline std::size_t LoadEntry(const std::vector<Elf64_Phdr>& table, std::size_t nth) {
    return EntryOf(table, PT_LOAD, nth);
}

// The end of the page that holds `address` - 1: where a mapping that ends at
// `address` ends.
inline std::uint64_t PageUp(std::uint64_t address) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return (address + page - 1) / page * page;
}

}  // namespace talvern::test
