import { describe, expect, it } from "vitest";
import {
  applyViewportRule,
  availableZoomLevels,
  canZoomIn,
  dragDeltaMs,
  draggedRange,
  formatZoomLabel,
  inWindow,
  isAtLiveEdge,
  keepPlayheadInView,
  maxViewStart,
  overlapsWindow,
  overviewBox,
  overviewGrabOffset,
  overviewKeyStep,
  overviewViewStart,
  placeOf,
  rangeIndex,
  seekPositionAt,
  spanOf,
  timelineZoomLevelsMs,
  viewStartForFocus,
  viewStartForZoom,
  windowLength,
  zoomInFrom,
  zoomOutFrom,
} from "./timelineMath";

const hour = 3_600_000;

describe("zoom levels", () => {
  it("labels the eight levels and Fit", () => {
    expect(timelineZoomLevelsMs.map(formatZoomLabel)).toEqual(["30s", "1m", "2m", "5m", "10m", "30m", "1h", "2h"]);
    expect(formatZoomLabel(null)).toBe("Fit");
  });

  it.each([
    [0, []],
    [30_000, []],
    [30_001, [30_000]],
    [45 * 60_000, [30_000, 60_000, 120_000, 300_000, 600_000, 1_800_000]],
    [3 * hour, [...timelineZoomLevelsMs]],
  ])("a recording of %i ms offers the levels strictly shorter than it", (durationMs, levels) => {
    expect(availableZoomLevels(durationMs)).toEqual(levels);
  });

  const fortyFive = availableZoomLevels(45 * 60_000);
  it.each<[string, number | null, number | null | undefined, number | null | undefined]>([
    // label, from, zoom in gives, zoom out gives (undefined: nothing happens)
    ["Fit", null, 1_800_000, undefined],
    ["30m (longest available)", 1_800_000, 600_000, null],
    ["5m", 300_000, 120_000, 600_000],
    ["1m", 60_000, 30_000, 120_000],
    ["30s (shortest)", 30_000, undefined, 60_000],
    ["1h (not available)", hour, undefined, null],
  ])("on a 45-minute recording, from %s", (_label, from, zoomIn, zoomOut) => {
    expect(zoomInFrom(from, fortyFive)).toBe(zoomIn);
    expect(zoomOutFrom(from, fortyFive)).toBe(zoomOut);
    expect(canZoomIn(from, fortyFive)).toBe(zoomIn !== undefined);
  });

  it("offers no zoom in on a recording of 30 s or less", () => {
    expect(canZoomIn(null, availableZoomLevels(30_000))).toBe(false);
    expect(zoomOutFrom(null, [])).toBeUndefined();
  });
});

describe("window and places", () => {
  it.each([
    [0, null, 1],
    [0, 30_000, 1],
    [90_000, null, 90_000],
    [90_000, 60_000, 60_000],
    [20_000, 60_000, 20_000],
  ])("duration %i with zoom %s shows %i ms", (durationMs, zoomMs, windowMs) => {
    expect(windowLength(durationMs, zoomMs)).toBe(windowMs);
  });

  // At each level, on a 1000 px track whose window starts at 10 minutes: the place of the window's
  // middle, the pixel a tenth of the way in and back again.
  it.each(timelineZoomLevelsMs.map((level) => [formatZoomLabel(level), level]))("time and pixel agree at %s", (_label, level) => {
    const viewStart = 600_000;
    expect(placeOf(viewStart + level / 2, viewStart, level)).toBe(50);
    expect(placeOf(viewStart - 1, viewStart, level)).toBe(0);
    expect(placeOf(viewStart + level + 1, viewStart, level)).toBe(100);
    const ms = seekPositionAt(100 + 100, 100, 1000, viewStart, level);
    expect(ms).toBe(Math.round(viewStart + level / 10));
    expect(placeOf(ms!, viewStart, level)).toBeCloseTo(10, 6);
  });

  it("a seek is clamped to the track, rounded to the millisecond, and nothing without a width", () => {
    expect(seekPositionAt(50, 100, 1000, 0, 60_000)).toBe(0);
    expect(seekPositionAt(5000, 100, 1000, 0, 60_000)).toBe(60_000);
    expect(seekPositionAt(100.5, 100, 1000, 0, 1000)).toBe(1); // 0.5 ms rounds upward
    expect(seekPositionAt(120, 100, 0, 0, 60_000)).toBeNull();
  });

  it("draws ranges that touch the window, cut to it, with a minimum width", () => {
    expect(overlapsWindow({ start: 0, end: 1000 }, 1000, 2000)).toBe(true);
    expect(overlapsWindow({ start: 2000, end: 3000 }, 1000, 2000)).toBe(true);
    expect(overlapsWindow({ start: 2001, end: 3000 }, 1000, 2000)).toBe(false);
    expect(spanOf({ start: 500, end: 1500 }, 1000, 2000, 1000, 0.5)).toEqual({ left: 0, width: 50 });
    expect(spanOf({ start: 1500, end: 1501 }, 1000, 2000, 1000, 0.5)).toEqual({ left: 50, width: 0.5 });
    expect(spanOf({ start: 1500, end: 1501 }, 1000, 2000, 1000, 0.3).width).toBe(0.3);
  });

  it("finds the ranges that touch a window as a look at each one would, in their given order", () => {
    // Unordered, overlapping, nested under a long one, points, and ranges that share a start.
    const ranges = [
      { start: 9_000, end: 9_500 },
      { start: 0, end: 20_000 },
      { start: 1_000, end: 1_200 },
      { start: 4_000, end: 4_000 },
      { start: 4_000, end: 6_000 },
      { start: 12_000, end: 30_000 },
      { start: 2_500, end: 3_000 },
      { start: 25_000, end: 25_000 },
    ];
    const index = rangeIndex(ranges, (range) => range);
    for (let viewStart = -1_000; viewStart <= 32_000; viewStart += 250) {
      for (const windowMs of [0, 500, 1_000, 3_000, 40_000]) {
        const viewEndMs = viewStart + windowMs;
        expect(inWindow(index, viewStart, viewEndMs)).toEqual(ranges.filter((range) => overlapsWindow(range, viewStart, viewEndMs)));
      }
    }
    expect(inWindow(rangeIndex([], (range: { start: number; end: number }) => range), 0, 1_000)).toEqual([]);
  });

  it.each([
    [60_000, 50_000, true],
    [60_000, 49_999, false],
    [10_000, 0, true],
  ])("the live edge: duration %i, position %i -> %s", (durationMs, positionMs, at) => {
    expect(isAtLiveEdge(durationMs, positionMs)).toBe(at);
  });
});

describe("follow modes", () => {
  it.each<[string, number | null, "live" | "playhead" | "free", number, number]>([
    ["Fit always starts at 0", null, "live", 5000, 0],
    ["following the live edge ends at the recording's end", 60_000, "live", 5000, 240_000],
    ["keeping the playhead clamps", 60_000, "playhead", 500_000, 240_000],
    ["free clamps below", 60_000, "free", -5, 0],
    ["free keeps a valid start", 60_000, "free", 12_345, 12_345],
  ])("viewport rule: %s", (_label, zoomMs, mode, viewStartMs, expected) => {
    const durationMs = 300_000;
    expect(applyViewportRule(viewStartMs, zoomMs, mode, maxViewStart(durationMs, windowLength(durationMs, zoomMs)))).toBe(expected);
  });

  it("a live window follows the recording as it grows", () => {
    for (const durationMs of [61_000, 65_000, 70_000, 125_000]) {
      const w = windowLength(durationMs, 60_000);
      const start = applyViewportRule(0, 60_000, "live", maxViewStart(durationMs, w));
      expect(start + w).toBe(durationMs);
    }
  });

  it.each<[string, "live" | "playhead" | "free", number, number]>([
    ["while live, the zoom keeps the window at the end", "live", 100_000, 540_000],
    ["while free, the zoom centres the playhead", "free", 100_000, 70_000],
    ["while keeping the playhead, centring is clamped at 0", "playhead", 10_000, 0],
    ["and at the end", "free", 599_000, 540_000],
  ])("choosing 1m on a 10-minute recording: %s", (_label, mode, positionMs, expected) => {
    expect(viewStartForZoom(60_000, 600_000, positionMs, mode)).toBe(expected);
    expect(viewStartForZoom(null, 600_000, positionMs, mode)).toBe(0);
  });

  it("a focus request centres the clip's middle", () => {
    expect(viewStartForFocus({ startTimeMs: 100_000, endTimeMs: 120_000 }, 60_000, 540_000)).toBe(80_000);
    expect(viewStartForFocus({ startTimeMs: 0, endTimeMs: 4000 }, 60_000, 540_000)).toBe(0);
  });

  it.each([
    ["inside the margins nothing moves", 30_000, 0],
    ["near the right edge the window scrolls on", 55_000, 2_200],
    ["behind the left edge it scrolls back", 5_000, 0],
    ["a jump far ahead puts the playhead 12% from the right", 200_000, 147_200],
  ])("keeping the playhead in view: %s", (_label, positionMs, expected) => {
    // A 60 s window at 0 on a 10-minute recording: the margin is 7.2 s.
    expect(keepPlayheadInView(positionMs, 0, 60_000, 540_000, 60_000)).toBeCloseTo(expected, 6);
  });

  it("keeps the playhead from the left edge of a window further on", () => {
    expect(keepPlayheadInView(100_000, 100_000, 60_000, 540_000, 160_000)).toBeCloseTo(92_800, 6);
  });
});

describe("dragging a clip", () => {
  it.each([
    // dx px, track px, window ms, delta ms: with a 60 s window on 600 px, 1 px is 100 ms
    [14, 600, 60_000, 1400],
    [1, 600, 60_000, 100],
    [-3, 600, 60_000, -300],
    [1, 600, 30_000, 100], // 50 ms rounds upward to one step
    [-1, 600, 30_000, 0], // -50 ms rounds upward to none
    [1, 600, 7_200_000, 12_000],
  ])("a travel of %i px on %i px over %i ms moves by %i ms", (dx, width, windowMs, delta) => {
    expect(dragDeltaMs(dx, width, windowMs)).toBe(delta);
    expect(Math.abs(dragDeltaMs(dx, width, windowMs) % 100)).toBe(0);
  });

  const clip = { start: 10_000, end: 20_000 };
  it.each<[string, "move" | "start" | "end", { start: number; end: number }, number, { start: number; end: number }]>([
    ["move keeps the length", "move", clip, 5_000, { start: 15_000, end: 25_000 }],
    ["move stops at 0", "move", clip, -50_000, { start: 0, end: 10_000 }],
    ["move stops at the end", "move", clip, 500_000, { start: 50_000, end: 60_000 }],
    ["start trims", "start", clip, 3_000, { start: 13_000, end: 20_000 }],
    ["start stops 1 s before the end", "start", clip, 50_000, { start: 19_000, end: 20_000 }],
    ["start stops at 0", "start", clip, -50_000, { start: 0, end: 20_000 }],
    ["end trims", "end", clip, -4_000, { start: 10_000, end: 16_000 }],
    ["end stops 1 s after the start", "end", clip, -50_000, { start: 10_000, end: 11_000 }],
    ["end stops at the recording's end", "end", clip, 500_000, { start: 10_000, end: 60_000 }],
    ["a short clip's start moves back to 1 s before its end", "start", { start: 500, end: 800 }, 0, { start: 0, end: 800 }],
    ["a short clip's start, with room", "start", { start: 5_500, end: 5_800 }, 0, { start: 4_800, end: 5_800 }],
    ["a short clip's end moves on past the recording's end", "end", { start: 59_500, end: 59_800 }, 0, { start: 59_500, end: 60_500 }],
  ])("%s", (_label, mode, origin, delta, expected) => {
    expect(draggedRange(mode, origin, delta, 60_000)).toEqual(expected);
  });
});

describe("the overview", () => {
  it("draws the window box, the whole bar for an empty recording", () => {
    expect(overviewBox(0, 1, 0)).toEqual({ left: 0, width: 100 });
    expect(overviewBox(300_000, 60_000, 600_000)).toEqual({ left: 50, width: 10 });
    expect(overviewBox(0, 1_000, 3_600_000)).toEqual({ left: 0, width: 2 });
    expect(overviewBox(3_590_000, 10_000, 3_600_000).width).toBeCloseTo(100 - (3_590_000 / 3_600_000) * 100, 9);
  });

  it("holds the grab point inside the box and centres the box on a press outside it", () => {
    expect(overviewGrabOffset(320_000, 300_000, 360_000, 60_000)).toBe(20_000);
    expect(overviewGrabOffset(100_000, 300_000, 360_000, 60_000)).toBe(30_000);
    // The press at 1/6 of a 600 px bar over 10 minutes, grabbed in the box's middle: 70 s.
    expect(overviewViewStart(100, 0, 600, 600_000, 30_000, 540_000)).toBe(70_000);
    expect(overviewViewStart(599, 0, 600, 600_000, 0, 540_000)).toBe(540_000);
    expect(overviewViewStart(100, 0, 0, 600_000, 0, 540_000)).toBeNull();
    expect(overviewViewStart(100, 0, 600, 0, 0, 0)).toBeNull();
  });

  it("steps by a tenth of the window, at least a second", () => {
    expect(overviewKeyStep(60_000)).toBe(6_000);
    expect(overviewKeyStep(5_000)).toBe(1_000);
  });
});
