import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { Marker } from "../../state/records";
import { slowSaveAfterMs } from "../../lib/slowSave";
import { deferred } from "../../test/fakeShell";
import { marker } from "../../test/fixtures";
import { NotesMarkersPanel, type WaitingEntry } from "./NotesMarkersPanel";
import { QuickDialog } from "./QuickDialog";

function renderPanel(markers: Marker[]) {
  const onSeek = vi.fn();
  const onUpdate = vi.fn(() => Promise.resolve());
  const onDelete = vi.fn(() => Promise.resolve());
  render(<NotesMarkersPanel markers={markers} onSeek={onSeek} onUpdate={onUpdate} onDelete={onDelete} />);
  return { onSeek, onUpdate, onDelete };
}

const rows = () => [...document.querySelectorAll(".marker-row")] as HTMLElement[];

describe("NotesMarkersPanel", () => {
  it("an empty list says how to add a note, with the badge 0", () => {
    renderPanel([]);
    expect(screen.getByRole("heading", { name: "Notes & markers" })).toBeInTheDocument();
    expect(screen.getByText("Review log")).toBeInTheDocument();
    expect(screen.getByText("No notes yet. Press N at the moment you want to remember.")).toBeInTheDocument();
    expect(document.querySelector(".count-badge")).toHaveTextContent("0");
  });

  it("lists the latest position first, the later-added of equal positions first, labelled by text or type", () => {
    const markers: Marker[] = [
      marker("first", 5000, "first at five"),
      marker("second", 5000, "second at five"),
      { ...marker("end", 61_234, ""), markerType: "clip_end" },
      { ...marker("star", 90_000, "Priority moment"), markerType: "priority_moment", priority: 3 },
      { ...marker("note", 1000, "remember this"), markerType: "note" },
    ].sort((a, b) => a.timestampMs - b.timestampMs);
    renderPanel(markers);
    expect(rows().map((row) => row.querySelector(".marker-copy")!.textContent)).toEqual([
      "Priority moment",
      "clip end",
      "second at five",
      "first at five",
      "remember this",
    ]);
    expect(rows().map((row) => row.querySelector(".marker-time")!.textContent)).toEqual([
      "00:01:30.00",
      "00:01:01.23",
      "00:00:05.00",
      "00:00:05.00",
      "00:00:01.00",
    ]);
    expect(rows()[0]).toHaveClass("marker-row", "priority-3");
    expect(rows()[4]).toHaveClass("priority-0");
    expect(rows()[1].querySelector(".marker-type-icon")).toHaveAttribute("title", "clip_end");
    expect(document.querySelector(".count-badge")).toHaveTextContent("5");
  });

  it("the position and the label both seek to the entry", async () => {
    const user = userEvent.setup();
    const { onSeek } = renderPanel([marker("a", 42_000, "goal")]);
    await user.click(screen.getByRole("button", { name: "00:00:42.00" }));
    await user.click(screen.getByRole("button", { name: "goal" }));
    expect(onSeek.mock.calls).toEqual([[42_000], [42_000]]);
  });

  it("edits a text in place: Enter saves it exactly as typed, Escape and Cancel leave it", async () => {
    const user = userEvent.setup();
    const stored = marker("a", 42_000, "goal");
    const { onUpdate } = renderPanel([stored, marker("b", 50_000, "other")]);
    const row = rows()[1];
    await user.click(within(row).getByRole("button", { name: "Edit marker" }));
    const field = within(row).getByRole("textbox");
    expect(field).toHaveFocus();
    expect(field).toHaveValue("goal");
    await user.clear(field);
    await user.type(field, "  great goal {Escape}");
    expect(onUpdate).not.toHaveBeenCalled();
    expect(within(row).queryByRole("textbox")).toBeNull();

    await user.click(within(row).getByRole("button", { name: "Edit marker" }));
    await user.click(within(row).getByRole("button", { name: "Cancel editing" }));
    expect(within(row).queryByRole("textbox")).toBeNull();

    await user.click(within(row).getByRole("button", { name: "Edit marker" }));
    await user.clear(within(row).getByRole("textbox"));
    await user.type(within(row).getByRole("textbox"), "  great goal {Enter}");
    expect(onUpdate).toHaveBeenCalledWith({ ...stored, text: "  great goal " });
    expect(within(row).queryByRole("textbox")).toBeNull();
  });

  it("one row edits at a time; edit mode ends when the update settles, failed or not", async () => {
    const user = userEvent.setup();
    const update = deferred<void>();
    const onUpdate = vi.fn(() => update.promise);
    render(<NotesMarkersPanel markers={[marker("a", 1000), marker("b", 2000)]} onSeek={vi.fn()} onUpdate={onUpdate} onDelete={vi.fn()} />);
    const [b, a] = rows();
    await user.click(within(a).getByRole("button", { name: "Edit marker" }));
    await user.click(within(b).getByRole("button", { name: "Edit marker" }));
    expect(within(a).queryByRole("textbox")).toBeNull();
    await user.click(within(b).getByRole("button", { name: "Save marker" }));
    expect(within(b).getByRole("textbox")).toBeInTheDocument();
    await act(async () => update.reject(new Error("Marker was not found")));
    expect(within(b).queryByRole("textbox")).toBeNull();
  });

  it("deletes at once, without a question", async () => {
    const user = userEvent.setup();
    const { onDelete } = renderPanel([marker("a", 1000)]);
    await user.click(screen.getByRole("button", { name: "Delete marker" }));
    expect(onDelete).toHaveBeenCalledWith("a");
  });
});

describe("NotesMarkersPanel's waiting entries", () => {
  const waiting = (key: number, text: string, error: string | null = null, kind: "note" | "marker" = "note"): WaitingEntry => ({
    key,
    kind,
    text,
    timestampMs: key * 1000,
    error,
  });

  it("shows each waiting entry above the stored ones, newest first, with its text and Saving…; the badge counts the stored", () => {
    render(
      <NotesMarkersPanel
        markers={[marker("a", 42_000, "stored")]}
        waiting={[waiting(1, "first marker", null, "marker"), waiting(2, "second note")]}
        onSeek={vi.fn()}
        onUpdate={vi.fn()}
        onDelete={vi.fn()}
      />,
    );
    expect(rows().map((row) => [row.className, row.querySelector(".marker-copy")!.textContent, row.querySelector(".pending-state")?.textContent ?? null])).toEqual([
      ["marker-row pending", "second note", "Saving…"],
      ["marker-row pending", "first marker", "Saving…"],
      ["marker-row priority-0", "stored", null],
    ]);
    expect(rows()[1].querySelector(".marker-type-icon")).toHaveAttribute("title", "marker");
    expect(document.querySelector(".count-badge")).toHaveTextContent("1");
    expect(screen.queryByText(/No notes yet/)).toBeNull();
  });

  it("a save that waits says after a moment that another program holds the database, until it ends", () => {
    vi.useFakeTimers();
    try {
      const props = { markers: [], onSeek: vi.fn(), onUpdate: vi.fn(), onDelete: vi.fn() };
      const view = render(<NotesMarkersPanel {...props} waiting={[waiting(1, "first marker", null, "marker")]} />);
      expect(document.querySelector(".pending-state")).toHaveTextContent("Saving…");
      expect(screen.queryByRole("status")).toBeNull();
      act(() => vi.advanceTimersByTime(slowSaveAfterMs));
      expect(screen.getByRole("status")).toHaveTextContent("Another program holds the project's database. Close it");
      view.rerender(<NotesMarkersPanel {...props} waiting={[]} />);
      expect(screen.queryByRole("status")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a refused entry keeps its text, says why, and is saved again or let go only when the user asks", async () => {
    const user = userEvent.setup();
    const onRetryWaiting = vi.fn();
    const onDiscardWaiting = vi.fn();
    const refused = waiting(3, "lost? no", "Project is not open");
    render(<NotesMarkersPanel markers={[]} waiting={[refused]} onSeek={vi.fn()} onUpdate={vi.fn()} onDelete={vi.fn()} onRetryWaiting={onRetryWaiting} onDiscardWaiting={onDiscardWaiting} />);
    expect(rows()[0]).toHaveClass("pending", "refused");
    expect(rows()[0].querySelector(".marker-copy")).toHaveTextContent("lost? no");
    expect(screen.getByRole("alert")).toHaveTextContent("Not saved: Project is not open");
    await user.click(screen.getByRole("button", { name: "Save note again" }));
    expect(onRetryWaiting).toHaveBeenCalledWith(refused);
    await user.click(screen.getByRole("button", { name: "Discard note" }));
    expect(onDiscardWaiting).toHaveBeenCalledWith(3);
  });
});

describe("QuickDialog", () => {
  function renderDialog(kind: "note" | "marker", onSubmit = vi.fn((_text: string) => undefined), timestampMs = 61_234) {
    const onClose = vi.fn();
    const view = render(<QuickDialog kind={kind} timestampMs={timestampMs} onClose={onClose} onSubmit={onSubmit} />);
    return { ...view, onClose, onSubmit };
  }

  it.each([
    ["note", "What happened at this moment?"],
    ["marker", "Optional marker label"],
  ] as const)("the %s dialog: title, time line, focus, placeholder and a disabled Save until there is text", async (kind, placeholder) => {
    const user = userEvent.setup();
    renderDialog(kind);
    expect(screen.getByRole("dialog", { name: `Add ${kind}` })).toHaveAttribute("aria-modal", "true");
    expect(screen.getByText(/· local timeline/)).toHaveTextContent("00:01:01.23 · local timeline");
    const field = screen.getByRole("textbox");
    expect(field).toHaveFocus();
    expect(field).toHaveAttribute("placeholder", placeholder);
    const save = screen.getByRole("button", { name: `Save ${kind}` });
    expect(save).toBeDisabled();
    await user.type(field, "   ");
    expect(save).toBeDisabled();
    expect(screen.getByText("Ctrl + Enter to save")).toBeInTheDocument();
  });

  it("hands the trimmed text over with Ctrl+Enter or Save and closes at once, never handing it over twice", async () => {
    const user = userEvent.setup();
    const { onSubmit, onClose } = renderDialog("note", vi.fn());
    await user.type(screen.getByRole("textbox"), "  big play  ");
    await user.keyboard("{Control>}{Enter}{/Control}");
    await user.keyboard("{Control>}{Enter}{/Control}");
    await user.click(screen.getByRole("button", { name: "Save note" }));
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(onSubmit).toHaveBeenCalledWith("big play");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes from the X and from a press on the backdrop, never from a press inside the box", async () => {
    const user = userEvent.setup();
    const { onClose } = renderDialog("note");
    fireEvent.pointerDown(screen.getByRole("dialog"));
    fireEvent.pointerDown(screen.getByRole("textbox"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerDown(document.querySelector(".dialog-backdrop")!);
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
