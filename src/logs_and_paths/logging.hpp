// The console log. Every module logs under a target of its own ("tarvo_lib::recording",
// "tarvo_lib::export", "tarvo_lib::preview") through `logger_for(target)`. Which events
// reach the console is decided by the filter in SPDLOG_LEVEL: a comma-separated list of
// directives "target=level", "target" (every level) or "level" (every target), where a
// target matches every target that begins with it and the longest matching directive
// wins. Without the variable, or when it does not parse, the filter is "tarvo=info": the
// program's own info, warnings and errors, and nothing of anyone else's.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

class LogFilter {
public:
    struct Directive {
        std::optional<std::string> target;  // none: every target
        spdlog::level::level_enum level;
    };

    // None when any directive does not parse (unknown level, empty target, "a=b=c").
    static std::optional<LogFilter> parse(std::string_view text);
    // SPDLOG_LEVEL when set and valid, else "tarvo=info".
    static LogFilter from_environment();
    static LogFilter default_filter();

    // The least severe level that passes for `target` (off when no directive matches).
    spdlog::level::level_enum level_for(std::string_view target) const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// Installs the console logger with the filter from the environment; may be called again
// (tests) and re-applies the filter to every logger handed out before. Never fails: a
// problem installing it leaves logging off.
void install_console_logger();
void install_console_logger(const LogFilter& filter);

// The logger of `target`, writing to standard output with the level the filter gives the
// target. The same logger is returned for the same target; safe from any thread.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

}  // namespace tarvo
