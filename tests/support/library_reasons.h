// The reasons for which the loader refuses a library file before dlopen,
// as tests expect them after "<path>: ".
#pragma once

#include <elf.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "elf_image.h"

namespace talvern::test {

// How the reasons name entry `index` of a table: "program header 3 (PT_LOAD:
// offset 0x4d28, address 0x5d28, 920 bytes in the file, 928 in memory)".
inline std::string EntryText(std::size_t index, const Elf64_Phdr& entry) {
    const char* type = "?";
    switch (entry.p_type) {
        case PT_LOAD: type = "PT_LOAD"; break;
        case PT_DYNAMIC: type = "PT_DYNAMIC"; break;
        case PT_INTERP: type = "PT_INTERP"; break;
        case PT_NOTE: type = "PT_NOTE"; break;
        case PT_PHDR: type = "PT_PHDR"; break;
        case PT_TLS: type = "PT_TLS"; break;
        case PT_GNU_EH_FRAME: type = "PT_GNU_EH_FRAME"; break;
        case PT_GNU_PROPERTY: type = "PT_GNU_PROPERTY"; break;
        case PT_GNU_RELRO: type = "PT_GNU_RELRO"; break;
    }
    return fmt::format("program header {} ({}: offset {:#x}, address {:#x}, {} bytes in the file, {} in memory)", index,
                       type, entry.p_offset, entry.p_vaddr, entry.p_filesz, entry.p_memsz);
}

// `end` may lie past 2^64.
inline std::string TruncatedReason(const char* what, unsigned __int128 end, std::uint64_t size) {
    return fmt::format("truncated: {} ends at byte {}, the file has {}", what, end, size);
}

inline std::string TableEndReason(std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
    const unsigned __int128 end = static_cast<unsigned __int128>(offset) + count * sizeof(Elf64_Phdr);
    return TruncatedReason("the program header table", end, size);
}

inline std::string CountReason(std::uint64_t count) {
    return fmt::format("{} program headers, more than the 128 that a library may have", count);
}

// The first entry of `type`, which names a part of the image, lies in no
// loadable segment.
inline std::string OutsideReason(const std::vector<Elf64_Phdr>& table, Elf64_Word type) {
    const std::size_t index = EntryOf(table, type);
    return EntryText(index, table[index]) + " lies in the " + (type == PT_GNU_RELRO ? "memory" : "file-backed part") +
           " of no loadable segment";
}

inline std::string MoreFileThanMemoryReason(const std::vector<Elf64_Phdr>& table, std::size_t index) {
    return EntryText(index, table[index]) + " has more bytes in the file than in memory";
}

inline std::string PastUserSpaceReason(const std::vector<Elf64_Phdr>& table, std::size_t index) {
    const unsigned __int128 end = static_cast<unsigned __int128>(table[index].p_vaddr) + table[index].p_memsz;
    return fmt::format("{} ends at address {:#x}, past the user address space", EntryText(index, table[index]), end);
}

// Loadable segment `index` starts on or below the pages of `previous`.
inline std::string OnPagesBelowReason(const std::vector<Elf64_Phdr>& table, std::size_t index, std::size_t previous) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const Elf64_Phdr& before = table[previous];
    return fmt::format("{} lies inside or below the pages of program header {} ({:#x} to {:#x})",
                       EntryText(index, table[index]), previous, before.p_vaddr / page * page,
                       PageUp(before.p_vaddr + before.p_memsz));
}

inline std::string SecondDynamicReason(std::size_t first, std::size_t second) {
    return fmt::format("more than one PT_DYNAMIC (program headers {} and {})", first, second);
}

inline std::string NotTheTableReason(const std::vector<Elf64_Phdr>& table, std::size_t index,
                                     const Elf64_Ehdr& header) {
    return fmt::format("{} does not describe the program header table ({} bytes at offset {:#x})",
                       EntryText(index, table[index]), header.e_phnum * sizeof(Elf64_Phdr), header.e_phoff);
}

// One to three fields of an ELF file's program header table changed by
// `damage`, and the reason for which the loader refuses the result, empty
// for one that passes.
struct LayoutDamage {
    const char* name;
    void (*damage)(std::vector<Elf64_Phdr>&);
    std::string (*reason)(const std::vector<Elf64_Phdr>& damaged, const Elf64_Ehdr& header);
};

inline void PrintTo(const LayoutDamage& c, std::ostream* out) { *out << c.name; }

// Applies `c` to the ELF file `bytes`; the reason expected for the result.
inline std::string ApplyLayoutDamage(const LayoutDamage& c, std::string& bytes) {
    std::vector<Elf64_Phdr> table = ProgramHeaders(bytes);
    c.damage(table);
    SetProgramHeaders(bytes, table);
    return c.reason(table, ElfHeader(bytes));
}

}  // namespace talvern::test
