// Which segments a full recording is built from, and which it leaves out. Only whole
// segments go in: a segment the disk could not finish (empty, cut short, unreadable) would
// stop FFmpeg's concat demuxer in its tracks, and the build would fail on it every time.
// Such a segment is marked "incomplete" in project.db (rows written before this check
// existed say "complete" with a made-up length), kept on disk and named in the note of the
// finished build.
#pragma once

#include "master/segment_stream_parameters.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "tools/tool_paths.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct BuildSources {
    std::vector<Segment> kept;           // whole, in the order given
    // What each kept file's headers tell of its streams, in the same order; none where they
    // could not be read (FFprobe found the file readable).
    std::vector<std::optional<SegmentStreamParameters>> kept_parameters;
    std::uintmax_t kept_bytes = 0;       // their files' sizes, summed
    std::vector<std::string> left_out;   // file paths of the project's segments that are not whole
    // A candidate's file was gone when it was looked at: it is neither kept nor marked.
    bool some_missing = false;
};

// Checks the files of `candidates` (complete segments whose files exist, in timeline order):
// a size that is not whole MPEG-TS packets, or a file with no readable program table that
// FFprobe reads and finds damaged, is not whole; its row is marked "incomplete". A file that
// is gone by then is missing, and a probe that says nothing of the file (killed, out of
// memory, out of time) leaves the segment in. The headers read
// here are handed on, so that choosing the build's route needs no second pass over the files.
// `all_rows` gives the segments already marked so, for the note. FFprobe ends when the
// build's `cancel` fires (the segment is then kept: the build ends canceled anyway).
Task<Result<BuildSources>> screen_build_sources(const ActiveProject& project, std::vector<Segment> candidates,
                                                const std::vector<Segment>& all_rows, SharedToolPaths tools,
                                                asio::thread_pool& blocking_pool, Signal cancel);

// For a build queued from the rows as indexing measured them, with no look at their files then:
// the same looks, once the build runs. Each file must still be a file of the recording folder,
// of the size its row was indexed with, and whole (a file found not whole has its row marked
// "incomplete", so that the next build leaves it out); otherwise the build fails rather than
// join something other than what it was queued with. Answers what each file's headers tell, in
// the order of `segments`.
Task<Result<std::vector<std::optional<SegmentStreamParameters>>>> check_indexed_build_sources(
    const ActiveProject& project, const std::vector<Segment>& segments, SharedToolPaths tools,
    asio::thread_pool& blocking_pool, Signal cancel);

// "The full recording leaves out 2 segments that were not recorded whole: …"; none when
// nothing was left out.
std::optional<std::string> left_out_note(const std::vector<std::string>& left_out);

// Refuses, with a Storage error, a build that the disk holding the project's "exports" cannot take: the new file
// (about as large as its sources) is written beside the earlier one until it validates.
Status check_room_for_full_recording(const ActiveProject& project, std::uintmax_t source_bytes);

}  // namespace tarvo
