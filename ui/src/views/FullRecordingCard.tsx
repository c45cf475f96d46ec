import { useId, useLayoutEffect, useRef, useState } from "react";
import { Check, FileVideo, FolderOpen, LoaderCircle, RotateCcw, Trash2, X } from "lucide-react";
import { formatTimecode } from "../lib/format";
import type { MasterRecording } from "../state/records";

interface Props {
  master: MasterRecording | null;
  sourceSegmentsAvailable: boolean;
  recordingActive: boolean;
  onCreate: () => void;
  onCancel: () => void;
  onShow: () => void;
  onCleanup: () => void;
}

const percent = (progress: number) => Math.round(progress * 100);

/**
 * A message of the back end's (a failed build's reason, a finished build's note: FFmpeg's own lines,
 * file names), wrapped and cut to a few lines in the card; when it is longer, "Show all" shows it
 * whole, the card growing to hold it (the style makes the clip queue give way).
 */
function CardMessage({ text, className }: { text: string; className: string }) {
  const [whole, setWhole] = useState(false);
  const [cut, setCut] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const id = useId();

  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const measure = () => setCut(element.scrollHeight > element.clientHeight + 1);
    measure();
    // The card's width follows the window's: a message may fit in one width and not in another.
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [text, whole]);

  // A sidebar scrolled down to the inspector brings the card with the opened message into sight.
  useLayoutEffect(() => {
    if (whole) box.current?.closest(".full-recording")?.scrollIntoView?.({ block: "nearest" });
  }, [whole]);

  return (
    <>
      <span ref={box} id={id} className={whole ? `${className} whole` : className}>
        {text}
      </span>
      {(cut || whole) && (
        <button type="button" className="full-recording-more" aria-expanded={whole} aria-controls={id} onClick={() => setWhole(!whole)}>
          {whole ? "Show less" : "Show all"}
        </button>
      )}
    </>
  );
}

/** The one MP4 of the whole recording: its build's progress and result, and the removal of the sources. */
export function FullRecordingCard({ master, sourceSegmentsAvailable, recordingActive, onCreate, onCancel, onShow, onCleanup }: Props) {
  if (recordingActive) return null;
  const status = master?.status ?? null;
  const busy = status === "queued" || status === "finalizing";
  const done = status === "completed";

  let icon = <FileVideo size={15} aria-hidden="true" />;
  let detail = "Create one MP4 for editing";
  if (master && busy) {
    // Still: the progress bar shows the build moving.
    icon = <LoaderCircle size={15} aria-hidden="true" />;
    detail = `${status === "queued" ? "Queued" : "Finalizing"} · ${percent(master.progress)}%`;
  } else if (master && done) {
    icon = <Check size={15} aria-hidden="true" />;
    detail = `${formatTimecode(master.sourceDurationMs)} · ${master.encodingPath === "reencoded" ? "optimized MP4" : "original quality MP4"}`;
  } else if (master && status === "failed") {
    detail = master.error || "Finalization failed";
  } else if (status === "canceled") {
    detail = "Finalization canceled";
  }

  const retry = (label: string) => (
    <button type="button" className="primary" onClick={onCreate}>
      <RotateCcw size={11} aria-hidden="true" />
      {label}
    </button>
  );

  return (
    <section className="full-recording" aria-label="Full recording">
      <span className="full-recording-icon">{icon}</span>
      <div className="full-recording-copy">
        <strong>Full Recording</strong>
        {master && status === "failed" ? (
          <CardMessage key={detail} text={detail} className="full-recording-detail full-recording-error" />
        ) : (
          <span className="full-recording-detail">{detail}</span>
        )}
        {/* A finished build that had to leave segments out says which: the back end's note. */}
        {master && done && master.error && <CardMessage key={master.error} text={master.error} className="full-recording-note" />}
        {master && busy && (
          <div className="full-recording-progress" style={{ width: `${Math.max(2, master.progress * 100)}%` }} aria-hidden="true" />
        )}
      </div>
      <div className="full-recording-actions">
        {busy && (
          <button type="button" onClick={onCancel}>
            <X size={11} aria-hidden="true" />
            Cancel
          </button>
        )}
        {done && (
          <>
            <button type="button" onClick={onShow}>
              <FolderOpen size={11} aria-hidden="true" />
              Show file
            </button>
            {sourceSegmentsAvailable ? (
              <button type="button" className="cleanup" onClick={onCleanup}>
                <Trash2 size={11} aria-hidden="true" />
                Remove sources
              </button>
            ) : (
              <span className="master-backed">MP4 source</span>
            )}
          </>
        )}
        {(status === "failed" || status === "canceled") && retry("Retry")}
        {master === null && retry("Create master")}
      </div>
    </section>
  );
}
