import { useEffect, useRef, useState, type ChangeEvent } from "react";
import { Archive, ArrowRight, FolderOpen, RadioTower, Square, X } from "lucide-react";
import { Wordmark } from "../components/Wordmark";
import { api } from "../ipc/api";
import { openDialog } from "../ipc/openDialog";
import { checkChannelUrl } from "../lib/channelUrl";
import { failureMessage } from "../lib/failure";
import { defaultProjectName } from "../lib/projectName";
import type { ChannelSource, DependencyStatus, ProjectSnapshot, QualityResolution, StartRecordingRequest } from "../state/records";
import { DependencyPanel } from "./DependencyPanel";

type Phase = "idle" | "resolving" | "opening" | "starting";

interface Props {
  dependencies: readonly DependencyStatus[];
  dependenciesLoading: boolean;
  initialStorage: string;
  onRefreshDependencies: () => void;
  /** Takes the snapshot of an opened project, or of a recording this view started ("started"). */
  onProject: (snapshot: ProjectSnapshot, how: ProjectHandover) => void;
  /** The back end's recording that runs while this view is shown, if any: the view leads back to it. */
  runningRecording?: ProjectSnapshot | null;
  /** Words about a folder the back end waits on that does not answer; shown until it does. */
  folderNotice?: string | null;
  onReturnToRecording?: () => void;
}

export type ProjectHandover = "opened" | "started";

export const reconnectionLimits: ReadonlyArray<[value: number, label: string]> = [
  [0, "Keep reconnecting until stopped"],
  [3, "3 attempts"],
  [10, "10 attempts"],
  [20, "20 attempts"],
];

export function LaunchView({
  dependencies,
  dependenciesLoading,
  initialStorage,
  onRefreshDependencies,
  onProject,
  runningRecording = null,
  folderNotice = null,
  onReturnToRecording,
}: Props) {
  const [url, setUrl] = useState("");
  const [source, setSource] = useState<ChannelSource | null>(null);
  const [resolution, setResolution] = useState<QualityResolution | null>(null);
  const [quality, setQuality] = useState("");
  const [projectName, setProjectName] = useState("");
  const [storage, setStorage] = useState(initialStorage);
  const [phase, setPhase] = useState<Phase>("idle");
  const [error, setError] = useState<string | null>(null);
  const [maxRetries, setMaxRetries] = useState(0);
  const errorNotice = useRef<HTMLDivElement>(null);

  // The notice stands in the form, which may reach below a short window: a new error is brought into
  // sight, wherever the button that caused it was ("Open project" is at the top).
  useEffect(() => {
    if (error !== null) errorNotice.current?.scrollIntoView?.({ block: "nearest" });
  }, [error]);

  // A resolution answers after the user may have typed on; it compares against the text as it is now.
  const currentUrl = useRef(url);
  currentUrl.current = url;
  // Each Resolve press is one run; only the latest run may apply its answer.
  const resolveRun = useRef(0);
  const canceledRun = useRef(-1);
  // The last name the view generated: it follows the channel until the user types a name of their own.
  const generatedName = useRef<string | null>(null);

  useEffect(() => {
    if (storage === "" && initialStorage !== "") setStorage(initialStorage);
  }, [storage, initialStorage]);

  const urlProblem = url === "" ? null : checkChannelUrl(url);
  const missingTools = dependencies.filter((tool) => !tool.found).map((tool) => tool.name);
  const toolsFound = missingTools.length === 0;
  const readyToStart =
    source !== null &&
    projectName.trim() !== "" &&
    storage.trim() !== "" &&
    toolsFound &&
    resolution?.isLive === true &&
    quality !== "";
  const variants = resolution?.variants ?? [];

  function editUrl(event: ChangeEvent<HTMLInputElement>) {
    setUrl(event.target.value);
    setSource(null);
    setResolution(null);
  }

  async function resolve() {
    if (url === "" || urlProblem) {
      setError(urlProblem ?? "Enter a channel URL first.");
      return;
    }
    const run = ++resolveRun.current;
    const resolvedText = url;
    const nameIsOurs = projectName === "" || projectName === generatedName.current;
    // The answer belongs to what is on screen only while this is the latest run and the text is unchanged.
    const stillCurrent = () => run === resolveRun.current && currentUrl.current === resolvedText;
    setError(null);
    setPhase("resolving");
    try {
      const detected = await api.detectSource(resolvedText);
      if (!stillCurrent()) return;
      setSource(detected);
      if (nameIsOurs) {
        const name = defaultProjectName(detected.channelName);
        generatedName.current = name;
        setProjectName(name);
      }
      // Canceled before the back end had a resolution to cancel: do not start one.
      if (canceledRun.current === run) return;
      const qualities = await api.resolveQualities(resolvedText);
      if (!stillCurrent()) return;
      setResolution(qualities);
      setQuality(qualities.variants[0]?.name ?? "");
    } catch (reason) {
      if (!stillCurrent()) return;
      setResolution(null);
      setError(failureMessage(reason, "Source resolution failed"));
    } finally {
      if (run === resolveRun.current) setPhase((now) => (now === "resolving" ? "idle" : now));
    }
  }

  async function cancelResolve() {
    canceledRun.current = resolveRun.current;
    try {
      await api.cancelSourceResolution();
    } catch {
      // Canceling never fails in the back end; the running resolution reports its own end.
    }
    setPhase((now) => (now === "resolving" ? "idle" : now));
  }

  async function startRecording() {
    if (!readyToStart || !source) return;
    const request: StartRecordingRequest = {
      sourceUrl: source.normalizedUrl,
      quality,
      projectName,
      storageLocation: storage,
      maxRetries,
      mockSourcePath: null,
      mockInterruptAfterMs: null,
      mockScenario: null,
    };
    setError(null);
    setPhase("starting");
    try {
      onProject(await api.startRecording(request), "started");
    } catch (reason) {
      setError(failureMessage(reason, "Recording could not start"));
      setPhase("idle");
    }
  }

  async function chooseStorage() {
    try {
      const path = await openDialog({ directory: true, multiple: false, title: "Choose Tarvo project storage" });
      if (path !== null) setStorage(path);
    } catch (reason) {
      setError(failureMessage(reason, "Unexpected application error"));
    }
  }

  async function openExistingProject() {
    let path: string | null;
    try {
      path = await openDialog({ directory: true, multiple: false, title: "Open a Tarvo project" });
    } catch (reason) {
      setError(failureMessage(reason, "Could not open the project"));
      return;
    }
    if (path === null) return;
    setError(null);
    setPhase("opening");
    try {
      onProject(await api.openProject(path), "opened");
    } catch (reason) {
      setError(failureMessage(reason, "Could not open the project"));
    } finally {
      setPhase((now) => (now === "opening" ? "idle" : now));
    }
  }

  const resolving = phase === "resolving";
  const status = resolving ? "Resolving…" : resolution ? (resolution.isLive ? "Live" : "Offline") : "Not checked";

  return (
    <div className="launch-shell">
      <header className="launch-header">
        <Wordmark />
        <button type="button" className="text-button" disabled={phase !== "idle"} onClick={() => void openExistingProject()}>
          <Archive size={17} aria-hidden="true" />
          Open project
        </button>
      </header>
      <main className="launch-grid">
        <section className="capture-form" aria-labelledby="capture-heading">
          {runningRecording && phase !== "starting" && (
            <div className="inline-notice running-recording" role="status">
              <span>
                Recording in progress: <strong>{runningRecording.project.name}</strong>
              </span>
              <button type="button" className="secondary-button compact-button" onClick={onReturnToRecording}>
                Back to recording
                <ArrowRight size={14} aria-hidden="true" />
              </button>
            </div>
          )}
          <p className="eyebrow">
            <RadioTower size={14} aria-hidden="true" />
            New capture
          </p>
          <h1 id="capture-heading">
            Record the stream.
            <br />
            <em>Keep the moment.</em>
          </h1>
          <p className="launch-intro">A local, crash-resistant timeline for live review, notes, and precise clip exports.</p>

          <div className="field source-field">
            <label htmlFor="source-url">Channel URL</label>
            <div className="input-action">
              <input
                id="source-url"
                type="text"
                spellCheck={false}
                autoComplete="off"
                placeholder="https://www.twitch.tv/channelname"
                aria-invalid={urlProblem !== null}
                value={url}
                onChange={editUrl}
              />
              {resolving ? (
                <button type="button" className="resolve-button cancel" onClick={() => void cancelResolve()}>
                  <X size={16} aria-hidden="true" />
                  Cancel
                </button>
              ) : (
                <button
                  type="button"
                  className="resolve-button"
                  disabled={url === "" || urlProblem !== null || !toolsFound}
                  onClick={() => void resolve()}
                >
                  Resolve
                  <ArrowRight size={16} aria-hidden="true" />
                </button>
              )}
            </div>
            {urlProblem && <span className="field-error">{urlProblem}</span>}
          </div>

          <div className="source-facts" aria-live="polite">
            <div>
              <span>Platform</span>
              <strong>{source ? source.platform : "—"}</strong>
            </div>
            <div>
              <span>Channel</span>
              <strong>{source ? source.channelName : "—"}</strong>
            </div>
            <div>
              <span>Status</span>
              <strong className={status === "Live" ? "live-text" : undefined}>{status}</strong>
            </div>
          </div>

          {resolution?.message && <div className="inline-notice warning">{resolution.message}</div>}

          <div className="form-columns">
            <div className="field">
              <label htmlFor="quality">Quality</label>
              <select id="quality" value={quality} disabled={variants.length === 0} onChange={(event) => setQuality(event.target.value)}>
                {(quality === "" || variants.length === 0) && <option value="">Resolve source first</option>}
                {variants.map((variant) => (
                  <option key={variant.name} value={variant.name}>
                    {variant.name}
                  </option>
                ))}
              </select>
            </div>
            <div className="field">
              <label htmlFor="project-name">Project name</label>
              <input
                id="project-name"
                type="text"
                placeholder="channel_2026-08-01_14-30"
                value={projectName}
                onChange={(event) => setProjectName(event.target.value)}
              />
            </div>
          </div>

          <div className="field retry-field">
            <label htmlFor="max-retries">Reconnection limit</label>
            <select id="max-retries" value={maxRetries} onChange={(event) => setMaxRetries(Number(event.target.value))}>
              {reconnectionLimits.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </div>

          <div className="field">
            <label htmlFor="storage-location">Project storage</label>
            <div className="input-action">
              <input id="storage-location" type="text" value={storage} onChange={(event) => setStorage(event.target.value)} />
              <button type="button" className="icon-button inset" aria-label="Choose project storage" onClick={() => void chooseStorage()}>
                <FolderOpen size={18} aria-hidden="true" />
              </button>
            </div>
          </div>

          {folderNotice !== null && (
            <div className="inline-notice warning" role="status">
              {folderNotice}
            </div>
          )}

          {error && (
            <div ref={errorNotice} className="inline-notice error" role="alert">
              {error}
            </div>
          )}

          <button
            type="button"
            className="primary-button start-button"
            disabled={!readyToStart || phase !== "idle"}
            onClick={() => void startRecording()}
          >
            <span className="record-glyph" aria-hidden="true">
              <Square size={10} fill="currentColor" />
            </span>
            {phase === "starting" ? "Starting recording…" : "Start recording"}
          </button>
          <p className="rights-notice">Record only streams you own or have permission to capture.</p>
        </section>

        <aside className="launch-aside">
          <div className="signal-art" aria-hidden="true">
            <span className="signal-line line-one" />
            <span className="signal-line line-two" />
            <span className="signal-line line-three" />
            <span className="signal-dot" />
            <strong>
              LOCAL
              <br />
              CAPTURE
            </strong>
          </div>
          <DependencyPanel dependencies={dependencies} loading={dependenciesLoading} onRefresh={onRefreshDependencies} />
        </aside>
      </main>
    </div>
  );
}
