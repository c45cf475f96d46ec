// What the program does when it is asked to exit: stop every running job, in a fixed order,
// so that no child process outlives the program.
#pragma once

#include "lib/app_state.hpp"

#include <chrono>

namespace tarvo {

// How long the exit waits for the recording task to end once signalled, so that FFmpeg can
// finish the segment it is writing, and for the clip exports to remove their unfinished files.
inline constexpr std::chrono::milliseconds kRecordingExitGrace{10'000};

// 1. closes the exit gate: no job starts from now on;
// 2. fires the recording's signal (the job stays in its slot);
// 3. takes every clip export out of its map and fires its signal;
// 4. takes every full-recording job out of its map and, one after another, fires its signal
//    and waits for its task;
// 5. waits for the recording task, at most `recording_grace` after its signal;
// 6. waits for the clip exports to clean up after themselves, within the same time;
// 7. waits, within the same time, for the user's edits still waiting for a busy database:
//    each tries once more and names itself in its project's log when it is refused again;
// 8. kills every child process still running.
// Holds at most one slot lock at a time, writes nothing to any database, emits nothing and
// never fails. Runs again without harm on a second exit request.
Task<void> exit_cleanup(const AppState& state, std::chrono::milliseconds recording_grace = kRecordingExitGrace);

}  // namespace tarvo
