import { useState, type Dispatch } from "react";
import { CircleAlert, HardDrive, Radio, RefreshCw, Square, WifiOff, X } from "lucide-react";
import { Wordmark } from "../components/Wordmark";
import { api } from "../ipc/api";
import { askYesNo } from "../lib/confirm";
import { failureMessage } from "../lib/failure";
import { formatBytes, formatTimecode } from "../lib/format";
import { runningStatuses, type ExportUpdates } from "../state/records";
import type { UiAction, UiState } from "../state/uiReducer";

export interface WorkspaceProps {
  state: UiState;
  dispatch: Dispatch<UiAction>;
  exportUpdates: ExportUpdates;
  onSnapshot: () => Promise<void>;
  onNewCapture: () => void;
}

/**
 * The view of an open project: its header and notice line. The work area (player, notes, clip queue,
 * timeline, action bar) is laid out by the grid and filled in by its own components.
 */
export function WorkspaceView({ state, dispatch, onNewCapture }: WorkspaceProps) {
  const [operationError, setOperationError] = useState<string | null>(null);
  const [stopping, setStopping] = useState(false);
  const snapshot = state.snapshot;
  if (!snapshot) return null;
  const { project } = snapshot;
  const recordingActive = runningStatuses.includes(state.recordingStatus);

  async function runAction(action: () => Promise<void>) {
    setOperationError(null);
    try {
      await action();
    } catch (reason) {
      setOperationError(failureMessage(reason, "Operation failed"));
    }
  }

  async function stop() {
    if (!(await askYesNo("Stop this recording? Completed segments and project data will be preserved."))) return;
    setStopping(true);
    await runAction(async () => {
      dispatch({ type: "open", snapshot: await api.stopRecording() });
    });
    setStopping(false);
  }

  function dismissNotice() {
    setOperationError(null);
    dispatch({ type: "error", message: null });
  }

  // An error of the user's last action wins; then an error the back end reported (a failed refresh or a
  // process error); then the status message, which Dismiss does not clear.
  const errorText = operationError ?? state.fatalError;
  const noticeText = errorText ?? state.statusMessage;

  return (
    <div className="workspace-shell">
      <header className="workspace-header">
        <Wordmark compact />
        <div className="project-identity">
          <strong>{project.name}</strong>
          <span>{[project.platform, project.channelName, project.selectedQuality].join(" / ")}</span>
        </div>
        <div className="recording-metrics">
          <span className={`status-chip ${state.recordingStatus}`}>
            {state.recordingStatus === "reconnecting" ? <WifiOff size={13} aria-hidden="true" /> : <Radio size={13} aria-hidden="true" />}
            <strong>{state.recordingStatus.replace("_", " ")}</strong>
          </span>
          <span className="metric-time">{formatTimecode(snapshot.elapsedMs)}</span>
          <span className="disk-metric">
            <HardDrive size={14} aria-hidden="true" />
            {formatBytes(snapshot.diskUsageBytes)}
          </span>
          {recordingActive ? (
            <button type="button" className="stop-button" disabled={stopping} onClick={() => void stop()}>
              <Square size={11} fill="currentColor" aria-hidden="true" />
              Stop
            </button>
          ) : (
            <button type="button" className="text-button" onClick={onNewCapture}>
              New capture
            </button>
          )}
        </div>
      </header>
      {noticeText !== null && (
        <div className={errorText !== null ? "workspace-notice error" : "workspace-notice"} role={errorText !== null ? "alert" : "status"}>
          {errorText !== null ? <CircleAlert size={14} aria-hidden="true" /> : <RefreshCw size={14} aria-hidden="true" />}
          <span>{noticeText}</span>
          <button type="button" aria-label="Dismiss" onClick={dismissNotice}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      )}
      <div className="workspace-grid">
        <div className="workspace-main" />
        <aside className="workspace-sidebar" />
      </div>
    </div>
  );
}
