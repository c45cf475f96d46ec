import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { Flag, StickyNote, X } from "lucide-react";
import { useModalFocus } from "../../components/modalFocus";
import { failureMessage } from "../../lib/failure";
import { formatTimecode } from "../../lib/format";
import { databaseHeldText, useSlowSave } from "../../lib/slowSave";

export type QuickDialogKind = "note" | "marker";

export interface QuickDialogProps {
  kind: QuickDialogKind;
  /** The workspace's playback position, passed anew on every render: the entry is stored at Save time. */
  timestampMs: number;
  onClose: () => void;
  onSubmit: (text: string) => Promise<void>;
}

const placeholders: Record<QuickDialogKind, string> = {
  note: "What happened at this moment?",
  marker: "Optional marker label",
};

export function QuickDialog({ kind, timestampMs, onClose, onSubmit }: QuickDialogProps) {
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const slow = useSlowSave(saving);
  const field = useRef<HTMLTextAreaElement>(null);
  const backdrop = useRef<HTMLDivElement>(null);
  useModalFocus(backdrop);
  // A second Save while one runs is refused even before the re-render disables the button.
  const savingNow = useRef(false);

  useEffect(() => {
    field.current?.focus();
  }, []);

  const trimmed = text.trim();

  async function save() {
    if (trimmed === "" || savingNow.current) return;
    savingNow.current = true;
    setSaving(true);
    setError(null);
    try {
      await onSubmit(trimmed);
      onClose();
    } catch (reason) {
      setError(failureMessage(reason, `Could not save ${kind}`));
    } finally {
      savingNow.current = false;
      setSaving(false);
    }
  }

  function onFieldKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    if (event.ctrlKey && event.key === "Enter") {
      event.preventDefault();
      void save();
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
          aria-invalid={error !== null || undefined}
          aria-describedby={error !== null ? "quick-dialog-error" : undefined}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onFieldKeyDown}
        />
        {error !== null && (
          <p className="dialog-error" id="quick-dialog-error" role="alert">
            {error}
          </p>
        )}
        {slow && (
          <p className="dialog-note" role="status">
            {databaseHeldText}
          </p>
        )}
        <div className="dialog-actions">
          <small>Ctrl + Enter to save</small>
          <button type="button" className="primary-button" disabled={saving || trimmed === ""} onClick={() => void save()}>
            {saving ? "Saving…" : `Save ${kind}`}
          </button>
        </div>
      </section>
    </div>
  );
}
