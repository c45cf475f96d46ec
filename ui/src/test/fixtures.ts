import type { Clip, Marker, ProjectSnapshot, Segment } from "../state/records";

export function segment(id: string, timelineStartMs: number, durationMs = 5000, fileSizeBytes = 1000): Segment {
  return { id, timelineStartMs, durationMs, fileSizeBytes };
}

export function marker(id: string, timestampMs: number, text = id): Marker {
  return { id, timestampMs, markerType: "marker", text, priority: 0 };
}

export function clip(id: string, startTimeMs = 0, endTimeMs = 5000): Clip {
  return {
    id,
    startTimeMs,
    endTimeMs,
    title: `Clip ${id}`,
    notes: "",
    gapWarning: null,
    exportStatus: null,
    exportPath: null,
    exportStale: false,
    editorState: { canvasPreset: "source", cropX: 0.5, cropY: 0.5, zoom: 1, volume: 1, rotation: 0, muted: false, textLayers: [] },
  };
}

export function snapshot(overrides: Partial<ProjectSnapshot> = {}, projectOverrides: Partial<ProjectSnapshot["project"]> = {}): ProjectSnapshot {
  return {
    project: { id: "p1", name: "somechannel_2026-08-01_14-30", platform: "twitch", channelName: "somechannel", selectedQuality: "best", status: "completed", ...projectOverrides },
    segments: [],
    gaps: [],
    markers: [],
    clips: [],
    elapsedMs: 0,
    diskUsageBytes: 0,
    previewUrl: "http://127.0.0.1:4000/token/live.m3u8",
    previewKind: "hls",
    masterRecording: null,
    sourceSegmentsAvailable: true,
    recoveredInterruptedRecording: false,
    fullRecordingSegmentIds: null,
    ...overrides,
  };
}

/** Freezes a value and everything inside it, so a reducer that mutates its input throws. */
export function deepFreeze<T>(value: T): T {
  if (value && typeof value === "object" && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const inner of Object.values(value)) deepFreeze(inner);
  }
  return value;
}
