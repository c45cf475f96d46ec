// What the recording benchmarks index into: a new project folder with "recording" and "logs",
// a migrated project.db holding the project and an open recording session, as a recording that
// has just started leaves them; and the media for its segments.
#pragma once

#include "database/migrations.hpp"
#include "database/projects.hpp"
#include "model/clock.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvo::bench {

// Who the project is: each benchmark gives its own, so that its database tells which one made it.
struct ProjectNames {
    std::string id;
    std::string name;
    std::string channel;
};

struct BenchProject {
    ActiveProject project;
    std::string session_id;
};

// The project's row, ready to record into `recording_folder`, created now.
inline Project project_row(const std::filesystem::path& recording_folder, const ProjectNames& names) {
    Project row;
    row.id = names.id;
    row.name = names.name;
    row.platform = "twitch";
    row.channel_name = names.channel;
    row.source_url = "https://www.twitch.tv/" + names.channel;
    row.selected_quality = "best";
    row.recording_path = recording_folder.string();
    row.status = "ready";
    row.created_at_utc = now_utc_rfc3339();
    row.updated_at_utc = row.created_at_utc;
    return row;
}

inline BenchProject make_project(const std::filesystem::path& root, const ProjectNames& names) {
    std::filesystem::create_directories(root / "recording");
    std::filesystem::create_directories(root / "logs");
    const Project row = project_row(root / "recording", names);
    BenchProject out;
    out.project.root_dir = root;
    out.project.database_path = root / "project.db";
    out.project.project = row;
    if (!migrate(out.project.database_path).ok() || !insert_project(out.project.database_path, row).ok()) {
        throw std::runtime_error("could not create the bench project");
    }
    out.session_id = begin_recording_session(out.project.database_path, row.id).value();
    return out;
}

// Generated media for the segments, as MPEG-TS at `to`: FFmpeg with `sources_and_codecs` (its
// lavfi inputs and encoder options). False when FFmpeg failed.
inline bool generate_media(const std::filesystem::path& to, std::string_view sources_and_codecs) {
    const std::string command = fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -y {} -f mpegts '{}'",
                                            sources_and_codecs, to.string());
    return std::system(command.c_str()) == 0;
}

// The name the segmenter gives the n-th segment.
inline std::string segment_name(int n) { return fmt::format("segment_{:06d}.ts", n); }

}  // namespace tarvo::bench
