import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { api } from "./ipc/api";
import { useBackendEvents } from "./ipc/useBackendEvents";
import { failureMessage } from "./lib/failure";
import { runningStatuses, type DependencyStatus, type ExportProgress, type ExportUpdates, type ProjectSnapshot } from "./state/records";
import { initialUiState, uiReducer } from "./state/uiReducer";
import { AccountPanel } from "./views/AccountPanel";
import { LaunchView } from "./views/LaunchView";
import { WorkspaceView } from "./views/WorkspaceView";

export function App() {
  const [state, dispatch] = useReducer(uiReducer, initialUiState);
  const [dependencies, setDependencies] = useState<DependencyStatus[]>([]);
  const [dependenciesLoading, setDependenciesLoading] = useState(true);
  const [defaultStorage, setDefaultStorage] = useState("");
  const [exportUpdates, setExportUpdates] = useState<ExportUpdates>({});

  // Command answers arrive after renders; they read the open project through this ref.
  const openSnapshot = useRef<ProjectSnapshot | null>(state.snapshot);
  openSnapshot.current = state.snapshot;

  const probeDependencies = useCallback(async () => {
    setDependenciesLoading(true);
    try {
      setDependencies(await api.dependencyStatus());
    } catch {
      // A failed probe keeps the rows of the previous one.
    } finally {
      setDependenciesLoading(false);
    }
  }, []);

  const refreshSnapshot = useCallback(async () => {
    if (!openSnapshot.current) return;
    try {
      const snapshot = await api.getProjectSnapshot();
      // The user may have gone back to the launch view while the refresh was under way.
      if (openSnapshot.current) dispatch({ type: "open", snapshot });
    } catch (reason) {
      dispatch({ type: "error", message: failureMessage(reason, "Could not refresh the project") });
    }
  }, []);

  const takeProject = useCallback((snapshot: ProjectSnapshot) => {
    setExportUpdates({});
    dispatch({ type: "open", snapshot });
  }, []);

  const recordExport = useCallback((update: ExportProgress) => {
    setExportUpdates((held) => ({ ...held, [update.clipId]: update }));
  }, []);

  useEffect(() => {
    void probeDependencies();
    api.defaultStorageLocation().then(
      (path) => setDefaultStorage(typeof path === "string" ? path : ""),
      () => setDefaultStorage(""),
    );
    // After a reload the back end may still be recording: go straight back to that recording so that
    // it can be stopped, clipped and marked. Any other state starts at the launch view.
    api.getProjectSnapshot().then(
      (snapshot) => {
        if (!openSnapshot.current && runningStatuses.includes(snapshot.project.status)) takeProject(snapshot);
      },
      () => undefined,
    );
  }, [probeDependencies, takeProject]);

  useBackendEvents({
    onRecording: (update) => dispatch({ type: "recording", update }),
    onSegment: (segment) => dispatch({ type: "segment", segment }),
    onExport: (update) => {
      recordExport(update);
      dispatch({ type: "export", update });
    },
    onExportCompleted: (update) => {
      // A canceled export ends with this event only; without recording it the views would keep
      // showing the export as running.
      if (update && typeof update.clipId === "string") recordExport(update);
      void refreshSnapshot();
    },
    onRefresh: () => void refreshSnapshot(),
    onMaster: (update) => dispatch({ type: "master", update }),
    onProcessError: (update) => {
      dispatch({ type: "recording", update });
      // The workspace shows the last reported error in its notice; a failure of a recording that is
      // not the open project's is not shown there.
      if (openSnapshot.current?.project.id === update.projectId) dispatch({ type: "error", message: update.message });
    },
  });

  // The account panel comes second and always at the same place, so that it stays one instance with
  // its status and open popover while the view before it changes.
  return (
    <>
      {state.snapshot ? (
        <WorkspaceView
          state={state}
          dispatch={dispatch}
          exportUpdates={exportUpdates}
          onSnapshot={refreshSnapshot}
          onNewCapture={() => dispatch({ type: "close-project" })}
        />
      ) : (
        <LaunchView
          dependencies={dependencies}
          dependenciesLoading={dependenciesLoading}
          initialStorage={defaultStorage}
          onRefreshDependencies={() => void probeDependencies()}
          onProject={takeProject}
        />
      )}
      <AccountPanel />
    </>
  );
}
