// Exit step 1: signal the running recording.
#pragma once

#include "recording/recording_slot.hpp"

namespace tarvo {

// Locks the recording slot, fires the signal of the job it holds (if any) and releases the
// lock. The job stays in the slot. Hands back the job's task so that the caller may wait for
// it; an empty handle when the slot is empty. Never fails.
Task<TaskHandle> cancel_active_recording(const RecordingSlot& slot);

}  // namespace tarvo
