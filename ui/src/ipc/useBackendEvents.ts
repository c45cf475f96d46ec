import { useEffect, useRef } from "react";
import type { ExportProgress, FolderAnswer, MasterProgress, RecordingUpdate, Segment } from "../state/records";
import { shellBridge, type Unlisten } from "./bridge";

export interface BackendEventHandlers {
  onRecording(update: RecordingUpdate): void;
  onSegment(segment: Segment): void;
  onExport(update: ExportProgress): void;
  /** "export-completed": the final export payload (also for a canceled export); the snapshot is refreshed. */
  onExportCompleted(update: ExportProgress): void;
  onRefresh(): void;
  onMaster(update: MasterProgress): void;
  onProcessError(update: RecordingUpdate): void;
  onFolderAnswer(update: FolderAnswer): void;
}

type Route = [event: string, deliver: (handlers: BackendEventHandlers, payload: unknown) => void];

const routes: Route[] = [
  ["recording-update", (h, p) => h.onRecording(p as RecordingUpdate)],
  ["segment-completed", (h, p) => h.onSegment(p as Segment)],
  ["export-progress", (h, p) => h.onExport(p as ExportProgress)],
  ["export-completed", (h, p) => h.onExportCompleted(p as ExportProgress)],
  ["export-failed", (h, p) => h.onExport(p as ExportProgress)],
  ["master-progress", (h, p) => h.onMaster(p as MasterProgress)],
  ["master-completed", (h) => h.onRefresh()],
  ["master-failed", (h, p) => h.onMaster(p as MasterProgress)],
  ["process-error", (h, p) => h.onProcessError(p as RecordingUpdate)],
  ["folder-answering", (h, p) => h.onFolderAnswer(p as FolderAnswer)],
];

export const subscribedEvents = routes.map(([event]) => event);

/**
 * Subscribes the ten back-end events for the life of the calling component. The handlers are read
 * through a ref, so a re-render never re-subscribes. Registration may complete asynchronously: one that
 * completes after the component went away is undone at once, so no handler outlives its subscription.
 */
export function useBackendEvents(handlers: BackendEventHandlers): void {
  const current = useRef(handlers);
  current.current = handlers;

  useEffect(() => {
    let active = true;
    const unlisteners: Unlisten[] = [];
    for (const [event, deliver] of routes) {
      let registration: Promise<Unlisten>;
      try {
        registration = Promise.resolve(
          shellBridge().listen(event, (payload) => {
            if (active) deliver(current.current, payload);
          }),
        );
      } catch (reason) {
        console.error(`Could not subscribe to ${event}`, reason);
        continue;
      }
      registration.then(
        (unlisten) => {
          if (active) unlisteners.push(unlisten);
          else unlisten();
        },
        (reason) => console.error(`Could not subscribe to ${event}`, reason),
      );
    }
    return () => {
      active = false;
      for (const unlisten of unlisteners.splice(0)) unlisten();
    };
  }, []);
}
