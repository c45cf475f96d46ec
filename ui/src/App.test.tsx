import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { subscribedEvents } from "./ipc/useBackendEvents";
import type { DependencyStatus, ProjectSnapshot } from "./state/records";
import { clip, segment, snapshot } from "./test/fixtures";
import { deferred, FakeShell } from "./test/fakeShell";
import { answerQuestion } from "./test/question";

const tools: DependencyStatus[] = [
  { name: "streamlink", found: true, version: "streamlink 6.0.0", path: "/usr/bin/streamlink", error: null },
  { name: "ffmpeg", found: true, version: "ffmpeg version 5.1", path: "/usr/bin/ffmpeg", error: null },
  { name: "ffprobe", found: true, version: "ffprobe version 5.1", path: "/usr/bin/ffprobe", error: null },
];

function shellWith(answers: Record<string, unknown> = {}) {
  return new FakeShell({
    dependency_status: tools,
    default_storage_location: "/home/user/Documents/Tarvo Projects",
    account_status: { state: "signed_out", account: null, userCode: null, expiresAt: null, intervalSeconds: null },
    get_project_snapshot: () => {
      throw "Project is not open";
    },
    ...answers,
  });
}

async function openProjectThroughLaunch(shell: FakeShell, project: ProjectSnapshot) {
  shell.answers.open_project = project;
  shell.dialogAnswers.push("/projects/show");
  await userEvent.click(await screen.findByRole("button", { name: /Open project/ }));
  await screen.findByText(project.project.name);
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("App start-up", () => {
  it("probes the tools, asks for the default storage and subscribes the ten events", async () => {
    const shell = shellWith();
    render(<App />);
    expect(await screen.findByText("streamlink 6.0.0")).toBeInTheDocument();
    await waitFor(() => expect(screen.getByLabelText("Project storage")).toHaveValue("/home/user/Documents/Tarvo Projects"));
    expect(shell.callsOf("dependency_status")).toHaveLength(1);
    await waitFor(() => expect(shell.listenerCount()).toBe(10));
    for (const event of subscribedEvents) expect(shell.listenerCount(event)).toBe(1);
    expect(subscribedEvents).not.toContain("recording-elapsed");
  });

  it("a failed probe keeps the previous rows; a failed storage request leaves the field empty", async () => {
    const shell = shellWith({
      default_storage_location: () => {
        throw "I/O error: no home";
      },
    });
    render(<App />);
    await screen.findByText("streamlink 6.0.0");
    shell.answers.dependency_status = () => {
      throw "boom";
    };
    await userEvent.click(screen.getByRole("button", { name: "Refresh dependencies" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Refresh dependencies" })).toBeEnabled());
    expect(screen.getByText("streamlink 6.0.0")).toBeInTheDocument();
    expect(screen.getByLabelText("Project storage")).toHaveValue("");
  });

  it.each(["starting", "recording", "reconnecting"])("returns to a recording still %s in the back end after a reload", async (status) => {
    shellWith({ get_project_snapshot: snapshot({ clips: [clip("a")] }, { status, name: "live show" }) });
    render(<App />);
    expect(await screen.findByText("live show")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Stop/ })).toBeInTheDocument();
  });

  it.each(["completed", "interrupted", "failed", "ready"])("starts at the launch view when the open project is %s", async (status) => {
    const shell = shellWith({ get_project_snapshot: snapshot({}, { status, name: "old show" }) });
    render(<App />);
    await waitFor(() => expect(shell.callsOf("get_project_snapshot")).toHaveLength(1));
    await screen.findByText("streamlink 6.0.0");
    expect(screen.queryByText("old show")).toBeNull();
    expect(screen.getByText("New capture")).toBeInTheDocument();
  });

  it("does not replace a project the user opened before the start-up check answered", async () => {
    const check = deferred<ProjectSnapshot>();
    const shell = shellWith({ get_project_snapshot: () => check.promise });
    render(<App />);
    await openProjectThroughLaunch(shell, snapshot({}, { id: "mine", name: "my project" }));
    await act(async () => check.resolve(snapshot({}, { id: "other", status: "recording", name: "other project" })));
    expect(screen.getByText("my project")).toBeInTheDocument();
    expect(screen.queryByText("other project")).toBeNull();
  });
});

describe("App told of a folder that does not answer", () => {
  const away = "The disk or network share holding /nas/show is not answering. Waiting for it to answer again; nothing is lost.";

  it("shows the words on the launch view and in the workspace until the folder answers again", async () => {
    const shell = shellWith();
    render(<App />);
    await screen.findByText("streamlink 6.0.0");
    await waitFor(() => expect(shell.listenerCount("folder-answering")).toBe(1));

    act(() => shell.emit("folder-answering", { folder: "/nas/show", answering: false, message: away }));
    expect(screen.getByRole("status")).toHaveTextContent(away);
    await openProjectThroughLaunch(shell, snapshot({}, { status: "completed" }));
    expect(document.querySelector(".workspace-notice")).toHaveTextContent(away);

    // Another folder's return leaves this one's words; its own return takes them away.
    act(() => shell.emit("folder-answering", { folder: "/nas/other", answering: true, message: null }));
    expect(document.querySelector(".workspace-notice")).toHaveTextContent(away);
    act(() => shell.emit("folder-answering", { folder: "/nas/show", answering: true, message: null }));
    expect(document.querySelector(".workspace-notice")).toBeNull();
  });

  it("gives way to an error of the user's action, and shows again once that is dismissed", async () => {
    const shell = shellWith();
    render(<App />);
    await openProjectThroughLaunch(shell, snapshot({}, { status: "completed" }));
    act(() => shell.emit("folder-answering", { folder: "/nas/show", answering: false, message: away }));
    act(() => shell.emit("process-error", { projectId: "p1", status: "completed", elapsedMs: 1, diskUsageBytes: 1, message: "It failed" }));
    expect(screen.getByRole("alert")).toHaveTextContent("It failed");
    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(document.querySelector(".workspace-notice")).toHaveTextContent(away);
  });
});

describe("App with an open project", () => {
  it("applies recording updates and segments of the open project only", async () => {
    const shell = shellWith();
    render(<App />);
    await openProjectThroughLaunch(shell, snapshot({ segments: [segment("s1", 0)], elapsedMs: 5000, diskUsageBytes: 1000 }, { status: "recording" }));

    act(() => shell.emit("recording-update", { projectId: "other", status: "failed", elapsedMs: 1, diskUsageBytes: 1, message: "Not ours" }));
    act(() => shell.emit("process-error", { projectId: "other", status: "failed", elapsedMs: 1, diskUsageBytes: 1, message: "Not ours either" }));
    expect(screen.queryByText("Not ours")).toBeNull();
    expect(screen.queryByText("Not ours either")).toBeNull();
    expect(document.querySelector(".workspace-notice")).toBeNull();

    act(() => shell.emit("recording-update", { projectId: "p1", status: "reconnecting", elapsedMs: 65_000, diskUsageBytes: 2048, message: "Reconnecting in 5 s" }));
    expect(screen.getByRole("status")).toHaveTextContent("Reconnecting in 5 s");
    expect(document.querySelector(".metric-time")).toHaveTextContent("00:01:05");
    expect(document.querySelector(".status-chip")).toHaveClass("reconnecting");
    expect(document.querySelector(".preview-reconnecting")).toHaveTextContent("Reconnecting to the stream");

    act(() => shell.emit("segment-completed", segment("s2", 65_000, 5000, 1024)));
    act(() => shell.emit("segment-completed", segment("s2", 65_000, 5000, 1024)));
    expect(document.querySelector(".metric-time")).toHaveTextContent("00:01:10");
    expect(screen.getByText("3.00 KB")).toBeInTheDocument();
    act(() => shell.emit("recording-update", { projectId: "p1", status: "recording", elapsedMs: 70_000, diskUsageBytes: 3072, message: "Stream reconnected" }));
    expect(document.querySelector(".preview-reconnecting")).toBeNull();
  });

  it("draws the gap of a reconnect as soon as the first segment after it arrives, keeping the selection", async () => {
    const shell = shellWith();
    render(<App />);
    const opened = snapshot({ segments: [segment("s1", 0)], clips: [clip("a"), clip("b")], elapsedMs: 5000 }, { status: "recording" });
    await openProjectThroughLaunch(shell, opened);
    act(() => shell.emit("segment-completed", segment("s2", 5000)));
    expect(shell.callsOf("get_project_snapshot")).toHaveLength(1);
    await userEvent.click(screen.getByRole("button", { name: "Select and edit Clip a" }));

    const gap = { id: "g1", projectId: "p1", startTimeMs: 10_000, endTimeMs: 14_000, reason: "Stream disconnected" };
    shell.answers.get_project_snapshot = snapshot({ segments: [segment("s1", 0), segment("s2", 5000), segment("s3", 14_000)], clips: [clip("a"), clip("b")], gaps: [gap] }, { status: "recording" });
    act(() => shell.emit("segment-completed", segment("s3", 14_000)));
    await waitFor(() => expect(document.querySelectorAll(".timeline-gap")).toHaveLength(1));
    expect(shell.callsOf("get_project_snapshot")).toHaveLength(2);
    expect(document.querySelector(".timeline-gap")).toHaveAttribute("title", "Stream disconnected");
    expect(document.querySelector(".timeline-clip.selected")).toHaveAccessibleName("Select and edit Clip a");

    // Segments that follow on without a hole ask for nothing.
    act(() => shell.emit("segment-completed", segment("s4", 19_000)));
    expect(shell.callsOf("get_project_snapshot")).toHaveLength(2);
  });

  it("shows a process error as an error notice that Dismiss clears, leaving the status message", async () => {
    const shell = shellWith();
    render(<App />);
    await openProjectThroughLaunch(shell, snapshot({}, { status: "recording" }));
    act(() => shell.emit("recording-update", { projectId: "p1", status: "recording", elapsedMs: 0, diskUsageBytes: 0, message: "Recording" }));
    act(() => shell.emit("process-error", { projectId: "p1", status: "failed", elapsedMs: 0, diskUsageBytes: 0, message: "External process failed: ffmpeg exited" }));
    expect(screen.getByRole("alert")).toHaveTextContent("External process failed: ffmpeg exited");
    expect(document.querySelector(".status-chip")).toHaveClass("failed");

    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
    // The status message of the same update stays: Dismiss does not clear it.
    expect(screen.getByRole("status")).toHaveTextContent("External process failed: ffmpeg exited");
  });

  it("shows a failed snapshot refresh in the workspace notice until dismissed", async () => {
    const shell = shellWith();
    render(<App />);
    await openProjectThroughLaunch(shell, snapshot({ recoveredInterruptedRecording: true }));
    shell.answers.get_project_snapshot = () => {
      throw "Database error: database is locked";
    };
    act(() => shell.emit("master-completed", { id: "m", projectId: "p1", status: "completed", progress: 1, outputPath: "/x.mp4", encodingPath: "stream_copy", error: null }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Database error: database is locked");

    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("status")).toHaveTextContent("Recovered completed segments from an interrupted recording.");
  });

  it.each([
    ["export-completed", { exportId: "e", clipId: "a", status: "canceled", progress: 0.3, outputPath: null, error: null }],
    ["master-completed", { id: "m", projectId: "p1", status: "completed", progress: 1, outputPath: "/x.mp4", encodingPath: "stream_copy", error: null }],
  ])("after %s asks only for what the jobs change, and keeps the rows it holds", async (event, payload) => {
    const shell = shellWith();
    render(<App />);
    await openProjectThroughLaunch(shell, snapshot({ clips: [clip("a")], segments: [segment("s1", 0), segment("s2", 5000)], elapsedMs: 10_000 }));
    const { clips, diskUsageBytes, previewUrl, previewKind, masterRecording, sourceSegmentsAvailable, fullRecordingSegmentIds } = snapshot({
      clips: [clip("a"), { ...clip("b"), title: "Made meanwhile" }],
    });
    shell.answers.get_project_snapshot = (args: Record<string, unknown>) =>
      args.outputsOnly === true
        ? { projectId: "p1", clips, diskUsageBytes, previewUrl, previewKind, masterRecording, sourceSegmentsAvailable, fullRecordingSegmentIds }
        : snapshot({}, { name: "a whole snapshot" });
    act(() => shell.emit(event, payload));
    expect(await screen.findByText("Made meanwhile")).toBeInTheDocument();
    expect(shell.callsOf("get_project_snapshot").at(-1)?.args).toEqual({ outputsOnly: true });
    expect(screen.queryByText("a whole snapshot")).toBeNull();
    expect(document.querySelector(".timeline-ruler")?.lastElementChild).toHaveTextContent("00:00:10");
  });

  it("a refresh that answers after the user went back to the launch view is not applied", async () => {
    const shell = shellWith();
    render(<App />);
    await openProjectThroughLaunch(shell, snapshot({}, { name: "first" }));
    const refresh = deferred<ProjectSnapshot>();
    shell.answers.get_project_snapshot = () => refresh.promise;
    act(() => shell.emit("export-completed", { exportId: "e", clipId: "a", status: "completed", progress: 1, outputPath: null, error: null }));
    await userEvent.click(screen.getByRole("button", { name: "New capture" }));
    await act(async () => refresh.resolve(snapshot({}, { name: "first" })));
    expect(screen.queryByText("first")).toBeNull();
    expect(screen.getByLabelText("Channel URL")).toHaveValue("");
  });

  it("New capture returns to a fresh launch view without probing again", async () => {
    const shell = shellWith();
    render(<App />);
    await screen.findByText("streamlink 6.0.0");
    await userEvent.type(screen.getByLabelText("Project name"), "typed");
    await openProjectThroughLaunch(shell, snapshot());
    await userEvent.click(screen.getByRole("button", { name: "New capture" }));
    expect(screen.getByLabelText("Project name")).toHaveValue("");
    expect(screen.getByLabelText("Reconnection limit")).toHaveValue("0");
    expect(screen.getByLabelText("Project storage")).toHaveValue("/home/user/Documents/Tarvo Projects");
    expect(screen.getByText("streamlink 6.0.0")).toBeInTheDocument();
    expect(shell.callsOf("dependency_status")).toHaveLength(1);
    // The back end is told, so that another window may open the project.
    expect(shell.callsOf("close_project")).toHaveLength(1);
  });

  it("keeps one account panel beside every view: open, with its content, across the switch", async () => {
    const shell = shellWith({
      account_status: {
        state: "signed_in",
        account: { name: "Ada", email: "ada@example.com", preferences: null, usage: null, providers: [] },
        userCode: null,
        expiresAt: null,
        intervalSeconds: null,
      },
    });
    render(<App />);
    await userEvent.click(screen.getByRole("button", { name: "Mobe Account" }));
    expect(await screen.findByRole("heading", { name: "Ada" })).toBeInTheDocument();
    await openProjectThroughLaunch(shell, snapshot());
    expect(screen.getByRole("region", { name: "Mobe Account" })).toHaveTextContent("ada@example.com");
    await userEvent.click(screen.getByRole("button", { name: "New capture" }));
    expect(screen.getByRole("region", { name: "Mobe Account" })).toHaveTextContent("ada@example.com");
    expect(screen.getByRole("button", { name: "Mobe Account" })).toHaveAttribute("aria-expanded", "true");
    expect(shell.callsOf("account_status")).toHaveLength(1);
  });

  it("stops a recording after the user confirms, and sends nothing when declined", async () => {
    const shell = shellWith({ stop_recording: snapshot({}, { status: "completed" }) });
    render(<App />);
    await openProjectThroughLaunch(shell, snapshot({}, { status: "recording" }));

    await userEvent.click(screen.getByRole("button", { name: /Stop/ }));
    expect(await answerQuestion(false)).toBe("Stop this recording? Completed segments and project data will be preserved.");
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(shell.callsOf("stop_recording")).toHaveLength(0);

    await userEvent.click(screen.getByRole("button", { name: /Stop/ }));
    expect(await answerQuestion(true)).toBe("Stop this recording? Completed segments and project data will be preserved.");
    expect(await screen.findByRole("button", { name: "New capture" })).toBeInTheDocument();
    expect(shell.callsOf("stop_recording")).toHaveLength(1);
  });

  it("removes every subscription when it goes away, also those still being registered", async () => {
    const shell = shellWith();
    const registrations: Array<ReturnType<typeof deferred<() => void>>> = [];
    const unlistened = vi.fn();
    shell.listen = () => {
      const registration = deferred<() => void>();
      registrations.push(registration);
      return registration.promise;
    };
    const { unmount } = render(<App />);
    expect(registrations).toHaveLength(10);
    await act(async () => registrations.slice(0, 4).forEach((r) => r.resolve(unlistened)));
    unmount();
    expect(unlistened).toHaveBeenCalledTimes(4);
    await act(async () => registrations.slice(4).forEach((r) => r.resolve(unlistened)));
    expect(unlistened).toHaveBeenCalledTimes(10);
  });
});

const recordingUpdate = (projectId: string, status: string, elapsedMs = 0, message: string | null = null) => ({
  projectId,
  status,
  elapsedMs,
  diskUsageBytes: elapsedMs * 10,
  message,
});

/** Resolves a channel in the launch view and presses Start recording; the start answers when the test says. */
async function startThroughLaunch(shell: FakeShell) {
  const answer = deferred<ProjectSnapshot>();
  shell.answers.detect_source = { platform: "twitch", channelName: "somechannel", originalUrl: "https://www.twitch.tv/somechannel", normalizedUrl: "https://www.twitch.tv/somechannel" };
  shell.answers.resolve_qualities = { isLive: true, variants: [{ name: "best" }], message: null };
  shell.answers.start_recording = () => answer.promise;
  await screen.findByText("streamlink 6.0.0");
  await userEvent.type(screen.getByLabelText("Channel URL"), "https://www.twitch.tv/somechannel");
  await userEvent.click(screen.getByRole("button", { name: /Resolve/ }));
  await waitFor(() => expect(screen.getByRole("button", { name: /Start recording/ })).toBeEnabled());
  await userEvent.click(screen.getByRole("button", { name: /Start recording/ }));
  return answer;
}

// What start_recording answers: the new project as it was created, before its recording began.
const createdProject = () => snapshot({ sourceSegmentsAvailable: false }, { id: "new", name: "new show", status: "ready" });

describe("App and a recording the back end runs", () => {
  it.each([
    ["the reports that came before the answer", ["starting", "recording"], "recording"],
    ["a starting recording when none came yet", [], "starting"],
  ])("a started recording shows %s, with Stop and no full-recording card", async (_what, reported, shown) => {
    const shell = shellWith();
    render(<App />);
    const answer = await startThroughLaunch(shell);
    // Reports of another project before it are not this recording's.
    act(() => shell.emit("recording-update", recordingUpdate("old", "stopped")));
    for (const status of reported) act(() => shell.emit("recording-update", recordingUpdate("new", status)));
    await act(async () => answer.resolve(createdProject()));

    expect(await screen.findByText("new show")).toBeInTheDocument();
    expect(document.querySelector(".status-chip")).toHaveClass(shown);
    expect(screen.getByRole("button", { name: /Stop/ })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "New capture" })).toBeNull();
    expect(screen.queryByRole("region", { name: "Full recording" })).toBeNull();

    act(() => shell.emit("recording-update", recordingUpdate("new", "recording", 6000)));
    expect(document.querySelector(".status-chip")).toHaveClass("recording");
    expect(document.querySelector(".metric-time")).toHaveTextContent("00:00:06");
  });

  it("a recording that failed before its start answered shows as failed", async () => {
    const shell = shellWith();
    render(<App />);
    const answer = await startThroughLaunch(shell);
    act(() => shell.emit("recording-update", recordingUpdate("new", "starting")));
    act(() => shell.emit("process-error", recordingUpdate("new", "failed", 0, "External process failed: streamlink exited")));
    await act(async () => answer.resolve(createdProject()));
    expect(await screen.findByText("new show")).toBeInTheDocument();
    expect(document.querySelector(".status-chip")).toHaveClass("failed");
    expect(screen.getByRole("button", { name: "New capture" })).toBeInTheDocument();
  });

  it("the launch view leads back to a recording that runs without a workspace", async () => {
    const shell = shellWith();
    render(<App />);
    await screen.findByText("streamlink 6.0.0");
    expect(screen.queryByText(/Recording in progress/)).toBeNull();

    // The back end records a project that no workspace shows (started elsewhere, or left behind).
    const running = snapshot({ elapsedMs: 12_000 }, { id: "hidden", name: "hidden show", status: "recording" });
    shell.answers.get_project_snapshot = running;
    act(() => shell.emit("recording-update", recordingUpdate("hidden", "recording", 12_000)));
    const notice = await screen.findByRole("status");
    expect(notice).toHaveTextContent("Recording in progress: hidden show");

    await userEvent.click(screen.getByRole("button", { name: /Back to recording/ }));
    expect(await screen.findByText("hidden show")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Stop/ })).toBeEnabled();
    expect(document.querySelector(".status-chip")).toHaveClass("recording");
  });

  it("the launch view forgets a recording once it reports its end", async () => {
    const shell = shellWith();
    render(<App />);
    await screen.findByText("streamlink 6.0.0");
    shell.answers.get_project_snapshot = snapshot({}, { id: "hidden", name: "hidden show", status: "recording" });
    act(() => shell.emit("recording-update", recordingUpdate("hidden", "recording")));
    await screen.findByText(/Recording in progress/);
    act(() => shell.emit("recording-update", recordingUpdate("hidden", "stopped")));
    expect(screen.queryByText(/Recording in progress/)).toBeNull();
  });

  it("New capture looks again: a project that is not recording offers no way back", async () => {
    const shell = shellWith();
    render(<App />);
    await openProjectThroughLaunch(shell, snapshot({}, { status: "completed", name: "done show" }));
    shell.answers.get_project_snapshot = snapshot({}, { status: "completed", name: "done show" });
    const asked = shell.callsOf("get_project_snapshot").length;
    await userEvent.click(screen.getByRole("button", { name: "New capture" }));
    await waitFor(() => expect(shell.callsOf("get_project_snapshot").length).toBe(asked + 1));
    expect(screen.queryByText(/Recording in progress/)).toBeNull();
  });
});

describe("ErrorBoundary", () => {
  it("replaces the interface with the fatal screen and logs the failure", () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    function Broken(): never {
      throw new Error("Cannot read properties of undefined (reading 'clips')");
    }
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByText("Interface error")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Tarvo needs to reload" })).toBeInTheDocument();
    expect(screen.getByText("Cannot read properties of undefined (reading 'clips')")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Reload application" })).toHaveClass("primary-button");
    expect(logged.mock.calls.some((call) => call[0] === "Tarvo interface error")).toBe(true);
  });
});
