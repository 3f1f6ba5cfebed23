// The examination of a library file before dlopen, called directly: sound
// libraries of every kind pass, and each rule refuses the damage it exists
// for with its reason.
#include "components/library_file.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "elf_image.h"
#include "fixture_paths.h"
#include "install_tree.h"
#include "library_reasons.h"

namespace fs = std::filesystem;
using talvern::LibraryFileProblem;
using talvern::test::ApplyLayoutDamage;
using talvern::test::EntryOf;
using talvern::test::LoadEntry;
using talvern::test::kUnmappedAddress;
using talvern::test::LayoutDamage;
using talvern::test::OutsideReason;
using Table = std::vector<Elf64_Phdr>;

namespace {

// Whether `file` starts as an ELF file of this machine's class, which the
// check examines beyond its header.
bool IsElf64(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char ident[EI_NIDENT] = {};
    return in.read(ident, sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0 && ident[EI_CLASS] == ELFCLASS64;
}

bool NamedAsLibrary(const fs::path& file) {
    const std::string name = file.filename().string();
    return name.size() > 3 && (name.compare(name.size() - 3, 3, ".so") == 0 || name.find(".so.") != std::string::npos);
}

// Every regular file named as a shared library below `root`, once each.
void CollectLibraries(const fs::path& root, std::set<fs::path>& found) {
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
    for (; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error) || !NamedAsLibrary(it->path())) continue;
        const fs::path canonical = fs::canonical(it->path(), error);
        if (!error) found.insert(canonical);
        error.clear();
    }
}

// Hundreds of libraries of every origin that this machine has, and those
// the project builds: none of them is refused.
TEST(LibraryFileProblem, RefusesNoSharedLibraryOfThisMachine) {
    std::set<fs::path> libraries;
    for (const char* root : {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib", talvern::test::kBinaryDir}) {
        CollectLibraries(root, libraries);
    }
    std::size_t examined = 0;
    for (const fs::path& library : libraries) {
        if (!IsElf64(library)) continue;
        ++examined;
        EXPECT_EQ(LibraryFileProblem(library.c_str()), "");
    }
    std::cout << "examined " << examined << " 64-bit ELF libraries of " << libraries.size() << " files" << std::endl;
    EXPECT_GE(examined, 100u);
}


std::string Passes(const Table&, const Elf64_Ehdr&) { return {}; }

// The entry that the fixture does not need, made a PT_PHDR that describes
// the table, as in the first segment.
void DescribeTheTable(Table& t, const Elf64_Ehdr& h) {
    Elf64_Phdr& phdr = t[EntryOf(t, PT_GNU_STACK)];
    phdr.p_type = PT_PHDR;
    phdr.p_offset = h.e_phoff;
    phdr.p_vaddr = t[LoadEntry(t, 0)].p_vaddr + h.e_phoff;
    phdr.p_filesz = phdr.p_memsz = t.size() * sizeof(Elf64_Phdr);
}

Elf64_Ehdr FixtureHeader() { return talvern::test::ElfHeader(talvern::test::ReadFile(talvern::test::kFixturePlugin)); }

// The rules that the rows of damaged_files_test do not show by a crash.
const LayoutDamage kLayouts[] = {
    {"PT_INTERP outside every segment",
     [](Table& t) {
         Elf64_Phdr& note = t[EntryOf(t, PT_NOTE)];
         note.p_type = PT_INTERP;
         note.p_vaddr = kUnmappedAddress;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_INTERP); }},
    {"PT_TLS outside every segment",
     [](Table& t) {
         Elf64_Phdr& note = t[EntryOf(t, PT_NOTE)];
         note.p_type = PT_TLS;
         note.p_vaddr = kUnmappedAddress;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_TLS); }},
    // Its memory is each thread's block; only its file bytes are the segment's.
    {"PT_TLS with a block larger than its segment",
     [](Table& t) {
         Elf64_Phdr& note = t[EntryOf(t, PT_NOTE)];
         note.p_type = PT_TLS;
         note.p_memsz = std::uint64_t{1} << 40;
     },
     Passes},
    {"empty PT_TLS anywhere",
     [](Table& t) {
         Elf64_Phdr& stack = t[EntryOf(t, PT_GNU_STACK)];
         stack.p_type = PT_TLS;
         stack.p_vaddr = kUnmappedAddress;
     },
     Passes},
    {"PT_GNU_EH_FRAME outside every segment",
     [](Table& t) { t[EntryOf(t, PT_GNU_EH_FRAME)].p_vaddr = kUnmappedAddress; },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_GNU_EH_FRAME); }},
    {"PT_GNU_EH_FRAME at the wrong distance", [](Table& t) { t[EntryOf(t, PT_GNU_EH_FRAME)].p_offset += 0x10; },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_GNU_EH_FRAME); }},
    {"PT_GNU_EH_FRAME past its segment's file bytes",
     [](Table& t) {
         const Elf64_Phdr& segment = t[LoadEntry(t, 2)];
         t[EntryOf(t, PT_GNU_EH_FRAME)].p_filesz = segment.p_offset + segment.p_filesz;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_GNU_EH_FRAME); }},
    // As lld lays it out: the end rounded up to a page, past the segment's memory.
    {"PT_GNU_RELRO up to the end of its segment's last page",
     [](Table& t) {
         const Elf64_Phdr& data = t[LoadEntry(t, 3)];
         Elf64_Phdr& relro = t[EntryOf(t, PT_GNU_RELRO)];
         relro.p_memsz = talvern::test::PageUp(data.p_vaddr + data.p_memsz) - relro.p_vaddr;
     },
     Passes},
    {"PT_GNU_RELRO past the end of its segment's last page",
     [](Table& t) {
         const Elf64_Phdr& data = t[LoadEntry(t, 3)];
         Elf64_Phdr& relro = t[EntryOf(t, PT_GNU_RELRO)];
         relro.p_memsz = talvern::test::PageUp(data.p_vaddr + data.p_memsz) - relro.p_vaddr + 1;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_GNU_RELRO); }},
    // Whatever its size, the page that holds its start is made read-only.
    {"PT_GNU_RELRO starting in its segment's last page past its memory",
     [](Table& t) {
         const Elf64_Phdr& data = t[LoadEntry(t, 3)];
         Elf64_Phdr& relro = t[EntryOf(t, PT_GNU_RELRO)];
         relro.p_vaddr = data.p_vaddr + data.p_memsz + 1;
         relro.p_memsz = talvern::test::PageUp(relro.p_vaddr) - relro.p_vaddr;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_GNU_RELRO); }},
    {"PT_PHDR describing the table", [](Table& t) { DescribeTheTable(t, FixtureHeader()); }, Passes},
    {"PT_PHDR describing the table from outside every segment",
     [](Table& t) {
         DescribeTheTable(t, FixtureHeader());
         t[EntryOf(t, PT_PHDR)].p_vaddr = kUnmappedAddress;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_PHDR); }},
    {"PT_PHDR of part of the table",
     [](Table& t) {
         DescribeTheTable(t, FixtureHeader());
         t[EntryOf(t, PT_PHDR)].p_filesz -= sizeof(Elf64_Phdr);
     },
     [](const Table& t, const Elf64_Ehdr& h) { return talvern::test::NotTheTableReason(t, EntryOf(t, PT_PHDR), h); }},
    {"a last segment past the user address space", [](Table& t) { t[LoadEntry(t, 3)].p_vaddr = std::uint64_t{1} << 47; },
     [](const Table& t, const Elf64_Ehdr&) { return talvern::test::PastUserSpaceReason(t, LoadEntry(t, 3)); }},
    // dlopen maps whole pages: the second would be mapped over the first's last.
    {"segments apart but on one page",
     [](Table& t) {
         const Elf64_Phdr& text = t[LoadEntry(t, 1)];
         t[LoadEntry(t, 2)].p_vaddr = text.p_vaddr + text.p_memsz + 0x10;
     },
     [](const Table& t, const Elf64_Ehdr&) { return talvern::test::OnPagesBelowReason(t, LoadEntry(t, 2), LoadEntry(t, 1)); }},
    {"no loadable segment",
     [](Table& t) {
         for (Elf64_Phdr& entry : t) {
             if (entry.p_type == PT_LOAD) entry.p_type = PT_NULL;
         }
     },
     [](const Table&, const Elf64_Ehdr&) { return std::string("no loadable segment"); }},
    {"PT_GNU_STACK and an unknown type anywhere",
     [](Table& t) {
         t[EntryOf(t, PT_GNU_STACK)].p_vaddr = kUnmappedAddress;
         t[EntryOf(t, PT_NOTE)].p_type = PT_LOOS + 0x474e554;
         t[EntryOf(t, PT_LOOS + 0x474e554)].p_vaddr = kUnmappedAddress;
     },
     Passes},
};

// The same plugin as each linker lays it out passes and loads; lld, for one,
// rounds the end of PT_GNU_RELRO up to a page, past its segment's memory.
TEST(LibraryFileProblem, PassesThePluginAsEveryLinkerLaysItOut) {
    for (const char* library :
         {talvern::test::kFixturePlugin, talvern::test::kFixturePluginGold, talvern::test::kFixturePluginLld}) {
        SCOPED_TRACE(library);
        EXPECT_EQ(LibraryFileProblem(library), "");
        void* handle = dlopen(library, RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_NE(dlsym(handle, "VhCreateObject"), nullptr);
        dlclose(handle);
    }
}

TEST(LibraryFileProblem, ProgramHeadersAgainstTheLayout) {
    talvern::test::InstallTree tree;
    int file = 0;
    for (const LayoutDamage& c : kLayouts) {
        SCOPED_TRACE(c.name);
        std::string bytes = talvern::test::ReadFile(talvern::test::kFixturePlugin);
        const std::string reason = ApplyLayoutDamage(c, bytes);
        const std::string path = tree.write("lib" + std::to_string(++file) + ".so", bytes).string();
        EXPECT_EQ(LibraryFileProblem(path.c_str()), reason.empty() ? reason : path + ": " + reason);
    }
}

}  // namespace
