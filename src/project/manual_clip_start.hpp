// The IN point of a manual clip, remembered between start_manual_clip and end_manual_clip.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

struct ManualClipStart {
    // The project the IN point was set in: against any other project it counts as unset,
    // so an IN point never turns into a clip of a project the user was not looking at.
    std::string project_id;
    std::int64_t timestamp_ms = 0;

    bool operator==(const ManualClipStart&) const = default;
};

}  // namespace tarvo
