import { describe, expect, it } from "vitest";
import { layoutTextLayer, outputFrame, type Measurer } from "./textLayerLayout";

// Every character 0.5 em wide; ink 0.7 em above the baseline, and 0.2 em below it only for "g" and "q".
const measure: Measurer = (text, size) => ({
  width: text.length * size * 0.5,
  inkAscent: size * 0.7,
  inkDescent: /[gq]/.test(text) ? size * 0.2 : 0,
  fontAscent: size * 0.9,
  fontDescent: size * 0.25,
});

const frame = { width: 1920, height: 1080 };

describe("layoutTextLayer places the text as the export's drawtext does", () => {
  it.each([
    // x, y, text, expected text block: left, top, width, height
    ["centred near the top", 0.5, 0.15, "Hello", [(1920 - 100) / 2, (1080 - 28) * 0.15, 100, 28]],
    ["top-left corner", 0, 0, "Hello", [0, 0, 100, 28]],
    ["bottom-right corner", 1, 1, "Hello", [1820, 1052, 100, 28]],
    ["descenders add to every line's height", 0, 0, "gq", [0, 0, 40, 36]],
    ["two lines: as wide as the longer, two line heights tall", 0.5, 0.5, "Hi\nthere", [(1920 - 100) / 2, (1080 - 56) / 2, 100, 56]],
    // Never wrapped: wider than the frame, it runs off both sides.
    ["a long line runs off both edges", 0.5, 0.5, "x".repeat(100), [(1920 - 2000) / 2, (1080 - 28) / 2, 2000, 28]],
  ] as const)("%s", (_label, x, y, text, [left, top, width, height]) => {
    const box = layoutTextLayer({ x, y, fontSize: 40 }, text, frame, measure);
    // The box reaches 12 px beyond the text block on every side.
    expect([box.left + 12, box.top + 12, box.width - 24, box.height - 24]).toEqual([left, top, width, height]);
  });

  it("sets each line's baseline under the highest glyph, one line height apart", () => {
    const box = layoutTextLayer({ x: 0, y: 0, fontSize: 40 }, "ag\nb", frame, measure);
    expect(box.lines).toEqual([
      { text: "ag", baseline: 12 + 28 },
      { text: "b", baseline: 12 + 28 + 36 },
    ]);
  });

  it("rounds the ink out to whole pixels, as the glyph boxes are", () => {
    const box = layoutTextLayer({ x: 0, y: 0, fontSize: 41 }, "g", frame, measure);
    // 0.7 × 41 = 28.7 above and 0.2 × 41 = 8.2 below.
    expect(box.height - 24).toBe(29 + 9);
  });
});

describe("outputFrame", () => {
  const media = { width: 1280, height: 720, frameRate: 30, rotation: 0 };
  it.each([
    ["widescreen", 0, null, { width: 1920, height: 1080 }],
    ["vertical", 90, media, { width: 1080, height: 1920 }],
    ["square", 0, media, { width: 1080, height: 1080 }],
    ["source", 0, media, { width: 1280, height: 720 }],
    ["source", 90, media, { width: 720, height: 1280 }],
    ["source", 180, media, { width: 1280, height: 720 }],
    ["source", 0, null, null],
  ] as const)("%s turned %i° with %o is %o", (canvasPreset, rotation, info, expected) => {
    expect(outputFrame({ canvasPreset, rotation }, info)).toEqual(expected);
  });
});
