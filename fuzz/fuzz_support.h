// What the fuzz targets share: a scratch file per process, no logging, the
// reader's flag sets and the depth of a read tree.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/property_tree/xml_parser.hpp>
#include <spdlog/spdlog.h>

#include "common/xml.h"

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

// The reader picks one of four parsers by two of its flags: comments kept
// or not, text trimmed or not. The system reads with two of them (the
// logging settings with trim_whitespace, the plugin lists with kReadFlags);
// the other two are the reader's own default and the remaining parser.
//
//   byte % 4   flags                               read by
//   0          0                                   read_xml's default
//   1          trim_whitespace                     the logging settings
//   2          no_comments | trim_whitespace       the plugin lists (kReadFlags)
//   3          no_comments                         -
inline constexpr int kReaderFlags[] = {
    0,
    boost::property_tree::xml_parser::trim_whitespace,
    talvern::xml::kReadFlags,
    boost::property_tree::xml_parser::no_comments,
};

// The flags a fuzz input's first byte chooses.
inline int ReaderFlags(uint8_t choice) { return kReaderFlags[choice % 4]; }

// The document of such an input: all but its first byte.
inline std::string DocumentAfterChoice(const uint8_t* data, size_t size) {
    return size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : std::string();
}

// Levels of elements; the keys that hold attributes, comments and text are
// no elements. Inputs are short (-max_len), so the recursion is shallow.
inline int Depth(const boost::property_tree::ptree& tree) {
    int deepest = 0;
    for (const auto& [key, child] : tree) {
        if (key == "<xmlattr>" || key == "<xmlcomment>" || key == "<xmltext>") continue;
        const int depth = 1 + Depth(child);
        if (depth > deepest) deepest = depth;
    }
    return deepest;
}

}  // namespace talvern::fuzz
