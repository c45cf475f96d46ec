// The timeline's arithmetic, apart from drawing: windows, zoom levels, follow modes, seeking and clip
// dragging. All positions and lengths are timeline milliseconds; places on the track are percentages.

export const timelineZoomLevelsMs: readonly number[] = [30_000, 60_000, 120_000, 300_000, 600_000, 1_800_000, 3_600_000, 7_200_000];

export const liveEdgeDistanceMs = 10_000;
export const playheadMarginFraction = 0.12;
export const dragStepMs = 100;
export const shortestClipMs = 1_000;
export const dragThresholdPx = 2;
export const transportSeekStepMs = 10_000;
export const trackKeySeekStepMs = 5_000;

/** "live": the window ends at the recording's end; "playhead": the window keeps the playhead in view. */
export type FollowMode = "live" | "playhead" | "free";

export type DragMode = "move" | "start" | "end";

export interface Range {
  start: number;
  end: number;
}

/** max(lo, min(hi, v)): when lo is greater than hi, lo wins. */
export function clamp(v: number, lo: number, hi: number): number {
  return Math.max(lo, Math.min(hi, v));
}

/** "Fit", or the level as 30s, 1m ... 2h. */
export function formatZoomLabel(zoomMs: number | null): string {
  if (zoomMs === null) return "Fit";
  if (zoomMs < 60_000) return `${zoomMs / 1000}s`;
  if (zoomMs < 3_600_000) return `${zoomMs / 60_000}m`;
  return `${zoomMs / 3_600_000}h`;
}

/** The length shown: the whole recording in Fit, else the level, never longer than the recording, at least 1 ms. */
export function windowLength(durationMs: number, zoomMs: number | null): number {
  return zoomMs === null ? Math.max(1, durationMs) : Math.max(1, Math.min(zoomMs, durationMs));
}

export function maxViewStart(durationMs: number, windowMs: number): number {
  return Math.max(0, durationMs - windowMs);
}

/** The levels strictly shorter than the recording, shortest first. */
export function availableZoomLevels(durationMs: number): number[] {
  return timelineZoomLevelsMs.filter((level) => level < durationMs);
}

export function isAtLiveEdge(durationMs: number, positionMs: number): boolean {
  return durationMs - positionMs <= liveEdgeDistanceMs;
}

/** Zoom in: Fit to the longest level, a level to the next shorter; undefined when there is nothing to do. */
export function zoomInFrom(zoomMs: number | null, available: readonly number[]): number | null | undefined {
  if (available.length === 0) return undefined;
  if (zoomMs === null) return available[available.length - 1];
  const index = available.indexOf(zoomMs);
  return index > 0 ? available[index - 1] : undefined;
}

/** Zoom out: a level to the next longer; the longest or an unavailable level to Fit; nothing in Fit. */
export function zoomOutFrom(zoomMs: number | null, available: readonly number[]): number | null | undefined {
  if (zoomMs === null) return undefined;
  const index = available.indexOf(zoomMs);
  return index >= 0 && index < available.length - 1 ? available[index + 1] : null;
}

export function canZoomIn(zoomMs: number | null, available: readonly number[]): boolean {
  return zoomInFrom(zoomMs, available) !== undefined;
}

/** Where the window starts after choosing a zoom: the live end while following it, else centred on the playhead. */
export function viewStartForZoom(zoomMs: number | null, durationMs: number, positionMs: number, followMode: FollowMode): number {
  if (zoomMs === null) return 0;
  const w = windowLength(durationMs, zoomMs);
  if (followMode === "live") return maxViewStart(durationMs, w);
  return clamp(positionMs - w / 2, 0, Math.max(0, durationMs - w));
}

/** The viewport rule, applied after every change of the length, the mode or the zoom. */
export function applyViewportRule(viewStartMs: number, zoomMs: number | null, followMode: FollowMode, maxViewStartMs: number): number {
  if (zoomMs === null) return 0;
  if (followMode === "live") return maxViewStartMs;
  return clamp(viewStartMs, 0, maxViewStartMs);
}

/** Puts the middle of a reviewed clip in the middle of the window. */
export function viewStartForFocus(range: { startTimeMs: number; endTimeMs: number }, windowMs: number, maxViewStartMs: number): number {
  return clamp((range.startTimeMs + range.endTimeMs) / 2 - windowMs / 2, 0, maxViewStartMs);
}

/** Scrolls so that the playhead stays at least 12 % of the window from either edge; else the start unchanged. */
export function keepPlayheadInView(positionMs: number, viewStart: number, windowMs: number, maxViewStartMs: number, viewEndMs: number): number {
  const margin = playheadMarginFraction * windowMs;
  if (positionMs < viewStart + margin) return clamp(positionMs - margin, 0, maxViewStartMs);
  if (positionMs > viewEndMs - margin) return clamp(positionMs - windowMs + margin, 0, maxViewStartMs);
  return viewStart;
}

/** The place of an instant on the track, in percent of its width. */
export function placeOf(t: number, viewStart: number, windowMs: number): number {
  return clamp(((t - viewStart) / windowMs) * 100, 0, 100);
}

/** Left edge and width (percent) of a range drawn on the track, cut to the window. */
export function spanOf(range: Range, viewStart: number, viewEndMs: number, windowMs: number, minimumPercent: number): { left: number; width: number } {
  const from = Math.max(range.start, viewStart);
  const to = Math.min(range.end, viewEndMs);
  return { left: placeOf(from, viewStart, windowMs), width: Math.max(minimumPercent, ((to - from) / windowMs) * 100) };
}

/** A range is drawn when it touches the window. */
export function overlapsWindow(range: Range, viewStart: number, viewEndMs: number): boolean {
  return range.end >= viewStart && range.start <= viewEndMs;
}

/**
 * Records ordered by their start, each with the furthest end reached so far: the ones that touch a
 * window are found by halving, so that a window's drawing costs what it shows, not the recording's
 * length.
 */
export interface RangeIndex<T> {
  byStart: readonly { item: T; range: Range; order: number }[];
  /** The furthest end among byStart[0..i]. */
  reach: readonly number[];
}

export function rangeIndex<T>(items: readonly T[], rangeOf: (item: T) => Range): RangeIndex<T> {
  const byStart = items.map((item, order) => ({ item, range: rangeOf(item), order })).sort((a, b) => a.range.start - b.range.start || a.order - b.order);
  const reach: number[] = [];
  for (const entry of byStart) reach.push(Math.max(reach.length > 0 ? reach[reach.length - 1] : -Infinity, entry.range.end));
  return { byStart, reach };
}

/** The first index in [0, n) where `past` holds (it holds from some index on), else n. */
function firstWhere(n: number, past: (i: number) => boolean): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (past(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The records that touch the window (as overlapsWindow judges), in the order they were given. */
export function inWindow<T>(index: RangeIndex<T>, viewStart: number, viewEndMs: number): T[] {
  const { byStart, reach } = index;
  const from = firstWhere(reach.length, (i) => reach[i] >= viewStart);
  const to = firstWhere(byStart.length, (i) => byStart[i].range.start > viewEndMs);
  const shown = [];
  for (let i = from; i < to; i += 1) if (byStart[i].range.end >= viewStart) shown.push(byStart[i]);
  return shown.sort((a, b) => a.order - b.order).map((entry) => entry.item);
}

/** The timeline position under a pointer on the track, whole milliseconds; null when the track has no width. */
export function seekPositionAt(x: number, left: number, width: number, viewStart: number, windowMs: number): number | null {
  if (!(width > 0)) return null;
  const f = clamp((x - left) / width, 0, 1);
  return Math.round(viewStart + f * windowMs);
}

/** A drag's travel as whole steps of 100 ms (halves rounded upward). */
export function dragDeltaMs(dx: number, trackWidth: number, windowMs: number): number {
  // + 0 turns the -0 of a small leftward travel into 0.
  return Math.round(((dx / trackWidth) * windowMs) / dragStepMs) * dragStepMs + 0;
}

/**
 * The range of a dragged clip, from its range at the press: "move" keeps the length within the
 * recording; a trim keeps at least 1 s, the start at or after 0 and the end at or before the recording's end.
 */
export function draggedRange(mode: DragMode, origin: Range, deltaMs: number, durationMs: number): Range {
  if (mode === "move") {
    const length = origin.end - origin.start;
    const start = clamp(origin.start + deltaMs, 0, Math.max(0, durationMs - length));
    return { start, end: start + length };
  }
  if (mode === "start") return { start: clamp(origin.start + deltaMs, 0, origin.end - shortestClipMs), end: origin.end };
  return { start: origin.start, end: clamp(origin.end + deltaMs, origin.start + shortestClipMs, durationMs) };
}

/** The window box on the overview: left and width in percent. */
export function overviewBox(viewStart: number, windowMs: number, durationMs: number): { left: number; width: number } {
  if (durationMs <= 0) return { left: 0, width: 100 };
  const left = (viewStart / durationMs) * 100;
  return { left, width: Math.min(100 - left, Math.max(2, (windowMs / durationMs) * 100)) };
}

/** The instant under a pointer on the overview, which spans the whole recording. */
export function overviewInstant(x: number, left: number, width: number, durationMs: number): number {
  return clamp((x - left) / width, 0, 1) * durationMs;
}

/** Where the pointer holds the box: its grab point inside the box, else the box's middle. */
export function overviewGrabOffset(t: number, viewStart: number, viewEndMs: number, windowMs: number): number {
  return t >= viewStart && t <= viewEndMs ? t - viewStart : windowMs / 2;
}

/** The window start that puts the grab point under the pointer; null when the overview cannot be used. */
export function overviewViewStart(x: number, left: number, width: number, durationMs: number, offsetMs: number, maxViewStartMs: number): number | null {
  if (!(width > 0) || durationMs <= 0) return null;
  return clamp(overviewInstant(x, left, width, durationMs) - offsetMs, 0, maxViewStartMs);
}

/** The arrow keys on the overview move the window by a tenth of it, at least one second. */
export function overviewKeyStep(windowMs: number): number {
  return Math.max(1_000, 0.1 * windowMs);
}
