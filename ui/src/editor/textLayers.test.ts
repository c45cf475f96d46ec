import { afterEach, describe, expect, it, vi } from "vitest";
import { clip } from "../test/fixtures";
import type { TextLayer } from "../state/records";
import { copyDraft } from "./clipDraft";
import { fitTextLayers, layerBackground, layerVisible, newTextLayer } from "./textLayers";
import { trimDelta, trimmed } from "./TrimRail";

const layer = (startMs: number, endMs: number): TextLayer => ({ ...newTextLayer(10_000), id: `${startMs}-${endMs}`, startMs, endMs });

describe("a new text layer", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("lasts the whole clip, stands centred near the top, in white on 55 % black", () => {
    const made = newTextLayer(12_340);
    expect(made).toEqual({
      id: expect.stringMatching(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/),
      text: "New text",
      x: 0.5,
      y: 0.15,
      fontSize: 48,
      color: "#ffffff",
      backgroundColor: "#000000",
      backgroundOpacity: 0.55,
      startMs: 0,
      endMs: 12_340,
    });
    expect(Object.keys(made)).toEqual(["id", "text", "x", "y", "fontSize", "color", "backgroundColor", "backgroundOpacity", "startMs", "endMs"]);
    expect(layerBackground(made)).toBe("#0000008c");
  });

  it("takes a time-based id where the web view offers no random UUIDs", () => {
    vi.stubGlobal("crypto", {});
    vi.spyOn(Date, "now").mockReturnValue(1_785_000_000_123);
    expect(newTextLayer(1000).id).toBe("text-1785000000123");
  });
});

describe("fitting text layers to a new clip length", () => {
  // [layer start, layer end, new length, fitted start, fitted end]
  it.each([
    [0, 10_000, 10_000, 0, 10_000],
    [0, 10_000, 4_000, 0, 4_000],
    [3_000, 9_000, 4_000, 3_000, 4_000],
    [5_000, 9_000, 4_000, 3_999, 4_000],
    [3_999, 4_000, 4_000, 3_999, 4_000],
    [0, 500, 4_000, 0, 500],
    [0, 10_000, 1, 0, 1],
    [0, 10_000, 0, 0, 0],
  ])("layer %i-%i in a clip of %i ms becomes %i-%i", (start, end, length, fittedStart, fittedEnd) => {
    const draft = copyDraft({ ...clip("a", 20_000, 20_000 + length), editorState: { ...clip("a").editorState, textLayers: [layer(start, end)] } });
    const fitted = fitTextLayers(draft).editorState.textLayers[0];
    expect([fitted.startMs, fitted.endMs]).toEqual([fittedStart, fittedEnd]);
    expect(Object.keys(fitted)).toEqual(Object.keys(layer(0, 1)));
  });

  it("draws a layer from its start to its end, both included", () => {
    expect([999, 1000, 1500, 2000, 2001].map((offset) => layerVisible(layer(1000, 2000), offset))).toEqual([false, true, true, true, false]);
  });
});

describe("trim drags", () => {
  const window = { start: 0, end: 100_000 };
  const original = copyDraft({ ...clip("a", 40_000, 50_000), editorState: { ...clip("a").editorState, textLayers: [layer(2_000, 10_000)] } });

  it("move in steps of 10 ms", () => {
    // A 1000 px rail over 100 s: one pixel is 100 ms; a third of a pixel rounds to the nearest 10 ms.
    expect(trimDelta(1, 1000, window)).toBe(100);
    expect(trimDelta(0.333, 1000, window)).toBe(30);
    expect(trimDelta(-0.004, 1000, window)).toBe(-0);
    expect(trimDelta(7, 700, { start: 0, end: 1234 })).toBe(10);
  });

  it.each([
    ["range", 5_000, 45_000, 55_000],
    ["range", -50_000, 0, 10_000],
    ["range", 60_000, 90_000, 100_000],
    ["start", -1_230, 38_770, 50_000],
    ["start", 9_500, 49_000, 50_000],
    ["start", -90_000, 0, 50_000],
    ["end", 20_000, 40_000, 70_000],
    ["end", -9_990, 40_000, 41_000],
    ["end", 90_000, 40_000, 100_000],
  ] as const)("%s by %i ms gives %i to %i", (type, delta, start, end) => {
    const next = trimmed(type, original, delta, window);
    expect([next.startTimeMs, next.endTimeMs]).toEqual([start, end]);
  });

  it("fit the text layers to the new length", () => {
    const next = trimmed("end", original, -5_000, window);
    expect(next.editorState.textLayers[0]).toMatchObject({ startMs: 2_000, endMs: 5_000 });
    const shorter = trimmed("start", original, 9_000, window);
    expect(shorter.editorState.textLayers[0]).toMatchObject({ startMs: 999, endMs: 1_000 });
  });
});
