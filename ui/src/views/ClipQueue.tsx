import { memo, useEffect, useRef, type KeyboardEvent } from "react";
import { Film } from "lucide-react";
import { ClipExportBadge } from "../components/ClipExportBadge";
import { formatTimecode, two } from "../lib/format";
import type { Clip, ExportProgress, ExportUpdates } from "../state/records";

interface Props {
  clips: readonly Clip[];
  selectedId: string | null;
  exportUpdates: ExportUpdates;
  autoPlayClips: boolean;
  onAutoPlayChange: (value: boolean) => void;
  onSelect: (id: string) => void;
  onReview: (clip: Clip) => void;
}

/** The open project's clips in creation order, with their export state; a row selects or reviews its clip. */
export function ClipQueue({ clips, selectedId, exportUpdates, autoPlayClips, onAutoPlayChange, onSelect, onReview }: Props) {
  const list = useRef<HTMLDivElement>(null);

  // The selected clip is brought into the list's sight whenever the selection changes (a new clip, a
  // pick on the timeline, a project opened with its newest clip selected), and kept there while the
  // list's share changes with the panels around it (the full-recording card, a notice, the window),
  // until the user moves the list. Only the list scrolls.
  const userMoved = useRef(false);
  useEffect(() => {
    userMoved.current = false;
    const box = list.current;
    const row = box?.querySelector<HTMLElement>(".clip-row.selected");
    if (box && row) scrollIntoList(box, row);
  }, [selectedId]);

  useEffect(() => {
    const box = list.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    const moved = () => {
      userMoved.current = true;
    };
    const observer = new ResizeObserver(() => {
      const row = box.querySelector<HTMLElement>(".clip-row.selected");
      if (row && !userMoved.current) scrollIntoList(box, row);
    });
    observer.observe(box);
    for (const kind of ["wheel", "pointerdown", "keydown", "touchstart"]) box.addEventListener(kind, moved, { passive: true });
    return () => {
      observer.disconnect();
      for (const kind of ["wheel", "pointerdown", "keydown", "touchstart"]) box.removeEventListener(kind, moved);
    };
  }, []);

  return (
    <section className="clip-queue" aria-labelledby="clip-queue-title">
      <div className="panel-heading compact-heading">
        <div>
          <p className="eyebrow">Selections</p>
          <h2 id="clip-queue-title">Clip queue</h2>
        </div>
        <div className="queue-heading-actions">
          <button
            type="button"
            role="switch"
            aria-checked={autoPlayClips}
            aria-label="Auto-play clips"
            className={autoPlayClips ? "queue-autoplay enabled" : "queue-autoplay"}
            onClick={() => onAutoPlayChange(!autoPlayClips)}
          >
            <span className="autoplay-caption">Auto-play clips</span>
            <span className={autoPlayClips ? "autoplay-switch enabled" : "autoplay-switch"} aria-hidden="true" />
          </button>
          <span className="count-badge">{two(clips.length)}</span>
        </div>
      </div>
      <div ref={list} className="clip-list">
        {clips.length === 0 ? (
          <div className="empty-queue">
            <Film size={25} aria-hidden="true" />
            <strong>No clips yet</strong>
            <span>Use 1, 2, or 3 to save a recent moment.</span>
          </div>
        ) : (
          clips.map((clip, index) => (
            <ClipRow
              key={clip.id}
              clip={clip}
              index={index}
              selected={clip.id === selectedId}
              update={exportUpdates[clip.id]}
              onSelect={onSelect}
              onReview={onReview}
            />
          ))
        )}
      </div>
    </section>
  );
}

interface RowProps {
  clip: Clip;
  index: number;
  selected: boolean;
  update: ExportProgress | undefined;
  onSelect: (id: string) => void;
  onReview: (clip: Clip) => void;
}

// A row is drawn again only when its own clip, place, selection or export changes: a progress report
// redraws the one row whose export it is.
const ClipRow = memo(function ClipRow({ clip, index, selected, update, onSelect, onReview }: RowProps) {
  function rowKey(event: KeyboardEvent<HTMLButtonElement>) {
    if (event.key !== "Enter") return;
    event.preventDefault();
    onSelect(clip.id);
    onReview(clip);
  }

  return (
    <button
      type="button"
      className={selected ? "clip-row selected" : "clip-row"}
      aria-label={`${clip.title}. Press Enter or double-click to review.`}
      onClick={() => onSelect(clip.id)}
      onDoubleClick={() => onReview(clip)}
      onKeyDown={rowKey}
    >
      <span className="clip-index">{two(index + 1)}</span>
      <span className="clip-copy">
        <strong>{clip.title}</strong>
        <span>
          {formatTimecode(clip.startTimeMs)} → {formatTimecode(clip.endTimeMs)} · {formatTimecode(clip.endTimeMs - clip.startTimeMs)}
        </span>
        <ClipExportBadge clip={clip} update={update} />
      </span>
    </button>
  );
});

/** Scrolls `box` the least that shows all of `row` (its top when it is taller than the box). */
function scrollIntoList(box: HTMLElement, row: HTMLElement) {
  const top = box.getBoundingClientRect().top + box.clientTop;
  const bottom = top + box.clientHeight;
  const wanted = row.getBoundingClientRect();
  if (wanted.top < top || wanted.height > box.clientHeight) box.scrollTop -= top - wanted.top;
  else if (wanted.bottom > bottom) box.scrollTop += wanted.bottom - bottom;
}
