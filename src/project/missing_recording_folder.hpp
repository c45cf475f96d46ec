// A project whose recording folder was moved or deleted by hand, told with that folder.
#pragma once

#include "model/app_error.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo {

// The error of a project whose recording folder was moved or deleted by hand (or is not a
// folder), naming it, with what could not be done (`outcome`, "the project could not be
// opened"); none while it is a folder, or when the project folder is not there either (a disk
// that is gone is told as such elsewhere).
std::optional<AppError> missing_recording_folder(const std::filesystem::path& root_dir, std::string_view outcome);

}  // namespace tarvo
