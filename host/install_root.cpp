#include "host/install_root.h"

#include <unistd.h>

#include <string>

std::filesystem::path get_install_root() {
    char buffer[1024] = {};
    const std::filesystem::path link =
        std::filesystem::path("/proc") / std::to_string(getpid()) / "exe";
    // The last byte stays zero, so a target longer than 1023 bytes is cut.
    const std::filesystem::path executable =
        readlink(link.c_str(), buffer, sizeof buffer - 1) == -1 ? std::filesystem::path()
                                                                : std::filesystem::path(buffer);
    if (!executable.has_parent_path() || !executable.parent_path().has_parent_path()) return {};
    return std::filesystem::canonical(executable.parent_path().parent_path());
}

// A computation that throws leaves the static unset; the next call retries.
const std::filesystem::path& install_root() {
    static const std::filesystem::path g_installRoot = get_install_root();
    return g_installRoot;
}
