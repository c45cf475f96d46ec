import { useCallback, useEffect, useRef, useState } from "react";
import type { ExportProgress, ExportUpdates } from "./records";

/** The least time between two shown reports of an export that only move its percentage. */
export const progressShownEveryMs = 2000;

interface Held {
  /** The map the views were last given. */
  shown: ExportUpdates;
  /** When each clip's entry was last shown (performance.now()). */
  shownAt: Map<string, number>;
  /** Each clip's newest report that waits for its turn, with its timer. */
  waiting: Map<string, { update: ExportProgress; timer: ReturnType<typeof setTimeout> }>;
}

/** Whether the report changes more than the percentage of the export the clip already shows. */
function changesMoreThanProgress(held: ExportProgress | undefined, update: ExportProgress): boolean {
  return (
    !held ||
    held.exportId !== update.exportId ||
    held.status !== update.status ||
    held.error !== update.error ||
    held.outputPath !== update.outputPath
  );
}

/**
 * The last export event of each clip, as the views show it (`exportUpdates`). FFmpeg reports twice a
 * second, and each report shown costs a frame: where the window is composited in software, about a
 * tenth of a second of processor time however small the change, and a paint of the changed row
 * elsewhere. A report that only moves the percentage is therefore shown at most every two seconds per
 * export (the newest one waiting, when its time is up); an export's first event, a change of its
 * status, error or file, and its end are shown at once.
 */
export function useExportUpdates(): {
  exportUpdates: ExportUpdates;
  recordExport: (update: ExportProgress) => void;
  clearExports: () => void;
} {
  const [exportUpdates, setExportUpdates] = useState<ExportUpdates>({});
  const held = useRef<Held>({ shown: exportUpdates, shownAt: new Map(), waiting: new Map() });

  const show = useCallback((update: ExportProgress) => {
    const now = held.current;
    const waiting = now.waiting.get(update.clipId);
    if (waiting) {
      clearTimeout(waiting.timer);
      now.waiting.delete(update.clipId);
    }
    now.shown = { ...now.shown, [update.clipId]: update };
    now.shownAt.set(update.clipId, performance.now());
    setExportUpdates(now.shown);
  }, []);

  const recordExport = useCallback(
    (update: ExportProgress) => {
      const now = held.current;
      const dueAt = (now.shownAt.get(update.clipId) ?? -Infinity) + progressShownEveryMs;
      if (changesMoreThanProgress(now.shown[update.clipId], update) || performance.now() >= dueAt) {
        show(update);
        return;
      }
      const waiting = now.waiting.get(update.clipId);
      if (waiting) {
        waiting.update = update;
        return;
      }
      const timer = setTimeout(
        () => {
          const newest = held.current.waiting.get(update.clipId);
          if (newest) show(newest.update);
        },
        Math.min(progressShownEveryMs, dueAt - performance.now()),
      );
      now.waiting.set(update.clipId, { update, timer });
    },
    [show],
  );

  const clearExports = useCallback(() => {
    const now = held.current;
    for (const { timer } of now.waiting.values()) clearTimeout(timer);
    now.waiting.clear();
    now.shownAt.clear();
    now.shown = {};
    setExportUpdates(now.shown);
  }, []);

  useEffect(
    () => () => {
      for (const { timer } of held.current.waiting.values()) clearTimeout(timer);
      held.current.waiting.clear();
    },
    [],
  );

  return { exportUpdates, recordExport, clearExports };
}
