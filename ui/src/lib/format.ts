import type { Segment } from "../state/records";

/** A time part as two digits: 7 -> "07". */
export const two = (n: number) => String(n).padStart(2, "0");

/** "HH:MM:SS" (hours not capped), with ".hh" hundredths (truncated) when asked. */
export function formatTimecode(ms: number, withHundredths = false): string {
  const t = Math.max(0, Math.round(ms));
  const hours = Math.floor(t / 3_600_000);
  const minutes = Math.floor((t % 3_600_000) / 60_000);
  const seconds = Math.floor((t % 60_000) / 1000);
  const text = `${two(hours)}:${two(minutes)}:${two(seconds)}`;
  return withHundredths ? `${text}.${two(Math.floor((t % 1000) / 10))}` : text;
}

const units = ["KB", "MB", "GB", "TB"];

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  let v = n / 1024;
  let unit = 0;
  while (v >= 1024 && unit < units.length - 1) {
    v /= 1024;
    unit += 1;
  }
  return `${v.toFixed(v >= 10 ? 1 : 2)} ${units[unit]}`;
}

function inTimelineOrder(segments: readonly Segment[]): Segment[] {
  return [...segments].sort((a, b) => a.timelineStartMs - b.timelineStartMs);
}

/**
 * Media time is the segments laid end to end without the gaps between them: a timeline position in a
 * gap maps to the start of the next segment, before the first to 0, after the last to the total.
 */
export function timelineMsToMediaSeconds(ms: number, segments: readonly Segment[]): number {
  let acc = 0;
  for (const segment of inTimelineOrder(segments)) {
    const start = segment.timelineStartMs;
    if (ms <= start) return acc / 1000;
    if (ms < start + segment.durationMs) return (acc + ms - start) / 1000;
    acc += segment.durationMs;
  }
  return acc / 1000;
}

/** The inverse: a media position exactly at a segment's end maps to that end, not the next start. */
export function mediaSecondsToTimelineMs(seconds: number, segments: readonly Segment[]): number {
  let r = Math.max(0, seconds * 1000);
  const ordered = inTimelineOrder(segments);
  for (const segment of ordered) {
    if (r <= segment.durationMs) return segment.timelineStartMs + r;
    r -= segment.durationMs;
  }
  const last = ordered[ordered.length - 1];
  return last ? last.timelineStartMs + last.durationMs : 0;
}
