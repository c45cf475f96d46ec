import { useState } from "react";
import { CircleX, LoaderCircle, PencilRuler, Save, Send, SquareArrowOutUpRight, Trash2 } from "lucide-react";
import { NumberField } from "../components/NumberField";
import type { EditedClip } from "../ipc/api";
import { formatTimecode } from "../lib/format";
import type { Clip, ExportProgress } from "../state/records";

interface Props {
  clip: Clip | null;
  exportUpdate: ExportProgress | null | undefined;
  onSave: (request: EditedClip) => Promise<void>;
  onDelete: (id: string) => Promise<void>;
  /** Starts the clip's export; the new export's id when it started. */
  onExport: (id: string) => Promise<string | void>;
  onCancelExport: (exportId: string) => Promise<void>;
  onOpen: (id: string) => Promise<void>;
  onEdit: (id: string) => void;
}

interface Fields {
  title: string;
  notes: string;
  start: number;
  end: number;
}

const fieldsOf = (clip: Clip): Fields => ({
  title: clip.title,
  notes: clip.notes,
  start: clip.startTimeMs / 1000,
  end: clip.endTimeMs / 1000,
});

// The fields follow the clip only when another clip is shown or its stored values change: export
// progress replaces the clip record several times a second and must not wipe what the user typed.
const storedKey = (clip: Clip | null) =>
  clip ? JSON.stringify([clip.id, clip.title, clip.notes, clip.startTimeMs, clip.endTimeMs, clip.updatedAtUtc ?? null]) : null;

/** An empty entry or one that is not a number counts as 0. */
function secondsOf(text: string): number {
  const value = Number(text);
  return Number.isFinite(value) ? value : 0;
}

type Action = "save" | "export" | "cancel" | "delete" | "open";

interface Pending {
  clipId: string;
  action: Action;
}

export function SelectedClipInspector({ clip, exportUpdate, onSave, onDelete, onExport, onCancelExport, onOpen, onEdit }: Props) {
  const [fields, setFields] = useState<Fields | null>(clip ? fieldsOf(clip) : null);
  const [shownKey, setShownKey] = useState(storedKey(clip));
  // Each clip is busy with its own actions only: a start of one clip's export still answering never
  // holds the buttons of the next clip selected.
  const [pending, setPending] = useState<readonly Pending[]>([]);
  // Exports that have started but not yet sent their first event: until it comes the clip still shows
  // its export starting, so that a second press never starts a second export of the same clip.
  const [starting, setStarting] = useState<readonly { clipId: string; exportId: string }[]>([]);

  const key = storedKey(clip);
  if (key !== shownKey) {
    setShownKey(key);
    setFields(clip ? fieldsOf(clip) : null);
  }

  if (!clip || !fields) {
    return (
      <section className="selected-clip empty" aria-labelledby="selected-clip-title">
        <p className="eyebrow">Inspector</p>
        <h2 id="selected-clip-title">Selected clip</h2>
        <p>Select a clip to edit its range, notes, and export.</p>
      </section>
    );
  }

  const exportRunning = exportUpdate?.status === "queued" || exportUpdate?.status === "exporting";
  const exportFilePresent = clip.exportStatus === "completed" || exportUpdate?.status === "completed";
  const id = clip.id;

  const awaitingFirstEvent = starting.some((entry) => entry.clipId === id && exportUpdate?.exportId !== entry.exportId);
  // A start whose export already reports is over for the other buttons: they take presses again in
  // the same frame that shows the export running, not in one more when the start's answer comes.
  const busy = awaitingFirstEvent || pending.some((entry) => entry.clipId === id && !(entry.action === "export" && exportRunning));
  const startingExport = awaitingFirstEvent || pending.some((entry) => entry.clipId === id && entry.action === "export");

  async function startExport() {
    // The clip's earlier start is over: its export id must not hold this one's buttons once this export reports.
    setStarting((now) => now.filter((entry) => entry.clipId !== id));
    const exportId = await onExport(id);
    if (typeof exportId === "string") setStarting((now) => [...now.filter((entry) => entry.clipId !== id), { clipId: id, exportId }]);
  }

  async function whileBusy(action: Action, run: () => Promise<void>) {
    const entry: Pending = { clipId: id, action };
    setPending((now) => [...now, entry]);
    try {
      await run();
    } finally {
      setPending((now) => now.filter((other) => other !== entry));
    }
  }

  // A field may hand over its entry from a timer, after other fields changed: each change applies to the latest fields.
  const set = (change: Partial<Fields>) => setFields((latest) => latest && { ...latest, ...change });
  const { title, notes, start, end } = fields;

  return (
    <section className="selected-clip" aria-labelledby="selected-clip-title">
      <div className="panel-heading compact-heading">
        <div>
          <p className="eyebrow">Inspector</p>
          <h2 id="selected-clip-title">Selected clip</h2>
        </div>
        <span className="count-badge">{formatTimecode(Math.max(0, end - start) * 1000)}</span>
      </div>
      {/* The fields scroll when the window is short; the heading and the two action rows stay in sight. */}
      <div className="inspector-body">
        <div className="field compact">
          <label htmlFor="clip-title">Title</label>
          <input id="clip-title" value={title} onChange={(event) => set({ title: event.target.value })} />
        </div>
        <div className="time-fields">
          <div className="field compact">
            <label htmlFor="clip-start">Start · seconds</label>
            <NumberField key={shownKey} id="clip-start" min="0" step="0.01" value={start} parse={secondsOf} onValue={(value) => set({ start: value })} />
          </div>
          <div className="field compact">
            <label htmlFor="clip-end">End · seconds</label>
            <NumberField key={shownKey} id="clip-end" min="0" step="0.01" value={end} parse={secondsOf} onValue={(value) => set({ end: value })} />
          </div>
        </div>
        <div className="field compact">
          <label htmlFor="clip-notes">Export notes</label>
          <textarea
            id="clip-notes"
            rows={3}
            placeholder="Cut on reaction, add captions…"
            value={notes}
            onChange={(event) => set({ notes: event.target.value })}
          />
        </div>
        {clip.gapWarning && <p className="gap-warning">{clip.gapWarning}</p>}
        {clip.exportStale && (
          <p className="stale-warning">The existing export is out of date. Export again to include current edits.</p>
        )}
        {exportUpdate?.error && <p className="gap-warning">{exportUpdate.error}</p>}
      </div>
      <div className="inspector-actions">
        <button type="button" className="primary-button compact-button" disabled={busy} onClick={() => onEdit(id)}>
          <PencilRuler size={14} aria-hidden="true" />
          Edit clip
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={busy || title.trim() === "" || end <= start}
          onClick={() =>
            void whileBusy("save", () => onSave({ id, title, notes, startTimeMs: Math.round(start * 1000), endTimeMs: Math.round(end * 1000) }))
          }
        >
          <Save size={13} aria-hidden="true" />
          Save
        </button>
        {/* Two elements of their own (keys): one button changing its class would fade its colours,
            each step a frame of the whole window. */}
        {exportRunning && exportUpdate ? (
          <button key="cancel" type="button" className="danger-button" onClick={() => void whileBusy("cancel", () => onCancelExport(exportUpdate.exportId))}>
            <CircleX size={13} aria-hidden="true" />
            Cancel {Math.round(exportUpdate.progress * 100)}%
          </button>
        ) : (
          <button key="export" type="button" className="secondary-button" disabled={busy} onClick={() => void whileBusy("export", startExport)}>
            {/* Still: the words say the export is starting, and a turning symbol would have the whole
                window composited again on every frame until the export's first report. */}
            {startingExport ? <LoaderCircle size={13} aria-hidden="true" /> : <Send size={13} aria-hidden="true" />}
            {startingExport ? "Starting export…" : "Export MP4"}
          </button>
        )}
      </div>
      <div className="inspector-foot-actions">
        <button type="button" className="text-button danger-text" disabled={busy || exportRunning} onClick={() => void whileBusy("delete", () => onDelete(id))}>
          <Trash2 size={12} aria-hidden="true" />
          Delete
        </button>
        {exportFilePresent && (
          <button type="button" className="text-button" onClick={() => void whileBusy("open", () => onOpen(id))}>
            <SquareArrowOutUpRight size={12} aria-hidden="true" />
            Show file
          </button>
        )}
      </div>
    </section>
  );
}
