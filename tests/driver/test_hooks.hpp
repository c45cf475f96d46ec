// Driver-only commands (names beginning with "test:", enabled by --test-hooks) that let
// end-to-end tests put stand-in jobs into the application state and hold its locks. They
// go through the same slots, maps and exit gate as real jobs. Not part of the program.
//
//   test:spawn_job  {"kind": "recording"|"export"|"master", "id": text,
//                    "child": bool, "ignoreCancel": bool, "delayMs": n,
//                    "insertDelayMs": n, "endDelayMs": n, "waitForExit": "start"|"store"}
//       After delayMs (and, with "start", once exit has begun) it refuses like a real
//       starter when exit has begun; else it starts a job (with a `sleep` child in its own
//       process group when "child"), waits insertDelayMs (and, with "store", until exit has
//       begun), stores the job in its slot like a real starter and answers
//       {"childPid": pid or null}. The job emits "test-job" {"kind","id","phase"} with the
//       phases "started", "signalled" (its cancellation fired) and "ended" (after
//       endDelayMs, its child killed). With "ignoreCancel" it never reacts.
//   test:hold_lock  {"slot": "project"|"manual_clip_start"|"recording"|"export_jobs"|
//                    "master_jobs", "ms": n}
//       Answers once it holds the slot's lock, keeps it for ms, emits
//       "test-lock-released" {"slot"} and releases it.
//   test:hold_placed_full_recording  {}
//       The next full-recording build waits once its file has taken the final name, before its
//       completed row, and emits "test-held" {"step": "placed_full_recording"} there. It goes on
//       at test:release_placed_full_recording, or when its cancellation fires (Cancel, the exit).
#pragma once

#include "lib/app.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace tarvo::driver {

bool is_test_hook(std::string_view command);
void run_test_hook(App& app, std::string_view command, const nlohmann::json& args, CommandReply reply);

}  // namespace tarvo::driver
