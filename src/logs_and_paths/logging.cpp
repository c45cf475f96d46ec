/*
 * Builds the program's console loggers: one spdlog logger per target, all sharing a single colored
 * standard-output sink, with levels taken from a LogFilter. A process-wide ConsoleLog, guarded by
 * its mutex, holds the filter, the sink and the cache of loggers by target. logger_for and
 * install_console_logger both lock it and go through logger_locked, which makes a logger on its
 * first request and levels it from the filter. Installing again replaces the filter, re-levels
 * every cached logger and routes spdlog's default logger through the same filter.
 */
#include "logs_and_paths/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

namespace tarvo {
namespace {

// Only ASCII letters are lowered, so "WARN" and "Warning" both give warn. Any other word, the
// empty one included, gives none, so the caller can try the word as a target instead.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn" || lower == "warning") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Pieces are trimmed before this test, so a space inside a target, as in "tarvo lib=info", fails
// it and makes the whole filter unparsable.
bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.'))
            return false;
    return true;
}

struct ConsoleLog {
    std::mutex mutex;
    std::optional<LogFilter> filter;
    spdlog::sink_ptr sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    // Callers hold `mutex`.
    void ensure_installed() {
        // The filter is read lazily, so a logger asked for before any install is still levelled. A
        // filter already set by install_console_logger is kept.
        if (!filter) filter = LogFilter::from_environment();
        if (!sink) {
            // If making the sink throws, sink stays null and loggers are built without sinks, so
            // nothing is written. The next call tries to make the sink again.
            try {
                sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
            } catch (...) {
                sink = nullptr;
            }
        }
    }
};

ConsoleLog& console() {
    static ConsoleLog log;
    return log;
}

// The target of events logged through spdlog's default logger.
constexpr std::string_view kDefaultTarget = "tarvo_lib";

// Callers hold `log.mutex`.
std::shared_ptr<spdlog::logger> logger_locked(ConsoleLog& log, std::string_view target) {
    // A cached logger comes back as it is; only install_console_logger changes its level
    // afterwards.
    if (auto it = log.loggers.find(target); it != log.loggers.end()) return it->second;
    log.ensure_installed();
    std::shared_ptr<spdlog::logger> logger;
    if (log.sink) logger = std::make_shared<spdlog::logger>(std::string(target), log.sink);
    else logger = std::make_shared<spdlog::logger>(std::string(target));  // no sink: writes nowhere
    // ensure_installed just above has set the filter, so the dereference holds.
    logger->set_level(log.filter->level_for(target));
    log.loggers.emplace(std::string(target), logger);
    return logger;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    std::size_t start = 0;
    // The `<=` also visits the empty piece after a trailing comma; setting start past the end
    // stops the loop. For "a,,b" the pieces are "a", "" (skipped) and "b".
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string_view piece =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(piece)) {
                filter.directives_.push_back({std::nullopt, *level});
            } else if (valid_target(piece)) {
                // A bare target passes every level, trace being the least severe.
                filter.directives_.push_back({std::string(piece), spdlog::level::trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        // For "a=b=c" the level text is "b=c", which fails parse_level; "=info" has an empty
        // target. Either case rejects the whole filter.
        const std::string_view target = trim(piece.substr(0, eq));
        const auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
    }
    // Text of only commas and spaces gives no directives and counts as unparsable, so
    // from_environment falls back to the default.
    if (filter.directives_.empty()) return std::nullopt;
    return filter;
}

LogFilter LogFilter::default_filter() { return *parse("tarvo=info"); }

LogFilter LogFilter::from_environment() {
    if (const char* value = std::getenv("SPDLOG_LEVEL")) {
        if (auto filter = parse(value)) return *filter;
    }
    return default_filter();
}

// With "info,tarvo_lib::export=debug", the target "tarvo_lib::export" matches both directives and
// the 17-byte target beats the untargeted one, giving debug. The target "tarvo_lib::recording"
// matches only the untargeted one and gets info. Matching is a plain string prefix, so "tarvo"
// also matches "tarvolution".
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    std::size_t best_length = 0;
    for (const Directive& d : directives_) {
        const std::size_t length = d.target ? d.target->size() : 0;
        if (d.target && !target.starts_with(*d.target)) continue;
        // The longest matching target wins; among equals, the later directive.
        if (!best || length >= best_length) {
            best = &d;
            best_length = length;
        }
    }
    // Under the default "tarvo=info", any target not beginning with "tarvo" gets off.
    return best ? best->level : spdlog::level::off;
}

void install_console_logger() { install_console_logger(LogFilter::from_environment()); }

void install_console_logger(const LogFilter& filter) {
    ConsoleLog& log = console();
    std::lock_guard lock(log.mutex);
    // The filter is set before ensure_installed, so ensure_installed does not replace it with the
    // environment's.
    log.filter = filter;
    log.ensure_installed();
    // The loggers callers already hold are these same objects, so they follow the new filter at
    // once.
    for (auto& [target, logger] : log.loggers) logger->set_level(filter.level_for(target));
    // Plain spdlog::info(...) calls are the program's own too: they go through the
    // filter under the program's target instead of spdlog's unfiltered default logger.
    try {
        // "tarvo_lib" begins with "tarvo", so the default filter gives it info. A throw is
        // swallowed, leaving the previous default logger in place.
        spdlog::set_default_logger(logger_locked(log, kDefaultTarget));
    } catch (...) {
    }
}

// The lock covers both lookup and creation, so two threads asking for a new target at once receive
// one logger.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    ConsoleLog& log = console();
    std::lock_guard lock(log.mutex);
    return logger_locked(log, target);
}

}  // namespace tarvo
