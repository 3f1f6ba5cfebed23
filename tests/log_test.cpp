/*
 * Checks the logging wrapper through LogCapture, which collects the lines that would go to the
 * default logger. It covers the text logged for a caught exception of each kind, the difference
 * between plain text and format strings, and calls made when no default logger exists.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include "log_capture.h"

namespace {

using talvern::test::LogCapture;
using talvern::test::LogLine;

struct BoostOnly : boost::exception {};
// Matches a handler for either base, so it shows which of the two current_exception tries first.
struct BothKinds : std::runtime_error, boost::exception {
    BothKinds() : std::runtime_error("standard text") {}
};
using Detail = boost::error_info<struct DetailTag, int>;

// The text that current_exception logs for the exception `raise` throws.
std::string Logged(const std::function<void()>& raise) {
    LogCapture capture;
    try {
        raise();
    } catch (...) {
        talvern::log::current_exception("int f(int)");
    }
    const auto lines = capture.lines();
    // A wrong number of lines is returned as text, so the caller's comparison fails with the count
    // in its message and lines[0] is not read from an empty vector.
    if (lines.size() != 1) return "lines: " + std::to_string(lines.size());
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    return lines[0].text;
}

TEST(CurrentException, OneErrorLinePerKindInTheOrderStandardBoostOther) {
    // The braces in the message must come out unchanged, which shows that exception text is passed
    // as an argument and not as a format.
    EXPECT_EQ(Logged([] { throw std::runtime_error("boom {}"); }), "int f(int): boom {}");
    // A standard exception that is also a Boost one shows its own text.
    EXPECT_EQ(Logged([] { throw BothKinds(); }), "int f(int): standard text");
    EXPECT_EQ(Logged([] { throw 42; }), "int f(int): unknown exception");

    BoostOnly boostOnly;
    boostOnly << Detail(7);
    const std::string report = boost::diagnostic_information(boostOnly);
    // Makes sure the report carries the attached value, so that the next comparison is not between
    // two texts without it.
    EXPECT_NE(report.find("7"), std::string::npos);
    EXPECT_EQ(Logged([&] { throw boostOnly; }), "int f(int): " + report);
}

TEST(LogWrapper, PlainTextIsNotAFormatString) {
    LogCapture capture;
    talvern::log::write_text(spdlog::level::warn, "a {} b {:>5}\nsecond line\n");
    talvern::log::info("{} and {}", 1, "two");
    EXPECT_EQ(capture.lines(), (std::vector<LogLine>{{spdlog::level::warn, "a {} b {:>5}\nsecond line\n"},
                                                      {spdlog::level::info, "1 and two"}}));
}

TEST(LogWrapper, WithoutADefaultLoggerLinesAreDropped) {
    // After the shutdown the default logger is null, and each call below has to return without
    // using it. Getting to the end is the whole check.
    spdlog::shutdown();
    ASSERT_EQ(spdlog::default_logger_raw(), nullptr);
    talvern::log::error("{}", 1);
    talvern::log::write_text(spdlog::level::info, "text");
    try {
        throw std::runtime_error("x");
    } catch (...) {
        talvern::log::current_exception("int f(int)");
    }
    SUCCEED();
}

}  // namespace
