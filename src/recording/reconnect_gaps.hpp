// The gap a reconnect leaves on the timeline (and the one footage skipped without a reconnect
// leaves, see missed_media.hpp): the time lost, from the end of the media the ended
// attempt delivered (or of the gap before) to the start of the media the next attempt delivers,
// on the monotonic clock, so that media and gaps together keep the recording's wall-clock
// span. It is written when the delay ends, after the ended attempt's last segments, and
// stretched to the next media before anything of it is placed; while another program holds
// the database it is kept, with those segments, and the next pass that can writes it before
// it places anything of the next attempt. A kept gap never holds a thread: every try is a
// quick one.
#pragma once

#include "model/app_error.hpp"
#include "project/active_project.hpp"
#include "recording/media_arrival.hpp"
#include "recording/missed_media.hpp"
#include "recording/reconnect_status.hpp"
#include "recording/segment_indexing.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

inline constexpr std::string_view kGapReason = "stream disconnected during reconnection";

class ReconnectGaps {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Gap {
        // The segments found unplaced when the delay ended: the ended attempt's, which go
        // before the gap (placing skips those placed meanwhile).
        std::vector<NewSegment> before;
        // The time lost, on the monotonic clock: from the end of the media before (or of the
        // gap before) to when the delay ended...
        TimePoint since;
        TimePoint until;
        // ...and on to the start of the next attempt's media, once it has come: the gap
        // lasts until then (stretched when it comes after the gap was written).
        std::shared_ptr<const MediaArrival> next_media;
        // The delay it ends (ReconnectStatus::delays_begun when it ended); none for footage
        // skipped while the attempt went on.
        std::optional<std::uint64_t> delay;
    };

    void keep(Gap gap);

    // Footage the stream skipped (noted in `missed` before `found` was read from the playlist)
    // becomes a gap kept after the first of `found`, which is taken out of it: the segment
    // FFmpeg was writing when the stream fell silent, finished only once it came back. Nothing
    // is taken while `found` is empty.
    void keep_missed_footage(MissedMedia* missed, std::chrono::steady_clock::time_point found_from,
                             std::vector<NewSegment>& found);
    bool empty() const;

    // Writes the kept gaps in the order they came, each after its segments, at the end of the
    // timeline as it is then (the gap written before them first takes its final length, when
    // the media after it has come); a gap once written is not kept any more, so a later try never
    // writes it twice. Stops at the first gap the database refuses: it and the ones after it
    // stay kept. A segment that cannot be placed for another reason is left to the passes
    // (logged), and its gap is written all the same. To be called by whoever holds the
    // timeline's writes (or alone on it, after the passes ended).
    Status write_kept(const ActiveProject& project, const std::string& session_id, const AppHandle* announce_to,
                      ReconnectStatus* reconnect, IndexingState& state);

private:
    // The gap last written, until the media after it has come.
    struct Open {
        TimePoint since;
        TimePoint until;
        std::shared_ptr<const MediaArrival> next_media;
    };
    // Stretches (or shortens) the open gap to the start of the media after it, once that has
    // come: before anything is placed after it.
    Status settle_open(const ActiveProject& project);

    std::optional<Open> open_;
    mutable std::mutex mutex_;
    std::deque<Gap> kept_;
};

}  // namespace tarvo
