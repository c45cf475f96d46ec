// Project folders whose segments are made the way a recording makes them: a generated
// H.264 stream with a keyframe every 2 s (as live streams have) cut by the recorder's own
// FFmpeg segmenter command into "recording", then indexed into project.db.
//
// Header-only so that every test folder and the benchmarks can use it.
#pragma once

#include "database/masters.hpp"
#include "database/migrations.hpp"
#include "database/projects.hpp"
#include "database/segments.hpp"
#include "model/clock.hpp"
#include "model/ids.hpp"
#include "project/active_project.hpp"
#include "recording/capture_processes.hpp"
#include "support/process_probe.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::testing {

struct SourceSpec {
    int width = 320;
    int height = 180;
    std::string audio = "aac";  // "aac", "mp3" or "none"
    int seconds = 12;
    std::string pixel_format = "yuv420p";
};

// Runs a program (no shell) and waits for it; throws when it fails.
inline void run_program(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error("command failed: " + line);
    }
}

inline std::filesystem::path test_media_dir() {
    const char* binary = std::getenv("TARVO_BINARY_DIR");
    return std::filesystem::path(binary ? binary : TARVO_BINARY_DIR) / "test-tmp" / "media";
}

// A generated MPEG-TS source, made once per build tree and shared by every test.
inline std::filesystem::path generated_source(const SourceSpec& spec) {
    const std::filesystem::path path =
        test_media_dir() / fmt::format("source-{}x{}-{}-{}-{}s.ts", spec.width, spec.height, spec.pixel_format,
                                       spec.audio, spec.seconds);
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(path.parent_path());
    const std::filesystem::path partial = path.string() + "." + std::to_string(getpid()) + ".partial.ts";
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", fmt::format("testsrc2=size={}x{}:rate=30", spec.width, spec.height)};
    if (spec.audio != "none") {
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    }
    argv.insert(argv.end(), {"-t", std::to_string(spec.seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                             "zerolatency", "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-pix_fmt",
                             spec.pixel_format});
    if (spec.audio == "aac") argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k"});
    if (spec.audio == "mp3") argv.insert(argv.end(), {"-c:a", "libmp3lame", "-b:a", "64k"});
    argv.insert(argv.end(), {"-f", "mpegts", partial.string()});
    run_program(argv);
    std::filesystem::rename(partial, path);  // parallel tests never see half a file
    return path;
}

// Cuts `source` into the recording folder with the recorder's own segmenter arguments (its
// input being the file instead of Streamlink's pipe). A second call continues the playlist
// as a restarted segmenter does.
inline void segment_like_the_recorder(const std::filesystem::path& recording_dir, const std::filesystem::path& source,
                                      std::int64_t start_number = 0) {
    std::vector<std::string> args = hls_segmenter_arguments(recording_dir, start_number);
    for (auto& a : args) {
        if (a == "pipe:0") a = source.string();
    }
    args.insert(args.begin(), "ffmpeg");
    args.insert(args.begin() + 1, "-nostdin");
    run_program(args);
}

// The same with segments of about `seconds` each (the recorder asks for 5, which a key
// frame every 2 s makes 6).
inline void segment_every(const std::filesystem::path& recording_dir, const std::filesystem::path& source,
                          int seconds) {
    std::vector<std::string> args = hls_segmenter_arguments(recording_dir, 0);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-hls_time") args[i + 1] = std::to_string(seconds);
        if (args[i] == "pipe:0") args[i] = source.string();
    }
    args.insert(args.begin(), "ffmpeg");
    args.insert(args.begin() + 1, "-nostdin");
    run_program(args);
}

// The media entries of the playlist with their EXTINF durations in milliseconds.
inline std::vector<std::pair<std::string, std::int64_t>> playlist_durations(const std::filesystem::path& playlist) {
    std::vector<std::pair<std::string, std::int64_t>> entries;
    std::ifstream in(playlist);
    std::int64_t duration = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#EXTINF:", 0) == 0) duration = static_cast<std::int64_t>(std::stod(line.substr(8)) * 1000.0);
        else if (!line.empty() && line[0] != '#') entries.emplace_back(line, duration);
    }
    return entries;
}

// A new project as start_recording leaves it: folders, migrated project.db, the project row
// and an open recording session.
struct RecordedProject {
    ActiveProject project;
    std::string session_id;

    std::filesystem::path recording_dir() const { return project.root_dir / "recording"; }

    // Rows for every playlist entry not yet indexed, placed one after another on the
    // timeline with the playlist's durations (what the indexer does without FFprobe).
    void index_playlist() const {
        auto existing = list_segments(project.database_path);
        if (!existing.ok()) throw std::runtime_error("list_segments failed");
        std::int64_t start = 0;
        std::int64_t sequence = 0;
        for (const Segment& s : *existing) {
            start = std::max(start, s.timeline_start_ms + s.duration_ms);
            sequence = std::max(sequence, s.sequence_number + 1);
        }
        for (const auto& [name, duration] : playlist_durations(recording_dir() / "live.m3u8")) {
            const std::string file_path = "recording/" + name;
            bool known = false;
            for (const Segment& s : *existing) known = known || s.file_path == file_path;
            if (known) continue;
            Segment segment;
            segment.id = new_uuid();
            segment.recording_session_id = session_id;
            segment.sequence_number = sequence++;
            segment.file_path = file_path;
            segment.timeline_start_ms = start;
            segment.duration_ms = duration;
            segment.file_size_bytes = static_cast<std::int64_t>(std::filesystem::file_size(project.root_dir / file_path));
            segment.status = "complete";
            segment.created_at_utc = now_utc_rfc3339();
            if (!insert_segment(project.database_path, segment).ok()) throw std::runtime_error("insert_segment failed");
            start += duration;
        }
    }

    // Closes the session as a stopped recording leaves it.
    void close_session() const {
        if (!end_recording_session(project.database_path, session_id, "stopped", std::nullopt, std::nullopt).ok()) {
            throw std::runtime_error("could not close the session");
        }
    }
};

inline RecordedProject make_recorded_project(const std::filesystem::path& root, const std::string& name = "Show") {
    for (const char* folder : {"recording", "thumbnails", "exports", "logs", "temp"}) {
        std::filesystem::create_directories(root / folder);
    }
    Project project;
    project.id = new_uuid();
    project.name = name;
    project.platform = "twitch";
    project.channel_name = "channel";
    project.source_url = "https://www.twitch.tv/channel";
    project.selected_quality = "best";
    project.recording_path = (root / "recording").string();
    project.status = "stopped";
    project.created_at_utc = now_utc_rfc3339();
    project.updated_at_utc = project.created_at_utc;
    RecordedProject recorded;
    recorded.project.root_dir = root;
    recorded.project.database_path = root / "project.db";
    recorded.project.project = project;
    if (!migrate(recorded.project.database_path).ok() || !insert_project(recorded.project.database_path, project).ok()) {
        throw std::runtime_error("could not create the test project");
    }
    auto session = begin_recording_session(recorded.project.database_path, project.id);
    if (!session.ok()) throw std::runtime_error("could not open a recording session");
    recorded.session_id = *session;
    return recorded;
}

// A stopped project of `seconds` of generated media in segments of 2 s, indexed and closed.
inline RecordedProject stopped_recorded_project(const std::filesystem::path& root, int seconds) {
    RecordedProject project = make_recorded_project(root);
    segment_every(project.recording_dir(), generated_source({.seconds = seconds}), 2);
    project.index_playlist();
    project.close_session();
    return project;
}

// Writes the project's full-recording row as a build would have left it.
inline void raw_master(const std::filesystem::path& database_path, const std::string& project_id,
                       const std::filesystem::path& output, const std::string& status) {
    MasterRecording master;
    master.id = new_uuid();
    master.project_id = project_id;
    master.output_path = output.string();
    master.status = status;
    master.progress = status == "completed" ? 1.0 : 0.0;
    master.created_at_utc = master.updated_at_utc = now_utc_rfc3339();
    if (!upsert_recording_master(database_path, master).ok()) throw std::runtime_error("could not write the row");
}

}  // namespace tarvo::testing
