// Starting a clip export: the quick, fallible preparation in the command's own task (the
// clip, its media, a reserved output name, the queued row), then the export job as a task
// of its own, registered under a new export id.
#pragma once

#include "lib/app_handle.hpp"
#include "model/app_error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Reserves the output file of an export in `exports_dir`: "{stem}.{extension}", else
// "{stem} ({n}).{extension}" for n from 2 to 9999, else "{stem}-{32 hex digits}.{extension}",
// the stem being the title cleaned by sanitize_file_name ("clip" when that leaves nothing).
// The name is claimed by creating the empty file exclusively, so two exports never share an
// output, however close together they start. A name in `reserved` (the full recording's)
// counts as taken. Creates the folder when it is missing; Io when the file cannot be created.
Result<std::filesystem::path> export_file_name(const std::filesystem::path& exports_dir, std::string_view title,
                                               std::string_view extension,
                                               const std::vector<std::filesystem::path>& reserved = {});

// The command: checks and records the export of the clip, starts its job and answers with
// the new export id. Several exports, of one clip or of many, run side by side, also while
// a recording runs.
Task<Result<std::string>> start_export(AppHandle app, std::string clip_id);

}  // namespace tarvo
