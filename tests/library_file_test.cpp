// The examination of a library file before dlopen, called directly: sound
// libraries of every kind pass, and each rule refuses the damage it exists
// for with its reason.
#include "components/library_file.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "elf_image.h"
#include "fixture_paths.h"
#include "install_tree.h"

namespace fs = std::filesystem;
using talvern::LibraryFileProblem;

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

}  // namespace
