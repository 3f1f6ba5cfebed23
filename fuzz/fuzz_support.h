// What the fuzz targets share: a scratch file per process and no logging.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

namespace talvern::fuzz {

// A file in the temporary directory that lives as long as the process.
class ScratchFile {
public:
    explicit ScratchFile(const char* tag) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/talvern-fuzz-" + tag + "-XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd < 0) std::abort();
        close(fd);
    }
    ~ScratchFile() { unlink(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

    void write(const uint8_t* data, size_t size) const {
        std::FILE* out = std::fopen(path_.c_str(), "wb");
        if (out == nullptr) std::abort();
        if (size != 0 && std::fwrite(data, 1, size, out) != size) std::abort();
        std::fclose(out);
    }

private:
    std::string path_;
};

// The error lines of the code under test cost nothing without a logger.
inline void DropLogging() {
    static const bool dropped = [] {
        spdlog::set_default_logger(nullptr);
        return true;
    }();
    (void)dropped;
}

}  // namespace talvern::fuzz
