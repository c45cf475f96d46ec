/*
 * Checks the parsing of log filter texts, how a target's level is chosen, and where the filter
 * comes from (SPDLOG_LEVEL or a default). It also checks that loggers, including spdlog's default
 * logger, follow whichever filter was installed last. Installing a filter changes loggers that
 * already exist, so tests that change it restore the default at the end.
 */
#include "logs_and_paths/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace tarvo {
namespace {

using spdlog::level::level_enum;
namespace lvl = spdlog::level;

// One row: a filter text, a target name and the level the filter must give that target.
struct FilterCase {
    std::string filter;
    std::string target;
    level_enum level;
};

// "tarvo" matches "tarvo_lib::recording", so prefixes are compared by characters, not by "::"
// parts. Entry order does not matter. A bare level covers unmatched targets, which are otherwise
// off. A target with no level gets trace. Spaces and case are ignored.
TEST(LogFilter, LongestMatchingTargetPrefixDecides) {
    const std::vector<FilterCase> cases = {
        {"tarvo=info", "tarvo_lib::recording", lvl::info},
        {"tarvo=info", "tarvo", lvl::info},
        {"tarvo=info", "webkit", lvl::off},
        {"tarvo=info", "hyper::client", lvl::off},
        {"tarvo=info,tarvo_lib::recording=debug", "tarvo_lib::recording", lvl::debug},
        {"tarvo=info,tarvo_lib::recording=debug", "tarvo_lib::export", lvl::info},
        {"tarvo_lib::recording=debug,tarvo=info", "tarvo_lib::recording", lvl::debug},
        {"tarvo_lib=warn", "tarvo_lib::preview", lvl::warn},
        {"debug", "anything", lvl::debug},
        {"warn,tarvo=trace", "tarvo_lib::export", lvl::trace},
        {"warn,tarvo=trace", "other", lvl::warn},
        {"tarvo=off", "tarvo_lib::recording", lvl::off},
        {"tarvo_lib", "tarvo_lib::recording", lvl::trace},
        {" tarvo = ERROR ", "tarvo_lib::recording", lvl::err},
    };
    for (const auto& c : cases) {
        const auto filter = LogFilter::parse(c.filter);
        ASSERT_TRUE(filter.has_value()) << c.filter;
        EXPECT_EQ(filter->level_for(c.target), c.level) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, TextsThatDoNotParse) {
    // Rejected: empty text, only a comma, an unknown level, a missing target, two '=', a space
    // inside a target, and bad target characters.
    for (const char* text : {"", " , ", "tarvo=loud", "=info", "tarvo=info=debug", "a b=info", "tarvo=info,??"})
        EXPECT_FALSE(LogFilter::parse(text).has_value()) << text;
}

TEST(LogFilter, EnvironmentOrTheDefault) {
    ::unsetenv("SPDLOG_LEVEL");
    // With no variable set, the default gives info to targets under tarvo and turns everything
    // else off.
    EXPECT_EQ(LogFilter::from_environment().level_for("tarvo_lib::recording"), lvl::info);
    EXPECT_EQ(LogFilter::from_environment().level_for("other"), lvl::off);
    ::setenv("SPDLOG_LEVEL", "not a filter!", 1);
    // An invalid value falls back to the default instead of failing.
    EXPECT_EQ(LogFilter::from_environment().level_for("tarvo_lib::recording"), lvl::info);
    // A valid list replaces the default entirely.
    ::setenv("SPDLOG_LEVEL", "other=debug", 1);
    EXPECT_EQ(LogFilter::from_environment().level_for("tarvo_lib::recording"), lvl::off);
    EXPECT_EQ(LogFilter::from_environment().level_for("other"), lvl::debug);
    ::unsetenv("SPDLOG_LEVEL");
}

TEST(LoggerFor, OneLoggerPerTargetFollowingTheInstalledFilter) {
    install_console_logger(LogFilter::default_filter());
    const auto recording = logger_for("tarvo_lib::recording");
    // Each name yields the same shared logger object.
    EXPECT_EQ(recording, logger_for("tarvo_lib::recording"));
    EXPECT_EQ(recording->name(), "tarvo_lib::recording");
    EXPECT_TRUE(recording->should_log(lvl::info));
    EXPECT_FALSE(recording->should_log(lvl::debug));
    // Under the default filter, other targets are silent even for errors.
    EXPECT_FALSE(logger_for("framework")->should_log(lvl::err));

    install_console_logger(*LogFilter::parse("tarvo_lib::recording=debug"));
    // Reinstalling a filter updates the logger obtained earlier, not only new ones.
    EXPECT_TRUE(recording->should_log(lvl::debug));
    EXPECT_FALSE(logger_for("tarvo_lib::export")->should_log(lvl::err));
    install_console_logger(LogFilter::default_filter());
}

TEST(LoggerFor, PlainSpdlogCallsGoThroughTheFilterToo) {
    // Code that logs through spdlog's default logger is the program's own ("tarvo_lib")
    // and obeys the same filter, so a filter of "off" silences everything.
    install_console_logger(*LogFilter::parse("off"));
    // The default logger counts as the target "tarvo_lib", so it follows the same filter.
    EXPECT_FALSE(spdlog::default_logger()->should_log(lvl::err));
    install_console_logger(*LogFilter::parse("tarvo_lib=warn"));
    EXPECT_TRUE(spdlog::default_logger()->should_log(lvl::warn));
    EXPECT_FALSE(spdlog::default_logger()->should_log(lvl::info));
    install_console_logger(LogFilter::default_filter());
    EXPECT_TRUE(spdlog::default_logger()->should_log(lvl::info));
    EXPECT_FALSE(spdlog::default_logger()->should_log(lvl::debug));
}

}  // namespace
}  // namespace tarvo
