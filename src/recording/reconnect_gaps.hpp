// The gap a reconnect delay leaves on the timeline. It is written when the delay ends, after the
// ended attempt's last segments; while another program holds the database it is kept, with
// those segments, and the next pass that can writes it before it places anything of the next
// attempt. A kept gap never holds a thread: every try is a quick one.
#pragma once

#include "model/app_error.hpp"
#include "project/active_project.hpp"
#include "recording/reconnect_status.hpp"
#include "recording/segment_indexing.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

inline constexpr std::string_view kGapReason = "stream disconnected during reconnection";

class ReconnectGaps {
public:
    struct Gap {
        // The segments found unplaced when the delay ended: the ended attempt's, which go
        // before the gap (placing skips those placed meanwhile).
        std::vector<NewSegment> before;
        std::int64_t length_ms = 1;
        // The delay it ends (ReconnectStatus::delays_begun when it ended).
        std::uint64_t delay = 0;
    };

    void keep(Gap gap);
    bool empty() const;

    // Writes the kept gaps in the order they came, each after its segments, at the end of the
    // timeline as it is then; a gap once written is not kept any more, so a later try never
    // writes it twice. Stops at the first gap the database refuses: it and the ones after it
    // stay kept. A segment that cannot be placed for another reason is left to the passes
    // (logged), and its gap is written all the same. To be called by whoever holds the
    // timeline's writes (or alone on it, after the passes ended).
    Status write_kept(const ActiveProject& project, const std::string& session_id, const AppHandle* announce_to,
                      ReconnectStatus* reconnect, IndexingState& state);

private:
    mutable std::mutex mutex_;
    std::deque<Gap> kept_;
};

}  // namespace tarvo
