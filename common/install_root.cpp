#include "common/install_root.h"

#include <unistd.h>

#include <string>

std::filesystem::path read_executable_link(const std::filesystem::path& link) {
    char buffer[1024] = {};
    // The last byte stays zero, so a target longer than 1023 bytes is cut
    // and the text always ends.
    if (readlink(link.c_str(), buffer, sizeof buffer - 1) == -1) return {};
    return std::filesystem::path(buffer);
}

std::filesystem::path install_root_of(const std::filesystem::path& executable) {
    if (!executable.has_parent_path() || !executable.parent_path().has_parent_path()) return {};
    return std::filesystem::canonical(executable.parent_path().parent_path());
}

std::filesystem::path get_install_root() {
    const std::filesystem::path link = std::filesystem::path("/proc") / std::to_string(getpid()) / "exe";
    return install_root_of(read_executable_link(link));
}

// A computation that throws leaves the static unset; the next call retries.
const std::filesystem::path& install_root() {
    static const std::filesystem::path g_installRoot = get_install_root();
    return g_installRoot;
}
