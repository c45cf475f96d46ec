// Making an existing project folder the open project. It settles what the recording, the
// exports and the full-recording build left behind, so it stands above those subsystems.
#pragma once

#include "lib/app_handle.hpp"
#include "runtime/runtime.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"

#include <string>

namespace tarvo {

// `path` is the folder the user picked, or any file directly inside it. Checks the folder,
// takes this process's hold on the project (refused, with nothing changed, while another
// process holds it), migrates its project.db, closes what a crash left running, checks that
// the recording folder lies inside the project folder, removes what interrupted jobs left
// behind, clears every preview session, and makes the project the open one. Answers with its
// snapshot, which says whether an unfinished recording session was closed.
Task<Result<ProjectSnapshot>> open_project(AppHandle app, std::string path);

// The window went back to its launch view: the open project is given up, so that another
// window (or computer) may open it, unless it is being recorded or its full recording is being
// built (the way back to those leads through the open project) or endings of its jobs wait to
// be written into it. Exports still running keep their own hold until they end. Always ok.
Task<Status> close_project(AppHandle app);

}  // namespace tarvo
