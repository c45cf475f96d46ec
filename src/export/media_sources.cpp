/*
 * Accepts the full recording as a media source only when its row says completed and its file
 * exists.
 */
#include "export/media_sources.hpp"

#include "project/project_paths.hpp"

namespace tarvo {

const MasterRecording* master_file_ready(const std::optional<MasterRecording>& master) {
    if (!master || master->status != "completed") return nullptr;
    if (!is_existing_file(master->output_path)) return nullptr;
    return &*master;
}

}  // namespace tarvo
