/*
 * Answers whether the full recording includes a segment: by id list, else by completeness.
 */
#include "model/full_recording_contents.hpp"

#include "model/statuses.hpp"

namespace tarvo {

bool FullRecordingContents::holds(const Segment& segment) const {
    if (segment_ids) return segment_ids->contains(segment.id);
    return segment.status == kSegmentComplete;
}

}  // namespace tarvo
