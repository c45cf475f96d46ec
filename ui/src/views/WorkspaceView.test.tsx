import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useReducer, type Dispatch } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Clip, Marker, ProjectSnapshot } from "../state/records";
import { initialUiState, uiReducer, type UiAction } from "../state/uiReducer";
import { deferred, FakeShell } from "../test/fakeShell";
import { clip, marker, segment, snapshot } from "../test/fixtures";
import { answerQuestion } from "../test/question";
import { runAction, WorkspaceView } from "./WorkspaceView";

const twoSegments = [segment("s1", 0, 5000), segment("s2", 5000, 5000)];

let sendToWorkspace: Dispatch<UiAction> = () => undefined;

function Harness({ project, onNewCapture = () => undefined }: { project: ProjectSnapshot; onNewCapture?: () => void }) {
  const [state, dispatch] = useReducer(uiReducer, uiReducer(initialUiState, { type: "open", snapshot: project }));
  sendToWorkspace = dispatch;
  return <WorkspaceView state={state} dispatch={dispatch} exportUpdates={{}} onSnapshot={async () => undefined} onNewCapture={onNewCapture} />;
}

let markerCount = 0;
function answeringShell(answers: Record<string, unknown> = {}) {
  markerCount = 0;
  return new FakeShell({
    create_retrospective_clip: (args: Record<string, unknown>) => ({ ...clip(`retro-${args.seconds}`, 0, 5000), title: `Last ${args.seconds}` }),
    start_manual_clip: (args: Record<string, unknown>) => args.timestampMs,
    end_manual_clip: (args: Record<string, unknown>) => ({ ...clip("manual", 1000, args.timestampMs as number), title: "Manual" }),
    add_marker: (args: Record<string, unknown>) => {
      const request = args.request as Marker;
      markerCount += 1;
      return { ...request, id: `m${markerCount}`, text: request.text.trim() };
    },
    cancel_manual_clip: null,
    start_export: "export-1",
    stop_recording: snapshot({ segments: twoSegments, elapsedMs: 10_000 }, { status: "stopped" }),
    ...answers,
  });
}

async function renderWorkspace(project: ProjectSnapshot) {
  const view = render(<Harness project={project} />);
  // The stand-in player parses its playlist at once.
  await act(async () => undefined);
  const video = view.container.querySelector("video")!;
  return { ...view, video };
}

/** The player reports a position, as the video element's time update does. */
function playAt(video: HTMLVideoElement, seconds: number) {
  video.currentTime = seconds;
  act(() => {
    video.dispatchEvent(new Event("timeupdate"));
  });
}

const press = (key: string, init: KeyboardEventInit = {}) => fireEvent.keyDown(window, { key, ...init });
const settle = () => act(async () => undefined);
const commands = (shell: FakeShell) => shell.calls.map((call) => call.command);

afterEach(() => {
  vi.restoreAllMocks();
});

describe("WorkspaceView without segments", () => {
  it("disables the action bar and the clip keys, while M, N and P still work", async () => {
    const shell = answeringShell();
    await renderWorkspace(snapshot());
    const bar = screen.getByRole("navigation", { name: "Timeline actions" });
    for (const button of bar.querySelectorAll("button")) expect(button).toBeDisabled();
    for (const key of ["1", "2", "3", "c"]) press(key);
    await settle();
    expect(commands(shell)).toEqual([]);

    press("p");
    await settle();
    expect(shell.callsOf("add_marker")[0].args).toEqual({
      request: { timestampMs: 0, markerType: "priority_moment", text: "Priority moment", priority: 3 },
    });
    press("m");
    expect(screen.getByRole("dialog", { name: "Add marker" })).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    press("n");
    expect(screen.getByRole("dialog", { name: "Add note" })).toBeInTheDocument();
  });
});

describe("WorkspaceView actions", () => {
  const project = () => snapshot({ segments: twoSegments, elapsedMs: 10_000 });

  it("1, 2, 3 and the buttons make retrospective clips at the playback position, each selected", async () => {
    const shell = answeringShell();
    const { video } = await renderWorkspace(project());
    playAt(video, 7.4);
    press("1");
    press("2");
    await settle();
    await userEvent.click(screen.getByRole("button", { name: /Last 2m/ }));
    await settle();
    expect(shell.callsOf("create_retrospective_clip").map((call) => call.args)).toEqual([
      { currentTimeMs: 7400, seconds: 30 },
      { currentTimeMs: 7400, seconds: 60 },
      { currentTimeMs: 7400, seconds: 120 },
    ]);
    expect(screen.getByRole("button", { name: "Select and edit Last 120" })).toHaveClass("selected");
  });

  it("C twice makes a manual clip with its start and end markers", async () => {
    const user = userEvent.setup();
    const shell = answeringShell();
    const { video } = await renderWorkspace(project());
    playAt(video, 1);
    press("C", { shiftKey: true });
    await settle();
    expect(shell.callsOf("start_manual_clip")[0].args).toEqual({ timestampMs: 1000 });
    expect(shell.callsOf("add_marker")[0].args).toEqual({ request: { timestampMs: 1000, markerType: "clip_start", text: "Manual clip start", priority: 0 } });
    const manual = screen.getByRole("button", { name: /End clip/ });
    expect(manual).toHaveClass("active");
    expect(screen.getByText("IN")).toBeInTheDocument();

    playAt(video, 6);
    await user.click(manual);
    await settle();
    expect(shell.callsOf("end_manual_clip")[0].args).toEqual({ timestampMs: 6000 });
    expect(shell.callsOf("add_marker")[1].args).toEqual({ request: { timestampMs: 6000, markerType: "clip_end", text: "Manual clip end", priority: 0 } });
    expect(screen.getByRole("button", { name: /Start clip/ })).not.toHaveClass("active");
    expect(screen.queryByText("IN")).toBeNull();
    expect(screen.getByRole("button", { name: "Select and edit Manual" })).toHaveClass("selected");
    expect(screen.getByText("Manual clip end")).toBeInTheDocument();
  });

  it("a failed end clears the IN point, as the back end has, so the next C starts afresh", async () => {
    const shell = answeringShell({
      end_manual_clip: () => {
        throw "Clip end must be after its start within the recorded timeline";
      },
    });
    const { video } = await renderWorkspace(project());
    playAt(video, 3);
    press("c");
    await settle();
    press("c");
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Clip end must be after its start within the recorded timeline");
    expect(screen.getByRole("button", { name: /Start clip/ })).toBeInTheDocument();
    expect(screen.queryByText("IN")).toBeNull();
    press("c");
    await settle();
    expect(commands(shell).filter((name) => name.endsWith("manual_clip"))).toEqual(["start_manual_clip", "end_manual_clip", "start_manual_clip"]);
    // The end clip's marker is not sent for a clip that was not made.
    expect(shell.callsOf("add_marker").map((call) => (call.args.request as Marker).markerType)).toEqual(["clip_start", "clip_start"]);
  });

  it("keeps the IN point while the end is under way, and clears it when the end is stored but its marker fails", async () => {
    const end = deferred<Clip>();
    const shell = answeringShell({ end_manual_clip: () => end.promise });
    const { video } = await renderWorkspace(project());
    press("c");
    await settle();
    playAt(video, 4);
    press("c");
    await settle();
    expect(screen.getByText("IN")).toBeInTheDocument();
    shell.answers.add_marker = () => {
      throw "Project is not open";
    };
    await act(async () => end.resolve({ ...clip("manual", 0, 4000), title: "Manual" }));
    expect(screen.queryByText("IN")).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent("Project is not open");
    expect(screen.getByRole("button", { name: "Select and edit Manual" })).toBeInTheDocument();
  });

  it("a failed start marker leaves the clip started", async () => {
    answeringShell({
      add_marker: () => {
        throw new Error("");
      },
    });
    await renderWorkspace(project());
    press("c");
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Operation failed");
    expect(screen.getByRole("button", { name: /End clip/ })).toBeInTheDocument();
  });

  it("leaving the workspace with an IN point cancels it in the back end; without one it sends nothing", async () => {
    const shell = answeringShell();
    const first = await renderWorkspace(project());
    first.unmount();
    expect(shell.callsOf("cancel_manual_clip")).toHaveLength(0);

    const second = await renderWorkspace(project());
    press("c");
    await settle();
    second.unmount();
    expect(shell.callsOf("cancel_manual_clip")).toHaveLength(1);
  });

  it("a start that answers after the workspace was left is cancelled in the back end, without its marker", async () => {
    const start = deferred<number>();
    const shell = answeringShell({ start_manual_clip: () => start.promise });
    const view = await renderWorkspace(project());
    press("c");
    await settle();
    view.unmount();
    expect(shell.callsOf("cancel_manual_clip")).toHaveLength(0);
    await act(async () => start.resolve(1000));
    expect(commands(shell)).toEqual(["start_manual_clip", "cancel_manual_clip"]);
  });

  it("a workspace of a running recording clears an IN point the back end may hold from before", async () => {
    const shell = answeringShell();
    await renderWorkspace(snapshot({ segments: twoSegments, elapsedMs: 10_000 }, { status: "recording" }));
    expect(commands(shell)).toEqual(["cancel_manual_clip"]);
    press("c");
    await settle();
    expect(commands(shell)).toEqual(["cancel_manual_clip", "start_manual_clip", "add_marker"]);
  });

  it("a confirmed Stop drops the IN point here and in the back end", async () => {
    const shell = answeringShell();
    await renderWorkspace(snapshot({ segments: twoSegments, elapsedMs: 10_000 }, { status: "recording" }));
    press("c");
    await settle();
    await userEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(await answerQuestion(true)).toBe("Stop this recording? Completed segments and project data will be preserved.");
    await settle();
    expect(commands(shell)).toEqual(["cancel_manual_clip", "start_manual_clip", "add_marker", "stop_recording", "cancel_manual_clip"]);
    expect(screen.getByRole("button", { name: "New capture" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Start clip/ })).toBeInTheDocument();
  });

  it("withdraws the Stop question when the recording ends by itself while it is shown", async () => {
    const shell = answeringShell();
    await renderWorkspace(snapshot({ segments: twoSegments, elapsedMs: 10_000 }, { status: "recording" }));
    await userEvent.click(screen.getByRole("button", { name: "Stop" }));
    await screen.findByRole("alertdialog", { name: "Tarvo" });
    act(() => sendToWorkspace({ type: "recording", update: { projectId: "p1", status: "failed", elapsedMs: 10_000, diskUsageBytes: 0, message: "The disk is full" } }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    await settle();
    expect(shell.callsOf("stop_recording")).toHaveLength(0);
  });

  it("Ctrl+Enter exports the selected clip; with none selected it sends nothing", async () => {
    const shell = answeringShell();
    const first = await renderWorkspace(snapshot({ segments: twoSegments, elapsedMs: 10_000, clips: [clip("a"), clip("b")] }));
    press("Enter", { ctrlKey: true });
    press("Enter");
    await settle();
    expect(shell.callsOf("start_export").map((call) => call.args)).toEqual([{ clipId: "b" }]);

    first.unmount();
    shell.calls = [];
    await renderWorkspace(snapshot({ segments: twoSegments, elapsedMs: 10_000 }));
    press("Enter", { ctrlKey: true });
    await settle();
    expect(shell.callsOf("start_export")).toHaveLength(0);
  });

  it("N opens the note dialog, whose typing is no shortcut, and Ctrl+Enter there saves at the position of that moment", async () => {
    const user = userEvent.setup();
    const shell = answeringShell();
    const { video } = await renderWorkspace(project());
    playAt(video, 1);
    press("n");
    const dialog = screen.getByRole("dialog", { name: "Add note" });
    await user.type(screen.getByRole("textbox"), "1 2 c p");
    playAt(video, 3.25);
    expect(dialog).toHaveTextContent("00:00:03.25 · local timeline");
    await user.keyboard("{Control>}{Enter}{/Control}");
    await settle();
    expect(commands(shell)).toEqual(["add_marker"]);
    expect(shell.callsOf("add_marker")[0].args).toEqual({ request: { timestampMs: 3250, markerType: "note", text: "1 2 c p", priority: 0 } });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByText("1 2 c p")).toBeInTheDocument();
  });

  it("a refused note stays in the list with its text and why, not in the notice; saved again, it joins the list", async () => {
    const user = userEvent.setup();
    const shell = answeringShell({ add_marker: () => Promise.reject("Project is not open") });
    await renderWorkspace(project());
    press("m");
    await user.type(screen.getByRole("textbox"), "corner");
    await user.click(screen.getByRole("button", { name: "Save marker" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(await screen.findByRole("alert")).toHaveTextContent("Not saved: Project is not open");
    expect(document.querySelector(".marker-row.refused .marker-copy")).toHaveTextContent("corner");
    expect(document.querySelector(".workspace-notice")).toBeNull();

    shell.answers.add_marker = (args: Record<string, unknown>) => ({ ...(args.request as Marker), id: "m-corner" });
    await user.click(screen.getByRole("button", { name: "Save marker again" }));
    await settle();
    expect(shell.callsOf("add_marker")).toHaveLength(2);
    expect(document.querySelector(".marker-row.pending")).toBeNull();
    expect(screen.getByText("corner")).toBeInTheDocument();
  });

  it("a note typed while a marker waits gets its own dialog, and each is saved once with its own text", async () => {
    const user = userEvent.setup();
    const saves: ReturnType<typeof deferred<Marker>>[] = [];
    const shell = answeringShell({
      add_marker: () => {
        saves.push(deferred<Marker>());
        return saves[saves.length - 1].promise;
      },
    });
    await renderWorkspace(project());
    press("m");
    await user.type(screen.getByRole("textbox"), "first marker");
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(screen.queryByRole("dialog")).toBeNull();
    // The next keys go where the user means them: N opens the note dialog, the text goes into it.
    await user.keyboard("n");
    expect(screen.getByRole("dialog", { name: "Add note" })).toBeInTheDocument();
    await user.keyboard("second note");
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(screen.queryByRole("dialog")).toBeNull();
    const requests = shell.callsOf("add_marker").map((call) => call.args.request as Marker);
    expect(requests.map((request) => [request.markerType, request.text])).toEqual([
      ["marker", "first marker"],
      ["note", "second note"],
    ]);
    expect([...document.querySelectorAll(".marker-row.pending .marker-copy")].map((row) => row.textContent)).toEqual(["second note", "first marker"]);

    // Answered out of order while a third dialog is open, each joins the list as its waiting row goes;
    // the open dialog and its text are left alone.
    await user.keyboard("m");
    await user.keyboard("third, not saved yet");
    await act(async () => saves[1].resolve({ ...requests[1], id: "m-note" }));
    expect([...document.querySelectorAll(".marker-row.pending .marker-copy")].map((row) => row.textContent)).toEqual(["first marker"]);
    await act(async () => saves[0].resolve({ ...requests[0], id: "m-marker" }));
    expect(document.querySelector(".marker-row.pending")).toBeNull();
    expect([...document.querySelectorAll(".marker-copy")].map((row) => row.textContent).sort()).toEqual(["first marker", "second note"]);
    expect(screen.getByRole("dialog", { name: "Add marker" })).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Add marker" })).toHaveValue("third, not saved yet");
  });

  it("the open dialog holds the keyboard: Tab goes round its controls, the page behind is inert, and the focus comes back", async () => {
    const user = userEvent.setup();
    const shell = answeringShell();
    const { video } = await renderWorkspace(project());
    const addNote = screen.getByRole("button", { name: /Add note/ });
    await user.click(addNote);
    const dialog = screen.getByRole("dialog", { name: "Add note" });
    const field = screen.getByRole("textbox", { name: "Add note" });
    const close = screen.getByRole("button", { name: "Close" });
    expect(field).toHaveFocus();
    // Save is disabled while the text is empty: the text area is the last stop, then Close again.
    await user.tab();
    expect(close).toHaveFocus();
    await user.tab({ shift: true });
    expect(field).toHaveFocus();
    await user.type(field, "seen");
    const save = screen.getByRole("button", { name: "Save note" });
    await user.tab();
    expect(save).toHaveFocus();
    await user.tab();
    expect(close).toHaveFocus();
    await user.tab({ shift: true });
    expect(save).toHaveFocus();
    // Behind the dialog nothing takes the focus or a press; a key on the dialog's button is no shortcut.
    for (const behind of [".workspace-header", ".workspace-grid", ".timeline-section", ".action-bar"]) {
      expect(document.querySelector(behind)!.closest("[inert]")).not.toBeNull();
    }
    expect(dialog.closest("[inert]")).toBeNull();
    const wasPaused = video.paused;
    fireEvent.keyDown(save, { key: " " });
    fireEvent.keyDown(save, { key: "1" });
    await settle();
    expect(video.paused).toBe(wasPaused);
    expect(commands(shell)).toEqual([]);

    await user.click(close);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector("[inert]")).toBeNull();
    expect(addNote).toHaveFocus();
  });

  it("no key acts on the page behind the open dialog, also when a press on the dialog's text left the focus nowhere", async () => {
    const user = userEvent.setup();
    const shell = answeringShell();
    const { video } = await renderWorkspace(project());
    await user.click(screen.getByRole("button", { name: /Add note/ }));
    // A press on the dialog's title, which takes no focus: the field loses it to the page.
    await user.click(screen.getByRole("heading", { name: "Add note" }));
    expect(document.activeElement).toBe(document.body);
    const wasPaused = video.paused;
    for (const key of ["1", "c", "p", " ", "l", "m"]) press(key);
    press("Enter", { ctrlKey: true });
    await settle();
    expect(commands(shell)).toEqual([]);
    expect(video.paused).toBe(wasPaused);
    expect(screen.getByRole("dialog", { name: "Add note" })).toBeInTheDocument();

    // Closed, the keys act again.
    await user.click(screen.getByRole("button", { name: "Close" }));
    press("p");
    await settle();
    expect(commands(shell)).toEqual(["add_marker"]);
  });

  it("Space, J, K and L drive the player", async () => {
    answeringShell();
    const { video } = await renderWorkspace(project());
    expect(video.paused).toBe(false);
    press(" ");
    expect(video.paused).toBe(true);
    expect(screen.getByRole("button", { name: "Play" })).toBeInTheDocument();
    press(" ");
    expect(video.paused).toBe(false);
    expect(screen.getByRole("button", { name: "Pause" })).toBeInTheDocument();
    video.currentTime = 8;
    press("j");
    expect(video.currentTime).toBe(3);
    press("l");
    expect(video.currentTime).toBe(8);
    press("k");
    expect(video.paused).toBe(true);
  });

  it("marker edits and deletions from the notes panel go to the back end and show the stored record", async () => {
    const user = userEvent.setup();
    const stored = marker("a", 2000, "old");
    const shell = answeringShell({
      update_marker: (args: Record<string, unknown>) => ({ ...stored, text: ((args.request as Marker).text as string).trim() }),
      delete_marker: null,
    });
    await renderWorkspace(snapshot({ segments: twoSegments, elapsedMs: 10_000, markers: [stored] }));
    await user.click(screen.getByRole("button", { name: "Edit marker" }));
    await user.clear(screen.getByRole("textbox"));
    await user.type(screen.getByRole("textbox"), " new {Enter}");
    expect(shell.callsOf("update_marker")[0].args).toEqual({ request: { id: "a", timestampMs: 2000, markerType: "marker", text: " new ", priority: 0 } });
    expect(await screen.findByRole("button", { name: "new" })).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Delete marker" }));
    await settle();
    expect(shell.callsOf("delete_marker")[0].args).toEqual({ id: "a" });
    expect(screen.getByText("No notes yet. Press N at the moment you want to remember.")).toBeInTheDocument();
  });

  it("a dragged range is saved with the clip's title and notes and no editor state", async () => {
    const stored = { ...clip("a", 1000, 3000), notes: "keep" };
    const shell = answeringShell({ update_clip: (args: Record<string, unknown>) => ({ ...stored, ...(args.request as object) }) });
    await renderWorkspace(snapshot({ segments: twoSegments, elapsedMs: 10_000, clips: [stored] }));
    const track = screen.getByRole("slider", { name: "Recording timeline" });
    track.getBoundingClientRect = () => ({ left: 0, width: 1000, top: 0, height: 33, right: 1000, bottom: 33, x: 0, y: 0, toJSON: () => ({}) });
    const body = screen.getByRole("button", { name: "Select and edit Clip a" });
    fireEvent.pointerDown(body, { pointerId: 1, clientX: 200 });
    fireEvent.pointerMove(body, { pointerId: 1, clientX: 300 });
    fireEvent.pointerUp(body, { pointerId: 1, clientX: 300 });
    await settle();
    expect(shell.callsOf("update_clip")[0].args).toEqual({ request: { id: "a", startTimeMs: 2000, endTimeMs: 4000, title: "Clip a", notes: "keep" } });
  });

  it("Dismiss clears an error and leaves a status message, which a later error covers again", async () => {
    answeringShell({
      create_retrospective_clip: () => {
        throw "No completed recording segments are available yet";
      },
    });
    await renderWorkspace({ ...project(), recoveredInterruptedRecording: true });
    expect(document.querySelector(".workspace-notice")).toHaveAttribute("role", "status");
    expect(document.querySelector(".workspace-notice")).toHaveTextContent("Recovered completed segments from an interrupted recording.");
    press("1");
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("No completed recording segments are available yet");
    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector(".workspace-notice")).toHaveTextContent("Recovered completed segments from an interrupted recording.");
  });
});

describe("runAction", () => {
  it.each([
    ["a text of the back end", () => Promise.reject(new Error("Marker was not found")), "Marker was not found"],
    ["an error without a message", () => Promise.reject(new Error("")), "Operation failed"],
    ["a failure that is no error", () => Promise.reject(42), "Operation failed"],
    ["success", () => Promise.resolve(), null],
  ])("clears the error first, then shows %s", async (_label, action, shown) => {
    const set = vi.fn();
    await expect(runAction(action, set)).resolves.toBeUndefined();
    expect(set.mock.calls[0]).toEqual([null]);
    expect(set.mock.calls.at(-1)).toEqual([shown]);
  });

  it("a workspace action that fails leaves the rest as it was", async () => {
    answeringShell({
      create_retrospective_clip: () => {
        throw "Retrospective clips must be 30, 60, or 120 seconds";
      },
    });
    await renderWorkspace(snapshot({ segments: twoSegments, elapsedMs: 10_000 }));
    press("3");
    await waitFor(() => expect(screen.getByRole("alert")).toHaveTextContent("Retrospective clips must be 30, 60, or 120 seconds"));
    expect(document.querySelectorAll(".timeline-clip")).toHaveLength(0);
  });
});
