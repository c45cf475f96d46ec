import { describe, expect, it } from "vitest";
import type { Segment } from "../state/records";
import { formatBytes, formatTimecode, mediaSecondsToTimelineMs, timelineMsToMediaSeconds } from "./format";

describe("formatTimecode", () => {
  it.each([
    [3_723_456, false, "01:02:03"],
    [3_723_456, true, "01:02:03.45"],
    [-500, false, "00:00:00"],
    [-500, true, "00:00:00.00"],
    [0, false, "00:00:00"],
    [999.6, true, "00:00:01.00"],
    [1_999, true, "00:00:01.99"],
    [360_000_000, false, "100:00:00"],
    [59_999, false, "00:00:59"],
  ])("%d ms with hundredths %s gives %s", (ms, hundredths, text) => {
    expect(formatTimecode(ms, hundredths)).toBe(text);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.00 KB"],
    [1536, "1.50 KB"],
    [10 * 1024, "10.0 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.00 MB"],
    [5.5 * 1024 ** 3, "5.50 GB"],
    [2048 * 1024 ** 4, "2048.0 TB"],
  ])("%d bytes give %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

const segment = (id: string, timelineStartMs: number, durationMs: number): Segment => ({ id, timelineStartMs, durationMs, fileSizeBytes: 0 });
// Two segments with a 3 s gap between them: 0-5000 and 8000-13000.
const withGap = [segment("a", 0, 5000), segment("b", 8000, 5000)];

describe("timeline and media positions", () => {
  it.each([
    [6000, 5], // inside the gap: the start of the next segment
    [9000, 6],
    [20000, 10], // after the last: the total duration
    [-10, 0],
    [0, 0],
    [2500, 2.5],
    [8000, 5],
  ])("timeline %d ms is media %d s", (ms, seconds) => {
    expect(timelineMsToMediaSeconds(ms, withGap)).toBe(seconds);
  });

  it.each([
    [5, 5000], // exactly at a segment's end stays on that segment
    [5.5, 8500],
    [20, 13000],
    [-1, 0],
    [0, 0],
    [10, 13000],
  ])("media %d s is timeline %d ms", (seconds, ms) => {
    expect(mediaSecondsToTimelineMs(seconds, withGap)).toBe(ms);
  });

  it("maps to 0 with no segments", () => {
    expect(timelineMsToMediaSeconds(5000, [])).toBe(0);
    expect(mediaSecondsToTimelineMs(5, [])).toBe(0);
  });

  it("takes segments in timeline order even when they arrived out of order", () => {
    const shuffled = [withGap[1], withGap[0]];
    expect(timelineMsToMediaSeconds(9000, shuffled)).toBe(6);
    expect(mediaSecondsToTimelineMs(5.5, shuffled)).toBe(8500);
  });

  it("round-trips positions inside segments", () => {
    // The start of a later segment is not round-trippable: media time there is the previous segment's end.
    for (const ms of [0, 1234, 4999, 8001, 10_500, 12_999]) {
      expect(mediaSecondsToTimelineMs(timelineMsToMediaSeconds(ms, withGap), withGap)).toBeCloseTo(ms, 6);
    }
  });
});
