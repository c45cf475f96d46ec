import type {
  AccountStatus,
  ChannelSource,
  Clip,
  ClipMediaInfo,
  DependencyStatus,
  Marker,
  ProjectOutputs,
  ProjectSnapshot,
  QualityResolution,
  StartRecordingRequest,
} from "../state/records";
import { invokeCommand } from "./invokeCommand";

export const timelinePositionUnavailable = "Timeline position is unavailable";

/**
 * Every timeline position sent to the back end is a whole, non-negative number of milliseconds;
 * a position that is not a finite number fails the call before anything is sent.
 */
export function toTimelineMs(value: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) throw new Error(timelinePositionUnavailable);
  return Math.max(0, Math.round(value));
}

/** A clip as the views hand it to updateClip; only the clip editor adds editorState. */
export type EditedClip = Pick<Clip, "id" | "title" | "notes" | "startTimeMs" | "endTimeMs"> & Partial<Pick<Clip, "editorState">> & Record<string, unknown>;

// Positions are converted inside an async function so that a bad one rejects the call rather than throwing.
export const api = {
  accountStatus: () => invokeCommand<AccountStatus>("account_status"),
  accountStartSignIn: () => invokeCommand<AccountStatus>("account_start_sign_in"),
  accountSignOut: () => invokeCommand<AccountStatus>("account_sign_out"),
  dependencyStatus: () => invokeCommand<DependencyStatus[]>("dependency_status"),
  detectSource: (sourceUrl: string) => invokeCommand<ChannelSource>("detect_source", { sourceUrl }),
  resolveQualities: (sourceUrl: string) => invokeCommand<QualityResolution>("resolve_qualities", { sourceUrl }),
  cancelSourceResolution: () => invokeCommand<void>("cancel_source_resolution"),
  defaultStorageLocation: () => invokeCommand<string>("default_storage_location"),
  startRecording: (request: StartRecordingRequest) => invokeCommand<ProjectSnapshot>("start_recording", { request }),
  stopRecording: () => invokeCommand<ProjectSnapshot>("stop_recording"),
  openProject: (path: string) => invokeCommand<ProjectSnapshot>("open_project", { path }),
  getProjectSnapshot: () => invokeCommand<ProjectSnapshot>("get_project_snapshot"),
  closeProject: () => invokeCommand<void>("close_project"),
  /** The part of the snapshot that jobs change, without the rows the window already holds. */
  getProjectOutputs: () => invokeCommand<ProjectOutputs>("get_project_snapshot", { outputsOnly: true }),
  addMarker: async (timestampMs: number, markerType: string, text: string, priority: number) =>
    invokeCommand<Marker>("add_marker", { request: { timestampMs: toTimelineMs(timestampMs), markerType, text, priority } }),
  addNote: async (timestampMs: number, text: string) =>
    invokeCommand<Marker>("add_marker", { request: { timestampMs: toTimelineMs(timestampMs), markerType: "note", text, priority: 0 } }),
  updateMarker: async (marker: Marker) =>
    invokeCommand<Marker>("update_marker", {
      request: {
        id: marker.id,
        timestampMs: toTimelineMs(marker.timestampMs),
        markerType: marker.markerType,
        text: marker.text,
        priority: marker.priority,
      },
    }),
  deleteMarker: (id: string) => invokeCommand<void>("delete_marker", { id }),
  createRetrospectiveClip: async (currentTimeMs: number, seconds: number) =>
    invokeCommand<Clip>("create_retrospective_clip", { currentTimeMs: toTimelineMs(currentTimeMs), seconds }),
  createClip: async (startTimeMs: number, endTimeMs: number) =>
    invokeCommand<Clip>("create_clip", { request: { startTimeMs: toTimelineMs(startTimeMs), endTimeMs: toTimelineMs(endTimeMs) } }),
  startManualClip: async (timestampMs: number) =>
    invokeCommand<number>("start_manual_clip", { timestampMs: toTimelineMs(timestampMs) }),
  endManualClip: async (timestampMs: number) => invokeCommand<Clip>("end_manual_clip", { timestampMs: toTimelineMs(timestampMs) }),
  cancelManualClip: () => invokeCommand<void>("cancel_manual_clip"),
  updateClip: async (clip: EditedClip) =>
    invokeCommand<Clip>("update_clip", {
      request: { ...clip, startTimeMs: toTimelineMs(clip.startTimeMs), endTimeMs: toTimelineMs(clip.endTimeMs) },
    }),
  getClipMediaInfo: (clipId: string) => invokeCommand<ClipMediaInfo>("get_clip_media_info", { clipId }),
  deleteClip: (id: string) => invokeCommand<void>("delete_clip", { id }),
  startExport: (clipId: string) => invokeCommand<string>("start_export", { clipId }),
  cancelExport: (exportId: string) => invokeCommand<void>("cancel_export", { exportId }),
  openExportLocation: (clipId: string) => invokeCommand<void>("open_export_location", { clipId }),
  startMasterExport: () => invokeCommand<string>("start_master_export"),
  cancelMasterExport: () => invokeCommand<void>("cancel_master_export"),
  openMasterLocation: () => invokeCommand<void>("open_master_location"),
  cleanupSourceSegments: () => invokeCommand<ProjectSnapshot>("cleanup_source_segments"),
};

export type Api = typeof api;
