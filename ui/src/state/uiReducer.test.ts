import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clip, deepFreeze, marker, segment, snapshot } from "../test/fixtures";
import type { ExportProgress, MasterProgress, ProjectOutputs, ProjectSnapshot, RecordingUpdate } from "./records";
import { initialUiState, recoveredRecordingMessage, uiReducer, type UiAction, type UiState } from "./uiReducer";

// Every test hands the reducer a deeply frozen state: any mutation of its input throws.
function reduce(state: UiState, action: UiAction): UiState {
  return uiReducer(deepFreeze(state), deepFreeze(action));
}

function opened(overrides: Partial<ProjectSnapshot> = {}): UiState {
  return reduce(initialUiState, { type: "open", snapshot: snapshot(overrides) });
}

const update = (overrides: Partial<RecordingUpdate> = {}): RecordingUpdate => ({
  projectId: "p1",
  status: "recording",
  elapsedMs: 12_000,
  diskUsageBytes: 4096,
  message: "Recording",
  ...overrides,
});

describe("open and close-project", () => {
  it("selects the newest clip and takes the project's status", () => {
    const state = opened({ clips: [clip("a"), clip("b"), clip("c")] });
    expect(state.selectedClipId).toBe("c");
    expect(state.recordingStatus).toBe("completed");
    expect(state.statusMessage).toBeNull();
  });

  it("selects nothing without clips and reports a recovered recording", () => {
    const state = opened({ recoveredInterruptedRecording: true });
    expect(state.selectedClipId).toBeNull();
    expect(state.statusMessage).toBe(recoveredRecordingMessage);
  });

  it("replaces an open project in place and clears the reported error and status message", () => {
    let state = reduce(opened(), { type: "error", message: "Could not refresh the project" });
    state = reduce(state, { type: "recording", update: update({ message: "Reconnecting" }) });
    state = reduce(state, { type: "open", snapshot: snapshot({ clips: [clip("x")] }, { id: "p2", status: "ready" }) });
    expect(state.snapshot?.project.id).toBe("p2");
    expect(state.fatalError).toBeNull();
    expect(state.statusMessage).toBeNull();
    expect(state.recordingStatus).toBe("ready");
    expect(state.selectedClipId).toBe("x");
  });

  describe("a fresh snapshot of the project already open", () => {
    it.each([
      ["keeps the selected clip while the snapshot holds it", "a", ["a", "b", "c"], "a"],
      ["takes the newest clip once the selected one is gone", "a", ["b", "c"], "c"],
      ["takes the newest clip when none was selected", null, ["a", "b"], "b"],
    ])("%s", (_, selected, fresh, expected) => {
      const shown = reduce(opened({ clips: [clip("a"), clip("b")] }), { type: "select-clip", id: selected });
      const state = reduce(shown, { type: "open", snapshot: snapshot({ clips: fresh.map((id) => clip(id)) }) });
      expect(state.selectedClipId).toBe(expected);
    });

    it("keeps a clip just made selected, though an older clip comes last in the snapshot", () => {
      const made = reduce(opened({ clips: [clip("a")] }), { type: "clip-added", clip: clip("new") });
      const state = reduce(made, { type: "open", snapshot: snapshot({ clips: [clip("new"), clip("a")] }) });
      expect(state.selectedClipId).toBe("new");
    });

    it("is no refresh once the user went back to the launch view: opening selects the newest clip", () => {
      const shown = reduce(opened({ clips: [clip("a"), clip("b")] }), { type: "select-clip", id: "a" });
      const state = reduce(reduce(shown, { type: "close-project" }), { type: "open", snapshot: snapshot({ clips: [clip("a"), clip("b")] }) });
      expect(state.selectedClipId).toBe("b");
    });
  });

  describe("the outputs of the open project's jobs", () => {
    const outputs = (overrides: Partial<ProjectOutputs> = {}): ProjectOutputs => ({
      projectId: "p1",
      clips: [clip("a"), { ...clip("b"), exportStatus: "completed", exportPath: "/p/exports/b.mp4" }],
      diskUsageBytes: 2000,
      previewUrl: "http://127.0.0.1:4000/other/full.mp4",
      previewKind: "master",
      masterRecording: null,
      sourceSegmentsAvailable: false,
      fullRecordingSegmentIds: ["s1"],
      ...overrides,
    });

    it("replace the clips, the full recording and the preview; the rows held stay the same objects", () => {
      const held = reduce(
        opened({ segments: [segment("s1", 0), segment("s2", 5000)], markers: [marker("m", 100)], gaps: [], clips: [clip("a"), clip("b")] }),
        { type: "select-clip", id: "a" },
      );
      const state = reduce(reduce(held, { type: "error", message: "Could not refresh the project" }), { type: "outputs", outputs: outputs() });
      const { segments, markers, gaps, project } = held.snapshot!;
      expect(state.snapshot).toMatchObject({ segments, markers, gaps, project, diskUsageBytes: 2000, previewKind: "master", sourceSegmentsAvailable: false, fullRecordingSegmentIds: ["s1"] });
      expect(state.snapshot!.segments).toBe(segments);
      expect(state.snapshot!.markers).toBe(markers);
      expect(state.snapshot!.clips[1]).toMatchObject({ exportStatus: "completed", exportPath: "/p/exports/b.mp4" });
      expect(state.selectedClipId).toBe("a");
      expect(state.fatalError).toBeNull();
    });

    it("select the newest clip once the selected one is gone", () => {
      const held = reduce(opened({ clips: [clip("a"), clip("x")] }), { type: "select-clip", id: "x" });
      expect(reduce(held, { type: "outputs", outputs: outputs() }).selectedClipId).toBe("b");
    });

    it("of another project, or with none open, change nothing", () => {
      const held = opened({ clips: [clip("a")] });
      expect(reduce(held, { type: "outputs", outputs: outputs({ projectId: "p2" }) })).toBe(held);
      expect(reduce(initialUiState, { type: "outputs", outputs: outputs() })).toBe(initialUiState);
    });
  });

  it("close-project returns to the initial state", () => {
    expect(reduce(opened({ clips: [clip("a")] }), { type: "close-project" })).toEqual(initialUiState);
  });
});

describe("recording", () => {
  it("applies an update of the open project to status, message, elapsed time and disk use", () => {
    const state = reduce(opened(), { type: "recording", update: update() });
    expect(state.recordingStatus).toBe("recording");
    expect(state.snapshot?.project.status).toBe("recording");
    expect(state.statusMessage).toBe("Recording");
    expect(state.snapshot?.elapsedMs).toBe(12_000);
    expect(state.snapshot?.diskUsageBytes).toBe(4096);
  });

  it("a null message clears the status message", () => {
    const withMessage = reduce(opened(), { type: "recording", update: update({ message: "Reconnecting in 2 s" }) });
    expect(reduce(withMessage, { type: "recording", update: update({ message: null }) }).statusMessage).toBeNull();
  });

  it.each([
    ["another project", opened(), update({ projectId: "other" })],
    ["no open project", initialUiState, update()],
  ])("is ignored for %s", (_, state, payload) => {
    expect(reduce(state, { type: "recording", update: payload })).toBe(state);
  });
});

describe("segment", () => {
  it("appends, extends the elapsed time and adds the size", () => {
    const state = reduce(opened({ segments: [segment("s1", 0)], elapsedMs: 5000, diskUsageBytes: 1000 }), {
      type: "segment",
      segment: segment("s2", 5000, 5000, 2500),
    });
    expect(state.snapshot?.segments.map((s) => s.id)).toEqual(["s1", "s2"]);
    expect(state.snapshot?.elapsedMs).toBe(10_000);
    expect(state.snapshot?.diskUsageBytes).toBe(3500);
  });

  it("applies the same segment once", () => {
    const once = reduce(opened(), { type: "segment", segment: segment("s1", 0) });
    expect(reduce(once, { type: "segment", segment: segment("s1", 0) })).toBe(once);
  });

  it("takes a known segment's new length when it is announced again, counting its size once", () => {
    const placed = reduce(opened({ diskUsageBytes: 0 }), { type: "segment", segment: segment("s1", 0, 5700, 1000) });
    const longer = reduce(placed, { type: "segment", segment: segment("s1", 0, 6000, 1000) });
    expect(longer.snapshot?.segments.map((s) => [s.id, s.durationMs])).toEqual([["s1", 6000]]);
    expect(longer.snapshot?.elapsedMs).toBe(6000);
    expect(longer.snapshot?.diskUsageBytes).toBe(1000);
  });

  it("keeps a longer elapsed time but still counts the size of an earlier segment", () => {
    const state = reduce(opened({ elapsedMs: 60_000, diskUsageBytes: 10 }), { type: "segment", segment: segment("late", 10_000, 5000, 90) });
    expect(state.snapshot?.elapsedMs).toBe(60_000);
    expect(state.snapshot?.diskUsageBytes).toBe(100);
  });

  it("is ignored with no open project", () => {
    expect(reduce(initialUiState, { type: "segment", segment: segment("s1", 0) })).toBe(initialUiState);
  });
});

describe("markers", () => {
  it("adds after existing markers at the same time (stable sort)", () => {
    const state = reduce(opened({ markers: [marker("a", 5000), marker("b", 5000), marker("c", 9000)] }), {
      type: "marker-added",
      marker: marker("new", 5000),
    });
    expect(state.snapshot?.markers.map((m) => m.id)).toEqual(["a", "b", "new", "c"]);
  });

  it("moves an updated marker to its new place", () => {
    const state = reduce(opened({ markers: [marker("a", 1000), marker("b", 2000), marker("c", 3000)] }), {
      type: "marker-updated",
      marker: { ...marker("a", 2500), text: "moved" },
    });
    expect(state.snapshot?.markers.map((m) => [m.id, m.text])).toEqual([
      ["b", "b"],
      ["a", "moved"],
      ["c", "c"],
    ]);
  });

  it("deletes by id", () => {
    const state = reduce(opened({ markers: [marker("a", 1000), marker("b", 2000)] }), { type: "marker-deleted", id: "a" });
    expect(state.snapshot?.markers.map((m) => m.id)).toEqual(["b"]);
  });
});

describe("clips", () => {
  it("a new clip goes last and becomes the selection", () => {
    const state = reduce(opened({ clips: [clip("a")] }), { type: "clip-added", clip: clip("b") });
    expect(state.snapshot?.clips.map((c) => c.id)).toEqual(["a", "b"]);
    expect(state.selectedClipId).toBe("b");
  });

  it("an updated clip keeps its place and the selection stays", () => {
    let state = reduce(opened({ clips: [clip("a"), clip("b")] }), { type: "select-clip", id: "a" });
    state = reduce(state, { type: "clip-updated", clip: { ...clip("b"), title: "Renamed" } });
    expect(state.snapshot?.clips.map((c) => c.title)).toEqual(["Clip a", "Renamed"]);
    expect(state.selectedClipId).toBe("a");
  });

  it.each([
    ["the selected clip clears the selection", "b", null],
    ["another clip keeps the selection", "a", "b"],
  ])("deleting %s", (_, id, selection) => {
    const state = reduce(opened({ clips: [clip("a"), clip("b")] }), { type: "clip-deleted", id });
    expect(state.snapshot?.clips).toHaveLength(1);
    expect(state.selectedClipId).toBe(selection);
  });
});

describe("export", () => {
  const progress = (overrides: Partial<ExportProgress> = {}): ExportProgress => ({
    exportId: "e1",
    clipId: "b",
    status: "exporting",
    progress: 0.4,
    outputPath: null,
    error: null,
    ...overrides,
  });

  it("sets the status and keeps the export path when the update has none", () => {
    const base = opened({ clips: [clip("a"), { ...clip("b"), exportPath: "/old.mp4" }] });
    const state = reduce(base, { type: "export", update: progress() });
    expect(state.snapshot?.clips[1]).toMatchObject({ exportStatus: "exporting", exportPath: "/old.mp4" });
    expect(state.snapshot?.clips[0]).toBe(base.snapshot?.clips[0]);
  });

  it("takes the output path when the update carries one", () => {
    const state = reduce(opened({ clips: [clip("b")] }), { type: "export", update: progress({ status: "completed", outputPath: "/new.mp4" }) });
    expect(state.snapshot?.clips[0]).toMatchObject({ exportStatus: "completed", exportPath: "/new.mp4" });
  });

  it("changes no clip for an unknown clip id", () => {
    const state = opened({ clips: [clip("a")] });
    expect(reduce(state, { type: "export", update: progress({ clipId: "zzz" }) })).toBe(state);
  });

  it("keeps the state itself for a report that moves only the percentage, or repeats the file", () => {
    const running = reduce(opened({ clips: [clip("a"), clip("b")] }), { type: "export", update: progress({ progress: 0 }) });
    expect(reduce(running, { type: "export", update: progress({ progress: 0.7 }) })).toBe(running);
    const done = reduce(running, { type: "export", update: progress({ status: "completed", outputPath: "/new.mp4" }) });
    expect(done).not.toBe(running);
    expect(reduce(done, { type: "export", update: progress({ status: "completed", outputPath: "/new.mp4" }) })).toBe(done);
    expect(reduce(done, { type: "export", update: progress({ status: "completed", outputPath: "/other.mp4" }) }).snapshot?.clips[1].exportPath).toBe("/other.mp4");
  });
});

describe("master", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-08-01T12:30:00.250Z"));
  });
  afterEach(() => vi.useRealTimers());

  const masterUpdate = (overrides: Partial<MasterProgress> = {}): MasterProgress => ({
    id: "m1",
    projectId: "p1",
    status: "finalizing",
    progress: 0.25,
    outputPath: null,
    encodingPath: null,
    error: null,
    ...overrides,
  });

  it("creates the full recording from the segments when the snapshot has none", () => {
    const state = reduce(opened({ segments: [segment("s1", 0, 5000), segment("s2", 8000, 4000)] }), { type: "master", update: masterUpdate() });
    expect(state.snapshot?.masterRecording).toEqual({
      id: "m1",
      projectId: "p1",
      status: "finalizing",
      progress: 0.25,
      outputPath: "",
      encodingPath: null,
      sourceDurationMs: 9000,
      sourceSegmentCount: 2,
      error: null,
      createdAtUtc: "2026-08-01T12:30:00.250Z",
      updatedAtUtc: "2026-08-01T12:30:00.250Z",
      completedAtUtc: null,
    });
  });

  it("merges into the held record: null paths keep the held ones, the error is replaced", () => {
    const held = {
      id: "old",
      projectId: "p1",
      status: "failed" as const,
      progress: 0,
      outputPath: "/full.mp4",
      encodingPath: "stream_copy",
      sourceDurationMs: 1,
      sourceSegmentCount: 1,
      error: "Earlier failure",
      createdAtUtc: "2026-01-01T00:00:00.000Z",
      updatedAtUtc: "2026-01-01T00:00:00.000Z",
      completedAtUtc: "2026-01-01T00:00:00.000Z",
    };
    const state = reduce(opened({ masterRecording: held }), { type: "master", update: masterUpdate({ encodingPath: "reencoded" }) });
    expect(state.snapshot?.masterRecording).toEqual({
      ...held,
      id: "m1",
      status: "finalizing",
      progress: 0.25,
      encodingPath: "reencoded",
      error: null,
      updatedAtUtc: "2026-08-01T12:30:00.250Z",
    });
  });

  it.each([
    ["another project", opened(), masterUpdate({ projectId: "other" })],
    ["no open project", initialUiState, masterUpdate()],
  ])("is ignored for %s", (_, state, payload) => {
    expect(reduce(state, { type: "master", update: payload })).toBe(state);
  });
});

describe("select-clip and error apply with or without a project", () => {
  it.each([
    ["select-clip", { type: "select-clip", id: "z" } as UiAction, { selectedClipId: "z" }],
    ["error", { type: "error", message: "Broken" } as UiAction, { fatalError: "Broken" }],
  ])("%s", (_, action, expected) => {
    expect(reduce(initialUiState, action)).toMatchObject(expected);
    expect(reduce(opened(), action)).toMatchObject(expected);
  });

  it("error with null clears it", () => {
    expect(reduce(reduce(opened(), { type: "error", message: "Broken" }), { type: "error", message: null }).fatalError).toBeNull();
  });
});

describe("without an open project the project actions change nothing", () => {
  it.each<UiAction>([
    { type: "marker-added", marker: marker("a", 1) },
    { type: "marker-updated", marker: marker("a", 1) },
    { type: "marker-deleted", id: "a" },
    { type: "clip-added", clip: clip("a") },
    { type: "clip-updated", clip: clip("a") },
    { type: "clip-deleted", id: "a" },
    { type: "export", update: { exportId: "e", clipId: "a", status: "exporting", progress: 0, outputPath: null, error: null } },
  ])("$type", (action) => {
    expect(reduce(initialUiState, action)).toBe(initialUiState);
  });
});
