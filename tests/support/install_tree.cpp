/*
 * Builds a temporary installation tree, runs programs in child processes and collects their exit
 * status and output. For a child case, runChild copies the running test executable into the tree
 * and passes the case name in an environment variable; main in the copy sees that variable and
 * calls the registered function instead of the tests. The registry is filled by static registrars,
 * so it is complete before main looks a name up.
 */
#include "install_tree.h"

#include <fcntl.h>
#include <link.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace talvern::test {
namespace {

// A function-local static is built on first use. Registrars run during static initialisation,
// possibly from other source files, where a plain global map might not exist yet.
std::map<std::string, ChildFunction>& children() {
    static std::map<std::string, ChildFunction> registry;
    return registry;
}

constexpr const char* kChildVariable = "TALVERN_TEST_CHILD";

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildFunction function) { children()[name] = function; }

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string PreloadValue(const fs::path& library) {
    std::string value;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const std::string name = fs::path(info->dlpi_name).filename().string();
            if (name.rfind("libasan.so", 0) == 0 || name.rfind("libtsan.so", 0) == 0) {
                *static_cast<std::string*>(data) += std::string(info->dlpi_name) + ":";
            }
            return 0;
        },
        &value);
    value += library.string();
    if (const char* inherited = std::getenv("LD_PRELOAD"); inherited != nullptr && *inherited != '\0') {
        value += std::string(":") + inherited;
    }
    return value;
}

InstallTree::InstallTree() {
    std::string pattern = (fs::temp_directory_path() / "talvern-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Symbolic links are resolved so that the root matches the path a child reads from
    // /proc/self/exe.
    root_ = fs::canonical(pattern);
    // mkdtemp creates the directory with mode 0700; this makes it 0755, so a child running as
    // "nobody" can enter it.
    fs::permissions(root_, fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "etc");
}

InstallTree::~InstallTree() {
    std::error_code ignored;
    // A test may have taken permissions away from the root; without them the removal would fail.
    // Errors are dropped because a destructor must not throw.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

fs::path InstallTree::write(const fs::path& relative, const std::string& content) const {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string InstallTree::read(const fs::path& relative) const { return ReadFile(root_ / relative); }

bool InstallTree::exists(const fs::path& relative) const { return fs::exists(root_ / relative); }

fs::path InstallTree::copy(const fs::path& from, const fs::path& relative) const {
    const fs::path to = root_ / relative;
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

ChildResult InstallTree::runChild(const std::string& name, const ChildOptions& options) const {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path copy = root_ / "bin" / self.filename();
    if (!fs::exists(copy)) this->copy(self, copy.lexically_relative(root_));
    ChildOptions withName = options;
    withName.env.emplace_back(kChildVariable, name);
    if (options.wrapper.empty()) return run(copy, {}, withName);
    // The wrapper's first element is the program and the rest come before the copy:
    // {"/usr/bin/env", "-i"} runs as "/usr/bin/env -i <copy>".
    std::vector<std::string> args(options.wrapper.begin() + 1, options.wrapper.end());
    args.push_back(copy.string());
    return run(options.wrapper.front(), args, withName);
}

ChildResult InstallTree::run(const fs::path& program, const std::vector<std::string>& args,
                             const ChildOptions& options) {
    char outputPattern[] = "/tmp/talvern-output-XXXXXX";
    const int outputFd = mkstemp(outputPattern);
    if (outputFd < 0) throw std::runtime_error("mkstemp failed");
    // The open descriptor keeps the nameless file alive until it is closed. Unlike a pipe, a file
    // cannot fill up and block the child while the parent is still waiting for it to exit.
    unlink(outputPattern);

    std::vector<std::string> argvStrings{program.string()};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argvStrings, which must not change from here until execv.
    for (std::string& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outputFd, STDOUT_FILENO);
        dup2(outputFd, STDERR_FILENO);
        for (const auto& [key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.unprivileged) {
            const passwd* nobody = getpwnam("nobody");
            // Groups go first and the user last, since after setuid the process may no longer
            // change its groups.
            if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
                setuid(nobody->pw_uid) != 0) {
                _exit(125);
            }
        }
        // No PATH search takes place, so the program, or a wrapper's first element, has to be a
        // path. Exit codes 125, 126 and 127 tell a failed privilege drop, chdir and exec apart.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ChildResult result;
    // A child killed by signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child shares this file offset, which its writes have moved to the end.
    lseek(outputFd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(outputFd, buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    close(outputFd);
    return result;
}

}  // namespace talvern::test

// The tests' main: a process started by runChild runs its child case only.
int main(int argc, char** argv) {
    // Checked before the test framework is set up, so a child runs no tests; an unregistered name
    // exits with 124.
    if (const char* name = std::getenv(talvern::test::kChildVariable)) {
        auto& registry = talvern::test::children();
        auto it = registry.find(name);
        if (it == registry.end()) return 124;
        return it->second();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
