// What the full recording holds of the timeline: the segments its build joined, back to back
// in timeline order, without the time between them. A segment it lacks (its file was missing
// or not whole when it was built) plays no part in it, like a gap.
#pragma once

#include "model/records.hpp"

#include <optional>
#include <string>
#include <unordered_set>

namespace tarvo {

struct FullRecordingContents {
    // The ids of the segments its build joined; none for a full recording made before builds
    // kept that list, which is taken to hold every complete segment. Hashed: a snapshot asks
    // about each of a day's segments.
    std::optional<std::unordered_set<std::string>> segment_ids;

    bool holds(const Segment& segment) const;

    bool operator==(const FullRecordingContents&) const = default;
};

}  // namespace tarvo
