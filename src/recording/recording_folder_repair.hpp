// What a recording that the disk ended leaves in its folder, put right. When a write fails
// FFmpeg renames the empty segment it was writing into place and empties the playlist; the
// empty file holds no media and no row names it, and an empty playlist leaves the preview
// nothing to play of what was kept.
#pragma once

#include "model/app_error.hpp"
#include "model/records.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tarvo {

// Removes every empty segment file ("segment_*.ts", or its ".tmp" while FFmpeg wrote it) in
// `recording_dir` that no row names. Gives the names removed.
std::vector<std::string> remove_unindexed_empty_segments(const std::filesystem::path& recording_dir,
                                                         const std::vector<Segment>& rows);

// The segment files in `recording_dir` that hold something and that no row names, in the
// order of their numbers: FFmpeg finished them but could not list them any more.
std::vector<std::string> unindexed_segment_files(const std::filesystem::path& recording_dir,
                                                 const std::vector<Segment>& rows);

// The playlist of `rows` (in timeline order) and then of the files `unlisted` (with the
// default duration, for the indexing to measure), as the segmenter writes it, ended: a
// discontinuity wherever a row does not start where the one before it ended.
std::string playlist_of_rows(const std::vector<Segment>& rows, const std::vector<std::string>& unlisted = {});

// Writes that playlist into "live.m3u8" of `recording_dir`, in one step, when the one there
// does not name every row's file and every file of `unlisted` (FFmpeg emptied it), or always
// when `always`; a whole one stays as it is. True when it was written.
Result<bool> restore_playlist(const std::filesystem::path& recording_dir, const std::vector<Segment>& rows,
                              const std::vector<std::string>& unlisted, bool always = false);

}  // namespace tarvo
