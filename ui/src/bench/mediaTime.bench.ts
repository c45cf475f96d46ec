// The media-time mapping that every position report of the preview runs (several times a second):
// a recording of 10 hours, 7,200 segments of 5 s with a reconnection gap every 100 segments.
// Goal: well under 1 ms per time update. The plain walk over the list, the mapping as written
// before it had an index, runs beside it as the anchor.
import { bench, describe } from "vitest";
import { mediaSecondsToTimelineMs, timelineMsToMediaSeconds } from "../lib/format";
import type { Segment } from "../state/records";

const segments: Segment[] = [];
let at = 0;
for (let i = 0; i < 7200; i += 1) {
  segments.push({ id: `s${i}`, timelineStartMs: at, durationMs: 5000, fileSizeBytes: 1 });
  at += 5000 + (i % 100 === 99 ? 4000 : 0);
}
const totalSeconds = 7200 * 5;

function walkToTimeline(seconds: number, list: readonly Segment[]): number {
  let r = Math.max(0, seconds * 1000);
  const ordered = [...list].sort((a, b) => a.timelineStartMs - b.timelineStartMs);
  for (const s of ordered) {
    if (r <= s.durationMs) return s.timelineStartMs + r;
    r -= s.durationMs;
  }
  const last = ordered[ordered.length - 1];
  return last ? last.timelineStartMs + last.durationMs : 0;
}

// Positions spread over the whole recording, late ones included (the costly end of a walk).
let step = 0;
const nextSeconds = () => ((step = (step + 7919) % 10_000) / 10_000) * totalSeconds;

describe("media time of one time update, 7,200 segments", () => {
  bench("position report (media seconds to timeline ms)", () => {
    mediaSecondsToTimelineMs(nextSeconds(), segments);
  });

  bench("seek (timeline ms to media seconds)", () => {
    timelineMsToMediaSeconds(nextSeconds() * 1000 * 1.02, segments);
  });

  bench("first report after a new segment (the list's index is built)", () => {
    const grown = segments.slice();
    mediaSecondsToTimelineMs(nextSeconds(), grown);
  });

  bench("anchor: the plain walk over the list", () => {
    walkToTimeline(nextSeconds(), segments);
  });
});
