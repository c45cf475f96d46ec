import { memo, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Check, Flag, Pencil, RotateCw, StickyNote, Trash2, X } from "lucide-react";
import { formatTimecode } from "../../lib/format";
import { databaseHeldText, useSlowSave } from "../../lib/slowSave";
import type { Marker } from "../../state/records";

/** A note or marker whose dialog has closed and whose save has not been stored (yet). */
export interface WaitingEntry {
  key: number;
  kind: "note" | "marker";
  text: string;
  timestampMs: number;
  /** Why the save was refused; null while it runs. */
  error: string | null;
}

export interface NotesMarkersPanelProps {
  markers: readonly Marker[];
  waiting?: readonly WaitingEntry[];
  onSeek: (ms: number) => void;
  onUpdate: (marker: Marker) => Promise<void>;
  onDelete: (id: string) => Promise<void>;
  onRetryWaiting?: (entry: WaitingEntry) => void;
  onDiscardWaiting?: (key: number) => void;
}

const noWaiting: readonly WaitingEntry[] = [];

/** An entry without text is labelled by its type: "clip_end" reads "clip end". */
export function markerLabel(marker: Pick<Marker, "text" | "markerType">): string {
  return marker.text !== "" ? marker.text : marker.markerType.replaceAll("_", " ");
}

export const NotesMarkersPanel = memo(function NotesMarkersPanel({
  markers,
  waiting = noWaiting,
  onSeek,
  onUpdate,
  onDelete,
  onRetryWaiting,
  onDiscardWaiting,
}: NotesMarkersPanelProps) {
  const [editingId, setEditingId] = useState<string | null>(null);
  const [editText, setEditText] = useState("");
  // Latest position first; among equal positions the later-added entry first.
  const rows = [...markers].reverse();

  function startEditing(marker: Marker) {
    setEditingId(marker.id);
    setEditText(marker.text);
  }

  async function save(marker: Marker) {
    try {
      await onUpdate({ ...marker, text: editText });
    } catch {
      // The workspace shows a failed update in its own notice; here edit mode simply ends.
    }
    setEditingId((id) => (id === marker.id ? null : id));
  }

  return (
    <section className="marker-list" aria-labelledby="notes-markers-title">
      <div className="panel-heading compact-heading">
        <div>
          <p className="eyebrow">Review log</p>
          <h2 id="notes-markers-title">Notes &amp; markers</h2>
        </div>
        <span className="count-badge">{markers.length}</span>
      </div>
      <div className="marker-scroll">
        {[...waiting].reverse().map((entry) => (
          <WaitingRow key={entry.key} entry={entry} onRetry={onRetryWaiting} onDiscard={onDiscardWaiting} />
        ))}
        {rows.length === 0 && waiting.length === 0 ? (
          <p className="empty-line">No notes yet. Press N at the moment you want to remember.</p>
        ) : (
          rows.map((marker) => (
            <MarkerRow
              key={marker.id}
              marker={marker}
              editing={editingId === marker.id}
              editText={editText}
              onEditText={setEditText}
              onStartEditing={startEditing}
              onSave={save}
              onCancel={() => setEditingId(null)}
              onSeek={onSeek}
              onDelete={onDelete}
            />
          ))
        )}
      </div>
    </section>
  );
});

interface MarkerRowProps {
  marker: Marker;
  editing: boolean;
  editText: string;
  onEditText: (text: string) => void;
  onStartEditing: (marker: Marker) => void;
  onSave: (marker: Marker) => Promise<void>;
  onCancel: () => void;
  onSeek: (ms: number) => void;
  onDelete: (id: string) => Promise<void>;
}

function MarkerRow({ marker, editing, editText, onEditText, onStartEditing, onSave, onCancel, onSeek, onDelete }: MarkerRowProps) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);

  function onKeyDown(event: KeyboardEvent<HTMLInputElement>) {
    if (event.key === "Enter") {
      event.preventDefault();
      void onSave(marker);
    } else if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
    }
  }

  const TypeIcon = marker.markerType === "note" ? StickyNote : Flag;
  return (
    <div className={`marker-row priority-${marker.priority}`}>
      <button type="button" className="marker-time" onClick={() => onSeek(marker.timestampMs)}>
        {formatTimecode(marker.timestampMs, true)}
      </button>
      <span className="marker-type-icon" title={marker.markerType}>
        <TypeIcon size={13} aria-hidden="true" />
      </span>
      {editing ? (
        <input
          ref={input}
          value={editText}
          aria-label="Marker text"
          onChange={(event) => onEditText(event.target.value)}
          onKeyDown={onKeyDown}
        />
      ) : (
        <button type="button" className="marker-copy" onClick={() => onSeek(marker.timestampMs)}>
          {markerLabel(marker)}
        </button>
      )}
      <div className="row-actions">
        {editing ? (
          <>
            <button type="button" aria-label="Save marker" onClick={() => void onSave(marker)}>
              <Check size={13} aria-hidden="true" />
            </button>
            <button type="button" aria-label="Cancel editing" onClick={onCancel}>
              <X size={13} aria-hidden="true" />
            </button>
          </>
        ) : (
          <button type="button" aria-label="Edit marker" onClick={() => onStartEditing(marker)}>
            <Pencil size={13} aria-hidden="true" />
          </button>
        )}
        <button type="button" aria-label="Delete marker" onClick={() => void onDelete(marker.id)}>
          <Trash2 size={13} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}

interface WaitingRowProps {
  entry: WaitingEntry;
  onRetry?: (entry: WaitingEntry) => void;
  onDiscard?: (key: number) => void;
}

/** An entry on its way to the database, above the stored ones; a refused one keeps its text and says why. */
function WaitingRow({ entry, onRetry, onDiscard }: WaitingRowProps) {
  const TypeIcon = entry.kind === "note" ? StickyNote : Flag;
  const refused = entry.error !== null;
  const slow = useSlowSave(!refused);
  return (
    <div className={refused ? "marker-row pending refused" : "marker-row pending"}>
      <span className="marker-time">{formatTimecode(entry.timestampMs, true)}</span>
      <span className="marker-type-icon" title={entry.kind}>
        <TypeIcon size={13} aria-hidden="true" />
      </span>
      <span className="marker-copy">{entry.text}</span>
      {refused ? (
        <div className="row-actions">
          <button type="button" aria-label={`Save ${entry.kind} again`} onClick={() => onRetry?.(entry)}>
            <RotateCw size={13} aria-hidden="true" />
          </button>
          <button type="button" aria-label={`Discard ${entry.kind}`} onClick={() => onDiscard?.(entry.key)}>
            <X size={13} aria-hidden="true" />
          </button>
        </div>
      ) : (
        <span className="pending-state">Saving…</span>
      )}
      {slow && !refused && (
        <p className="pending-note" role="status">
          {databaseHeldText}
        </p>
      )}
      {refused && (
        <p className="pending-error" role="alert">
          Not saved: {entry.error}
        </p>
      )}
    </div>
  );
}
