import { CircleCheck, Clock, LoaderCircle, TriangleAlert } from "lucide-react";
import type { Clip, ExportProgress } from "../state/records";

interface Badge {
  label: string;
  style: "stale" | "exporting" | "complete" | "failed" | null;
}

/** The clip's export state: its latest export event when one arrived, else the stored status. */
export function exportBadge(clip: Pick<Clip, "exportStatus" | "exportStale">, update: ExportProgress | null | undefined): Badge {
  const status = update?.status ?? clip.exportStatus;
  if (clip.exportStale && status === "completed") return { label: "Out of date", style: "stale" };
  if (status === "exporting" || status === "queued") {
    return { label: `${Math.round((update?.progress ?? 0) * 100)}%`, style: "exporting" };
  }
  if (status === "completed") return { label: "Exported", style: "complete" };
  if (status === "failed") return { label: "Failed", style: "failed" };
  return { label: "Ready", style: null };
}

const icons = {
  stale: null,
  // Still: the percentage beside it already shows the export moving, and a turning symbol would have
  // the window drawn again on every frame for as long as the export runs.
  exporting: <LoaderCircle size={12} aria-hidden="true" />,
  complete: <CircleCheck size={12} aria-hidden="true" />,
  failed: <TriangleAlert size={12} aria-hidden="true" />,
};

export function ClipExportBadge({ clip, update }: { clip: Clip; update?: ExportProgress | null }) {
  const badge = exportBadge(clip, update);
  return (
    <span className={badge.style ? `queue-status ${badge.style}` : "queue-status"}>
      {badge.style ? icons[badge.style] : <Clock size={12} aria-hidden="true" />}
      {badge.label}
    </span>
  );
}
