import { useRef, type PointerEvent } from "react";
import { formatTimecode } from "../lib/format";
import { clamp, draftLength, type ClipDraft } from "./clipDraft";
import { capturePointer, type PointerDrag } from "./pointerDrag";
import { fitTextLayers } from "./textLayers";
import type { DraftEditor } from "./useDraftEditor";

/** The stretch of the timeline the rail shows, fixed when the editor opens. */
export interface TrimWindow {
  start: number;
  end: number;
}

/** Trim moves go in steps of 10 ms; a clip stays at least one second long. */
const trimStepMs = 10;
export const minimumClipMs = 1000;

/** The draft after a trim drag moved the pointer by `deltaMs` (already in 10 ms steps) from its press. */
export function trimmed(type: "range" | "start" | "end", original: ClipDraft, deltaMs: number, window: TrimWindow): ClipDraft {
  let start = original.startTimeMs;
  let end = original.endTimeMs;
  if (type === "range") {
    const length = end - start;
    start = clamp(start + deltaMs, window.start, Math.max(window.start, window.end - length));
    end = start + length;
  } else if (type === "start") {
    start = clamp(start + deltaMs, window.start, end - minimumClipMs);
  } else {
    end = clamp(end + deltaMs, start + minimumClipMs, window.end);
  }
  return fitTextLayers({ ...original, startTimeMs: start, endTimeMs: end });
}

/** The pointer's movement on the rail in milliseconds, rounded to the trim step. */
export function trimDelta(pixels: number, railWidth: number, window: TrimWindow): number {
  return Math.round(((pixels / railWidth) * (window.end - window.start)) / trimStepMs) * trimStepMs;
}

interface Props {
  editor: DraftEditor;
  trimWindow: TrimWindow;
  playhead: number;
  onSeek: (ms: number) => void;
}

export function TrimRail({ editor, trimWindow, playhead, onSeek }: Props) {
  const { draft } = editor;
  const rail = useRef<HTMLDivElement>(null);
  const drag = useRef<PointerDrag | null>(null);
  const span = Math.max(1, trimWindow.end - trimWindow.start);
  const percent = (ms: number) => ((ms - trimWindow.start) / span) * 100;
  const playheadAt = percent(playhead);

  function pressRail(event: PointerEvent<HTMLDivElement>) {
    if (!rail.current) return;
    const rect = rail.current.getBoundingClientRect();
    onSeek(trimWindow.start + ((event.clientX - rect.left) / Math.max(1, rect.width)) * span);
  }

  function begin(event: PointerEvent<HTMLElement>, type: "range" | "start" | "end") {
    event.stopPropagation();
    event.preventDefault();
    capturePointer(event.currentTarget, event.pointerId);
    drag.current = { type, pointerId: event.pointerId, originX: event.clientX, originY: 0, original: editor.currentDraft() };
  }

  function move(event: PointerEvent<HTMLDivElement>) {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId || !rail.current) return;
    const width = Math.max(1, rail.current.getBoundingClientRect().width);
    const delta = trimDelta(event.clientX - current.originX, width, trimWindow);
    editor.dragTo(trimmed(current.type as "range" | "start" | "end", current.original, delta, trimWindow));
  }

  function release(event: PointerEvent<HTMLDivElement>) {
    const current = drag.current;
    if (!current || current.pointerId !== event.pointerId) return;
    drag.current = null;
    void editor.dragReleased(current.original);
  }

  function cancel(event: PointerEvent<HTMLDivElement>) {
    if (drag.current?.pointerId === event.pointerId) drag.current = null;
  }

  return (
    <section className="editor-trim" aria-label="Clip trim timeline">
      <div className="editor-trim-heading">
        <span>{formatTimecode(trimWindow.start, true)}</span>
        <strong>Trim selection · {formatTimecode(draftLength(draft), true)}</strong>
        <span>{formatTimecode(trimWindow.end, true)}</span>
      </div>
      <div
        ref={rail}
        className="editor-trim-rail"
        onPointerDown={pressRail}
        onPointerMove={move}
        onPointerUp={release}
        onPointerCancel={cancel}
      >
        <div className="editor-trim-media" aria-hidden="true" />
        <div
          className="editor-trim-range"
          style={{ left: `${percent(draft.startTimeMs)}%`, width: `${(draftLength(draft) / span) * 100}%` }}
          onPointerDown={(event) => begin(event, "range")}
        >
          <span className="trim-handle start" onPointerDown={(event) => begin(event, "start")} />
          {formatTimecode(draft.startTimeMs, true)} → {formatTimecode(draft.endTimeMs, true)}
          <span className="trim-handle end" onPointerDown={(event) => begin(event, "end")} />
        </div>
        {playheadAt >= 0 && playheadAt <= 100 && <div className="editor-trim-playhead" style={{ left: `${playheadAt}%` }} aria-hidden="true" />}
      </div>
    </section>
  );
}
