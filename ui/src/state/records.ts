// The records that travel between the back end and the page, as JSON objects with camelCase keys.
// The page keeps them exactly as received; only the fields the views read are typed here.

export type ProjectStatus = "starting" | "recording" | "reconnecting" | "ready" | "completed" | "failed" | "interrupted" | string;

export interface Project {
  id: string;
  name: string;
  platform: string;
  channelName: string;
  selectedQuality: string;
  status: ProjectStatus;
  [key: string]: unknown;
}

export interface Segment {
  id: string;
  timelineStartMs: number;
  durationMs: number;
  fileSizeBytes: number;
  [key: string]: unknown;
}

export interface TimelineGap {
  id: string;
  startTimeMs: number;
  endTimeMs: number;
  reason: string;
  [key: string]: unknown;
}

export type MarkerType = "note" | "marker" | "clip_start" | "clip_end" | "possible_highlight" | "editing_instruction" | "priority_moment";

export interface Marker {
  id: string;
  timestampMs: number;
  markerType: MarkerType | string;
  text: string;
  priority: number;
  [key: string]: unknown;
}

export interface TextLayer {
  id: string;
  text: string;
  x: number;
  y: number;
  fontSize: number;
  color: string;
  backgroundColor: string;
  backgroundOpacity: number;
  startMs: number;
  endMs: number;
}

export interface ClipEditorState {
  canvasPreset: "source" | "widescreen" | "vertical" | "square";
  cropX: number;
  cropY: number;
  zoom: number;
  volume: number;
  rotation: number;
  muted: boolean;
  textLayers: TextLayer[];
}

export type ExportStatus = "queued" | "exporting" | "completed" | "failed" | "canceled";

export interface Clip {
  id: string;
  startTimeMs: number;
  endTimeMs: number;
  title: string;
  notes: string;
  gapWarning: string | null;
  exportStatus: ExportStatus | null;
  exportPath: string | null;
  exportStale: boolean;
  editorState: ClipEditorState;
  [key: string]: unknown;
}

export type MasterStatus = "queued" | "finalizing" | "completed" | "failed" | "canceled";

export interface MasterRecording {
  id: string;
  projectId: string;
  status: MasterStatus;
  progress: number;
  outputPath: string;
  encodingPath: string | null;
  sourceDurationMs: number;
  sourceSegmentCount: number;
  error: string | null;
  createdAtUtc: string;
  updatedAtUtc: string;
  completedAtUtc: string | null;
  [key: string]: unknown;
}

export interface ProjectSnapshot {
  project: Project;
  segments: Segment[];
  gaps: TimelineGap[];
  markers: Marker[];
  clips: Clip[];
  elapsedMs: number;
  diskUsageBytes: number;
  previewUrl: string;
  previewKind: "hls" | "master";
  masterRecording: MasterRecording | null;
  sourceSegmentsAvailable: boolean;
  recoveredInterruptedRecording: boolean;
  /** The ids of the segments the completed full recording holds, in timeline order; null when not known. */
  fullRecordingSegmentIds: string[] | null;
}

/** The part of a snapshot that the jobs change (a clip's export, the full recording): asked for after a job. */
export type ProjectOutputs = Pick<
  ProjectSnapshot,
  "clips" | "diskUsageBytes" | "previewUrl" | "previewKind" | "masterRecording" | "sourceSegmentsAvailable" | "fullRecordingSegmentIds"
> & { projectId: string };

export interface RecordingUpdate {
  projectId: string;
  status: ProjectStatus;
  elapsedMs: number;
  diskUsageBytes: number;
  message: string | null;
}

/** "folder-answering": a folder the back end waits on stopped answering (a share whose server is away), or answers again. */
export interface FolderAnswer {
  folder: string;
  answering: boolean;
  /** The words to show while it does not answer; null once it does. */
  message: string | null;
}

export interface ExportProgress {
  exportId: string;
  clipId: string;
  status: ExportStatus;
  progress: number;
  outputPath: string | null;
  error: string | null;
}

// The latest export event of each clip, by clip id.
export type ExportUpdates = Readonly<Record<string, ExportProgress>>;

export interface MasterProgress {
  id: string;
  projectId: string;
  status: MasterStatus;
  progress: number;
  outputPath: string | null;
  encodingPath: string | null;
  error: string | null;
}

export interface ChannelSource {
  platform: string;
  channelName: string;
  originalUrl: string;
  normalizedUrl: string;
}

export interface StreamVariant {
  name: string;
  resolution?: string | null;
  frameRate?: number | null;
  bitrate?: number | null;
}

export interface QualityResolution {
  source?: ChannelSource;
  isLive: boolean;
  variants: StreamVariant[];
  message: string | null;
}

export interface DependencyStatus {
  name: string;
  found: boolean;
  version: string | null;
  path: string | null;
  error: string | null;
}

export interface StartRecordingRequest {
  sourceUrl: string;
  quality: string;
  projectName: string;
  storageLocation: string;
  maxRetries: number;
  mockSourcePath: null;
  mockInterruptAfterMs: null;
  mockScenario: null;
}

export interface ClipMediaInfo {
  width: number;
  height: number;
  frameRate: number;
  rotation: number;
}

export interface AccountIdentity {
  name: string;
  email: string;
  preferences: { timezone: string; productUpdates?: unknown; securityAlerts?: unknown } | null;
  usage: {
    plan: { id: string; label: string } | null;
    productAccess: {
      schemaVersion: number;
      planId: string;
      products: { product: string; tier: string; label: string; benefit: string }[];
    } | null;
  } | null;
  [key: string]: unknown;
}

export interface AccountStatus {
  state: "signed_out" | "pending" | "signed_in" | "expired" | "denied";
  account: AccountIdentity | null;
  userCode: string | null;
  expiresAt: number | null;
  intervalSeconds: number | null;
}

/** The statuses of a project whose recording is still running in the back end. */
export const runningStatuses: readonly string[] = ["starting", "recording", "reconnecting"];
