// The program's one piece of shared state, made once by setup and kept until the process
// ends. Every command, every job and the exit clean-up reach the open project, the running
// jobs, the preview server, the tool folders and the HTTPS client through it.
//
// Each mutable slot has its own awaitable mutex; a holder keeps it for a few steps only.
// tool_paths, http_client, account and the preview server's address never change and are shared
// without a lock.
#pragma once

#include "account/account_links.hpp"
#include "account/http_client.hpp"
#include "account/pending_sign_in.hpp"
#include "export/export_jobs.hpp"
#include "logs_and_paths/logging.hpp"
#include "master/master_jobs.hpp"
#include "preview/preview_server.hpp"
#include "project/active_project.hpp"
#include "project/manual_clip_start.hpp"
#include "project/unanswered_folders.hpp"
#include "recording/recording_slot.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/exit_gate.hpp"
#include "runtime/project_edit_queues.hpp"
#include "runtime/step_hold.hpp"
#include "runtime/turn_queue.hpp"
#include "runtime/unsaved_endings.hpp"
#include "streamlink/source_resolution.hpp"
#include "tools/tool_paths.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarvo {

struct AppState {
    AppState(Executor ex, PreviewServer preview_server, SharedToolPaths tools, RecordingSlot recording_slot,
             ExportJobMap exports, MasterJobMap masters, std::shared_ptr<HttpClient> client,
             std::shared_ptr<const AccountLinks> account_links, std::shared_ptr<ExitGate> gate)
        : preview(std::move(preview_server)),
          tool_paths(std::move(tools)),
          recording(std::move(recording_slot)),
          export_jobs(std::move(exports)),
          master_jobs(std::move(masters)),
          http_client(std::move(client)),
          account(std::move(account_links)),
          project(ex),
          source_resolution(ex),
          manual_clip_start(ex),
          pending_sign_in(ex),
          exit_gate(std::move(gate)),
          edit_arrivals(std::make_shared<TurnQueue>(ex)),
          user_edits(std::make_shared<ProjectEditQueues>(ex)),
          unanswered_folders(std::make_shared<UnansweredFolders>(ex)) {}

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    PreviewServer preview;
    SharedToolPaths tool_paths;
    RecordingSlot recording;
    ExportJobMap export_jobs;
    MasterJobMap master_jobs;
    std::shared_ptr<HttpClient> http_client;
    // What the account commands reach: the account service, this same HTTPS client, the
    // saved credential, the browser and the clock. Read-only.
    std::shared_ptr<const AccountLinks> account;
    AsyncGuarded<std::optional<ActiveProject>> project;
    AsyncGuarded<std::optional<SourceResolution>> source_resolution;
    // The manual clip's IN point, with the project it was set in.
    AsyncGuarded<std::optional<ManualClipStart>> manual_clip_start;
    AsyncGuarded<std::optional<PendingSignIn>> pending_sign_in;

    // Closed when the exit clean-up begins. A job starter checks it (exit_gate->admit())
    // before spawning its task and again under the lock of the slot where it stores the job.
    // The job maps carry the same gate.
    std::shared_ptr<ExitGate> exit_gate;

    // The user's edits take a turn here as they come, held only until each has taken its turn in
    // its project's queue: that keeps their order while the open project is looked up.
    std::shared_ptr<TurnQueue> edit_arrivals;
    // The user's edits of a project's markers, notes and clips, in one queue per project: each
    // is saved after the one before it, with everything it reads and writes, so that one that
    // waits for a busy database keeps that project's others behind it, in their order, and
    // holds no thread meanwhile; two edits of one project never decide from the same rows.
    std::shared_ptr<ProjectEditQueues> user_edits;

    // The folders that leave a call the program waits on unanswered (a share whose server is
    // away), told to the window as they stop and start answering.
    std::shared_ptr<UnansweredFolders> unanswered_folders;

    // Where the test driver holds a full-recording build once its file has taken the final name;
    // never armed by the program.
    std::shared_ptr<StepHold> master_placed_hold = std::make_shared<StepHold>();

    // Endings of jobs that their project's disk could not take at once.
    std::shared_ptr<UnsavedEndings> unsaved_endings = std::make_shared<UnsavedEndings>(
        [](const std::string& text) { logger_for("tarvo_lib::database")->warn("{}", text); });
};

}  // namespace tarvo
