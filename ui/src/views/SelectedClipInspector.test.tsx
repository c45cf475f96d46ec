import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { deferred } from "../test/fakeShell";
import { clip } from "../test/fixtures";
import type { Clip, ExportProgress } from "../state/records";
import { SelectedClipInspector } from "./SelectedClipInspector";

const progress = (status: ExportProgress["status"], value = 0.42, error: string | null = null): ExportProgress => ({
  exportId: "e1",
  clipId: "a",
  status,
  progress: value,
  outputPath: null,
  error,
});

function renderInspector(record: Clip | null, exportUpdate: ExportProgress | null = null) {
  const handlers = {
    onSave: vi.fn(async (_request: object) => undefined),
    onDelete: vi.fn(async () => undefined),
    onExport: vi.fn(async () => undefined),
    onCancelExport: vi.fn(async () => undefined),
    onOpen: vi.fn(async () => undefined),
    onEdit: vi.fn(),
  };
  const view = render(<SelectedClipInspector clip={record} exportUpdate={exportUpdate} {...handlers} />);
  const again = (next: Clip | null, update: ExportProgress | null = exportUpdate) =>
    view.rerender(<SelectedClipInspector clip={next} exportUpdate={update} {...handlers} />);
  return { ...view, handlers, again };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const field = (id: string) => document.getElementById(id) as HTMLInputElement;
/** Types `text` over a number field and leaves it, which hands the entry over. */
const enter = (id: string, text: string) => {
  fireEvent.change(field(id), { target: { value: text } });
  fireEvent.blur(field(id));
};

describe("the selected clip inspector", () => {
  it("without a clip shows only the empty state", () => {
    renderInspector(null);
    expect(screen.getByText("Inspector")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Selected clip" })).toBeInTheDocument();
    expect(screen.getByText("Select a clip to edit its range, notes, and export.")).toBeInTheDocument();
    expect(screen.queryAllByRole("button")).toHaveLength(0);
  });

  it("saves exactly the typed title, notes and range in milliseconds, without the editor state", async () => {
    const { handlers, container } = renderInspector({ ...clip("a", 12_000, 42_000), notes: "old" });
    expect(field("clip-title")).toHaveValue("Clip a");
    expect(field("clip-start")).toHaveValue(12);
    expect(field("clip-end")).toHaveValue(42);
    expect(container.querySelector(".count-badge")).toHaveTextContent("00:00:30");
    expect(field("clip-notes")).toHaveAttribute("placeholder", "Cut on reaction, add captions…");

    await userEvent.clear(field("clip-title"));
    await userEvent.type(field("clip-title"), "  Big play ");
    enter("clip-start", "10.0015");
    enter("clip-end", "75.5");
    await userEvent.clear(field("clip-notes"));
    await userEvent.type(field("clip-notes"), "cut tight");
    // The length follows the unsaved fields.
    expect(container.querySelector(".count-badge")).toHaveTextContent("00:01:05");
    await userEvent.click(button("Save"));
    expect(handlers.onSave).toHaveBeenCalledWith({ id: "a", title: "  Big play ", notes: "cut tight", startTimeMs: 10_002, endTimeMs: 75_500 });
    expect(Object.keys(handlers.onSave.mock.calls[0][0])).not.toContain("editorState");
  });

  it("disables Save for a blank title or an empty range, and counts an emptied number as 0", async () => {
    renderInspector(clip("a", 5000, 9000));
    enter("clip-end", "");
    expect(field("clip-end")).toHaveValue(0);
    expect(button("Save")).toBeDisabled();
    enter("clip-end", "5");
    expect(button("Save")).toBeDisabled(); // end equal to start
    enter("clip-end", "5.01");
    expect(button("Save")).toBeEnabled();
    await userEvent.clear(field("clip-title"));
    await userEvent.type(field("clip-title"), "   ");
    expect(button("Save")).toBeDisabled();
  });

  it("keeps unsaved edits through export progress, and takes the stored values when they change", async () => {
    const stored = { ...clip("a", 5000, 9000), updatedAtUtc: "2026-08-01T10:00:00Z" };
    const { again } = renderInspector(stored);
    await userEvent.clear(field("clip-title"));
    await userEvent.type(field("clip-title"), "typed");

    // Progress events replace the clip record with a new export status several times a second.
    again({ ...stored, exportStatus: "exporting" }, progress("exporting", 0.1));
    again({ ...stored, exportStatus: "exporting" }, progress("exporting", 0.2));
    again({ ...stored }, progress("completed", 1));
    expect(field("clip-title")).toHaveValue("typed");

    // A save (or a snapshot with other stored values) replaces them.
    again({ ...stored, title: "stored", updatedAtUtc: "2026-08-01T10:00:05Z" });
    expect(field("clip-title")).toHaveValue("stored");
    // A save that stored the same values under a new time resets the fields too (the title as trimmed).
    await userEvent.type(field("clip-title"), " ");
    again({ ...stored, title: "stored", updatedAtUtc: "2026-08-01T10:00:09Z" });
    expect(field("clip-title")).toHaveValue("stored");
    // Another clip.
    again({ ...clip("b", 1000, 4000) });
    expect(field("clip-title")).toHaveValue("Clip b");
    expect(field("clip-end")).toHaveValue(4);
  });

  it("while an export runs offers Cancel with its percentage and keeps Delete disabled", async () => {
    const { handlers, again } = renderInspector(clip("a"), progress("exporting", 0.426));
    expect(screen.queryByRole("button", { name: "Export MP4" })).toBeNull();
    expect(button("Delete")).toBeDisabled();
    await userEvent.click(button("Cancel 43%"));
    expect(handlers.onCancelExport).toHaveBeenCalledWith("e1");

    // The payload of "export-completed" for the canceled export ends it.
    again(clip("a"), progress("canceled", 0.43));
    expect(button("Export MP4")).toBeEnabled();
    expect(button("Delete")).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Show file" })).toBeNull();
  });

  it("keeps Cancel usable while another action runs, and the other actions busy", async () => {
    const saving = deferred<undefined>();
    const { handlers } = renderInspector(clip("a"), progress("queued", 0));
    handlers.onSave.mockImplementation(() => saving.promise);
    await userEvent.click(button("Save"));
    expect(button("Save")).toBeDisabled();
    expect(button("Edit clip")).toBeDisabled();
    expect(button("Cancel 0%")).toBeEnabled();
    await act(async () => saving.resolve(undefined));
    expect(button("Save")).toBeEnabled();
  });

  it("shows the file as soon as the latest export reports completed, and reveals it", async () => {
    const { handlers, again } = renderInspector(clip("a"));
    expect(screen.queryByRole("button", { name: "Show file" })).toBeNull();
    again(clip("a"), progress("completed", 1));
    await userEvent.click(button("Show file"));
    expect(handlers.onOpen).toHaveBeenCalledWith("a");
    again({ ...clip("a"), exportStatus: "completed" }, null);
    expect(button("Show file")).toBeInTheDocument();
  });

  it("shows the gap warning, the out-of-date notice and the failed export's error", () => {
    renderInspector({ ...clip("a"), gapWarning: "This clip crosses 1 recording gap", exportStale: true, exportStatus: "completed" }, progress("failed", 0.3, "FFmpeg failed: exit code 1"));
    expect(screen.getByText("This clip crosses 1 recording gap")).toHaveClass("gap-warning");
    expect(screen.getByText("The existing export is out of date. Export again to include current edits.")).toHaveClass("stale-warning");
    expect(screen.getByText("FFmpeg failed: exit code 1")).toHaveClass("gap-warning");
  });

  it("shows the export starting from the press until the new export's first event, never a second start", async () => {
    const { handlers, again } = renderInspector(clip("a"));
    handlers.onExport.mockImplementation(async () => "e1" as never);
    await userEvent.click(button("Export MP4"));
    // Answered, but no event of the export yet: a second press must not start another.
    expect(button("Starting export…")).toBeDisabled();
    expect(button("Delete")).toBeDisabled();
    // An event of an earlier export of the clip does not end the wait; the new one's does.
    again(clip("a"), { ...progress("failed", 0.1), exportId: "e0" });
    expect(button("Starting export…")).toBeDisabled();
    again(clip("a"), progress("exporting", 0));
    expect(button("Cancel 0%")).toBeEnabled();
    again(clip("a"), progress("completed", 1));
    expect(button("Export MP4")).toBeEnabled();
    expect(handlers.onExport).toHaveBeenCalledTimes(1);
    // Another clip is never held by it.
    again(clip("b"), null);
    expect(button("Export MP4")).toBeEnabled();
  });

  it("starts an export, deletes and opens the editor with the clip's id", async () => {
    const { handlers } = renderInspector(clip("a"));
    await userEvent.click(button("Export MP4"));
    expect(handlers.onExport).toHaveBeenCalledWith("a");
    await userEvent.click(button("Delete"));
    expect(handlers.onDelete).toHaveBeenCalledWith("a");
    await userEvent.click(button("Edit clip"));
    expect(handlers.onEdit).toHaveBeenCalledWith("a");
  });
});
