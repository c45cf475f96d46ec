// The pieces every FFmpeg run of the media jobs shares: racing the child's exit against the
// job's cancellation signal, gathering its diagnostics and turning them into an error text,
// and the error of an event that could not be sent.
#pragma once

#include "model/app_error.hpp"
#include "runtime/signal.hpp"
#include "tools/child_process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Waits until the child exits or the signal fires, whichever is found first; when both are
// ready at once the order in which they are tested is drawn at random each time the wait
// resumes. A signal that fired before the call is seen at once.
//  - the child exited: its status (Io when waiting for it failed);
//  - the signal fired: the child's process group is killed and the child reaped, then
//    Canceled ("The requested operation was canceled").
// May be awaited from any executor: the race runs on a strand of its own.
Task<Result<ExitStatus>> wait_or_cancel(ChildProcess& child, Signal cancel);

// The result of sending an event, as a job reports it: Other with the framework's text.
Status map_emit_error(const Status& sent);

// Reads a child's standard error to its end (in 8 KiB reads, no size limit) as UTF-8 text,
// each invalid sequence replaced by U+FFFD. Io when reading fails.
Task<Result<std::string>> read_ffmpeg_diagnostics(PipeReader pipe);

// The last line of `diagnostics` that holds something other than white space, its URL
// queries redacted and its words joined by single spaces; none when there is no such line.
// Lines end at "\n", a "\r" before it going with it.
std::optional<std::string> last_diagnostic_line(std::string_view diagnostics);

// Whether FFmpeg's diagnostics say that a write of its output was refused as larger than the
// disk (or the process) may hold a file (EFBIG, "File too large").
bool reports_file_too_large(std::string_view diagnostics);

// The first entry of a concat manifest that FFmpeg's concat demuxer could not open, as its
// diagnostics name it ("Impossible to open '<path>'"), or none. The demuxer stops reading
// at such an entry and FFmpeg still exits with 0, so the output silently lacks every entry
// from there on: a run whose diagnostics name one has failed whatever its exit code.
std::optional<std::string> unreadable_concat_entry(std::string_view diagnostics);

// Validation "Source segment {} could not be read", the entry named relative to the
// project folder `root_dir` when it lies inside (the manifest lists canonical paths).
AppError unreadable_source_error(const std::filesystem::path& root_dir, std::string_view entry);

}  // namespace tarvo
