// The open project. AppState keeps one in its `project` slot; every command that works on
// "the project" takes a private copy with `active_project` and then works on the copy with
// no lock of AppState held.
#pragma once

#include "runtime/runtime.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"
#include "project/project_hold.hpp"

#include <filesystem>

namespace tarvo {

struct AppState;

struct ActiveProject {
    // The project folder; as opened by open_project, its canonical absolute form.
    std::filesystem::path root_dir;
    // root_dir / "project.db".
    std::filesystem::path database_path;
    // The row as it stood when the project was created or opened. Not refreshed: its
    // status and times can be stale, so the snapshot reads the row anew.
    Project project;
    // This process's hold on the project folder. Every copy shares it: the open project and
    // each job working on the project keep it until the last of them is done.
    ProjectHold hold;

    bool operator==(const ActiveProject&) const = default;
};

// A copy of the open project, taken under the slot's lock; "Project is not open" when
// nothing has been opened or started since start-up.
Task<Result<ActiveProject>> active_project(AppState& state);

// Lets go of `hold` on the blocking pool and resumes once it is gone: giving back its last copy
// calls into the project's folder, which on a far or stalled share waits as long as the share.
Task<void> let_go_of(asio::thread_pool& blocking_pool, ProjectHold hold);

}  // namespace tarvo
