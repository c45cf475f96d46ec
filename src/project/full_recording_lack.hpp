// The segments a clip export leaves out because the full recording serves the clip and lacks
// them. The full recording serves a clip once a file of its complete segments is missing;
// the segments its build did not join then hold no media anywhere.
#pragma once

#include "model/app_error.hpp"
#include "model/full_recording_contents.hpp"
#include "model/records.hpp"
#include "project/project_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tarvo {

// What the project's full recording holds, read from project.db (its row and its build).
Result<FullRecordingContents> project_full_recording_contents(const std::filesystem::path& database_path);

// Counts, clip by clip, over one project's segments. Segment files are looked up only for
// clips whose segments the full recording may lack, each file once.
class FullRecordingLack {
public:
    FullRecordingLack(const std::vector<Segment>& segments, const FullRecordingContents& contents,
                      const SegmentFileLookup& files);
    // With every segment's file already looked up (`on_disk`, one entry per segment): nothing is
    // looked up again.
    FullRecordingLack(const std::vector<Segment>& segments, const FullRecordingContents& contents,
                      std::vector<bool> on_disk);

    // The complete segments of [start_ms, end_ms) that the full recording lacks when it
    // serves the clip; 0 while all their files are on disk, or when it lists no segments.
    std::int64_t segments_lacking(std::int64_t start_ms, std::int64_t end_ms) const;

private:
    bool on_disk(std::size_t index) const;
    void note_order();

    const std::vector<Segment>& segments_;
    const FullRecordingContents& contents_;
    const SegmentFileLookup* files_;  // none when every file was looked up before
    mutable std::vector<signed char> on_disk_;  // -1 not looked up yet, else 0 or 1
    bool in_timeline_order_ = true;  // by start: a range's rows are then found by halving
    std::int64_t longest_ms_ = 0;
};

}  // namespace tarvo
