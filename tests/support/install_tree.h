// A throw-away installation tree in a temporary directory, and child
// processes run from a copy of an executable inside it (the installation
// root is found from the running executable, so a test that needs a root
// of its own runs in such a child).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace talvern::test {

struct ChildOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    std::filesystem::path cwd;                            // working directory, when not empty
    bool unprivileged = false;                            // drop to user and group "nobody" first
    std::vector<std::string> wrapper;                     // runChild: run the copy under this command
};

struct ChildResult {
    int status = -1;     // exit code, or 128 + signal
    std::string output;  // standard output and error together
};

class InstallTree {
public:
    InstallTree();  // <tmp>/talvern-XXXXXX with bin/ and etc/
    ~InstallTree();
    InstallTree(const InstallTree&) = delete;
    InstallTree& operator=(const InstallTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(const std::filesystem::path& relative) const { return root_ / relative; }

    // Writes a file (parents created) and returns its full path.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;
    std::string read(const std::filesystem::path& relative) const;
    bool exists(const std::filesystem::path& relative) const;

    // Copies a file into the tree (parents created), keeping its mode.
    std::filesystem::path copy(const std::filesystem::path& from, const std::filesystem::path& relative) const;

    // Copies the running test executable to bin/<its name> (once) and runs
    // the child case `name` there (see TALVERN_CHILD below).
    ChildResult runChild(const std::string& name, const ChildOptions& options = {}) const;

    // Runs any program with arguments, waiting for it.
    static ChildResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const ChildOptions& options = {});

private:
    std::filesystem::path root_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// The LD_PRELOAD value for a child that preloads `library`. A sanitizer
// runtime that this process runs with must come first in a child's initial
// library list, so it leads.
std::string PreloadValue(const std::filesystem::path& library);

using ChildFunction = int (*)();
struct ChildRegistrar {
    ChildRegistrar(const char* name, ChildFunction function);
};

}  // namespace talvern::test

// Defines a child case: a function that runs, instead of the tests, in a
// process started by InstallTree::runChild(name). Its result is the exit code.
#define TALVERN_CHILD(name)                                                                \
    static int talvern_child_##name();                                                     \
    static const ::talvern::test::ChildRegistrar talvern_child_registrar_##name(#name,      \
                                                                                &talvern_child_##name); \
    static int talvern_child_##name()
