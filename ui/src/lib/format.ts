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

/** The segments in timeline order with running sums, built once per segment list. */
interface SegmentIndex {
  starts: Float64Array;
  durations: Float64Array;
  /** Media time before each segment: the durations of the segments ahead of it. */
  mediaBefore: Float64Array;
  /** The latest end among each segment and those ahead of it. */
  reachedEnd: Float64Array;
  totalMs: number;
  lastEndMs: number;
}

// Position reports run several times a second over lists of thousands of segments; the list of a
// snapshot never changes in place (a new segment makes a new list), so its index is kept with it.
const indexes = new WeakMap<readonly Segment[], SegmentIndex>();

function segmentIndex(segments: readonly Segment[]): SegmentIndex {
  const held = indexes.get(segments);
  if (held) return held;
  // Snapshots list segments in timeline order already; only a list out of order is sorted (stably:
  // segments with the same start keep their order).
  let inOrder = true;
  for (let i = 1; i < segments.length && inOrder; i += 1) inOrder = segments[i - 1].timelineStartMs <= segments[i].timelineStartMs;
  const ordered = inOrder ? segments : [...segments].sort((a, b) => a.timelineStartMs - b.timelineStartMs);
  const n = ordered.length;
  const index: SegmentIndex = {
    starts: new Float64Array(n),
    durations: new Float64Array(n),
    mediaBefore: new Float64Array(n),
    reachedEnd: new Float64Array(n),
    totalMs: 0,
    lastEndMs: 0,
  };
  let acc = 0;
  let reached = -Infinity;
  for (let i = 0; i < n; i += 1) {
    const segment = ordered[i];
    index.starts[i] = segment.timelineStartMs;
    index.durations[i] = segment.durationMs;
    index.mediaBefore[i] = acc;
    reached = Math.max(reached, segment.timelineStartMs + segment.durationMs);
    index.reachedEnd[i] = reached;
    acc += segment.durationMs;
  }
  index.totalMs = acc;
  const last = ordered[n - 1];
  index.lastEndMs = last ? last.timelineStartMs + last.durationMs : 0;
  indexes.set(segments, index);
  return index;
}

/** The first index in [0, n) where `test` holds, for a test that stays true once it holds; n if none. */
function firstWhere(n: number, test: (i: number) => boolean): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (test(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/**
 * Media time is the segments laid end to end without the gaps between them: a timeline position in a
 * gap maps to the start of the next segment, before the first to 0, after the last to the total.
 * (The first segment in timeline order that the position does not lie beyond decides.)
 */
export function timelineMsToMediaSeconds(ms: number, segments: readonly Segment[]): number {
  const { starts, mediaBefore, reachedEnd, totalMs } = segmentIndex(segments);
  const i = firstWhere(starts.length, (k) => ms < reachedEnd[k] || ms <= starts[k]);
  if (i === starts.length) return totalMs / 1000;
  if (ms <= starts[i]) return mediaBefore[i] / 1000;
  return (mediaBefore[i] + ms - starts[i]) / 1000;
}

/** The inverse: a media position exactly at a segment's end maps to that end, not the next start. */
export function mediaSecondsToTimelineMs(seconds: number, segments: readonly Segment[]): number {
  const { starts, durations, mediaBefore, lastEndMs } = segmentIndex(segments);
  const r = Math.max(0, seconds * 1000);
  const i = firstWhere(starts.length, (k) => r <= mediaBefore[k] + durations[k]);
  if (i === starts.length) return lastEndMs;
  return starts[i] + (r - mediaBefore[i]);
}
