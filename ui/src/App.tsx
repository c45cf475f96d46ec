import { memo, useCallback, useEffect, useReducer, useRef, useState } from "react";
import { api } from "./ipc/api";
import { useBackendEvents } from "./ipc/useBackendEvents";
import { failureMessage } from "./lib/failure";
import {
  runningStatuses,
  type DependencyStatus,
  type FolderAnswer,
  type ProjectSnapshot,
  type RecordingUpdate,
} from "./state/records";
import { initialUiState, segmentLeavesHole, uiReducer, type UiAction } from "./state/uiReducer";
import { useExportUpdates } from "./state/useExportUpdates";
import { AccountPanel } from "./views/AccountPanel";
import { LaunchView, type ProjectHandover } from "./views/LaunchView";
import { WorkspaceView } from "./views/WorkspaceView";

// Without props of its own: nothing the page's state does redraws it.
const Account = memo(AccountPanel);

export function App() {
  const [state, dispatch] = useReducer(uiReducer, initialUiState);
  const [dependencies, setDependencies] = useState<DependencyStatus[]>([]);
  const [dependenciesLoading, setDependenciesLoading] = useState(true);
  const [defaultStorage, setDefaultStorage] = useState("");
  const { exportUpdates, recordExport, clearExports } = useExportUpdates();
  // The back end's recording while the launch view is shown (it runs on without a workspace).
  const [runningRecording, setRunningRecording] = useState<ProjectSnapshot | null>(null);
  // The words for each folder the back end waits on that does not answer, shown until it does.
  const [unansweredFolders, setUnansweredFolders] = useState<Record<string, string>>({});
  const noteFolderAnswer = (update: FolderAnswer) =>
    setUnansweredFolders((held) => {
      const next = { ...held };
      delete next[update.folder];
      if (!update.answering && update.message) next[update.folder] = update.message;
      return next;
    });
  const folderNotice = Object.values(unansweredFolders).join(" ") || null;

  // Command answers arrive after renders; they read the open project through this ref.
  const openSnapshot = useRef<ProjectSnapshot | null>(state.snapshot);
  openSnapshot.current = state.snapshot;
  // The last recording state the back end reported, for any project: a recording's first reports may
  // arrive before the answer of the start that began it, while no project is open to take them.
  const lastRecordingUpdate = useRef<RecordingUpdate | null>(null);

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

  // The workspace's own changes to the project (a clip made, changed or deleted, a marker placed),
  // counted as their answers are applied.
  const workspaceChanges = useRef(0);
  const workspaceDispatch = useCallback((action: UiAction) => {
    if (action.type.startsWith("clip-") || action.type.startsWith("marker-")) workspaceChanges.current += 1;
    dispatch(action);
  }, []);

  // After a job (an export, the full recording's build, their start or cancel): only what jobs change is
  // asked for; the segments, gaps and markers the window holds stay as they are.
  const refreshOutputs = useCallback(async () => {
    if (!openSnapshot.current) return;
    try {
      // Outputs read while one of the workspace's own changes was being stored may lack it: a clip
      // the user just made would vanish again, and the selection with it. They are asked for once more.
      for (let attempt = 1; ; attempt += 1) {
        const changes = workspaceChanges.current;
        const outputs = await api.getProjectOutputs();
        // The user may have gone back to the launch view while the refresh was under way.
        if (!openSnapshot.current) return;
        if (workspaceChanges.current !== changes && attempt < 3) continue;
        dispatch({ type: "outputs", outputs });
        return;
      }
    } catch (reason) {
      dispatch({ type: "error", message: failureMessage(reason, "Could not refresh the project") });
    }
  }, []);

  // The gap of a reconnect reaches the front end with no event of its own: it is fetched when the first
  // segment after it arrives, and only the gaps are taken from that snapshot.
  const refreshGaps = useCallback(async () => {
    try {
      const snapshot = await api.getProjectSnapshot();
      dispatch({ type: "gaps", projectId: snapshot.project.id, gaps: snapshot.gaps });
    } catch {
      // The next refresh or reopening brings the gaps.
    }
  }, []);

  const takeProject = useCallback((snapshot: ProjectSnapshot, how: ProjectHandover = "opened") => {
    clearExports();
    setRunningRecording(null);
    dispatch({ type: "open", snapshot });
    if (how !== "started") return;
    // The start's snapshot was taken before its recording began, so it still reads "ready"; the
    // recording's own reports that came before it are newer. Without any yet, the accepted start is
    // a recording starting: the workspace shows it, with Stop, from the first moment.
    const reported = lastRecordingUpdate.current;
    if (reported && reported.projectId === snapshot.project.id) {
      dispatch({ type: "recording", update: reported });
    } else if (!runningStatuses.includes(snapshot.project.status)) {
      dispatch({
        type: "recording",
        update: {
          projectId: snapshot.project.id,
          status: "starting",
          elapsedMs: snapshot.elapsedMs,
          diskUsageBytes: snapshot.diskUsageBytes,
          message: null,
        },
      });
    }
  }, [clearExports]);

  // Asks the back end whether its open project is recording while no workspace shows it.
  const lookForRunningRecording = useCallback(async () => {
    try {
      const snapshot = await api.getProjectSnapshot();
      if (openSnapshot.current) return;
      setRunningRecording(runningStatuses.includes(snapshot.project.status) ? snapshot : null);
    } catch {
      if (!openSnapshot.current) setRunningRecording(null);
    }
  }, []);

  const returnToRecording = useCallback(async () => {
    try {
      const snapshot = await api.getProjectSnapshot();
      if (!openSnapshot.current) takeProject(snapshot);
    } catch {
      setRunningRecording(null);
    }
  }, [takeProject]);

  // The same function on every render: the workspace's header is drawn again only when what it shows changes.
  const newCapture = useCallback(() => {
    dispatch({ type: "close-project" });
    // The back end lets the project go, so that another window can open it.
    void api.closeProject().catch(() => undefined);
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

  // The launch view shown again (after "New capture") looks for a recording the back end still runs.
  const projectShown = state.snapshot !== null;
  const firstCheck = useRef(true);
  useEffect(() => {
    if (firstCheck.current) {
      // The start-up check above covers the first launch view.
      firstCheck.current = false;
      return;
    }
    if (!projectShown) void lookForRunningRecording();
  }, [projectShown, lookForRunningRecording]);

  const runningRecordingId = runningRecording?.project.id ?? null;
  const noteRecordingUpdate = (update: RecordingUpdate) => {
    lastRecordingUpdate.current = update;
    if (openSnapshot.current) return;
    // On the launch view: a recording that began or ended meanwhile changes the way back to it.
    const running = runningStatuses.includes(update.status);
    if (running && update.projectId !== runningRecordingId) void lookForRunningRecording();
    if (!running && update.projectId === runningRecordingId) setRunningRecording(null);
  };

  useBackendEvents({
    onRecording: (update) => {
      noteRecordingUpdate(update);
      dispatch({ type: "recording", update });
    },
    onSegment: (segment) => {
      const held = openSnapshot.current;
      dispatch({ type: "segment", segment });
      if (held && segmentLeavesHole(held, segment)) void refreshGaps();
    },
    onExport: (update) => {
      recordExport(update);
      dispatch({ type: "export", update });
    },
    onExportCompleted: (update) => {
      // A canceled export ends with this event only; without recording it the views would keep
      // showing the export as running.
      if (update && typeof update.clipId === "string") recordExport(update);
      void refreshOutputs();
    },
    onRefresh: () => void refreshOutputs(),
    onMaster: (update) => dispatch({ type: "master", update }),
    onProcessError: (update) => {
      noteRecordingUpdate(update);
      dispatch({ type: "recording", update });
      // The workspace shows the last reported error in its notice; a failure of a recording that is
      // not the open project's is not shown there.
      if (openSnapshot.current?.project.id === update.projectId) dispatch({ type: "error", message: update.message });
    },
    onFolderAnswer: noteFolderAnswer,
  });

  // The account panel comes second and always at the same place, so that it stays one instance with
  // its status and open popover while the view before it changes.
  return (
    <>
      {state.snapshot ? (
        <WorkspaceView
          state={state}
          dispatch={workspaceDispatch}
          exportUpdates={exportUpdates}
          folderNotice={folderNotice}
          onSnapshot={refreshOutputs}
          onNewCapture={newCapture}
        />
      ) : (
        <LaunchView
          dependencies={dependencies}
          dependenciesLoading={dependenciesLoading}
          initialStorage={defaultStorage}
          onRefreshDependencies={() => void probeDependencies()}
          onProject={takeProject}
          runningRecording={runningRecording}
          folderNotice={folderNotice}
          onReturnToRecording={() => void returnToRecording()}
        />
      )}
      <Account />
    </>
  );
}
