// Indexed HLS segments and timeline gaps in "project.db".
#pragma once

#include "model/app_error.hpp"
#include "model/records.hpp"
#include "model/statuses.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarvo {

// Adds the segment unless a row with its id or its (session, sequence) pair exists or
// it breaks a constraint; true when a row was inserted. A session id with no session
// row is still an error (foreign keys are not covered by OR IGNORE).
Result<bool> insert_segment(const std::filesystem::path& database_path, const Segment& segment);
// Marks the segment `incomplete`. A missing row is no error.
Status mark_segment_incomplete(const std::filesystem::path& database_path, const std::string& segment_id);
// Marks every one of these "complete" segments `incomplete`, all or none. Missing rows and
// rows not "complete" any more are left alone.
Status mark_complete_segments_incomplete(const std::filesystem::path& database_path,
                                         const std::vector<std::string>& segment_ids);
// The other way: every one of these "incomplete" segments "complete" again, its length and
// size as they are, all or none. Rows not "incomplete" any more are left alone.
Status mark_incomplete_segments_complete(const std::filesystem::path& database_path,
                                         const std::vector<std::string>& segment_ids);

// An "incomplete" segment found whole after all (its file restored, or its first measure cut
// short): "complete" with its measured length and its file's size now. Only a row still
// "incomplete" changes.
Status mark_segment_complete(const std::filesystem::path& database_path, const std::string& segment_id,
                             std::int64_t duration_ms, std::int64_t file_size_bytes);

// Sets the segment's length (at least 1 ms). A missing row is no error.
Status set_segment_duration(const std::filesystem::path& database_path, const std::string& segment_id,
                            std::int64_t duration_ms);

// Every segment whose session exists, by timeline start and then sequence number.
Result<std::vector<Segment>> list_segments(const std::filesystem::path& database_path);
// The first segment, in timeline order, whose file_path is this one; none when no row names it.
Result<std::optional<Segment>> find_segment_by_file_path(const std::filesystem::path& database_path,
                                                         const std::string& file_path);
// Those of `file_paths` that a segment row names.
Result<std::unordered_set<std::string>> indexed_file_paths(const std::filesystem::path& database_path,
                                                           const std::vector<std::string>& file_paths);
// The sum of file_size_bytes over the segments list_segments gives (saturating), read without
// making records of them.
Result<std::int64_t> segments_size_bytes(const std::filesystem::path& database_path);
// One past the highest sequence number of any session; 0 without segments.
Result<std::int64_t> next_segment_sequence(const std::filesystem::path& database_path);
// Where the recorded media ends on the timeline; 0 without segments.
Result<std::int64_t> segments_end_ms(const std::filesystem::path& database_path);

Status insert_timeline_gap(const std::filesystem::path& database_path, const TimelineGap& gap);
// Moves the end of the gap that ends last `extra_ms` later (earlier when negative, never to
// or before its start), when it ends at or after `media_end_ms` (nothing is placed after it);
// false when no gap was moved.
Result<bool> extend_last_timeline_gap(const std::filesystem::path& database_path, std::int64_t media_end_ms,
                                      std::int64_t extra_ms);
// Where the last gap ends; 0 without gaps.
Result<std::int64_t> gaps_end_ms(const std::filesystem::path& database_path);
Result<std::vector<TimelineGap>> list_timeline_gaps(const std::filesystem::path& database_path);

}  // namespace tarvo
