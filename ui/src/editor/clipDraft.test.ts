import { describe, expect, it } from "vitest";
import { clip } from "../test/fixtures";
import { applyChange, commitDrag, copyDraft, draftsEqual, historyLimit, redo, replaceDraft, startHistory, undo, type DraftHistory } from "./clipDraft";

const titled = (h: DraftHistory, title: string) => applyChange(h, (d) => ({ ...d, title }));

describe("the draft and its history", () => {
  it("copies a clip's editable part with its keys in one order, whatever order they came in", () => {
    const record = clip("a", 1000, 6000);
    const reordered = { ...record, editorState: { textLayers: [], muted: false, volume: 1, rotation: 0, zoom: 1, cropY: 0.5, cropX: 0.5, canvasPreset: "source" as const } };
    expect(draftsEqual(copyDraft(record), copyDraft(reordered))).toBe(true);
    expect(Object.keys(copyDraft(record))).toEqual(["id", "startTimeMs", "endTimeMs", "title", "notes", "editorState"]);
    expect(Object.keys(copyDraft(record).editorState)).toEqual(["canvasPreset", "cropX", "cropY", "zoom", "rotation", "volume", "muted", "textLayers"]);
    // Fields outside the draft stay out.
    expect(copyDraft(record)).not.toHaveProperty("exportStatus");
  });

  it("a change that changes nothing leaves the history as it was", () => {
    const h = titled(startHistory(clip("a")), "one");
    expect(titled(h, "one")).toBe(h);
  });

  it("undo and redo walk the changes, and a new change empties the redo stack", () => {
    let h = startHistory(clip("a"));
    h = titled(titled(h, "one"), "two");
    h = undo(h);
    expect(h.draft.title).toBe("one");
    h = undo(h);
    expect(h.draft.title).toBe("Clip a");
    expect(h.undo).toHaveLength(0);
    expect(undo(h)).toBe(h);
    h = redo(h);
    expect(h.draft.title).toBe("one");
    expect(h.redo).toHaveLength(1);
    h = titled(h, "three");
    expect(h.redo).toHaveLength(0);
    expect(redo(h)).toBe(h);
  });

  it("keeps at most 50 undo entries, dropping the oldest", () => {
    let h = startHistory(clip("a"));
    for (let i = 1; i <= 60; i += 1) h = titled(h, `t${i}`);
    expect(h.undo).toHaveLength(historyLimit);
    let steps = 0;
    while (h.undo.length > 0) {
      h = undo(h);
      steps += 1;
    }
    expect(steps).toBe(50);
    expect(h.draft.title).toBe("t10");
    // Redo pushes back onto the undo stack without trimming it.
    while (h.redo.length > 0) h = redo(h);
    expect(h.draft.title).toBe("t60");
    expect(h.undo).toHaveLength(50);
  });

  it("a drag replaces the draft without history and records its start once on release", () => {
    let h = titled(startHistory(clip("a")), "one");
    h = undo(h);
    const original = h.draft;
    h = replaceDraft(h, { ...original, editorState: { ...original.editorState, cropX: 0.2 } });
    h = replaceDraft(h, { ...original, editorState: { ...original.editorState, cropX: 0.1 } });
    expect(h.undo).toHaveLength(0);
    expect(h.redo).toHaveLength(1);
    h = commitDrag(h, original);
    expect(h.undo).toHaveLength(1);
    expect(h.redo).toHaveLength(0);
    expect(undo(h).draft.editorState.cropX).toBe(0.5);
    // A press without a move still adds an entry that changes nothing.
    expect(commitDrag(h, h.draft).undo).toHaveLength(2);
  });

  it("undo entries are copies: changing a later draft leaves them alone", () => {
    let h = startHistory(clip("a"));
    h = applyChange(h, (d) => ({ ...d, editorState: { ...d.editorState, zoom: 2 } }));
    h.draft.editorState.textLayers.push({ id: "x", text: "", x: 0, y: 0, fontSize: 12, color: "#000000", backgroundColor: "#000000", backgroundOpacity: 0, startMs: 0, endMs: 1 });
    expect(h.undo[0].editorState.textLayers).toHaveLength(0);
  });
});
