// Raises the process's open-files limit for the service's connections.
#pragma once

#include <string_view>

namespace talvern {

inline constexpr std::string_view kOpenFilesWarning =
    "Talvern was unable to change its number of open files limit.\n"
    "This may negatively impact the service's performance, severely limiting the number of "
    "simultaneously opened connections.\n";

// Soft limit 10000, hard limit 10000 when lower; failures are logged, never
// returned.
void set_open_files_limit();

}  // namespace talvern
