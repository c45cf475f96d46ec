// Showing one output of the open project (an exported clip, the full recording) in the
// desktop's file manager.
#pragma once

#include "model/app_error.hpp"
#include "runtime/runtime.hpp"

#include <filesystem>

namespace tarvo {

// Resolves both paths (Io when either cannot be resolved, a missing file included), refuses
// a file outside the project's "exports" folder (InvalidPath with the resolved path), then
// asks the file manager to show it (Io when that cannot be started) without waiting for it.
// A stored path that does not lead into the project's "exports" (the project folder was
// moved or copied) is looked for there by its name first (output_file_in_project).
Task<Status> reveal_in_explorer(Runtime& runtime, std::filesystem::path project_dir, std::filesystem::path file);

}  // namespace tarvo
