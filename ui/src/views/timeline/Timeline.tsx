import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type Dispatch, type KeyboardEvent, type PointerEvent, type RefObject, type SetStateAction } from "react";
import { Flag, Minus, Pause, Play, Plus, Radio, RotateCcw, RotateCw, Scissors, SignalZero } from "lucide-react";
import { formatTimecode } from "../../lib/format";
import type { Clip, Marker, TimelineGap } from "../../state/records";
import { usePlaybackPosition, type PlaybackPosition } from "../workspace/playbackPosition";
import {
  applyViewportRule,
  availableZoomLevels,
  canZoomIn,
  clamp,
  dragDeltaMs,
  draggedRange,
  dragThresholdPx,
  formatZoomLabel,
  inWindow,
  isAtLiveEdge,
  keepPlayheadInView,
  maxViewStart,
  overviewBox,
  overviewGrabOffset,
  overviewInstant,
  overviewKeyStep,
  overviewViewStart,
  placeOf,
  rangeIndex,
  seekPositionAt,
  spanOf,
  trackKeySeekStepMs,
  transportSeekStepMs,
  viewStartForFocus,
  viewStartForZoom,
  windowLength,
  zoomInFrom,
  zoomOutFrom,
  type DragMode,
  type FollowMode,
} from "./timelineMath";

export interface FocusRange {
  startTimeMs: number;
  endTimeMs: number;
  requestId: number;
}

export interface TimelineProps {
  durationMs: number;
  /** The player's position. Only the parts that show it follow its reports; the clips and markers do not. */
  position: PlaybackPosition;
  clips: readonly Clip[];
  markers: readonly Marker[];
  gaps: readonly TimelineGap[];
  selectedClipId: string | null;
  manualStartMs: number | null;
  isPlaying: boolean;
  focusRange: FocusRange | null;
  /** A recording is running: there is a live edge to follow. Without one the live button is not shown. */
  live?: boolean;
  onTogglePlayback: () => void;
  onGoLive: () => void;
  onSeek: (ms: number) => void;
  onSelectClip: (id: string) => void;
  /** Saves a dragged range; settles once the save has finished, whatever its outcome. */
  onUpdateClipRange: (id: string, startMs: number, endMs: number) => Promise<void>;
}

interface ClipDrag {
  id: string;
  pointerId: number;
  mode: DragMode;
  originX: number;
  /** The track's width at the press: the moves read no layout. */
  trackWidth: number;
  start: number;
  end: number;
  moved: boolean;
}

interface DragPreview {
  id: string;
  start: number;
  end: number;
}

/**
 * The recorded media of the open project as one bar, with its gaps, clips, markers, the IN point of a
 * manual clip and the playhead, in a window of the whole recording (Fit) or of 30 s to 2 h. It keeps
 * no project data: every action leaves through a callback.
 */
export function Timeline(props: TimelineProps) {
  const { durationMs, position, isPlaying, focusRange, onTogglePlayback, onGoLive, onSeek } = props;
  const [zoomMs, setZoomMs] = useState<number | null>(null);
  const [viewStartMs, setViewStartMs] = useState(0);
  const [followMode, setFollowMode] = useState<FollowMode>("live");

  const track = useRef<HTMLDivElement>(null);
    // The element's box is read at the press: the moves of a drag read no layout.
  const seekDrag = useRef<{ pointerId: number; left: number; width: number } | null>(null);
  const overviewDrag = useRef<{ pointerId: number; offsetMs: number; left: number; width: number } | null>(null);
  const [panning, setPanning] = useState(false);
  const lastFocusRequest = useRef<number | null>(null);

  const windowMs = windowLength(durationMs, zoomMs);
  const maxViewStartMs = maxViewStart(durationMs, windowMs);
  const viewStart = clamp(viewStartMs, 0, maxViewStartMs);
  const viewEndMs = Math.min(durationMs, viewStart + windowMs);
  const available = useMemo(() => availableZoomLevels(durationMs), [durationMs]);
  // A report draws the timeline again only when it crosses the live edge's distance.
  const atLiveEdge = useSyncExternalStore(position.subscribe, () => isAtLiveEdge(durationMs, position.get()));
  const liveShown = followMode === "live" && atLiveEdge;

  // Read by pointer handlers between renders.
  const view = useRef({ viewStart, viewEndMs, windowMs, maxViewStartMs, durationMs, zoomMs });
  view.current = { viewStart, viewEndMs, windowMs, maxViewStartMs, durationMs, zoomMs };

  // Viewport rule: Fit shows everything, following the live edge ends the window at the recording's end.
  useLayoutEffect(() => {
    setViewStartMs((current) => applyViewportRule(current, zoomMs, followMode, maxViewStartMs));
  }, [durationMs, followMode, maxViewStartMs, zoomMs]);

  // A new focus request brings a reviewed clip into the middle of the window.
  useLayoutEffect(() => {
    if (!focusRange || focusRange.requestId === lastFocusRequest.current) return;
    lastFocusRequest.current = focusRange.requestId;
    setFollowMode("playhead");
    if (zoomMs !== null) setViewStartMs(viewStartForFocus(focusRange, windowMs, maxViewStartMs));
    // Only a new request acts; the window it is placed in is the one of that moment.
  }, [focusRange]);

  function chooseZoom(z: number | null) {
    setZoomMs(z);
    setViewStartMs(viewStartForZoom(z, durationMs, position.get(), followMode));
  }

  function seekUser(ms: number) {
    setFollowMode("free");
    onSeek(ms);
  }

  function seekAt(x: number) {
    const drag = seekDrag.current;
    if (!drag) return;
    const { viewStart: start, windowMs: w } = view.current;
    const ms = seekPositionAt(x, drag.left, drag.width, start, w);
    if (ms === null) return;
    seekUser(ms);
  }

  function onTrackPointerDown(event: PointerEvent<HTMLDivElement>) {
    const box = event.currentTarget.getBoundingClientRect();
    seekDrag.current = { pointerId: event.pointerId, left: box.left, width: box.width };
    event.currentTarget.setPointerCapture?.(event.pointerId);
    seekAt(event.clientX);
  }

  function onTrackPointerMove(event: PointerEvent<HTMLDivElement>) {
    if (seekDrag.current?.pointerId === event.pointerId) seekAt(event.clientX);
  }

  function onTrackPointerUp(event: PointerEvent<HTMLDivElement>) {
    if (seekDrag.current?.pointerId !== event.pointerId) return;
    seekAt(event.clientX);
    seekDrag.current = null;
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
  }

  function onTrackPointerCancel(event: PointerEvent<HTMLDivElement>) {
    if (seekDrag.current?.pointerId === event.pointerId) seekDrag.current = null;
  }

  function onTrackKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key === "ArrowLeft") {
      event.preventDefault();
      seekUser(Math.max(0, position.get() - trackKeySeekStepMs));
    } else if (event.key === "ArrowRight") {
      event.preventDefault();
      seekUser(Math.min(durationMs, position.get() + trackKeySeekStepMs));
    }
  }

  function moveWindowTo(x: number) {
    const drag = overviewDrag.current;
    if (!drag) return;
    const { durationMs: d, maxViewStartMs: max } = view.current;
    const start = overviewViewStart(x, drag.left, drag.width, d, drag.offsetMs, max);
    if (start !== null) setViewStartMs(start);
  }

  function endOverviewDrag() {
    overviewDrag.current = null;
    setPanning(false);
  }

  function onOverviewPointerDown(event: PointerEvent<HTMLDivElement>) {
    const { zoomMs: z, durationMs: d, viewStart: start, viewEndMs: end, windowMs: w } = view.current;
    if (z === null) return;
    const box = event.currentTarget.getBoundingClientRect();
    if (!(box.width > 0) || d <= 0) return;
    setFollowMode("free");
    const t = overviewInstant(event.clientX, box.left, box.width, d);
    overviewDrag.current = { pointerId: event.pointerId, offsetMs: overviewGrabOffset(t, start, end, w), left: box.left, width: box.width };
    setPanning(true);
    event.currentTarget.setPointerCapture?.(event.pointerId);
    moveWindowTo(event.clientX);
  }

  function onOverviewPointerMove(event: PointerEvent<HTMLDivElement>) {
    if (overviewDrag.current?.pointerId === event.pointerId) moveWindowTo(event.clientX);
  }

  function onOverviewPointerUp(event: PointerEvent<HTMLDivElement>) {
    if (overviewDrag.current?.pointerId !== event.pointerId) return;
    moveWindowTo(event.clientX);
    endOverviewDrag();
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
  }

  function onOverviewPointerCancel(event: PointerEvent<HTMLDivElement>) {
    if (overviewDrag.current?.pointerId === event.pointerId) endOverviewDrag();
  }

  function onOverviewKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    setFollowMode("free");
    const step = overviewKeyStep(windowMs);
    setViewStartMs(clamp(viewStart + (event.key === "ArrowLeft" ? -step : step), 0, maxViewStartMs));
  }

  function goLive() {
    setFollowMode("live");
    setViewStartMs(maxViewStartMs);
    onGoLive();
  }

  const zoomIn = zoomInFrom(zoomMs, available);
  const zoomOut = zoomOutFrom(zoomMs, available);
  const box = overviewBox(viewStart, windowMs, durationMs);
  const half = viewStart + windowMs / 2;

  return (
    <section className="timeline-section" aria-labelledby="timeline-title">
      <div className="timeline-heading">
        <div>
          <p className="eyebrow">Recorded media time</p>
          <h2 id="timeline-title">Timeline</h2>
        </div>
        <div className="timeline-heading-controls">
          <div className="timeline-zoom" role="group" aria-label="Timeline zoom controls">
            <button type="button" aria-label="Zoom out" disabled={zoomOut === undefined} onClick={() => zoomOut !== undefined && chooseZoom(zoomOut)}>
              <Minus size={13} aria-hidden="true" />
            </button>
            <span className="zoom-label">{formatZoomLabel(zoomMs)}</span>
            <button
              type="button"
              aria-label="Zoom in"
              disabled={!canZoomIn(zoomMs, available)}
              onClick={() => zoomIn !== undefined && chooseZoom(zoomIn)}
            >
              <Plus size={13} aria-hidden="true" />
            </button>
            <button type="button" className="fit-button" disabled={zoomMs === null} onClick={() => chooseZoom(null)}>
              Fit
            </button>
          </div>
          <div className="timeline-transport" role="group" aria-label="Playback controls">
            <button type="button" aria-label="Back 10 seconds" onClick={() => seekUser(Math.max(0, position.get() - transportSeekStepMs))}>
              <RotateCcw size={14} aria-hidden="true" />
              <span aria-hidden="true">10</span>
            </button>
            <button type="button" className="transport-play" aria-label={isPlaying ? "Pause" : "Play"} onClick={onTogglePlayback}>
              {isPlaying ? <Pause size={14} fill="currentColor" aria-hidden="true" /> : <Play size={14} fill="currentColor" aria-hidden="true" />}
            </button>
            <button type="button" aria-label="Forward 10 seconds" onClick={() => seekUser(Math.min(durationMs, position.get() + transportSeekStepMs))}>
              <RotateCw size={14} aria-hidden="true" />
              <span aria-hidden="true">10</span>
            </button>
            {props.live !== false && (
              <button type="button" className={liveShown ? "go-live-button at-live" : "go-live-button"} disabled={liveShown} onClick={goLive}>
                <Radio size={13} aria-hidden="true" />
                {liveShown ? "Live" : "Go live"}
              </button>
            )}
          </div>
          <div className="timeline-clock">
            <ClockPosition position={position} />
            <span className="clock-duration">/ {formatTimecode(durationMs)}</span>
          </div>
        </div>
      </div>
      <div className="timeline-ruler" aria-hidden="true">
        <span>{formatTimecode(viewStart)}</span>
        <span>{formatTimecode(half)}</span>
        <span>{formatTimecode(viewEndMs)}</span>
      </div>
      <div
        ref={track}
        className="timeline-track"
        role="slider"
        tabIndex={0}
        aria-label="Recording timeline"
        aria-valuemin={Math.round(viewStart)}
        aria-valuemax={Math.round(viewEndMs)}
        onPointerDown={onTrackPointerDown}
        onPointerMove={onTrackPointerMove}
        onPointerUp={onTrackPointerUp}
        onPointerCancel={onTrackPointerCancel}
        onKeyDown={onTrackKeyDown}
      >
        <div className="recorded-base" />
        <GapsLayer gaps={props.gaps} viewStart={viewStart} viewEndMs={viewEndMs} windowMs={windowMs} />
        <ClipsLayer
          clips={props.clips}
          selectedClipId={props.selectedClipId}
          viewStart={viewStart}
          viewEndMs={viewEndMs}
          windowMs={windowMs}
          durationMs={durationMs}
          trackElement={track}
          onSelectClip={props.onSelectClip}
          onUpdateClipRange={props.onUpdateClipRange}
        />
        <MarkersLayer markers={props.markers} viewStart={viewStart} viewEndMs={viewEndMs} windowMs={windowMs} />
        {props.manualStartMs !== null && props.manualStartMs >= viewStart && props.manualStartMs <= viewEndMs && (
          <span className="manual-start" style={{ left: `${placeOf(props.manualStartMs, viewStart, windowMs)}%` }}>
            IN
          </span>
        )}
        <Playhead
          position={position}
          track={track}
          viewStart={viewStart}
          viewEndMs={viewEndMs}
          windowMs={windowMs}
          follow={followMode === "playhead" && zoomMs !== null}
          maxViewStartMs={maxViewStartMs}
          durationMs={durationMs}
          setViewStartMs={setViewStartMs}
        />
      </div>
      <div
        className="timeline-overview"
        role="slider"
        tabIndex={0}
        aria-label="Timeline viewport"
        aria-valuemin={0}
        aria-valuemax={Math.round(maxViewStartMs)}
        aria-valuenow={Math.round(viewStart)}
        onPointerDown={onOverviewPointerDown}
        onPointerMove={onOverviewPointerMove}
        onPointerUp={onOverviewPointerUp}
        onPointerCancel={onOverviewPointerCancel}
        onKeyDown={onOverviewKeyDown}
      >
        <div className="overview-base" />
        {/* While dragged it follows the pointer at once: easing each move would animate it on every frame. */}
        <div className={panning ? "overview-window dragged" : "overview-window"} style={{ left: `${box.left}%`, width: `${box.width}%` }} />
      </div>
      <div className="timeline-legend">
        <span>
          <i className="legend-note" aria-hidden="true" />
          Marker / note
        </span>
        <span>
          <i className="legend-clip" aria-hidden="true" />
          Clip range
        </span>
        <span>
          <i className="legend-gap" aria-hidden="true" />
          Disconnected gap
        </span>
      </div>
    </section>
  );
}

interface LayerWindow {
  viewStart: number;
  viewEndMs: number;
  windowMs: number;
}

function ClockPosition({ position }: { position: PlaybackPosition }) {
  return <span className="clock-position">{formatTimecode(usePlaybackPosition(position), true)}</span>;
}

interface PlayheadProps extends LayerWindow {
  position: PlaybackPosition;
  track: RefObject<HTMLDivElement | null>;
  /** The window scrolls to keep the playhead in view. */
  follow: boolean;
  maxViewStartMs: number;
  durationMs: number;
  setViewStartMs: Dispatch<SetStateAction<number>>;
}

/**
 * The playhead, the track's current value and the scrolling that keeps the playhead in view: the only
 * parts of the track drawn again on each of the player's reports, which come several times a second.
 */
function Playhead({ position, track, viewStart, viewEndMs, windowMs, follow, maxViewStartMs, durationMs, setViewStartMs }: PlayheadProps) {
  const positionMs = usePlaybackPosition(position);

  // After the commit, when the track's element is attached.
  useEffect(() => {
    track.current?.setAttribute("aria-valuenow", String(Math.round(positionMs)));
  }, [track, positionMs]);

  useLayoutEffect(() => {
    if (!follow) return;
    setViewStartMs((current) => {
      const start = clamp(current, 0, maxViewStartMs);
      const end = Math.min(durationMs, start + windowMs);
      const next = keepPlayheadInView(positionMs, start, windowMs, maxViewStartMs, end);
      return next === start ? current : next;
    });
  }, [positionMs, windowMs, follow, maxViewStartMs, durationMs, setViewStartMs]);

  if (positionMs < viewStart || positionMs > viewEndMs) return null;
  return <span className="playhead" style={{ left: `${placeOf(positionMs, viewStart, windowMs)}%` }} />;
}

// The gaps and markers depend on the window only, not on the playhead or a drag: each layer is drawn
// again only when the window or its records change. Each layer looks only at the records in the window
// (found in an index made once per change of its records): a pan across a day's recording costs what
// the window shows.
const gapRange = (gap: TimelineGap) => ({ start: gap.startTimeMs, end: gap.endTimeMs });
const markerRange = (marker: Marker) => ({ start: marker.timestampMs, end: marker.timestampMs });
const clipRange = (clip: Clip) => ({ start: clip.startTimeMs, end: clip.endTimeMs });

const GapsLayer = memo(function GapsLayer({ gaps, viewStart, viewEndMs, windowMs }: LayerWindow & { gaps: readonly TimelineGap[] }) {
  const index = useMemo(() => rangeIndex(gaps, gapRange), [gaps]);
  return (
    <>
      {inWindow(index, viewStart, viewEndMs).map((gap) => {
        const span = spanOf(gapRange(gap), viewStart, viewEndMs, windowMs, 0.3);
        return (
          <span key={gap.id} className="timeline-gap" title={gap.reason} style={{ left: `${span.left}%`, width: `${span.width}%` }}>
            <SignalZero size={11} aria-hidden="true" />
          </span>
        );
      })}
    </>
  );
});

const MarkersLayer = memo(function MarkersLayer({ markers, viewStart, viewEndMs, windowMs }: LayerWindow & { markers: readonly Marker[] }) {
  const index = useMemo(() => rangeIndex(markers, markerRange), [markers]);
  // Their own layer: a clip dragged under hundreds of flags does not paint the flags again.
  return (
    <div className="timeline-markers">
      {inWindow(index, viewStart, viewEndMs).map((marker) => (
        <span
          key={marker.id}
          className={`timeline-marker ${marker.markerType}`}
          title={`${marker.markerType}: ${marker.text !== "" ? marker.text : formatTimecode(marker.timestampMs)}`}
          style={{ left: `${placeOf(marker.timestampMs, viewStart, windowMs)}%` }}
        >
          <Flag size={11} aria-hidden="true" />
        </span>
      ))}
    </div>
  );
});

interface ClipsLayerProps extends LayerWindow {
  clips: readonly Clip[];
  selectedClipId: string | null;
  durationMs: number;
  trackElement: RefObject<HTMLDivElement | null>;
  onSelectClip: (id: string) => void;
  onUpdateClipRange: (id: string, startMs: number, endMs: number) => Promise<void>;
}

/** The clips, with the drag of the selected one: while it is dragged, only that clip is drawn again. */
const ClipsLayer = memo(function ClipsLayer({
  clips,
  selectedClipId,
  viewStart,
  viewEndMs,
  windowMs,
  durationMs,
  trackElement,
  onSelectClip,
  onUpdateClipRange,
}: ClipsLayerProps) {
  const [dragPreview, setDragPreview] = useState<DragPreview | null>(null);
  const clipDrag = useRef<ClipDrag | null>(null);
  const preview = useRef<DragPreview | null>(null);
  const live = useRef({ windowMs, durationMs, selectedClipId, onSelectClip, onUpdateClipRange });
  live.current = { windowMs, durationMs, selectedClipId, onSelectClip, onUpdateClipRange };

  // One set of pointer handlers for every clip, so that a clip's own drawing depends on its values only.
  const handlers = useMemo(() => {
    function showPreview(next: DragPreview | null) {
      preview.current = next;
      setDragPreview(next);
    }
    return {
      down(event: PointerEvent<HTMLButtonElement>, clip: Clip) {
        // A press on a clip never seeks.
        event.stopPropagation();
        if (clip.id !== live.current.selectedClipId) {
          live.current.onSelectClip(clip.id);
          return;
        }
        const handle = (event.target as Element).closest?.(".clip-handle");
        const mode: DragMode = handle?.classList.contains("start") ? "start" : handle?.classList.contains("end") ? "end" : "move";
        clipDrag.current = {
          id: clip.id,
          pointerId: event.pointerId,
          mode,
          originX: event.clientX,
          trackWidth: trackElement.current?.getBoundingClientRect().width ?? 0,
          start: clip.startTimeMs,
          end: clip.endTimeMs,
          moved: false,
        };
        event.currentTarget.setPointerCapture?.(event.pointerId);
      },
      move(event: PointerEvent<HTMLButtonElement>) {
        const current = clipDrag.current;
        if (!current || current.pointerId !== event.pointerId) return;
        const width = current.trackWidth;
        if (!(width > 0)) return;
        const dx = event.clientX - current.originX;
        const delta = dragDeltaMs(dx, width, live.current.windowMs);
        if (Math.abs(dx) >= dragThresholdPx) current.moved = true;
        const range = draggedRange(current.mode, { start: current.start, end: current.end }, delta, live.current.durationMs);
        const held = preview.current;
        if (held && held.id === current.id && held.start === range.start && held.end === range.end) return;
        showPreview({ id: current.id, start: range.start, end: range.end });
      },
      up(event: PointerEvent<HTMLButtonElement>) {
        const current = clipDrag.current;
        if (!current || current.pointerId !== event.pointerId) return;
        clipDrag.current = null;
        if (event.currentTarget.hasPointerCapture?.(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
        const held = preview.current;
        if (current.moved && held && held.id === current.id) {
          const settled = () => {
            if (preview.current === held) showPreview(null);
          };
          live.current.onUpdateClipRange(held.id, held.start, held.end).then(settled, settled);
        } else {
          showPreview(null);
        }
      },
      cancel(event: PointerEvent<HTMLButtonElement>) {
        const current = clipDrag.current;
        if (!current || current.pointerId !== event.pointerId) return;
        clipDrag.current = null;
        showPreview(null);
      },
      click(clip: Clip) {
        live.current.onSelectClip(clip.id);
      },
    };
  }, [trackElement]);

  const index = useMemo(() => rangeIndex(clips, clipRange), [clips]);
  return (
    <>
      {inWindow(index, viewStart, viewEndMs).map((clip) => {
        const dragged = dragPreview !== null && dragPreview.id === clip.id;
        return (
          <TimelineClip
            key={clip.id}
            clip={clip}
            drawnStart={dragged ? dragPreview.start : clip.startTimeMs}
            drawnEnd={dragged ? dragPreview.end : clip.endTimeMs}
            selected={clip.id === selectedClipId}
            viewStart={viewStart}
            viewEndMs={viewEndMs}
            windowMs={windowMs}
            handlers={handlers}
          />
        );
      })}
    </>
  );
});

type ClipHandlers = {
  down(event: PointerEvent<HTMLButtonElement>, clip: Clip): void;
  move(event: PointerEvent<HTMLButtonElement>): void;
  up(event: PointerEvent<HTMLButtonElement>): void;
  cancel(event: PointerEvent<HTMLButtonElement>): void;
  click(clip: Clip): void;
};

interface TimelineClipProps extends LayerWindow {
  clip: Clip;
  drawnStart: number;
  drawnEnd: number;
  selected: boolean;
  handlers: ClipHandlers;
}

const TimelineClip = memo(function TimelineClip({ clip, drawnStart, drawnEnd, selected, viewStart, viewEndMs, windowMs, handlers }: TimelineClipProps) {
  // No share of the track as a floor: a day of clips in Fit would hide half of it. The style keeps a
  // short clip a few pixels wide.
  const span = spanOf({ start: drawnStart, end: drawnEnd }, viewStart, viewEndMs, windowMs, 0);
  return (
    <button
      type="button"
      className={selected ? "timeline-clip selected editable" : "timeline-clip"}
      aria-label={`Select and edit ${clip.title}`}
      style={{ left: `${span.left}%`, width: `${span.width}%` }}
      onPointerDown={(event) => handlers.down(event, clip)}
      onPointerMove={handlers.move}
      onPointerUp={handlers.up}
      onPointerCancel={handlers.cancel}
      onClick={() => handlers.click(clip)}
    >
      <Scissors size={8} aria-hidden="true" />
      {selected && (
        <>
          {drawnStart >= viewStart && <span className="clip-handle start" aria-hidden="true" />}
          <span className="clip-edit-readout">{formatTimecode(drawnEnd - drawnStart)}</span>
          {drawnEnd <= viewEndMs && <span className="clip-handle end" aria-hidden="true" />}
        </>
      )}
    </button>
  );
});
