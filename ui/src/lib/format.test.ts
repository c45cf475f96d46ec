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

// The mapping as a plain walk over the segments in timeline order: what the indexed lookup must match.
function walkToMedia(ms: number, segments: Segment[]): number {
  let acc = 0;
  for (const s of [...segments].sort((a, b) => a.timelineStartMs - b.timelineStartMs)) {
    if (ms <= s.timelineStartMs) return acc / 1000;
    if (ms < s.timelineStartMs + s.durationMs) return (acc + ms - s.timelineStartMs) / 1000;
    acc += s.durationMs;
  }
  return acc / 1000;
}

function walkToTimeline(seconds: number, segments: Segment[]): number {
  let r = Math.max(0, seconds * 1000);
  const ordered = [...segments].sort((a, b) => a.timelineStartMs - b.timelineStartMs);
  for (const s of ordered) {
    if (r <= s.durationMs) return s.timelineStartMs + r;
    r -= s.durationMs;
  }
  const last = ordered[ordered.length - 1];
  return last ? last.timelineStartMs + last.durationMs : 0;
}

describe("the media-time mapping over long and irregular recordings", () => {
  // A small deterministic generator, so a failure names a reproducible list.
  function lists(seed: number): Segment[] {
    let x = seed;
    const next = () => (x = (x * 1103515245 + 12345) % 2147483648) / 2147483648;
    const segments: Segment[] = [];
    let at = Math.floor(next() * 3000);
    const count = 1 + Math.floor(next() * 60);
    for (let i = 0; i < count; i += 1) {
      const duration = next() < 0.05 ? 0 : 4000 + Math.floor(next() * 2100);
      segments.push(segment(`s${i}`, at, duration));
      const r = next();
      // Mostly back to back; some gaps (reconnections); a few overlaps, as a restarted segmenter may leave.
      at += duration + (r < 0.15 ? 1000 + Math.floor(next() * 20_000) : r < 0.2 ? -Math.floor(next() * 500) : 0);
    }
    return segments.sort(() => next() - 0.5);
  }

  it.each([1, 2, 3, 17, 99, 2024])("matches the plain walk for list %i", (seed) => {
    const segments = lists(seed);
    const end = Math.max(...segments.map((s) => s.timelineStartMs + s.durationMs));
    for (let ms = -500; ms <= end + 500; ms += 137) {
      expect(timelineMsToMediaSeconds(ms, segments)).toBe(walkToMedia(ms, segments));
    }
    for (const s of segments) {
      for (const ms of [s.timelineStartMs, s.timelineStartMs + s.durationMs, s.timelineStartMs + s.durationMs - 1]) {
        expect(timelineMsToMediaSeconds(ms, segments)).toBe(walkToMedia(ms, segments));
      }
    }
    const total = segments.reduce((sum, s) => sum + s.durationMs, 0) / 1000;
    for (let seconds = -1; seconds <= total + 1; seconds += 0.0917) {
      expect(mediaSecondsToTimelineMs(seconds, segments)).toBe(walkToTimeline(seconds, segments));
    }
  });

  it("a list that grows by a segment is mapped with the new segment", () => {
    const first = [segment("a", 0, 5000)];
    expect(mediaSecondsToTimelineMs(7, first)).toBe(5000);
    const grown = [...first, segment("b", 9000, 5000)];
    expect(mediaSecondsToTimelineMs(7, grown)).toBe(11_000);
    expect(timelineMsToMediaSeconds(11_000, grown)).toBe(7);
  });
});
