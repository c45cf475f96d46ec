// A clip's exported file that the program cannot tell as its own by what it recorded of it: an
// earlier version recorded nothing of its clips, and the last one recorded their device, inode,
// size and time but not what they hold, which a disk plugged in again or a copy changes.
#pragma once

#include "lib/app_handle.hpp"
#include "model/app_error.hpp"
#include "model/file_identity.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"

#include <optional>

namespace tarvo {

// What is recorded of the clip's exported file, taking in on this first check a file the record
// does not tell: in an "exports" that leads elsewhere, the file the clip's completed export names,
// a regular file directly in that folder, of the recorded size where a size was recorded, whose
// length FFprobe finds to be the clip's recorded media (not shorter than it is allowed to come
// out, not longer than a stream copy's start on a key frame makes it) is recorded as a file this
// version wrote, fingerprint included, and given back. A file recorded with a fingerprint is left to that. Otherwise `recorded` comes back.
Task<Result<std::optional<StoredFileIdentity>>> take_in_earlier_clip_output(AppHandle app,
                                                                            const ActiveProject& project,
                                                                            const Clip& clip,
                                                                            std::optional<StoredFileIdentity> recorded);

}  // namespace tarvo
