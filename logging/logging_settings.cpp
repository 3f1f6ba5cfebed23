/*
 * Parses the whole settings file into a tree first, then checks each value found and passes it to
 * its setter. A document that cannot be parsed therefore changes nothing, while a bad number or an
 * empty directory loses only its own value.
 */
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <spdlog/common.h>

#include "common/xml.h"
#include "logging/logging.h"

namespace {

// The library's level lookup, except that its answer "off" for an unknown
// name must not silence the log: only the name "off" itself means off.
std::int32_t level_from_text(const std::string& text) {
    const spdlog::level::level_enum level = spdlog::level::from_str(text);
    // "verbose" comes back as off and becomes info. So does "OFF", because the comparison is
    // exact.
    if (level == spdlog::level::off && text != "off") return spdlog::level::info;
    return level;
}

// A whole decimal number with an optional sign, within 32 bits.
std::optional<std::int32_t> integer_from_text(const std::string& text) {
    const char* first = text.data();
    const char* const last = text.data() + text.size();
    bool negative = false;
    // The sign is taken here because from_chars accepts no plus, and no minus for an unsigned
    // type.
    if (first != last && (*first == '+' || *first == '-')) negative = *first++ == '-';
    // A digit must follow, so an empty text, "-" and "+-5" all stop here.
    if (first == last || *first < '0' || *first > '9') return std::nullopt;

    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(first, last, magnitude);
    // "12abc" leaves end short of last, and a number beyond 64 bits sets the error.
    if (error != std::errc() || end != last) return std::nullopt;
    // The negative range reaches one further: "-2147483648" passes, "2147483648" does not.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

void read_logger_settings(const std::filesystem::path& file, ilogger_settings& settings) noexcept {
    namespace pt = boost::property_tree;
    try {
        // Asked before opening, since opening a FIFO for reading waits until a writer appears.
        if (talvern::xml::IsSpecialFile(file)) return;
        std::ifstream in(file, std::ios::binary);
        if (!in) return;
        pt::ptree document;
        talvern::xml::ReadStream(in, document, pt::xml_parser::trim_whitespace);
        // Throws when there is no settings element, which leaves every value as it was.
        const pt::ptree& root = document.get_child("settings");

        if (const auto level = root.get_optional<std::string>("level")) {
            settings.set_level(level_from_text(*level));
        }
        if (const auto directory = root.get_optional<std::string>("directory"); directory && !directory->empty()) {
            settings.set_directory(directory->c_str());
        }
        if (const auto text = root.get_optional<std::string>("rotateSize")) {
            if (const auto size = integer_from_text(*text); size && *size > 0) settings.set_rotate_size(*size);
        }
        if (const auto text = root.get_optional<std::string>("rotateCount")) {
            // Zero is accepted here, unlike for rotateSize: it means that no older files are kept.
            if (const auto count = integer_from_text(*text); count && *count >= 0) settings.set_rotate_count(*count);
        }
    } catch (...) {
        // The file is optional: whatever it could not supply keeps its default.
    }
}
