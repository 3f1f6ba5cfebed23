/*
 * Checks which values read_logger_settings accepts from an XML settings file and which it ignores.
 * A table pairs each document with the change it should make to the defaults; one parameterised
 * test writes the document into a temporary tree, reads it into a fresh logger_settings and
 * compares all values at once. A separate test covers a path that exists but cannot be read as a
 * file.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "install_tree.h"

using talvern::test::InstallTree;

namespace {

// The initial values repeat the defaults of logger_settings as literals, so a changed default in
// that class makes the cases fail. The order of the members matters, because the test fills this
// struct by position.
struct Values {
    std::int32_t level = 2;
    std::string directory = "var/log/talvern";
    std::int32_t rotateSize = 10;
    std::int32_t rotateCount = 3;

    bool operator==(const Values& o) const {
        return level == o.level && directory == o.directory && rotateSize == o.rotateSize &&
               rotateCount == o.rotateCount;
    }
};

// GoogleTest finds this operator through the namespace of Values and uses it to print both sides
// of a failed comparison.
std::ostream& operator<<(std::ostream& out, const Values& v) {
    return out << "{level " << v.level << ", directory \"" << v.directory << "\", rotateSize " << v.rotateSize
               << ", rotateCount " << v.rotateCount << "}";
}

// An absent document and an empty one are different cases: the first leaves no file behind, the
// second creates a file of zero bytes.
struct Case {
    const char* name;
    std::optional<std::string> document;  // no file at all when absent
    std::function<void(Values&)> change;  // from the defaults
};

// Prints a parameter by its name; it has to stay in the namespace of Case for GoogleTest to find
// it.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string Settings(const std::string& children) { return "<settings>" + children + "</settings>"; }

// For documents whose values are refused or missing: the expectation stays at the defaults.
const auto kUnchanged = [](Values&) {};

// Each value is judged alone, after blanks around it are trimmed. The rotation size must be a
// whole decimal number from 1 to 2147483647, so "+7" gives 7, while "10MB", "0" and 2147483648
// leave 10 in place. The rotation count also takes 0, and "-0" counts as 0. An unknown level
// becomes 2. In "not_well_formed" the 30 characters up to the end of the level element are cut to
// 29, which drops its last ">". The "not_xml" text starts with a null byte and therefore needs its
// length of 14 spelt out.
const Case kCases[] = {
    {"missing_file", std::nullopt, kUnchanged},
    {"empty_settings", Settings(""), kUnchanged},
    {"level_debug", Settings("<level>debug</level>"), [](Values& v) { v.level = 1; }},
    {"level_trace", Settings("<level>trace</level>"), [](Values& v) { v.level = 0; }},
    {"level_info_upper_case", Settings("<level>INFO</level>"), [](Values& v) { v.level = 2; }},
    {"level_info_capitalised", Settings("<level>Info</level>"), [](Values& v) { v.level = 2; }},
    {"level_off", Settings("<level>off</level>"), [](Values& v) { v.level = 6; }},
    {"level_Off_is_not_off", Settings("<level>Off</level>"), [](Values& v) { v.level = 2; }},
    {"level_unknown_is_info", Settings("<level>loud</level>"), [](Values& v) { v.level = 2; }},
    {"level_warning", Settings("<level>warning</level>"), [](Values& v) { v.level = 3; }},
    {"level_warn", Settings("<level>warn</level>"), [](Values& v) { v.level = 3; }},
    {"level_err", Settings("<level>err</level>"), [](Values& v) { v.level = 4; }},
    {"level_critical", Settings("<level>critical</level>"), [](Values& v) { v.level = 5; }},
    {"level_empty_is_info", Settings("<level></level>"), [](Values& v) { v.level = 2; }},
    {"level_empty_element_is_info", Settings("<level/>"), [](Values& v) { v.level = 2; }},
    {"level_error_trimmed", Settings("<level>  error\n </level>"), [](Values& v) { v.level = 4; }},
    {"directory_absolute", Settings("<directory>/srv/logs</directory>"), [](Values& v) { v.directory = "/srv/logs"; }},
    {"directory_relative", Settings("<directory>logs</directory>"), [](Values& v) { v.directory = "logs"; }},
    {"directory_empty", Settings("<directory></directory>"), kUnchanged},
    {"directory_blank", Settings("<directory>   </directory>"), kUnchanged},
    {"directory_inner_blanks_collapse", Settings("<directory> my \t  logs </directory>"),
     [](Values& v) { v.directory = "my logs"; }},
    {"rotate_size_one", Settings("<rotateSize>1</rotateSize>"), [](Values& v) { v.rotateSize = 1; }},
    {"rotate_size_zero", Settings("<rotateSize>0</rotateSize>"), kUnchanged},
    {"rotate_size_negative", Settings("<rotateSize>-5</rotateSize>"), kUnchanged},
    {"rotate_size_with_unit", Settings("<rotateSize>10MB</rotateSize>"), kUnchanged},
    {"rotate_size_plus_sign", Settings("<rotateSize>+7</rotateSize>"), [](Values& v) { v.rotateSize = 7; }},
    {"rotate_size_trimmed", Settings("<rotateSize> 12 </rotateSize>"), [](Values& v) { v.rotateSize = 12; }},
    {"rotate_size_largest", Settings("<rotateSize>2147483647</rotateSize>"),
     [](Values& v) { v.rotateSize = 2147483647; }},
    {"rotate_size_out_of_range", Settings("<rotateSize>2147483648</rotateSize>"), kUnchanged},
    {"rotate_size_hexadecimal", Settings("<rotateSize>0x10</rotateSize>"), kUnchanged},
    {"rotate_size_fraction", Settings("<rotateSize>1.5</rotateSize>"), kUnchanged},
    {"rotate_size_sign_only", Settings("<rotateSize>+</rotateSize>"), kUnchanged},
    {"rotate_size_two_signs", Settings("<rotateSize>+-5</rotateSize>"), kUnchanged},
    {"rotate_size_empty", Settings("<rotateSize/>"), kUnchanged},
    {"rotate_count_zero", Settings("<rotateCount>0</rotateCount>"), [](Values& v) { v.rotateCount = 0; }},
    {"rotate_count_minus_zero", Settings("<rotateCount>-0</rotateCount>"), [](Values& v) { v.rotateCount = 0; }},
    {"rotate_count_negative", Settings("<rotateCount>-1</rotateCount>"), kUnchanged},
    {"rotate_count_smallest_integer", Settings("<rotateCount>-2147483648</rotateCount>"), kUnchanged},
    {"rotate_count_large", Settings("<rotateCount>300000</rotateCount>"), [](Values& v) { v.rotateCount = 300000; }},
    {"all_values",
     "<?xml version=\"1.0\"?>\n<!-- site settings -->\n" +
         Settings("<rotateCount>7</rotateCount><level>err</level><other>x</other>"
                  "<directory attr=\"ignored\">/var/tmp/t</directory><rotateSize>2</rotateSize>"),
     [](Values& v) {
         // All four values arrive although the elements stand in another order than the members,
         // with an unknown element and an attribute among them; both are ignored.
         v.level = 4;
         v.directory = "/var/tmp/t";
         v.rotateSize = 2;
         v.rotateCount = 7;
     }},
    {"element_names_are_case_sensitive", Settings("<Level>debug</Level><RotateSize>1</RotateSize>"), kUnchanged},
    {"wrong_root_element", "<config><level>debug</level><rotateSize>1</rotateSize></config>", kUnchanged},
    {"settings_not_at_the_root", "<config><settings><level>debug</level></settings></config>", kUnchanged},
    {"not_well_formed", Settings("<level>debug</level>").substr(0, 29), kUnchanged},
    {"not_xml", std::string("\x00\x01 level=debug", 14), kUnchanged},
    {"empty_file", std::string(), kUnchanged},
};

class ReadLoggerSettings : public ::testing::TestWithParam<Case> {};

TEST_P(ReadLoggerSettings, TakesTheValuesThatPassTheirRules) {
    const Case& c = GetParam();
    InstallTree tree;
    if (c.document) tree.write("etc/logsettings.xml", *c.document);

    logger_settings settings;
    // In the "missing_file" case nothing exists at this path, and the call must return normally
    // with the settings untouched.
    read_logger_settings(tree.path("etc/logsettings.xml"), settings);

    Values expected;
    c.change(expected);
    // Every member is compared in each case, so a document that sets one value also proves that
    // the others were left alone.
    const Values actual{settings.get_level(), settings.get_directory(), settings.get_rotate_size(),
                        settings.get_rotate_count()};
    EXPECT_EQ(actual, expected) << "document: " << c.document.value_or("(none)");
    // No document in the table sets the pattern, so it must keep its default throughout.
    EXPECT_STREQ(settings.get_pattern(), "%Y-%m-%d %T.%e %n [P:%P][T:%t] [%l] %v");
}

// The case names become the endings of the test names, so they must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, ReadLoggerSettings, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ReadLoggerSettingsFile, UnreadableFileKeepsTheDefaults) {
    InstallTree tree;
    // A directory where the file should be: it opens, but reading it fails.
    std::filesystem::create_directories(tree.path("etc/logsettings.xml"));
    logger_settings settings;
    // A level other than the default of 2 tells "left alone" apart from "set back to the default":
    // the 5 has to survive the failed read.
    settings.set_level(5);
    read_logger_settings(tree.path("etc/logsettings.xml"), settings);
    EXPECT_EQ(settings.get_level(), 5);
    EXPECT_STREQ(settings.get_directory(), "var/log/talvern");
}

}  // namespace
