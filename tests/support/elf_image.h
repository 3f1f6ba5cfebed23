// A 64-bit ELF file held in a string, as the tests damage copies of the
// fixture plugin: its header, its program header table, and the table moved
// to the end of the file.
#pragma once

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

namespace talvern::test {

inline Elf64_Ehdr ElfHeader(const std::string& bytes) {
    Elf64_Ehdr header{};
    if (bytes.size() >= sizeof header) std::memcpy(&header, bytes.data(), sizeof header);
    return header;
}

inline void SetElfHeader(std::string& bytes, const Elf64_Ehdr& header) {
    std::memcpy(bytes.data(), &header, sizeof header);
}

// The entries of the program header table, as the header places them.
inline std::vector<Elf64_Phdr> ProgramHeaders(const std::string& bytes) {
    const Elf64_Ehdr header = ElfHeader(bytes);
    std::vector<Elf64_Phdr> table(header.e_phnum);
    std::memcpy(table.data(), bytes.data() + header.e_phoff, table.size() * sizeof(Elf64_Phdr));
    return table;
}

// `bytes` padded to 8 bytes with `table` behind, and the header pointing
// at it (e_phoff and e_phnum).
inline std::string WithTableAtEnd(std::string bytes, const std::vector<Elf64_Phdr>& table) {
    Elf64_Ehdr header = ElfHeader(bytes);
    bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
    header.e_phoff = bytes.size();
    header.e_phnum = static_cast<Elf64_Half>(table.size());
    SetElfHeader(bytes, header);
    bytes.append(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(Elf64_Phdr));
    return bytes;
}

}  // namespace talvern::test
