// The clip queue, the inspector, the full-recording card and the clip editor inside the workspace,
// fed by the back end's export and full-recording events through App.
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import type { Clip, ExportProgress, MasterRecording, ProjectSnapshot } from "../state/records";
import { deferred, FakeShell } from "../test/fakeShell";
import { clip, segment, snapshot } from "../test/fixtures";
import { answerQuestion } from "../test/question";

function shellWith(answers: Record<string, unknown> = {}) {
  return new FakeShell({
    dependency_status: [],
    default_storage_location: "/home/user/Documents/Tarvo Projects",
    get_project_snapshot: () => {
      throw "Project is not open";
    },
    get_clip_media_info: { width: 320, height: 180, frameRate: 30, rotation: 0 },
    ...answers,
  });
}

async function openProject(shell: FakeShell, project: ProjectSnapshot) {
  shell.answers.open_project = project;
  shell.dialogAnswers.push("/projects/show");
  await userEvent.click(await screen.findByRole("button", { name: /Open project/ }));
  await screen.findByText(project.project.name);
}

const progress = (status: ExportProgress["status"], value: number, clipId = "a"): ExportProgress => ({
  exportId: "e1",
  clipId,
  status,
  progress: value,
  outputPath: status === "completed" ? "/p/exports/Clip a.mp4" : null,
  error: null,
});

const queueRow = (title: string) => screen.getByRole("button", { name: `${title}. Press Enter or double-click to review.` });
const inspector = () => within(screen.getByRole("heading", { name: "Selected clip" }).closest("section")!);

afterEach(() => {
  vi.restoreAllMocks();
});

describe("exports in the workspace", () => {
  it("a canceled export shows as ready again, and a completed one as exported", async () => {
    const record = clip("a", 0, 5000);
    const project = snapshot({ clips: [record], segments: [segment("s1", 0)], elapsedMs: 5000 });
    const shell = shellWith({ start_export: "e1", cancel_export: null });
    render(<App />);
    await openProject(shell, project);

    await userEvent.click(inspector().getByRole("button", { name: "Export MP4" }));
    expect(shell.callsOf("start_export").map((call) => call.args)).toEqual([{ clipId: "a" }]);
    act(() => shell.emit("export-progress", progress("exporting", 0.3)));
    expect(within(queueRow("Clip a")).getByText("30%")).toBeInTheDocument();
    expect(inspector().getByRole("button", { name: "Delete" })).toBeDisabled();

    shell.answers.get_project_snapshot = snapshot({ ...project, clips: [{ ...record, exportStatus: "canceled" }] });
    await userEvent.click(inspector().getByRole("button", { name: "Cancel 30%" }));
    expect(shell.callsOf("cancel_export").map((call) => call.args)).toEqual([{ exportId: "e1" }]);
    // The job ends with "export-completed" carrying the status "canceled", and nothing else.
    act(() => shell.emit("export-completed", progress("canceled", 0.3)));
    await waitFor(() => expect(within(queueRow("Clip a")).getByText("Ready")).toBeInTheDocument());
    expect(inspector().getByRole("button", { name: "Export MP4" })).toBeEnabled();
    expect(inspector().getByRole("button", { name: "Delete" })).toBeEnabled();

    await userEvent.click(inspector().getByRole("button", { name: "Export MP4" }));
    act(() => shell.emit("export-progress", progress("exporting", 0.8)));
    shell.answers.get_project_snapshot = snapshot({ ...project, clips: [{ ...record, exportStatus: "completed", exportPath: "/p/exports/Clip a.mp4" }] });
    act(() => shell.emit("export-progress", progress("completed", 1)));
    act(() => shell.emit("export-completed", progress("completed", 1)));
    await waitFor(() => expect(within(queueRow("Clip a")).getByText("Exported")).toBeInTheDocument());
    expect(inspector().getByRole("button", { name: "Show file" })).toBeInTheDocument();
  });

  it("three clips exported in a row each start, while the first one's start is still answering", async () => {
    const clips = [clip("a", 0, 5000), clip("b", 5000, 10000), clip("c", 10000, 15000)];
    const firstStart = deferred<string>();
    const shell = shellWith({ start_export: (args: Record<string, unknown>) => (args.clipId === "a" ? firstStart.promise : `e-${args.clipId}`) });
    render(<App />);
    await openProject(shell, snapshot({ clips, segments: [segment("s1", 0)], elapsedMs: 15000 }));

    for (const title of ["Clip a", "Clip b", "Clip c"]) {
      await userEvent.click(queueRow(title));
      await userEvent.click(inspector().getByRole("button", { name: "Export MP4" }));
    }
    expect(shell.callsOf("start_export").map((call) => call.args)).toEqual([{ clipId: "a" }, { clipId: "b" }, { clipId: "c" }]);
    // The clip whose start is still answering says so instead of offering a second start.
    await userEvent.click(queueRow("Clip a"));
    expect(inspector().getByRole("button", { name: "Starting export…" })).toBeDisabled();
    // Answered, it stays so until the new export's first event.
    await act(async () => firstStart.resolve("e-a"));
    expect(inspector().getByRole("button", { name: "Starting export…" })).toBeDisabled();
    act(() => shell.emit("export-progress", { ...progress("exporting", 0), exportId: "e-a", clipId: "a" }));
    expect(inspector().getByRole("button", { name: "Cancel 0%" })).toBeEnabled();
    expect(shell.callsOf("start_export")).toHaveLength(3);
  });

  it("an export that reports before its start answers gives the other buttons back in the same view, also the clip's second export", async () => {
    const record = clip("a", 0, 5000);
    const project = snapshot({ clips: [record], segments: [segment("s1", 0)], elapsedMs: 5000 });
    let start = deferred<string>();
    const shell = shellWith({ start_export: () => start.promise });
    render(<App />);
    await openProject(shell, project);
    for (const exportId of ["e1", "e2"]) {
      await userEvent.click(inspector().getByRole("button", { name: "Export MP4" }));
      expect(inspector().getByRole("button", { name: "Save" })).toBeDisabled();
      act(() => shell.emit("export-progress", { ...progress("exporting", 0), exportId }));
      for (const name of ["Cancel 0%", "Edit clip", "Save"]) expect(inspector().getByRole("button", { name })).toBeEnabled();
      expect(inspector().getByRole("button", { name: "Delete" })).toBeDisabled();
      await act(async () => start.resolve(exportId));
      expect(inspector().getByRole("button", { name: "Cancel 0%" })).toBeEnabled();
      start = deferred<string>();
      shell.answers.get_project_snapshot = snapshot({ ...project, clips: [{ ...record, exportStatus: "completed", exportPath: "/p/exports/Clip a.mp4" }] });
      act(() => shell.emit("export-progress", { ...progress("completed", 1), exportId }));
      act(() => shell.emit("export-completed", { ...progress("completed", 1), exportId }));
      await waitFor(() => expect(within(queueRow("Clip a")).getByText("Exported")).toBeInTheDocument());
    }
  });

  it("export progress does not wipe what the user is typing in the inspector", async () => {
    const shell = shellWith({ start_export: "e1" });
    render(<App />);
    await openProject(shell, snapshot({ clips: [clip("a", 0, 5000)], segments: [segment("s1", 0)], elapsedMs: 5000 }));
    const title = inspector().getByLabelText("Title");
    await userEvent.clear(title);
    await userEvent.type(title, "Typed while exporting");
    for (const value of [0.1, 0.2, 0.3]) act(() => shell.emit("export-progress", progress("exporting", value)));
    expect(title).toHaveValue("Typed while exporting");
  });
});

describe("the selection while exports finish", () => {
  it("another clip's finished export keeps the selected clip and what the user is typing in it", async () => {
    const clips = [clip("a", 0, 5000), clip("b", 5000, 10000)];
    const project = snapshot({ clips, segments: [segment("s1", 0, 10000)], elapsedMs: 10000 });
    const shell = shellWith({ start_export: "e2" });
    render(<App />);
    await openProject(shell, project);
    await userEvent.click(queueRow("Clip a"));
    const title = inspector().getByLabelText("Title");
    await userEvent.type(title, " — the save");

    // Clip b's export finishes; the page fetches the project again.
    shell.answers.get_project_snapshot = snapshot({ ...project, clips: [clips[0], { ...clips[1], exportStatus: "completed", exportPath: "/p/exports/Clip b.mp4" }] });
    act(() => shell.emit("export-completed", { ...progress("completed", 1, "b"), exportId: "e1" }));
    await waitFor(() => expect(within(queueRow("Clip b")).getByText("Exported")).toBeInTheDocument());

    expect(queueRow("Clip a")).toHaveClass("selected");
    expect(inspector().getByLabelText("Title")).toHaveValue("Clip a — the save");
    await userEvent.click(inspector().getByRole("button", { name: "Export MP4" }));
    expect(shell.callsOf("start_export").map((call) => call.args)).toEqual([{ clipId: "a" }]);
  });

  it("a clip made while a refresh was under way stays in the list and selected", async () => {
    const project = snapshot({ clips: [clip("a", 0, 5000)], segments: [segment("s1", 0, 30000)], elapsedMs: 30000 });
    const shell = shellWith({ create_retrospective_clip: clip("new", 0, 30000) });
    render(<App />);
    await openProject(shell, project);

    // The snapshot asked for after clip a's export is read before the new clip is stored.
    const stale = deferred<ProjectSnapshot>();
    const exported = { ...clip("a", 0, 5000), exportStatus: "completed" as const };
    const answers = [() => stale.promise, () => snapshot({ ...project, clips: [exported, clip("new", 0, 30000)] })];
    shell.answers.get_project_snapshot = () => answers.shift()!();
    const asked = shell.callsOf("get_project_snapshot").length;
    act(() => shell.emit("export-completed", progress("completed", 1)));
    await userEvent.keyboard("1");
    await waitFor(() => expect(queueRow("Clip new")).toHaveClass("selected"));
    await act(async () => stale.resolve(snapshot({ ...project, clips: [exported] })));

    await waitFor(() => expect(within(queueRow("Clip a")).getByText("Exported")).toBeInTheDocument());
    expect(queueRow("Clip new")).toHaveClass("selected");
    expect(inspector().getByLabelText("Title")).toHaveValue("Clip new");
    expect(shell.callsOf("get_project_snapshot")).toHaveLength(asked + 2);
  });
});

describe("the full-recording card in the workspace", () => {
  const completed: MasterRecording = {
    id: "m1",
    projectId: "p1",
    status: "completed",
    progress: 1,
    outputPath: "/p/exports/show — Full Recording.mp4",
    encodingPath: "stream_copy",
    sourceDurationMs: 5000,
    sourceSegmentCount: 1,
    error: null,
    createdAtUtc: "2026-08-01T10:00:00.000Z",
    updatedAtUtc: "2026-08-01T10:00:00.000Z",
    completedAtUtc: "2026-08-01T10:00:09.000Z",
  };

  it("turns busy on the first progress event, and completes with the refreshed snapshot", async () => {
    const shell = shellWith();
    render(<App />);
    await openProject(shell, snapshot({ segments: [segment("s1", 0)], elapsedMs: 5000 }));
    const card = () => within(screen.getByRole("region", { name: "Full recording" }));
    expect(card().getByText("Create one MP4 for editing")).toBeInTheDocument();

    act(() => shell.emit("master-progress", { id: "m1", projectId: "p1", status: "queued", progress: 0, outputPath: null, encodingPath: null, error: null }));
    expect(card().getByText("Queued · 0%")).toBeInTheDocument();
    act(() => shell.emit("master-progress", { id: "m1", projectId: "p1", status: "finalizing", progress: 0.5, outputPath: null, encodingPath: null, error: null }));
    expect(card().getByText("Finalizing · 50%")).toBeInTheDocument();

    shell.answers.get_project_snapshot = snapshot({ segments: [segment("s1", 0)], elapsedMs: 5000, masterRecording: completed });
    act(() => shell.emit("master-completed", { ...completed, status: "completed" }));
    expect(await card().findByText("00:00:05 · original quality MP4")).toBeInTheDocument();
  });

  it("removes the sources only after the question, and shows the MP4 as the source", async () => {
    const cleaned = snapshot({ segments: [], elapsedMs: 5000, masterRecording: completed, sourceSegmentsAvailable: false, previewKind: "master", previewUrl: "http://127.0.0.1:9/t/master.mp4" });
    const shell = shellWith({ cleanup_source_segments: cleaned });
    render(<App />);
    await openProject(shell, snapshot({ segments: [segment("s1", 0)], elapsedMs: 5000, masterRecording: completed }));
    const question =
      "Remove the crash-safe source segments? This cannot be undone. The completed MP4 will become this project's remaining media source.";

    await userEvent.click(screen.getByRole("button", { name: "Remove sources" }));
    expect(await answerQuestion(false)).toBe(question);
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(shell.callsOf("cleanup_source_segments")).toHaveLength(0);
    await userEvent.click(screen.getByRole("button", { name: "Remove sources" }));
    expect(await answerQuestion(true)).toBe(question);
    expect(await screen.findByText("MP4 source")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Remove sources" })).toBeNull();
    expect(screen.getByText("Full recording · gaps removed")).toBeInTheDocument();
  });
});

describe("the clip editor in the workspace", () => {
  it("opens from the inspector, saves through update_clip and returns with the stored clip", async () => {
    const record: Clip = clip("a", 0, 5000);
    const shell = shellWith({
      update_clip: (args: Record<string, unknown>) => ({ ...record, ...(args.request as object), exportStale: true }),
    });
    render(<App />);
    await openProject(shell, snapshot({ clips: [record], segments: [segment("s1", 0)], elapsedMs: 5000 }));
    await userEvent.click(inspector().getByRole("button", { name: "Edit clip" }));
    await userEvent.click(screen.getByRole("button", { name: "9:16" }));
    await userEvent.click(screen.getByRole("button", { name: "Back to capture" }));
    await screen.findByRole("heading", { name: "Clip queue" });
    const sent = shell.callsOf("update_clip")[0].args.request as Clip;
    expect(sent.editorState.canvasPreset).toBe("vertical");
    expect(inspector().getByText("The existing export is out of date. Export again to include current edits.")).toBeInTheDocument();
  });
});
