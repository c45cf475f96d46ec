import { memo, useCallback, useEffect, useMemo, useRef, useState, type Dispatch } from "react";
import { CircleAlert, HardDrive, Radio, RefreshCw, Square, WifiOff, X } from "lucide-react";
import { Wordmark } from "../components/Wordmark";
import { api, type EditedClip } from "../ipc/api";
import { readClipAutoplay, writeClipAutoplay } from "../lib/clipAutoplay";
import { askYesNo } from "../lib/confirm";
import { failureMessage } from "../lib/failure";
import { formatBytes, formatTimecode } from "../lib/format";
import type { PlayerHandle } from "../player/playerHandle";
import { PreviewPlayer } from "../player/PreviewPlayer";
import { runningStatuses, type Clip, type ExportUpdates, type Marker, type ProjectSnapshot } from "../state/records";
import type { UiAction, UiState } from "../state/uiReducer";
import { Timeline, type FocusRange } from "./timeline/Timeline";
import { ActionBar } from "./workspace/ActionBar";
import { NotesMarkersPanel, type WaitingEntry } from "./workspace/NotesMarkersPanel";
import { QuickDialog, type QuickDialogKind, type QuickDialogProps } from "./workspace/QuickDialog";
import { usePlaybackPosition, usePlaybackPositionHolder, type PlaybackPosition } from "./workspace/playbackPosition";
import { useWorkspaceShortcuts, type WorkspaceActions } from "./workspace/shortcuts";
import { ClipEditor, ClipQueue, FullRecordingCard, SelectedClipInspector } from "./workspace/slots";

export interface WorkspaceProps {
  state: UiState;
  dispatch: Dispatch<UiAction>;
  exportUpdates: ExportUpdates;
  /** Words about a folder the back end waits on that does not answer; shown until it does. */
  folderNotice?: string | null;
  onSnapshot: () => Promise<void>;
  onNewCapture: () => void;
}

export const stopQuestion = "Stop this recording? Completed segments and project data will be preserved.";
export const deleteClipQuestion = "Delete this clip selection? Exported files are not removed.";
export const cleanupQuestion =
  "Remove the crash-safe source segments? This cannot be undone. The completed MP4 will become this project's remaining media source.";

// Drawn again only when their own props change: an export's progress report redraws the queue's row
// and the inspector, not the preview, the full-recording card or the header.
const WorkspacePreview = memo(PreviewPlayer);
const WorkspaceFullRecordingCard = memo(FullRecordingCard);

/** Runs one user action; a failure becomes the text of the workspace notice. Never fails itself. */
export async function runAction(action: () => Promise<unknown>, setOperationError: (text: string | null) => void): Promise<void> {
  setOperationError(null);
  try {
    await action();
  } catch (reason) {
    setOperationError(failureMessage(reason, "Operation failed"));
  }
}

/** The back end forgets an IN point only when asked; a failure to ask changes nothing the user sees. */
function cancelBackendManualClip(): void {
  api.cancelManualClip().catch(() => undefined);
}

/**
 * The view of an open project: header, notice, preview and notes, the sidebar panels, the timeline and
 * the action bar, with the keyboard shortcuts. It keeps no project data of its own: what it shows comes
 * from `state`, and every change goes through one command whose answer is dispatched.
 */
export function WorkspaceView({ state, dispatch, exportUpdates, folderNotice = null, onSnapshot, onNewCapture }: WorkspaceProps) {
  const snapshot = state.snapshot;
  const recordingActive = runningStatuses.includes(state.recordingStatus);

  const player = useRef<PlayerHandle | null>(null);
  const reviewCounter = useRef(0);
  // The player's reports go here and redraw only the timeline's playhead and clock (and an open dialog).
  const position = usePlaybackPositionHolder();
  const [isPlaying, setIsPlaying] = useState(false);
  const [autoPlayClips, setAutoPlayClips] = useState(readClipAutoplay);
  const [focusRange, setFocusRange] = useState<FocusRange | null>(null);
  const [manualStartMs, setManualStartMs] = useState<number | null>(null);
  // Each opening of the note or marker dialog has its own number: a save that answers after its dialog
  // was closed may close only that opening, never one opened since.
  const [dialog, setDialog] = useState<{ kind: QuickDialogKind; opening: number } | null>(null);
  const dialogOpenings = useRef(0);
  // Notes and markers handed over by their dialog, shown until they are stored; a refused one stays,
  // with its text and why, until the user tries it again or lets it go.
  const [waitingEntries, setWaitingEntries] = useState<readonly WaitingEntry[]>([]);
  const waitingKeys = useRef(0);
  const [operationError, setOperationError] = useState<string | null>(null);
  const [stopping, setStopping] = useState(false);
  const [editingClipId, setEditingClipId] = useState<string | null>(null);

  // Actions run after renders (keys, answers); they read the workspace as it is at that moment.
  const live = useRef({ snapshot, selectedClipId: state.selectedClipId, manualStartMs, autoPlayClips, exportUpdates, onSnapshot });
  live.current = { ...live.current, snapshot, selectedClipId: state.selectedClipId, autoPlayClips, exportUpdates, onSnapshot };

  const setManualStart = useCallback((value: number | null) => {
    live.current.manualStartMs = value;
    setManualStartMs(value);
  }, []);

  /** Forgets the IN point here and in the back end, so the two never disagree. */
  const dropManualStart = useCallback(() => {
    if (live.current.manualStartMs === null) return;
    setManualStart(null);
    cancelBackendManualClip();
  }, [setManualStart]);

  // False once the workspace is gone: a start that answers after that is not kept anywhere.
  const present = useRef(true);

  useEffect(() => {
    present.current = true;
    // A recording just started, or the page came back to one after a reload: an IN point the back end
    // may still hold from before is not shown here, so it must not block the next C.
    if (recordingActive) cancelBackendManualClip();
    return () => {
      present.current = false;
      // Leaving the workspace drops its IN point; the back end's goes with it.
      if (live.current.manualStartMs !== null) {
        live.current.manualStartMs = null;
        cancelBackendManualClip();
      }
    };
    // Once for the life of the workspace.
  }, []);

  const run = useCallback((action: () => Promise<unknown>) => runAction(action, setOperationError), []);

  const showDialog = useCallback((kind: QuickDialogKind) => {
    dialogOpenings.current += 1;
    setDialog({ kind, opening: dialogOpenings.current });
  }, []);

  const handlers = useMemo(() => {
    const hasSegments = () => (live.current.snapshot?.segments.length ?? 0) > 0;
    const clipById = (id: string) => live.current.snapshot?.clips.find((clip) => clip.id === id) ?? null;
    // The new export's id, for the inspector to wait for its first event.
    const exportClip = async (id: string) => {
      let started: string | undefined;
      await run(async () => {
        started = await api.startExport(id);
      });
      return started;
    };

    // Stored: the entry joins the list in the same render in which its waiting row goes.
    const saveWaiting = async (entry: WaitingEntry) => {
      try {
        const { kind, timestampMs, text } = entry;
        const marker = kind === "note" ? await api.addNote(timestampMs, text) : await api.addMarker(timestampMs, "marker", text, 0);
        dispatch({ type: "marker-added", marker });
        setWaitingEntries((entries) => entries.filter((shown) => shown.key !== entry.key));
      } catch (reason) {
        const error = failureMessage(reason, `Could not save ${entry.kind}`);
        setWaitingEntries((entries) => entries.map((shown) => (shown.key === entry.key ? { ...shown, error } : shown)));
      }
    };

    const actions: WorkspaceActions = {
      retrospective(seconds) {
        if (!hasSegments()) return;
        const at = position.get();
        void run(async () => {
          const clip = await api.createRetrospectiveClip(at, seconds);
          dispatch({ type: "clip-added", clip });
        });
      },
      toggleManualClip() {
        if (!hasSegments()) return;
        const at = position.get();
        if (live.current.manualStartMs === null) {
          void run(async () => {
            const start = await api.startManualClip(at);
            if (!present.current) {
              // The workspace was left while the start was under way: nobody would see this IN point.
              cancelBackendManualClip();
              return;
            }
            setManualStart(start);
            const marker = await api.addMarker(start, "clip_start", "Manual clip start", 0);
            dispatch({ type: "marker-added", marker });
          });
          return;
        }
        void run(async () => {
          let clip: Clip;
          try {
            clip = await api.endManualClip(at);
          } finally {
            // The back end forgets its IN point whatever the answer; so does the workspace.
            setManualStart(null);
          }
          dispatch({ type: "clip-added", clip });
          const marker = await api.addMarker(at, "clip_end", "Manual clip end", 0);
          dispatch({ type: "marker-added", marker });
        });
      },
      addMarker: () => showDialog("marker"),
      addNote: () => showDialog("note"),
      addPriority() {
        const at = position.get();
        void run(async () => {
          const marker = await api.addMarker(at, "priority_moment", "Priority moment", 3);
          dispatch({ type: "marker-added", marker });
        });
      },
      togglePlayback: () => player.current?.togglePlayback(),
      pause: () => player.current?.pause(),
      seek: (seconds) => player.current?.seekBy(seconds),
      exportSelected() {
        const id = live.current.selectedClipId;
        if (id === null || !clipById(id)) return;
        void exportClip(id);
      },
    };

    return {
      actions,
      onPosition: (ms: number) => position.set(ms),
      onPlaybackChange: (playing: boolean) => setIsPlaying(playing),
      seekTimeline: (ms: number) => player.current?.seekTimeline(ms),
      togglePlayback: () => player.current?.togglePlayback(),
      goLive: () => player.current?.goLive(),
      selectClip: (id: string) => dispatch({ type: "select-clip", id }),

      updateMarker: (marker: Marker) =>
        run(async () => {
          const stored = await api.updateMarker(marker);
          dispatch({ type: "marker-updated", marker: stored });
        }),
      deleteMarker: (id: string) =>
        run(async () => {
          await api.deleteMarker(id);
          dispatch({ type: "marker-deleted", id });
        }),
      submitDialog(kind: QuickDialogKind, text: string) {
        waitingKeys.current += 1;
        const entry: WaitingEntry = { key: waitingKeys.current, kind, text, timestampMs: position.get(), error: null };
        setWaitingEntries((entries) => [...entries, entry]);
        void saveWaiting(entry);
      },
      retryWaiting(entry: WaitingEntry) {
        setWaitingEntries((entries) => entries.map((shown) => (shown.key === entry.key ? { ...shown, error: null } : shown)));
        void saveWaiting(entry);
      },
      discardWaiting: (key: number) => setWaitingEntries((entries) => entries.filter((shown) => shown.key !== key)),

      async updateClipRange(id: string, startMs: number, endMs: number) {
        const clip = clipById(id);
        if (!clip) return;
        await run(async () => {
          const stored = await api.updateClip({ id, startTimeMs: startMs, endTimeMs: endMs, title: clip.title, notes: clip.notes });
          dispatch({ type: "clip-updated", clip: stored });
        });
      },

      // Full-recording card.
      createMaster: () =>
        run(async () => {
          await api.startMasterExport();
          await live.current.onSnapshot();
        }),
      cancelMaster: () =>
        run(async () => {
          await api.cancelMasterExport();
          await live.current.onSnapshot();
        }),
      showMaster: () => run(() => api.openMasterLocation()),
      cleanupSources: () =>
        run(async () => {
          if (!(await askYesNo(cleanupQuestion))) return;
          dispatch({ type: "open", snapshot: await api.cleanupSourceSegments() });
        }),

      // Clip queue.
      setAutoPlay(value: boolean) {
        setAutoPlayClips(value);
        writeClipAutoplay(value);
      },
      reviewClip(clip: Clip) {
        dispatch({ type: "select-clip", id: clip.id });
        reviewCounter.current += 1;
        setFocusRange({ startTimeMs: clip.startTimeMs, endTimeMs: clip.endTimeMs, requestId: reviewCounter.current });
        player.current?.reviewClip(clip.startTimeMs, clip.endTimeMs, live.current.autoPlayClips);
      },

      // Selected-clip inspector.
      saveClip: (edited: EditedClip) =>
        run(async () => {
          dispatch({ type: "clip-updated", clip: await api.updateClip(edited) });
        }),
      deleteClip: (id: string) =>
        run(async () => {
          if (!(await askYesNo(deleteClipQuestion))) return;
          await api.deleteClip(id);
          dispatch({ type: "clip-deleted", id });
        }),
      editClip: (id: string) => setEditingClipId(id),
      exportClip,
      cancelExport: (exportId: string) =>
        run(async () => {
          await api.cancelExport(exportId);
          await live.current.onSnapshot();
        }),
      openExport: (id: string) => run(() => api.openExportLocation(id)),

      // Clip editor: failures go back to the editor, which shows them.
      async saveFromEditor(edited: EditedClip) {
        const stored = await api.updateClip(edited);
        dispatch({ type: "clip-updated", clip: stored });
        return stored;
      },
      closeEditor: () => setEditingClipId(null),
      async exportFromEditor(id: string) {
        await api.startExport(id);
      },
      async openFolderFromEditor(id: string) {
        await api.openExportLocation(id);
      },
    };
  }, [dispatch, position, run, setManualStart, showDialog]);

  useWorkspaceShortcuts(handlers.actions);

  // The Stop question shown, withdrawn when the recording ends by itself while it waits.
  const stopAsked = useRef<AbortController | null>(null);
  useEffect(() => {
    if (!recordingActive) stopAsked.current?.abort();
  }, [recordingActive]);

  const stop = useCallback(async () => {
    const asked = new AbortController();
    stopAsked.current = asked;
    const yes = await askYesNo(stopQuestion, asked.signal);
    if (stopAsked.current === asked) stopAsked.current = null;
    if (!yes) return;
    setStopping(true);
    await run(async () => {
      dispatch({ type: "open", snapshot: await api.stopRecording() });
      dropManualStart();
    });
    setStopping(false);
  }, [dispatch, dropManualStart, run]);

  const closeDialog = useCallback((opening: number) => setDialog((shown) => (shown?.opening === opening ? null : shown)), []);

  if (!snapshot) return null;

  const editingClip = editingClipId !== null ? (snapshot.clips.find((clip) => clip.id === editingClipId) ?? null) : null;
  if (editingClip) {
    return (
      <ClipEditor
        clip={editingClip}
        durationMs={snapshot.elapsedMs}
        previewUrl={snapshot.previewUrl}
        previewKind={snapshot.previewKind}
        segments={snapshot.segments}
        sourceSegmentIds={snapshot.fullRecordingSegmentIds}
        live={recordingActive}
        exportUpdate={exportUpdates[editingClip.id]}
        onSave={handlers.saveFromEditor}
        onBack={handlers.closeEditor}
        onExport={handlers.exportFromEditor}
        onOpenFolder={handlers.openFolderFromEditor}
      />
    );
  }

  const selectedClip = snapshot.clips.find((clip) => clip.id === state.selectedClipId) ?? null;
  const hasSegments = snapshot.segments.length > 0;

  function dismissNotice() {
    setOperationError(null);
    dispatch({ type: "error", message: null });
  }

  // An error of the user's last action wins; then an error the back end reported (a failed refresh or a
  // process error); then a folder that does not answer and then the status message, which Dismiss
  // does not clear.
  const errorText = operationError ?? state.fatalError;
  const noticeText = errorText ?? folderNotice ?? state.statusMessage;

  return (
    <div className="workspace-shell">
      <WorkspaceHeader snapshot={snapshot} recordingStatus={state.recordingStatus} recordingActive={recordingActive} stopping={stopping} onStop={stop} onNewCapture={onNewCapture} />
      {noticeText !== null && (
        <div className={errorText !== null ? "workspace-notice error" : "workspace-notice"} role={errorText !== null ? "alert" : "status"}>
          {errorText !== null ? <CircleAlert size={14} aria-hidden="true" /> : <RefreshCw size={14} aria-hidden="true" />}
          <span>{noticeText}</span>
          <button type="button" aria-label="Dismiss" onClick={dismissNotice}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      )}
      <div className="workspace-grid">
        <div className="workspace-main">
          <WorkspacePreview
            ref={player}
            url={snapshot.previewUrl}
            kind={snapshot.previewKind}
            segments={snapshot.segments}
            sourceSegmentIds={snapshot.fullRecordingSegmentIds}
            live={recordingActive}
            reconnecting={state.recordingStatus === "reconnecting"}
            onPosition={handlers.onPosition}
            onPlaybackChange={handlers.onPlaybackChange}
          />
          <NotesMarkersPanel
            markers={snapshot.markers}
            waiting={waitingEntries}
            onSeek={handlers.seekTimeline}
            onUpdate={handlers.updateMarker}
            onDelete={handlers.deleteMarker}
            onRetryWaiting={handlers.retryWaiting}
            onDiscardWaiting={handlers.discardWaiting}
          />
        </div>
        <aside className="workspace-sidebar">
          <WorkspaceFullRecordingCard
            master={snapshot.masterRecording}
            sourceSegmentsAvailable={snapshot.sourceSegmentsAvailable}
            recordingActive={recordingActive}
            onCreate={handlers.createMaster}
            onCancel={handlers.cancelMaster}
            onShow={handlers.showMaster}
            onCleanup={handlers.cleanupSources}
          />
          <ClipQueue
            clips={snapshot.clips}
            selectedId={state.selectedClipId}
            exportUpdates={exportUpdates}
            autoPlayClips={autoPlayClips}
            onAutoPlayChange={handlers.setAutoPlay}
            onSelect={handlers.selectClip}
            onReview={handlers.reviewClip}
          />
          <SelectedClipInspector
            clip={selectedClip}
            exportUpdate={selectedClip ? exportUpdates[selectedClip.id] : undefined}
            onSave={handlers.saveClip}
            onDelete={handlers.deleteClip}
            onEdit={handlers.editClip}
            onExport={handlers.exportClip}
            onCancelExport={handlers.cancelExport}
            onOpen={handlers.openExport}
          />
        </aside>
      </div>
      <Timeline
        position={position}
        durationMs={snapshot.elapsedMs}
        clips={snapshot.clips}
        markers={snapshot.markers}
        gaps={snapshot.gaps}
        selectedClipId={state.selectedClipId}
        manualStartMs={manualStartMs}
        isPlaying={isPlaying}
        focusRange={focusRange}
        live={recordingActive}
        onTogglePlayback={handlers.togglePlayback}
        onGoLive={handlers.goLive}
        onSeek={handlers.seekTimeline}
        onSelectClip={handlers.selectClip}
        onUpdateClipRange={handlers.updateClipRange}
      />
      <ActionBar
        manualActive={manualStartMs !== null}
        disabled={!hasSegments}
        onRetrospective={handlers.actions.retrospective}
        onManual={handlers.actions.toggleManualClip}
        onNote={handlers.actions.addNote}
        onMarker={handlers.actions.addMarker}
        onPriority={handlers.actions.addPriority}
      />
      {dialog !== null && (
        <QuickDialogAtPosition
          key={dialog.opening}
          position={position}
          kind={dialog.kind}
          onClose={() => closeDialog(dialog.opening)}
          onSubmit={(text) => handlers.submitDialog(dialog.kind, text)}
        />
      )}
    </div>
  );
}

/** The note or marker dialog, whose time follows the player while it is open. */
function QuickDialogAtPosition({ position, ...props }: Omit<QuickDialogProps, "timestampMs"> & { position: PlaybackPosition }) {
  return <QuickDialog {...props} timestampMs={usePlaybackPosition(position)} />;
}

interface HeaderProps {
  snapshot: ProjectSnapshot;
  recordingStatus: string;
  recordingActive: boolean;
  stopping: boolean;
  onStop: () => Promise<void>;
  onNewCapture: () => void;
}

const WorkspaceHeader = memo(function WorkspaceHeader({ snapshot, recordingStatus, recordingActive, stopping, onStop, onNewCapture }: HeaderProps) {
  const { project } = snapshot;
  return (
    <header className="workspace-header">
      <Wordmark compact />
      <div className="project-identity">
        <strong>{project.name}</strong>
        <span>{[project.platform, project.channelName, project.selectedQuality].join(" / ")}</span>
      </div>
      <div className="recording-metrics">
        <span className={`status-chip ${recordingStatus}`}>
          {recordingStatus === "reconnecting" ? <WifiOff size={13} aria-hidden="true" /> : <Radio size={13} aria-hidden="true" />}
          <strong>{recordingStatus.replace("_", " ")}</strong>
        </span>
        <span className="metric-time">{formatTimecode(snapshot.elapsedMs)}</span>
        <span className="disk-metric">
          <HardDrive size={14} aria-hidden="true" />
          {formatBytes(snapshot.diskUsageBytes)}
        </span>
        {recordingActive ? (
          <button type="button" className="stop-button" disabled={stopping} onClick={() => void onStop()}>
            <Square size={11} fill="currentColor" aria-hidden="true" />
            Stop
          </button>
        ) : (
          <button type="button" className="text-button" onClick={onNewCapture}>
            New capture
          </button>
        )}
      </div>
    </header>
  );
});
