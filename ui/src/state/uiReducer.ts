import type {
  Clip,
  ExportProgress,
  Marker,
  MasterProgress,
  MasterRecording,
  ProjectOutputs,
  ProjectSnapshot,
  RecordingUpdate,
  Segment,
  TimelineGap,
} from "./records";

export interface UiState {
  /** The open project as last received and patched; null shows the launch view. */
  snapshot: ProjectSnapshot | null;
  recordingStatus: string;
  statusMessage: string | null;
  selectedClipId: string | null;
  /** The last error of a failed snapshot refresh or a "process-error" event. */
  fatalError: string | null;
}

export const initialUiState: UiState = {
  snapshot: null,
  recordingStatus: "ready",
  statusMessage: null,
  selectedClipId: null,
  fatalError: null,
};

export const recoveredRecordingMessage = "Recovered completed segments from an interrupted recording.";

export type UiAction =
  | { type: "open"; snapshot: ProjectSnapshot }
  | { type: "outputs"; outputs: ProjectOutputs }
  | { type: "close-project" }
  | { type: "recording"; update: RecordingUpdate }
  | { type: "segment"; segment: Segment }
  | { type: "gaps"; projectId: string; gaps: TimelineGap[] }
  | { type: "marker-added"; marker: Marker }
  | { type: "marker-updated"; marker: Marker }
  | { type: "marker-deleted"; id: string }
  | { type: "clip-added"; clip: Clip }
  | { type: "clip-updated"; clip: Clip }
  | { type: "clip-deleted"; id: string }
  | { type: "export"; update: ExportProgress }
  | { type: "master"; update: MasterProgress }
  | { type: "select-clip"; id: string | null }
  | { type: "error"; message: string | null };

// Array.prototype.sort is stable, so markers at the same time keep their order and a new one goes last.
function sortMarkers(markers: Marker[]): Marker[] {
  return [...markers].sort((a, b) => a.timestampMs - b.timestampMs);
}

/** UTC text in RFC 3339 form with milliseconds and "Z", as the back end writes its instants. */
function utcNow(): string {
  return new Date().toISOString();
}

function mergeMaster(snapshot: ProjectSnapshot, update: MasterProgress): MasterRecording {
  const now = utcNow();
  const base: MasterRecording = snapshot.masterRecording ?? {
    id: update.id,
    projectId: update.projectId,
    status: update.status,
    progress: update.progress,
    outputPath: "",
    encodingPath: null,
    sourceDurationMs: snapshot.segments.reduce((sum, segment) => sum + segment.durationMs, 0),
    sourceSegmentCount: snapshot.segments.length,
    error: null,
    createdAtUtc: now,
    updatedAtUtc: now,
    completedAtUtc: null,
  };
  return {
    ...base,
    id: update.id,
    projectId: update.projectId,
    status: update.status,
    progress: update.progress,
    outputPath: update.outputPath ?? base.outputPath ?? "",
    encodingPath: update.encodingPath ?? base.encodingPath ?? null,
    error: update.error ?? null,
    updatedAtUtc: now,
  };
}

function withSnapshot(state: UiState, snapshot: ProjectSnapshot): UiState {
  return { ...state, snapshot };
}

/**
 * Whether a new segment starts after the end of what the snapshot holds, segments and gaps alike: the
 * stream dropped and the recording went on after a reconnect, whose gap the back end has written.
 */
export function segmentLeavesHole(snapshot: ProjectSnapshot, segment: Segment): boolean {
  if (snapshot.segments.some((held) => held.id === segment.id)) return false;
  let end = 0;
  for (const held of snapshot.segments) end = Math.max(end, held.timelineStartMs + held.durationMs);
  for (const gap of snapshot.gaps) end = Math.max(end, gap.endTimeMs);
  return segment.timelineStartMs > end;
}

export function uiReducer(state: UiState, action: UiAction): UiState {
  switch (action.type) {
    case "open": {
      const { snapshot } = action;
      const newest = snapshot.clips.length > 0 ? snapshot.clips[snapshot.clips.length - 1] : null;
      // A fresh snapshot of the project already shown (after an export or a build finished, a stop, a
      // refresh) keeps the clip the user selected: the selection moving under the user's hand would
      // send the next typing, Export or Ctrl+Enter to another clip. A project opened selects its newest.
      const refreshed = state.snapshot !== null && state.snapshot.project.id === snapshot.project.id;
      const kept = refreshed && snapshot.clips.some((clip) => clip.id === state.selectedClipId) ? state.selectedClipId : null;
      return {
        snapshot,
        recordingStatus: snapshot.project.status,
        selectedClipId: kept ?? (newest ? newest.id : null),
        statusMessage: snapshot.recoveredInterruptedRecording ? recoveredRecordingMessage : null,
        fatalError: null,
      };
    }
    case "outputs": {
      // What a job changed, taken in as a refresh takes a whole snapshot: the rows held stay.
      const { outputs } = action;
      const held = state.snapshot;
      if (!held || held.project.id !== outputs.projectId) return state;
      const newest = outputs.clips.length > 0 ? outputs.clips[outputs.clips.length - 1] : null;
      const kept = outputs.clips.some((clip) => clip.id === state.selectedClipId) ? state.selectedClipId : null;
      return {
        ...state,
        snapshot: {
          ...held,
          clips: outputs.clips,
          diskUsageBytes: outputs.diskUsageBytes,
          previewUrl: outputs.previewUrl,
          previewKind: outputs.previewKind,
          masterRecording: outputs.masterRecording,
          sourceSegmentsAvailable: outputs.sourceSegmentsAvailable,
          fullRecordingSegmentIds: outputs.fullRecordingSegmentIds,
        },
        selectedClipId: kept ?? (newest ? newest.id : null),
        statusMessage: null,
        fatalError: null,
      };
    }
    case "close-project":
      return initialUiState;
    case "select-clip":
      return { ...state, selectedClipId: action.id };
    case "error":
      return { ...state, fatalError: action.message };
    default:
      break;
  }

  const snapshot = state.snapshot;
  if (!snapshot) return state;

  switch (action.type) {
    case "recording": {
      const { update } = action;
      if (update.projectId !== snapshot.project.id) return state;
      return {
        ...state,
        recordingStatus: update.status,
        statusMessage: update.message ?? null,
        snapshot: {
          ...snapshot,
          project: { ...snapshot.project, status: update.status },
          elapsedMs: update.elapsedMs,
          diskUsageBytes: update.diskUsageBytes,
        },
      };
    }
    case "segment": {
      const { segment } = action;
      const held = snapshot.segments.find((known) => known.id === segment.id);
      if (held) {
        // A row announced again with another length (the one before a stream's pictures-only end,
        // measured to its pictures once that end arrived): the timeline and the preview take it.
        if (held.durationMs === segment.durationMs && held.timelineStartMs === segment.timelineStartMs) return state;
        const segments = snapshot.segments.map((known) => (known.id === segment.id ? { ...known, durationMs: segment.durationMs, timelineStartMs: segment.timelineStartMs } : known));
        return withSnapshot(state, {
          ...snapshot,
          segments,
          elapsedMs: Math.max(snapshot.elapsedMs, segment.timelineStartMs + segment.durationMs),
        });
      }
      return withSnapshot(state, {
        ...snapshot,
        segments: [...snapshot.segments, segment],
        elapsedMs: Math.max(snapshot.elapsedMs, segment.timelineStartMs + segment.durationMs),
        diskUsageBytes: snapshot.diskUsageBytes + segment.fileSizeBytes,
      });
    }
    case "gaps":
      if (action.projectId !== snapshot.project.id) return state;
      return withSnapshot(state, { ...snapshot, gaps: action.gaps });
    case "marker-added":
      return withSnapshot(state, { ...snapshot, markers: sortMarkers([...snapshot.markers, action.marker]) });
    case "marker-updated":
      return withSnapshot(state, {
        ...snapshot,
        markers: sortMarkers(snapshot.markers.map((marker) => (marker.id === action.marker.id ? action.marker : marker))),
      });
    case "marker-deleted":
      return withSnapshot(state, { ...snapshot, markers: snapshot.markers.filter((marker) => marker.id !== action.id) });
    case "clip-added":
      return { ...state, selectedClipId: action.clip.id, snapshot: { ...snapshot, clips: [...snapshot.clips, action.clip] } };
    case "clip-updated":
      return withSnapshot(state, {
        ...snapshot,
        clips: snapshot.clips.map((clip) => (clip.id === action.clip.id ? action.clip : clip)),
      });
    case "clip-deleted":
      return {
        ...state,
        selectedClipId: state.selectedClipId === action.id ? null : state.selectedClipId,
        snapshot: { ...snapshot, clips: snapshot.clips.filter((clip) => clip.id !== action.id) },
      };
    case "export": {
      const { update } = action;
      const target = snapshot.clips.find((clip) => clip.id === update.clipId);
      if (!target) return state;
      // A report that changes neither (most of them: only the percentage moves) keeps the snapshot
      // as it is, so the views of the whole project are not drawn again for it.
      if (target.exportStatus === update.status && (update.outputPath == null || update.outputPath === target.exportPath)) return state;
      return withSnapshot(state, {
        ...snapshot,
        clips: snapshot.clips.map((clip) =>
          clip.id === update.clipId
            ? { ...clip, exportStatus: update.status, exportPath: update.outputPath ?? clip.exportPath }
            : clip,
        ),
      });
    }
    case "master": {
      const { update } = action;
      if (update.projectId !== snapshot.project.id) return state;
      return withSnapshot(state, { ...snapshot, masterRecording: mergeMaster(snapshot, update) });
    }
  }
  return state;
}
