// Which media can serve a clip or the preview: the recorded segments or the full recording.
#pragma once

#include "model/records.hpp"

#include <optional>

namespace tarvo {

// The full recording when it is ready to be played or cut from: its status is exactly
// "completed" and its outputPath names an existing file that is not a folder. Otherwise
// null. Any error of the file-system lookup counts as "not there".
const MasterRecording* master_file_ready(const std::optional<MasterRecording>& master);

}  // namespace tarvo
