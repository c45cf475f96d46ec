#include "master/queue_master_export.hpp"

namespace tarvo {

// The full-recording job is not part of this build yet: nothing is queued, and the caller
// logs why. The recording itself is complete without it.
Task<Result<std::string>> queue_master_export(AppHandle, ActiveProject, MasterJobMap) {
    co_return AppError::other("Full recording finalization is not available in this build");
}

}  // namespace tarvo
