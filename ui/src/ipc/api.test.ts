import { describe, expect, it } from "vitest";
import { FakeShell } from "../test/fakeShell";
import { api, toTimelineMs } from "./api";
import { invokeCommand } from "./invokeCommand";
import { openDialog } from "./openDialog";

describe("invokeCommand", () => {
  it.each([
    ["a text rejection", "Project is not open", "Project is not open"],
    ["an error object", new Error("Database error: disk I/O error"), "Database error: disk I/O error"],
    ["an object that is no error", { code: 5 }, "Unexpected application error"],
    ["nothing", undefined, "Unexpected application error"],
    ["a number", 42, "Unexpected application error"],
  ])("maps %s to its message", async (_, rejection, message) => {
    new FakeShell({
      get_project_snapshot: () => {
        throw rejection;
      },
    });
    const failure = await invokeCommand("get_project_snapshot").catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(message);
  });

  it("sends an empty argument object when the operation has none and yields the result", async () => {
    const shell = new FakeShell({ default_storage_location: "/home/user/Documents/Tarvo Projects" });
    await expect(api.defaultStorageLocation()).resolves.toBe("/home/user/Documents/Tarvo Projects");
    expect(shell.calls).toEqual([{ command: "default_storage_location", args: {} }]);
  });
});

describe("toTimelineMs", () => {
  it.each([
    [1234.5, 1235],
    [1234.4, 1234],
    [-3, 0],
    [-0.4, 0],
    [0, 0],
    [7, 7],
  ])("%d is sent as %d", (value, sent) => {
    expect(toTimelineMs(value)).toBe(sent);
  });

  it.each([NaN, Infinity, -Infinity, "12" as unknown as number, undefined as unknown as number])("%s is refused", (value) => {
    expect(() => toTimelineMs(value)).toThrow("Timeline position is unavailable");
  });
});

describe("api requests", () => {
  const storedMarker = { id: "m", timestampMs: 1235, markerType: "marker", text: "x", priority: 1 };
  const editorState = { canvasPreset: "square", cropX: 0.5, cropY: 0.5, zoom: 1, volume: 1, rotation: 0, muted: false, textLayers: [] };

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["addMarker", () => api.addMarker(1234.5, "marker", "Goal", 2), "add_marker", { request: { timestampMs: 1235, markerType: "marker", text: "Goal", priority: 2 } }],
    ["addNote", () => api.addNote(-3, "Note"), "add_marker", { request: { timestampMs: 0, markerType: "note", text: "Note", priority: 0 } }],
    [
      "updateMarker sends only the five keys",
      () => api.updateMarker({ ...storedMarker, timestampMs: 99.6, createdAtUtc: "x", projectId: "p" }),
      "update_marker",
      { request: { id: "m", timestampMs: 100, markerType: "marker", text: "x", priority: 1 } },
    ],
    ["deleteMarker", () => api.deleteMarker("m"), "delete_marker", { id: "m" }],
    ["createRetrospectiveClip", () => api.createRetrospectiveClip(65_000.7, 30), "create_retrospective_clip", { currentTimeMs: 65_001, seconds: 30 }],
    ["createClip", () => api.createClip(1.2, 2.8), "create_clip", { request: { startTimeMs: 1, endTimeMs: 3 } }],
    ["startManualClip", () => api.startManualClip(500.5), "start_manual_clip", { timestampMs: 501 }],
    ["endManualClip", () => api.endManualClip(900), "end_manual_clip", { timestampMs: 900 }],
    [
      "updateClip keeps every key and rounds the range",
      () => api.updateClip({ id: "c", title: "T", notes: "N", startTimeMs: 10.4, endTimeMs: 20.5, editorState: editorState as never }),
      "update_clip",
      { request: { id: "c", title: "T", notes: "N", startTimeMs: 10, endTimeMs: 21, editorState } },
    ],
    ["detectSource sends the text as typed", () => api.detectSource(" https://twitch.tv/a "), "detect_source", { sourceUrl: " https://twitch.tv/a " }],
    ["openProject", () => api.openProject("/p"), "open_project", { path: "/p" }],
    ["getProjectOutputs", () => api.getProjectOutputs(), "get_project_snapshot", { outputsOnly: true }],
    ["getClipMediaInfo", () => api.getClipMediaInfo("c"), "get_clip_media_info", { clipId: "c" }],
    ["startExport", () => api.startExport("c"), "start_export", { clipId: "c" }],
    ["cancelExport", () => api.cancelExport("e"), "cancel_export", { exportId: "e" }],
    ["openExportLocation", () => api.openExportLocation("c"), "open_export_location", { clipId: "c" }],
    ["cleanupSourceSegments", () => api.cleanupSourceSegments(), "cleanup_source_segments", {}],
  ])("%s", async (_, call, command, args) => {
    const shell = new FakeShell({ [command]: null });
    await call();
    expect(shell.calls).toEqual([{ command, args }]);
  });

  it("yields the start position that start_manual_clip returns", async () => {
    new FakeShell({ start_manual_clip: 4321 });
    await expect(api.startManualClip(5000)).resolves.toBe(4321);
  });

  it.each<[string, () => Promise<unknown>]>([
    ["addMarker", () => api.addMarker(NaN, "marker", "x", 0)],
    ["addNote", () => api.addNote(Infinity, "x")],
    ["createRetrospectiveClip", () => api.createRetrospectiveClip(NaN, 30)],
    ["startManualClip", () => api.startManualClip(-Infinity)],
    ["updateClip", () => api.updateClip({ id: "c", title: "T", notes: "", startTimeMs: 0, endTimeMs: NaN })],
  ])("%s with an unusable position rejects and sends nothing", async (_, call) => {
    const shell = new FakeShell({});
    await expect(call()).rejects.toThrow("Timeline position is unavailable");
    expect(shell.calls).toEqual([]);
  });
});

describe("openDialog", () => {
  it("passes frozen options and yields a path only when one was chosen", async () => {
    const shell = new FakeShell();
    shell.dialogAnswers.push("/chosen", null);
    const options = { directory: true, multiple: false, title: "Choose Tarvo project storage" };
    await expect(openDialog(options)).resolves.toBe("/chosen");
    await expect(openDialog(options)).resolves.toBeNull();
    expect(shell.dialogs[0]).toEqual(options);
    expect(Object.isFrozen(shell.dialogs[0])).toBe(true);
  });

  it("fails with the shell's text when the picker cannot be shown", async () => {
    const shell = new FakeShell();
    shell.openDialog = () => Promise.reject("Command plugin:dialog|open not allowed by ACL");
    await expect(openDialog({ directory: true, multiple: false, title: "x" })).rejects.toThrow("Command plugin:dialog|open not allowed by ACL");
  });
});
