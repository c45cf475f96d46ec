// Showing one output of the open project (an exported clip, the full recording) in the
// desktop's file manager.
#pragma once

#include "model/app_error.hpp"
#include "model/file_identity.hpp"
#include "runtime/runtime.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo {

// How an output that is not there is told: whether its job had made it (so the user moved or
// deleted it), and the sentence that says how to make it again.
struct OutputRemake {
    bool was_made = false;
    std::string_view how;
};

// Asks the file manager to show an output of the project (Io when that cannot be started)
// without waiting for it. The file is looked for by its stored name in the project's own
// "exports" (output_file_in_project, so that a project folder that was moved or copied shows its
// own file) and shown only when the program may use it there (may_use_export_file, against
// `recorded`, what the database recorded of the file the program wrote). Io when it cannot be
// looked at; InvalidPath, with the resolved path, for a file the program may not show or a stored
// path outside an "exports" of the project itself. A file that is not there is told as such, with
// `remake`.
Task<Status> reveal_in_explorer(Runtime& runtime, std::filesystem::path project_dir, std::filesystem::path file,
                                std::optional<StoredFileIdentity> recorded, OutputRemake remake);

}  // namespace tarvo
