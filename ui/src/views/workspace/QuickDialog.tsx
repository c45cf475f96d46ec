import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { Flag, StickyNote, X } from "lucide-react";
import { useModalFocus } from "../../components/modalFocus";
import { formatTimecode } from "../../lib/format";

export type QuickDialogKind = "note" | "marker";

export interface QuickDialogProps {
  kind: QuickDialogKind;
  /** The workspace's playback position, passed anew on every render: the entry is stored at Save time. */
  timestampMs: number;
  onClose: () => void;
  /** Takes the entry over: its save runs on without the dialog, which closes at once. */
  onSubmit: (text: string) => void;
}

const placeholders: Record<QuickDialogKind, string> = {
  note: "What happened at this moment?",
  marker: "Optional marker label",
};

export function QuickDialog({ kind, timestampMs, onClose, onSubmit }: QuickDialogProps) {
  const [text, setText] = useState("");
  const field = useRef<HTMLTextAreaElement>(null);
  const backdrop = useRef<HTMLDivElement>(null);
  useModalFocus(backdrop);
  // A second Save before the dialog has gone hands nothing over twice.
  const submitted = useRef(false);

  useEffect(() => {
    field.current?.focus();
  }, []);

  const trimmed = text.trim();

  // The dialog never waits for the database: a save that waits would leave its field open to keys
  // meant for the next shortcut. The workspace shows the entry as waiting until it is stored.
  function save() {
    if (trimmed === "" || submitted.current) return;
    submitted.current = true;
    onSubmit(trimmed);
    onClose();
  }

  function onFieldKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    if (event.ctrlKey && event.key === "Enter") {
      event.preventDefault();
      save();
    }
  }

  function onBackdropPointerDown(event: PointerEvent<HTMLDivElement>) {
    if (event.target === event.currentTarget) onClose();
  }

  const title = `Add ${kind}`;
  return (
    <div ref={backdrop} className="dialog-backdrop" onPointerDown={onBackdropPointerDown}>
      <section className="quick-dialog" role="dialog" aria-modal="true" aria-labelledby="quick-dialog-title">
        <button type="button" className="dialog-close" aria-label="Close" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
        <span className="dialog-icon" aria-hidden="true">
          {kind === "note" ? <StickyNote size={17} /> : <Flag size={17} />}
        </span>
        <p className="eyebrow">
          <span className="figure">{formatTimecode(timestampMs, true)}</span> · local timeline
        </p>
        <h2 id="quick-dialog-title">{title}</h2>
        <textarea
          ref={field}
          rows={4}
          value={text}
          placeholder={placeholders[kind]}
          aria-label={title}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onFieldKeyDown}
        />
        <div className="dialog-actions">
          <small>Ctrl + Enter to save</small>
          <button type="button" className="primary-button" disabled={trimmed === ""} onClick={save}>
            {`Save ${kind}`}
          </button>
        </div>
      </section>
    </div>
  );
}
