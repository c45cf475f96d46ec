// Running a tool to its end and collecting what it wrote.
#pragma once

#include "runtime/signal.hpp"
#include "tools/child_process.hpp"

#include <chrono>
#include <optional>

namespace tarvo {

// Starts the command (standard input from /dev/null, both outputs piped), reads both
// outputs to their end and waits for the exit. Races the optional cancellation signal and
// the optional time limit: a fired signal gives Canceled, the limit Process "{tool} did not
// finish within {} seconds"; either way the child's group is killed and reaped before the
// answer. A failure to start or to wait is an Io error. May be awaited from any executor:
// the race runs on a strand of its own.
Task<Result<ToolOutput>> run_tool(ChildCommand command, std::optional<std::chrono::milliseconds> time_limit = {},
                                  std::optional<Signal> cancel = {});

// The same, synchronously on the calling thread (poll(2) on the pipes and the pidfd), for
// the few callers that must answer at once, such as the version probes of the dependency
// panel.
Result<ToolOutput> run_tool_blocking(ChildCommand command, std::chrono::milliseconds time_limit);

}  // namespace tarvo
