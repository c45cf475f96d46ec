import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { clip } from "../test/fixtures";
import type { Clip } from "../state/records";
import { ClipQueue } from "./ClipQueue";

function renderQueue(clips: Clip[], overrides: Partial<Parameters<typeof ClipQueue>[0]> = {}) {
  const props = {
    clips,
    selectedId: null,
    exportUpdates: {},
    autoPlayClips: true,
    ...overrides,
    onAutoPlayChange: vi.fn(),
    onSelect: vi.fn(),
    onReview: vi.fn(),
  };
  const view = render(<ClipQueue {...props} />);
  return { ...view, props };
}

describe("the clip queue", () => {
  it("without clips shows the count 00 and how to make one", () => {
    const { container } = renderQueue([]);
    expect(screen.getByRole("heading", { name: "Clip queue" })).toBeInTheDocument();
    expect(screen.getByText("Selections")).toBeInTheDocument();
    expect(container.querySelector(".count-badge")).toHaveTextContent(/^00$/);
    expect(screen.getByText("No clips yet")).toBeInTheDocument();
    expect(screen.getByText("Use 1, 2, or 3 to save a recent moment.")).toBeInTheDocument();
  });

  it("numbers the rows from 01, counts to three digits and shows each range and length", () => {
    const clips = Array.from({ length: 100 }, (_, i) => ({ ...clip(`c${i}`, i * 1000, i * 1000 + 65_000), title: `Moment ${i + 1}` }));
    const { container } = renderQueue(clips, { selectedId: "c1" });
    expect(container.querySelector(".count-badge")).toHaveTextContent(/^100$/);
    const rows = container.querySelectorAll(".clip-row");
    expect(rows).toHaveLength(100);
    expect(rows[0].querySelector(".clip-index")).toHaveTextContent(/^01$/);
    expect(rows[99].querySelector(".clip-index")).toHaveTextContent(/^100$/);
    expect(rows[1]).toHaveClass("selected");
    expect(rows[0]).not.toHaveClass("selected");
    expect(rows[2].querySelector(".clip-copy > span")).toHaveTextContent(/^00:00:02 → 00:01:07 · 00:01:05$/);
    expect(rows[2].querySelector(".queue-status")).toHaveTextContent(/^Ready$/);
    expect(rows[2]).toHaveAttribute("aria-label", "Moment 3. Press Enter or double-click to review.");
  });

  it("counts single digits with a leading zero", () => {
    const { container } = renderQueue([clip("a")]);
    expect(container.querySelector(".count-badge")).toHaveTextContent(/^01$/);
  });

  it("selects on click, reviews on double click, and does both on Enter", async () => {
    const a = clip("a");
    const { props } = renderQueue([a]);
    const row = screen.getByRole("button", { name: /^Clip a\./ });
    await userEvent.click(row);
    expect(props.onSelect).toHaveBeenCalledWith("a");
    expect(props.onReview).not.toHaveBeenCalled();
    await userEvent.dblClick(row);
    expect(props.onReview).toHaveBeenCalledWith(a);

    props.onSelect.mockClear();
    props.onReview.mockClear();
    const enter = fireEvent.keyDown(row, { key: "Enter" });
    expect(enter).toBe(false); // the default action is suppressed
    expect(props.onSelect).toHaveBeenCalledWith("a");
    expect(props.onReview).toHaveBeenCalledWith(a);
  });

  it("shows each clip's latest export event in its badge", () => {
    renderQueue([clip("a"), { ...clip("b"), exportStatus: "exporting" }], {
      exportUpdates: { a: { exportId: "e", clipId: "a", status: "exporting", progress: 0.5, outputPath: null, error: null } },
    });
    expect(screen.getByText("50%")).toBeInTheDocument();
    expect(screen.getByText("0%")).toBeInTheDocument();
  });

  it("the auto-play switch reports the opposite value", async () => {
    const { props, rerender } = renderQueue([]);
    const toggle = screen.getByRole("switch", { name: "Auto-play clips" });
    expect(toggle).toHaveAttribute("aria-checked", "true");
    expect(toggle.querySelector(".autoplay-switch")).toHaveClass("enabled");
    await userEvent.click(toggle);
    expect(props.onAutoPlayChange).toHaveBeenCalledWith(false);

    rerender(<ClipQueue {...props} autoPlayClips={false} />);
    expect(toggle).toHaveAttribute("aria-checked", "false");
    expect(toggle.querySelector(".autoplay-switch")).not.toHaveClass("enabled");
    await userEvent.click(toggle);
    expect(props.onAutoPlayChange).toHaveBeenLastCalledWith(true);
  });
});
