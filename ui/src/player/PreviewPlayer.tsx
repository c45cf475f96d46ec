import { useEffect, useImperativeHandle, useMemo, useRef, useState, type Ref } from "react";
import { LoaderCircle, RadioTower, TriangleAlert, WifiOff } from "lucide-react";
import type HlsType from "hls.js";
import type { ErrorData, FragBufferedData, LevelLoadedData } from "hls.js";
import { mediaSecondsToTimelineMs, timelineMsToMediaSeconds } from "../lib/format";
import type { Segment } from "../state/records";
import { hlsSettings } from "./hlsSettings";
import { loadHls } from "./loadHls";
import { ongoingPlaylistLoader, storedLengths } from "./ongoingPlaylist";
import type { PlayerHandle } from "./playerHandle";

export type PreviewKind = "hls" | "master";
export type PlayerState = "loading" | "ready" | "error";

export interface TimelineRange {
  startTimeMs: number;
  endTimeMs: number;
}

export interface PreviewPlayerProps {
  url: string;
  kind?: PreviewKind;
  segments: readonly Segment[];
  /** The ids of the segments the full recording holds (its build's own list); absent or null when not known. */
  sourceSegmentIds?: readonly string[] | null;
  onPosition: (timelineMs: number) => void;
  onPlaybackChange?: (playing: boolean) => void;
  autoStart?: boolean;
  initialRange?: TimelineRange;
  /** The live playlist is still growing (a recording runs); its badge then tells how far behind it is. */
  live?: boolean;
  /** The stream dropped and the recording waits for it to come back: the player says so. */
  reconnecting?: boolean;
  ref?: Ref<PlayerHandle>;
}

interface PositionSnapshot {
  timelineMs: number;
  wasPlaying: boolean;
  followLive: boolean;
  reviewRange: TimelineRange | null;
}

/** One loading of one source; a newer loading or the player going away tears it down. */
interface Loading {
  tornDown: boolean;
  hls: HlsType | null;
  rebuildTimer: ReturnType<typeof setTimeout> | null;
  onMetadata: (() => void) | null;
  /** The instance's last playlist carried its end mark: the library no longer refreshes it. */
  playlistEnded: boolean;
  /** Builds a fresh instance when the playlist was marked ended although segments keep coming. */
  reopenEndedPlaylist: (() => void) | null;
  /** Carries a player that follows the live edge and waits at the end of its media on into a stream that came back. */
  resumeAfterReturn: (() => void) | null;
  /** An instance of this loading has parsed the playlist: the element has shown this source. */
  parsed: boolean;
  /** Media seconds the next instance starts loading from; none lets the library choose (near the live edge). */
  startAt: number | null;
  /** Builds a fresh instance that starts loading at these media seconds. */
  restartAt: ((seconds: number) => void) | null;
  /** The element has shown a picture of the current instance's media (see moveTo()). */
  pictured: boolean;
  /** Media seconds to move to once the element has its first picture; none when no move waits. */
  pendingMove: number | null;
  /** Media seconds the current instance was told to start loading from; none when the library chose. */
  startedFrom: number | null;
  /** The run of the stream (the library's discontinuity number) of the first media the current instance buffered. */
  firstRun: number | null;
}

export const playerTexts = {
  waiting: "Waiting for the first completed segment…",
  loadingMaster: "Loading the full recording…",
  loadingHls: "Waiting for the local playlist…",
  retrying: "The playlist is not ready yet. Retrying…",
  recovering: "Recovering local playback…",
  moduleFailed: "The HLS playback module could not load. Recording continues on disk.",
  unsupported: "This WebView cannot play HLS. Update WebKitGTK and its GStreamer plugins.",
  unrecoverable: "Local preview could not recover. Recording continues on disk.",
} as const;

export const reconnectingTexts = {
  title: "Reconnecting to the stream",
  detail: "The preview goes on when the stream is back.",
} as const;

export const badgeTexts = {
  master: "Full recording · gaps removed",
  live: "Local preview · several seconds behind platform",
  recorded: "Local preview · recorded segments",
} as const;

const liveEdgeLeadSeconds = 0.05;
const goLiveLeadSeconds = 3;
// Media before the first buffered data by less than this is loaded by the library itself.
const reachTolerance = 0.5;
const rebuildDelayMs = 1000;
// HTMLMediaElement.HAVE_METADATA: the length and size of the media are known.
const haveMetadata = 1;
// HTMLMediaElement.HAVE_CURRENT_DATA: the picture at the current position is there.
const haveCurrentData = 2;
// HTMLMediaElement.HAVE_FUTURE_DATA: data for the current position and a little beyond.
const haveFutureData = 3;
// A pending move this close to where the element already stands is not made again.
const sameSpotSeconds = 0.01;
// After a move to the same spot that should paint a paused element: how long the web view may take to
// report its frame once the move is done, and how many times the move is made while it reports none.
const paintWaitMs = 400;
const paintAttempts = 4;
// While following the live edge: how often the player looks whether playback goes on, how long a pause
// nobody asked for may last before it plays again, and how long it may stand still with media to show
// before a fresh instance starts at the live edge (doubling after each, up to the last figure).
const keepLiveEveryMs = 1000;
const unaskedPauseMs = 900;
const standStillMs = 6000;
const standStillLongestMs = 30000;
// Playback that moved less than this between two looks stands still.
const progressSeconds = 0.05;
// For this long after the stream comes back, a preview following live that plays farther behind the
// recorded end than the live distance (at this many looks in a row) goes to the live edge.
const catchUpAfterReturnMs = 30000;
const liveDistanceSeconds = 10;
const farBehindLooks = 2;
// A pause event this soon after one of the player's own pauses is that pause's.
const ownPauseMs = 2000;
// A full recording whose element reports a length this much shorter than its segments (seconds, or this
// share of them when more) was misread; it gets a fresh element this many times.
const misreadSeconds = 1;
const misreadShare = 0.02;
const freshElements = 2;

/** Start of the first seekable range, 0 when there is none or it cannot be read. */
export function seekableStart(video: HTMLVideoElement): number {
  try {
    return video.seekable.length > 0 ? video.seekable.start(0) : 0;
  } catch {
    return 0;
  }
}

/** End of the last seekable range, infinity when there is none or it cannot be read. */
export function seekableEnd(video: HTMLVideoElement): number {
  try {
    return video.seekable.length > 0 ? video.seekable.end(video.seekable.length - 1) : Infinity;
  } catch {
    return Infinity;
  }
}

/**
 * Where a fresh HLS instance is told to start loading for a start at `seconds` of media. The library
 * seeks there itself once its first data is in; when that data covers the element's position (0, the
 * first segment) this web view is still taking it in, and a seek at that moment makes its media source
 * fail ("Failed to push buffer") or never finish. A start within the first segment therefore loads from
 * 0, where the library need not seek, and the player moves on once the first picture is there.
 */
export function libraryStartPosition(seconds: number, segments: readonly Segment[]): number {
  let first: Segment | null = null;
  for (const segment of segments) if (!first || segment.timelineStartMs < first.timelineStartMs) first = segment;
  const firstEnd = first ? first.durationMs / 1000 : 0;
  return seconds < firstEnd + reachTolerance ? 0 : seconds;
}

/**
 * The run of the stream (between two drops: the library's discontinuity number) in which the library
 * places `seconds` of media; null when its playlist is not read yet.
 */
export function runAt(hls: Pick<HlsType, "latestLevelDetails">, seconds: number): number | null {
  const fragments = hls.latestLevelDetails?.fragments ?? [];
  let found: number | null = null;
  for (const fragment of fragments) {
    if (fragment.start > seconds) break;
    found = fragment.cc;
  }
  return found;
}

/** Where the media the element holds ends (0 when it holds none). */
function bufferedEnd(element: HTMLVideoElement): number {
  try {
    const ranges = element.buffered;
    return ranges.length > 0 ? ranges.end(ranges.length - 1) : 0;
  } catch {
    return 0;
  }
}

/** The newest segment starts after a gap: the stream dropped and has come back with it. */
export function returnedAfterGap(segments: readonly Segment[]): boolean {
  if (segments.length < 2) return false;
  const newest = segments[segments.length - 1];
  let before = 0;
  for (let i = 0; i < segments.length - 1; i += 1) before = Math.max(before, segments[i].timelineStartMs + segments[i].durationMs);
  return newest.timelineStartMs > before + 500;
}

/** Where the recorded media ends, in media seconds, by the segments the program knows. */
export function knownMediaEnd(segments: readonly Segment[]): number {
  let total = 0;
  for (const segment of segments) total += Math.max(0, segment.durationMs);
  return total / 1000;
}

function play(video: HTMLVideoElement): void {
  // The web view's autoplay policy may refuse; that is not an error of the preview.
  try {
    const started = video.play();
    if (started) started.catch(() => undefined);
  } catch {
    // refused synchronously by an element without media
  }
}

/**
 * Plays the open project's media: the live HLS playlist while it grows, or the finished full-recording
 * MP4. The media holds the segments back to back without the gaps; the player reports and takes
 * timeline positions, so the rest of the interface never sees media time.
 */
/**
 * The segments whose media the source holds. The full recording holds the segments its build joined,
 * as its list says (`heldIds`); one it lacks plays as a gap there. Without that list (a full recording
 * made before builds kept one) it is taken to hold the segments recorded whole, not those whose row is
 * "incomplete". The playlist lists them all.
 */
export function segmentsInSource(kind: PreviewKind, segments: readonly Segment[], heldIds?: readonly string[] | null): readonly Segment[] {
  if (kind !== "master") return segments;
  let held: (segment: Segment) => boolean;
  if (heldIds) {
    const ids = new Set(heldIds);
    held = (segment) => ids.has(segment.id);
  } else {
    held = (segment) => segment.status === undefined || segment.status === "complete";
  }
  const kept = segments.filter(held);
  return kept.length === segments.length ? segments : kept;
}

export function PreviewPlayer({ url, kind = "hls", segments: allSegments, sourceSegmentIds = null, onPosition, onPlaybackChange, autoStart = true, initialRange, live = true, reconnecting = false, ref }: PreviewPlayerProps) {
  const [playerState, setPlayerState] = useState<PlayerState>("loading");
  // Counts the fresh elements given to a full recording that the web view misread (see listenForMetadata()).
  const [elementRound, setElementRound] = useState(0);
  const freshElementsUsed = useRef({ url, used: 0 });
  const [message, setMessage] = useState<string>(playerTexts.waiting);
  const video = useRef<HTMLVideoElement>(null);

  // Read at the moment of use, so a loading keeps working across renders with the newest values.
  const segments = useMemo(() => segmentsInSource(kind, allSegments, sourceSegmentIds), [kind, allSegments, sourceSegmentIds]);
  const latest = useRef({ segments, onPosition, onPlaybackChange, initialRange, autoStart, live, kind });
  latest.current = { segments, onPosition, onPlaybackChange, initialRange, autoStart, live, kind };

  const currentLoading = useRef<Loading | null>(null);
  const segmentCount = useRef(segments.length);
  const reviewRange = useRef<TimelineRange | null>(null);
  const followLive = useRef(autoStart && !initialRange);
  const positionSnapshot = useRef<PositionSnapshot | null>(null);
  // Undoes a start that waits for the element to be able to play; none while nothing waits.
  const pendingStart = useRef<(() => void) | null>(null);
  // The viewer paused (a key, a control, the element's own controls): a preview following the live edge
  // then stays paused. Any other pause of such a preview is undone (see keepFollowingLive()).
  const viewerPaused = useRef(false);
  const ownPauseAt = useRef(-Infinity);
  // What keepFollowingLive() saw at its last look.
  const liveWatch = useRef({ lastTime: Number.NaN, stillSince: null as number | null, restartAfter: standStillMs, catchUpUntil: -Infinity, farBehind: 0 });

  /**
   * The seekable range's start and end as seekableStart() and seekableEnd() give them, but without asking
   * an element that plays a file (not the library's media source) before it has the file's metadata:
   * asked then, this web view takes the file for one of a few hundredths of a second, and keeps doing so
   * on every later load of that element. Until then the range is taken as unknown (0 to infinity).
   */
  function rangeUnreadable(element: HTMLVideoElement): boolean {
    return currentLoading.current?.hls == null && element.readyState < haveMetadata;
  }

  function rangeStart(element: HTMLVideoElement): number {
    return rangeUnreadable(element) ? 0 : seekableStart(element);
  }

  function rangeEnd(element: HTMLVideoElement): number {
    const length = fileLength();
    if (length !== null) return rangeStart(element) + length;
    return rangeUnreadable(element) ? Infinity : seekableEnd(element);
  }

  /**
   * The full recording's length as the program knows it: the segments it holds, end to end. While this
   * web view reads the file on a busy machine it reports a length (and a seekable end) that grows with
   * playback, and a move capped by that lands short of where the viewer pressed. None for the playlist,
   * whose end is the library's.
   */
  function fileLength(): number | null {
    if (latest.current.kind !== "master") return null;
    const length = knownMediaEnd(latest.current.segments);
    return length > 0 ? length : null;
  }

  function mediaPosition(element: HTMLVideoElement): number {
    return Math.max(0, element.currentTime - rangeStart(element));
  }

  function playPosition(element: HTMLVideoElement, timelineMs: number): number {
    const start = rangeStart(element);
    const end = rangeEnd(element);
    const target = start + timelineMsToMediaSeconds(timelineMs, latest.current.segments);
    return Math.max(start, Math.min(end, target));
  }

  /**
   * Moves the element to `seconds` of media. Until a fresh HLS instance has given the element its first
   * picture, the move waits for it: this web view's media source fails or hangs on a seek made while it
   * takes in its first data (see libraryStartPosition()), and a seek made before the metadata is carried
   * out just as that data arrives.
   */
  function moveTo(element: HTMLVideoElement, seconds: number): void {
    if (!Number.isFinite(seconds)) return;
    const loading = currentLoading.current;
    if (loading && loading.hls !== null && !loading.pictured) {
      if (element.readyState < haveCurrentData) {
        loading.pendingMove = seconds;
        return;
      }
      loading.pictured = true;
    }
    if (loading) loading.pendingMove = null;
    element.currentTime = seconds;
  }

  /** A fresh HLS instance has not yet given the element its first picture. */
  function awaitingPicture(): boolean {
    const loading = currentLoading.current;
    return loading !== null && loading.hls !== null && !loading.pictured;
  }

  /** Where the element stands, or is about to stand once its first picture is there. */
  function standingAt(element: HTMLVideoElement): number {
    return currentLoading.current?.pendingMove ?? element.currentTime;
  }

  /** The element's first picture of this instance's media: a move that waited for it is made now. */
  function pictureArrived(): void {
    const element = video.current;
    const loading = currentLoading.current;
    if (!element || !loading || loading.hls === null || loading.pictured) return;
    loading.pictured = true;
    const target = loading.pendingMove;
    loading.pendingMove = null;
    // This web view can leave a paused element black at its first picture, and after a move made then;
    // a second move to the same spot paints it. Now and then the element stays black after that move too
    // (with its data there); where the web view reports the frames it hands over for display, the move is
    // made again while it reports none after it. Only on this instance's media, once it has its picture:
    // a fresh instance's media source must not be sought before that (see moveTo()).
    const instance = loading.hls;
    const repaint = (attempt = 1) => {
      if (currentLoading.current !== loading || loading.hls !== instance || !loading.pictured) return;
      if (!element.paused || element.seeking) return;
      const watchable = typeof element.requestVideoFrameCallback === "function";
      let shown = false;
      const watch = watchable ? element.requestVideoFrameCallback(() => (shown = true)) : 0;
      element.currentTime = element.currentTime;
      if (!watchable || attempt >= paintAttempts) return;
      element.addEventListener(
        "seeked",
        () => {
          setTimeout(() => {
            if (shown) return;
            element.cancelVideoFrameCallback(watch);
            repaint(attempt + 1);
          }, paintWaitMs);
        },
        { once: true },
      );
    };
    if (target !== null && Math.abs(element.currentTime - target) > sameSpotSeconds) {
      element.currentTime = target;
      element.addEventListener("seeked", () => repaint(), { once: true });
    } else if (element.seeking) {
      element.addEventListener("seeked", () => repaint(), { once: true });
    } else {
      repaint();
    }
  }

  /** The element let go of its media (the library re-attaches after a media error): no picture, nor first media, yet. */
  function mediaEmptied(): void {
    const loading = currentLoading.current;
    if (loading && loading.hls !== null) {
      loading.pictured = false;
      loading.firstRun = null;
    }
  }

  function moveToLiveEdge(element: HTMLVideoElement): void {
    const end = rangeEnd(element);
    if (Number.isFinite(end)) moveTo(element, Math.max(rangeStart(element), end - liveEdgeLeadSeconds));
  }

  /** The viewer's play or pause while a fresh instance is on its way: that instance starts so. */
  function holdViewerChoice(playing: boolean): void {
    const held = positionSnapshot.current;
    if (!held) return;
    positionSnapshot.current = { ...held, wasPlaying: playing };
    viewerPaused.current = !playing;
    latest.current.onPlaybackChange?.(playing);
  }

  /** A pause the player makes itself; its pause event is then not taken for the viewer's. */
  function pauseElement(element: HTMLVideoElement): void {
    ownPauseAt.current = performance.now();
    element.pause();
  }

  function elementPaused(): void {
    const element = video.current;
    latest.current.onPlaybackChange?.(false);
    if (!element || performance.now() - ownPauseAt.current < ownPauseMs) return;
    // Not the player's own: the element's controls, pressed by the viewer, while it played. The web view
    // also stops an element by itself where it cannot go on; that element has no media ahead to play.
    if (element.readyState >= haveFutureData && !element.seeking) viewerPaused.current = true;
  }

  function elementPlays(): void {
    viewerPaused.current = false;
    latest.current.onPlaybackChange?.(true);
  }

  /**
   * While the preview follows the live edge of a recording and the viewer has not paused it, it plays:
   * this web view leaves it paused now and then (a fresh instance built when the stream came back, a
   * start that never saw its data, a refused play) or standing still with media to show (a hole at a
   * drop, a pipeline that stopped). A pause nobody asked for plays again at the next look, once the
   * element has a picture to play from; standing still for long with media to show starts a fresh
   * instance at the live edge, as a first load near the edge is what this web view plays most surely.
   * So does playing farther behind than the live distance soon after the stream came back.
   */
  function keepFollowingLive(): void {
    const element = video.current;
    const loading = currentLoading.current;
    const watch = liveWatch.current;
    const following =
      element !== null &&
      loading !== null &&
      loading.hls !== null &&
      loading.parsed &&
      latest.current.live &&
      followLive.current &&
      !viewerPaused.current &&
      reviewRange.current === null &&
      !element.ended;
    if (!following) {
      watch.stillSince = null;
      watch.restartAfter = standStillMs;
      watch.lastTime = Number.NaN;
      watch.farBehind = 0;
      return;
    }
    const now = performance.now();
    const time = element.currentTime;
    const moved = !(Math.abs(time - watch.lastTime) <= progressSeconds);
    watch.lastTime = time;
    const behind = knownMediaEnd(latest.current.segments) - mediaPosition(element);
    if (!element.paused && moved) {
      watch.stillSince = null;
      watch.restartAfter = standStillMs;
      // Playing, but left farther behind by the return (a slow start of the new media) than a viewer
      // following live expects: a fresh instance at the edge, as below.
      watch.farBehind = now < watch.catchUpUntil && behind > liveDistanceSeconds ? watch.farBehind + 1 : 0;
      if (watch.farBehind >= farBehindLooks && loading.restartAt) {
        watch.farBehind = 0;
        restartAtLiveEdge(loading.restartAt);
      }
      return;
    }
    watch.farBehind = 0;
    const mediaAhead = behind > reachTolerance * 2;
    // Waiting at the end of the media for the next segment, or for the stream to come back.
    if (!element.paused && !mediaAhead) {
      watch.stillSince = null;
      return;
    }
    watch.stillSince ??= now;
    const still = now - watch.stillSince;
    if (element.paused && element.readyState >= haveCurrentData && still >= unaskedPauseMs) {
      // The picture is there: playing from it is safe in this web view (unlike before the first data).
      cancelPendingStart();
      play(element);
    }
    if (!mediaAhead || !loading.restartAt) return;
    // Media in the element past where it stands, which it does not play: its pipeline is stuck. With
    // nothing past it, the library may still be loading: that gets twice as long.
    const stuck = bufferedEnd(element) > element.currentTime + reachTolerance;
    if (still < (stuck ? watch.restartAfter : watch.restartAfter * 2)) return;
    watch.stillSince = now;
    watch.restartAfter = Math.min(watch.restartAfter * 2, standStillLongestMs);
    restartAtLiveEdge(loading.restartAt);
  }

  function restartAtLiveEdge(restartAt: (seconds: number) => void): void {
    const edge = liveEdgeStart();
    positionSnapshot.current = { timelineMs: mediaSecondsToTimelineMs(edge, latest.current.segments), wasPlaying: true, followLive: true, reviewRange: null };
    restartAt(edge);
  }

  /** Where a fresh instance following the live edge starts: a few seconds before the recorded end. */
  function liveEdgeStart(): number {
    return Math.max(0, knownMediaEnd(latest.current.segments) - goLiveLeadSeconds);
  }

  function report(timelineMs: number): void {
    latest.current.onPosition(timelineMs);
  }

  function reportPosition(): void {
    const element = video.current;
    // Before a waiting move the element's time is not where the player stands (that was reported); nor is
    // it while a fresh instance told where to start has no picture yet (the element reads 0 then).
    if (!element || currentLoading.current?.pendingMove != null) return;
    const startedFrom = currentLoading.current?.startedFrom ?? null;
    if (startedFrom !== null && awaitingPicture() && element.currentTime < startedFrom - reachTolerance) return;
    const timeline = mediaSecondsToTimelineMs(mediaPosition(element), latest.current.segments);
    const range = reviewRange.current;
    if (range && timeline >= range.endTimeMs) {
      reviewRange.current = null;
      pauseElement(element);
      moveTo(element, playPosition(element, range.endTimeMs));
      report(range.endTimeMs);
      return;
    }
    report(timeline);
  }

  /**
   * Moves to `seconds` of media, or, when they lie before everything the current HLS instance has
   * buffered, builds a fresh instance that starts loading there: this web view's media source keeps no
   * data appended before the first data it was given, so an instance that started near the live edge can
   * never play what lies before its start. The position, playing state and review go to the new instance.
   * So too for media not buffered yet in another run of the stream than the instance's first media. Each
   * run's timestamps start again and the library moves the source's timestamp offset at every run; an
   * instance whose first media lay past the first run then kept of another run's sound only what fell
   * within the timestamps of the sound it had taken in, and a seek into the rest never finished.
   */
  function reachable(element: HTMLVideoElement, seconds: number, timelineMs: number, playAfter: boolean): boolean {
    const loading = currentLoading.current;
    if (!loading?.restartAt || !Number.isFinite(seconds)) return true;
    let firstBuffered = Infinity;
    try {
      if (element.buffered.length > 0) firstBuffered = element.buffered.start(0);
    } catch {
      return true;
    }
    if (!Number.isFinite(firstBuffered)) return true;
    if (seconds >= firstBuffered - reachTolerance && !otherRun(loading, element, seconds)) return true;
    positionSnapshot.current = { timelineMs, wasPlaying: playAfter, followLive: false, reviewRange: reviewRange.current };
    loading.restartAt(Math.max(0, seconds - rangeStart(element)));
    return false;
  }

  /**
   * `seconds` lie past all the media the element holds, in another run than the current instance's first
   * media. A move back within what it holds stays in this instance: a fresh one there would meet the same
   * loss of sound at the next run it plays into, and skip over it.
   */
  function otherRun(loading: Loading, element: HTMLVideoElement, seconds: number): boolean {
    if (loading.hls === null || loading.firstRun === null || seconds < bufferedEnd(element)) return false;
    const run = runAt(loading.hls, seconds);
    return run !== null && run !== loading.firstRun;
  }

  function cancelPendingStart(): void {
    pendingStart.current?.();
    pendingStart.current = null;
  }

  // The web view's media-source pipeline can stall for good when it is told to play before the
  // library's first data has arrived (it waits at the start although the data is there). A start that
  // the HLS loading makes by itself therefore waits until the element can play.
  function startWhenPlayable(element: HTMLVideoElement, waitForData: boolean): void {
    cancelPendingStart();
    if (!waitForData || element.readyState >= haveFutureData) {
      play(element);
      return;
    }
    const onCanPlay = () => {
      pendingStart.current = null;
      play(element);
    };
    element.addEventListener("canplay", onCanPlay, { once: true });
    pendingStart.current = () => element.removeEventListener("canplay", onCanPlay);
  }

  /** `fromLibrary`: the HLS library has parsed the playlist, and the element holds no data yet. */
  function startPositioning(element: HTMLVideoElement, fromLibrary: boolean): void {
    cancelPendingStart();
    const held = positionSnapshot.current;
    if (held) {
      positionSnapshot.current = null;
      followLive.current = held.followLive;
      reviewRange.current = held.reviewRange;
      if (held.followLive) {
        // An instance told where to start was started at the live edge already (see keepFollowingLive()
        // and the return of the stream); a move made at its first picture left it paused in this web view.
        if (currentLoading.current?.startedFrom == null) moveToLiveEdge(element);
      } else {
        moveTo(element, playPosition(element, held.timelineMs));
        report(held.timelineMs);
      }
      if (held.wasPlaying) startWhenPlayable(element, fromLibrary);
      else pauseElement(element);
      return;
    }
    const { initialRange: range, autoStart: start } = latest.current;
    if (!range) {
      followLive.current = start;
      if (start) startWhenPlayable(element, fromLibrary);
      return;
    }
    followLive.current = false;
    reviewRange.current = { startTimeMs: range.startTimeMs, endTimeMs: range.endTimeMs };
    pauseElement(element);
    moveTo(element, playPosition(element, range.startTimeMs));
    report(range.startTimeMs);
  }

  useImperativeHandle(
    ref,
    (): PlayerHandle => ({
      togglePlayback() {
        const element = video.current;
        if (!element) return;
        cancelPendingStart();
        // A fresh instance on its way leaves the element paused under it while the viewer saw it play:
        // the press sets the state the new instance starts in, or that instance would undo the pause.
        const held = positionSnapshot.current;
        if (held) {
          holdViewerChoice(!held.wasPlaying);
          return;
        }
        viewerPaused.current = !element.paused;
        if (element.paused) play(element);
        else pauseElement(element);
      },
      pause() {
        if (!video.current) return;
        cancelPendingStart();
        if (positionSnapshot.current?.wasPlaying) holdViewerChoice(false);
        viewerPaused.current = true;
        pauseElement(video.current);
      },
      goLive() {
        const element = video.current;
        if (!element) return;
        cancelPendingStart();
        reviewRange.current = null;
        followLive.current = true;
        viewerPaused.current = false;
        // A few seconds before the end, not at it: the very end has no media after it, and the picture
        // would stand still until the next segment arrives. Still within the live edge's 10 s.
        const end = rangeEnd(element);
        if (Number.isFinite(end)) moveTo(element, Math.max(rangeStart(element), end - goLiveLeadSeconds));
        startWhenPlayable(element, awaitingPicture());
      },
      reviewClip(startMs, endMs, autoplay) {
        const element = video.current;
        if (!element) return;
        cancelPendingStart();
        followLive.current = false;
        reviewRange.current = { startTimeMs: startMs, endTimeMs: endMs };
        pauseElement(element);
        const target = playPosition(element, startMs);
        report(startMs);
        if (!reachable(element, target, startMs, autoplay)) return;
        moveTo(element, target);
        if (autoplay) play(element);
      },
      seekBy(seconds) {
        const element = video.current;
        if (!element) return;
        reviewRange.current = null;
        followLive.current = false;
        let target = Math.max(0, standingAt(element) + seconds);
        // A live playlist may report no duration (NaN or infinity): then there is no upper bound.
        const length = fileLength() ?? element.duration;
        if (Number.isFinite(length)) target = Math.min(target, length);
        const timelineMs = mediaSecondsToTimelineMs(Math.max(0, target - rangeStart(element)), latest.current.segments);
        if (!reachable(element, target, timelineMs, !element.paused)) return;
        moveTo(element, target);
      },
      seekTimeline(ms) {
        const element = video.current;
        if (!element) return;
        cancelPendingStart();
        reviewRange.current = null;
        followLive.current = false;
        pauseElement(element);
        const target = playPosition(element, ms);
        if (!reachable(element, target, ms, false)) return;
        moveTo(element, target);
      },
    }),
    [],
  );

  useEffect(() => {
    const element = video.current;
    if (!element) return;
    const loading: Loading = {
      tornDown: false,
      hls: null,
      rebuildTimer: null,
      onMetadata: null,
      playlistEnded: false,
      reopenEndedPlaylist: null,
      resumeAfterReturn: null,
      parsed: false,
      startAt: null,
      restartAt: null,
      pictured: false,
      pendingMove: null,
      startedFrom: null,
      firstRun: null,
    };
    currentLoading.current = loading;

    function becomeReady() {
      setPlayerState("ready");
      setMessage("");
    }

    function fail(text: string) {
      setPlayerState("error");
      setMessage(text);
    }

    function listenForMetadata(element: HTMLVideoElement) {
      const onMetadata = () => {
        if (loading.tornDown) return;
        // This web view sometimes takes the full recording for a file of a second or less, growing only as
        // it plays (a file's element asked for its range before its metadata keeps doing so); it then
        // also cuts every move short at that length. A fresh element reads the file again.
        const length = fileLength();
        if (freshElementsUsed.current.url !== url) freshElementsUsed.current = { url, used: 0 };
        const read = element.duration;
        const misread = length !== null && Number.isFinite(read) && read < length - Math.max(misreadSeconds, length * misreadShare);
        if (kind === "master" && misread && freshElementsUsed.current.used < freshElements) {
          freshElementsUsed.current.used += 1;
          setElementRound((round) => round + 1);
          return;
        }
        becomeReady();
        startPositioning(element, false);
      };
      loading.onMetadata = onMetadata;
      element.addEventListener("loadedmetadata", onMetadata);
    }

    function holdPosition(element: HTMLVideoElement, wasPlaying: boolean) {
      positionSnapshot.current = {
        timelineMs: mediaSecondsToTimelineMs(mediaPosition(element), latest.current.segments),
        wasPlaying,
        followLive: followLive.current,
        reviewRange: reviewRange.current,
      };
    }

    function buildInstance(Hls: typeof HlsType, element: HTMLVideoElement) {
      if (loading.tornDown) return;
      loading.playlistEnded = false;
      if (loading.rebuildTimer !== null) {
        clearTimeout(loading.rebuildTimer);
        loading.rebuildTimer = null;
      }
      loading.hls?.destroy();
      const startAt = loading.startAt;
      loading.startAt = null;
      loading.startedFrom = startAt;
      loading.firstRun = null;
      loading.pictured = false;
      loading.pendingMove = null;
      const startPosition = startAt !== null ? libraryStartPosition(startAt, latest.current.segments) : null;
      // While the recording goes on, a drop's end mark does not end the playlist for the library: it keeps
      // reading it, the element waits at its end (or stays where the viewer is), and the media of the
      // reconnected stream follows on. Read at every load, so the mark counts again once the recording ends.
      // The library places segments it has not read by the stored lengths, as the player does.
      const pLoader = ongoingPlaylistLoader(Hls.DefaultConfig.loader, () => latest.current.live, () => storedLengths(latest.current.segments));
      const hls = new Hls({ ...hlsSettings(Hls.DefaultConfig), pLoader, ...(startPosition !== null ? { startPosition } : {}) });
      loading.hls = hls;
      hls.on(Hls.Events.MANIFEST_PARSED, () => {
        if (loading.tornDown || loading.hls !== hls) return;
        loading.parsed = true;
        becomeReady();
        startPositioning(element, true);
      });
      hls.on(Hls.Events.FRAG_BUFFERED, (_event: unknown, data: FragBufferedData) => {
        if (loading.hls === hls && loading.firstRun === null && data.frag.type === "main") loading.firstRun = data.frag.cc;
      });
      hls.on(Hls.Events.LEVEL_LOADED, (_event: unknown, data: LevelLoadedData) => {
        if (loading.hls === hls) loading.playlistEnded = !data.details.live;
      });
      // The library stops refreshing a playlist once it has seen the end mark. While a recording goes on
      // the mark is left out (see ongoingPlaylistLoader()); should one be read all the same, a segment
      // that arrives after it means the recording went on: a fresh instance reads the playlist again and
      // carries on from the same place (playing on when it was waiting at the end).
      loading.restartAt = (seconds) => {
        if (loading.tornDown || loading.hls === null) return;
        loading.startAt = seconds;
        buildInstance(Hls, element);
      };
      loading.reopenEndedPlaylist = () => {
        if (loading.tornDown || loading.hls === null || !loading.playlistEnded) return;
        holdPosition(element, !element.paused || (element.ended && followLive.current));
        buildInstance(Hls, element);
      };
      // Waiting at the end of the media when the stream comes back, this web view does not always go on
      // into the reconnected stream's media (it stood still for good in some runs): a fresh instance
      // plays on. It starts at the live edge: the viewer follows live, and the new media recorded by the
      // time the instance plays would otherwise leave the preview that far behind for good.
      loading.resumeAfterReturn = () => {
        if (loading.tornDown || loading.hls === null || !followLive.current || viewerPaused.current) return;
        if (!element.paused && element.readyState >= haveFutureData) return;
        holdPosition(element, true);
        loading.startAt = liveEdgeStart();
        buildInstance(Hls, element);
      };
      hls.on(Hls.Events.ERROR, (_event: unknown, data: ErrorData) => {
        // The library recovers from non-fatal errors itself; late errors of a replaced instance are moot.
        if (!data.fatal || loading.tornDown || loading.hls !== hls) return;
        if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
          // Before this source has shown anything (a recording whose playlist is not written yet) the
          // element holds nothing worth keeping: the load that succeeds is then the first one and starts
          // as a first load does, and a position held from the previous source stays for it.
          if (loading.parsed) holdPosition(element, !element.paused || pendingStart.current !== null);
          setPlayerState("loading");
          setMessage(playerTexts.retrying);
          loading.hls = null;
          hls.destroy();
          if (loading.rebuildTimer === null) {
            loading.rebuildTimer = setTimeout(() => {
              loading.rebuildTimer = null;
              buildInstance(Hls, element);
            }, rebuildDelayMs);
          }
        } else if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
          setMessage(playerTexts.recovering);
          hls.recoverMediaError();
        } else {
          fail(playerTexts.unrecoverable);
        }
      });
      hls.loadSource(url);
      hls.attachMedia(element);
    }

    setPlayerState("loading");
    if (kind === "master") {
      setMessage(playerTexts.loadingMaster);
      listenForMetadata(element);
      element.src = url;
      element.load();
    } else {
      setMessage(playerTexts.loadingHls);
      loadHls().then(
        (Hls) => {
          if (loading.tornDown) return;
          try {
            if (Hls.isSupported()) {
              // A clip opens where it starts: loading from there spares a seek back into media that this
              // web view's media source cannot take any more (see reachable()).
              const range = latest.current.initialRange;
              if (range && !positionSnapshot.current) loading.startAt = timelineMsToMediaSeconds(range.startTimeMs, latest.current.segments);
              buildInstance(Hls, element);
            } else if (element.canPlayType("application/vnd.apple.mpegurl")) {
              listenForMetadata(element);
              element.src = url;
            } else {
              fail(playerTexts.unsupported);
            }
          } catch {
            fail(playerTexts.moduleFailed);
          }
        },
        () => {
          if (!loading.tornDown) fail(playerTexts.moduleFailed);
        },
      );
    }

    return () => {
      loading.tornDown = true;
      cancelPendingStart();
      loading.reopenEndedPlaylist = null;
      loading.resumeAfterReturn = null;
      loading.restartAt = null;
      if (currentLoading.current === loading) currentLoading.current = null;
      if (loading.rebuildTimer !== null) clearTimeout(loading.rebuildTimer);
      loading.rebuildTimer = null;
      if (loading.hls) {
        const hls = loading.hls;
        loading.hls = null;
        hls.destroy();
      }
      if (loading.onMetadata) element.removeEventListener("loadedmetadata", loading.onMetadata);
      loading.onMetadata = null;
      if (kind === "master" || element.hasAttribute("src")) {
        element.removeAttribute("src");
        element.load();
      }
    };
    // The loading follows the source (and a fresh element) only; everything else is read through refs.
  }, [url, kind, autoStart, elementRound]);

  useEffect(() => {
    if (kind !== "hls") return;
    const timer = setInterval(keepFollowingLive, keepLiveEveryMs);
    return () => clearInterval(timer);
    // The look reads everything it needs through refs.
  }, [kind]);

  useEffect(() => {
    const grew = segments.length > segmentCount.current;
    segmentCount.current = segments.length;
    if (!grew) return;
    currentLoading.current?.reopenEndedPlaylist?.();
    if (returnedAfterGap(segments)) {
      liveWatch.current.catchUpUntil = performance.now() + catchUpAfterReturnMs;
      currentLoading.current?.resumeAfterReturn?.();
    }
  }, [segments]);

  return (
    <div className="preview-frame">
      {/* One element per kind of source: an element that has played through the library's media source
          keeps that pipeline's state in this web view, and the full recording then loads as a file of a
          few hundredths of a second that neither plays nor seeks. A full recording misread all the same
          gets a fresh element (see listenForMetadata()). */}
      <video
        key={`${kind}-${elementRound}`}
        ref={video}
        controls
        playsInline
        aria-label="Locally recorded stream preview"
        onPlay={elementPlays}
        onPause={elementPaused}
        onTimeUpdate={reportPosition}
        onSeeked={reportPosition}
        onLoadedData={pictureArrived}
        onCanPlay={pictureArrived}
        onEmptied={mediaEmptied}
      />
      {playerState !== "ready" && (
        <div className={`preview-state ${playerState}`} role={playerState === "error" ? "alert" : "status"}>
          {playerState === "error" ? <TriangleAlert size={28} aria-hidden="true" /> : <LoaderCircle size={28} className="spin" aria-hidden="true" />}
          <strong>{playerState === "error" ? "Preview unavailable" : "Building local preview"}</strong>
          <span>{message}</span>
        </div>
      )}
      {/* Over the picture the stream left behind (while nothing is shown, the overlay above tells why). The
          workspace's notice already announces the reconnect: this is no second announcement. */}
      {reconnecting && playerState === "ready" && (
        <div className="preview-reconnecting">
          <WifiOff size={16} aria-hidden="true" />
          <strong>{reconnectingTexts.title}</strong>
          <span>{reconnectingTexts.detail}</span>
        </div>
      )}
      <span className="preview-delay">
        <RadioTower size={12} aria-hidden="true" />
        {kind === "master" ? badgeTexts.master : live ? badgeTexts.live : badgeTexts.recorded}
      </span>
    </div>
  );
}
