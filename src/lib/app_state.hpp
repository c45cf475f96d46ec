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
#include "recording/recording_slot.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/exit_gate.hpp"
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
          timeline_edits(ex),
          exit_gate(std::move(gate)),
          user_edits(std::make_shared<TurnQueue>(ex)) {}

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

    // Held by every command that reads a project's rows, decides and writes (numbering a new
    // clip, updating a clip or a marker) from its first read to its write. Without it two such
    // commands at once both start from the same rows and one change is lost: an edit revision
    // that counts too few edits, two clips with one number. Taken after the `project` slot's
    // lock has been released, never together with it.
    AsyncMutex timeline_edits;

    // Closed when the exit clean-up begins. A job starter checks it (exit_gate->admit())
    // before spawning its task and again under the lock of the slot where it stores the job.
    // The job maps carry the same gate.
    std::shared_ptr<ExitGate> exit_gate;

    // The user's edits of the open project's markers, notes and clips take a turn here as they
    // come, and each is saved after the one before it: one that waits for a busy database
    // keeps the others behind it, in their order, and holds no thread meanwhile.
    std::shared_ptr<TurnQueue> user_edits;
    // Set when, after the exit began, the database still refused an edit: the edits after it
    // are named as unsaved without trying, so that however many wait, the exit names them all
    // within its time.
    std::atomic<bool> edits_refused_at_exit{false};

    // Endings of jobs that their project's disk could not take at once.
    std::shared_ptr<UnsavedEndings> unsaved_endings = std::make_shared<UnsavedEndings>(
        [](const std::string& text) { logger_for("tarvo_lib::database")->warn("{}", text); });
};

}  // namespace tarvo
