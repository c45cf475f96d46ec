import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { MasterRecording } from "../state/records";
import { FullRecordingCard } from "./FullRecordingCard";

function master(overrides: Partial<MasterRecording>): MasterRecording {
  return {
    id: "m1",
    projectId: "p1",
    status: "completed",
    progress: 1,
    outputPath: "/p/exports/x — Full Recording.mp4",
    encodingPath: "stream_copy",
    sourceDurationMs: 3_725_000,
    sourceSegmentCount: 745,
    error: null,
    createdAtUtc: "2026-08-01T10:00:00.000Z",
    updatedAtUtc: "2026-08-01T10:00:00.000Z",
    completedAtUtc: null,
    ...overrides,
  };
}

function renderCard(value: MasterRecording | null, sourceSegmentsAvailable = true, recordingActive = false) {
  const handlers = { onCreate: vi.fn(), onCancel: vi.fn(), onShow: vi.fn(), onCleanup: vi.fn() };
  const view = render(
    <FullRecordingCard master={value} sourceSegmentsAvailable={sourceSegmentsAvailable} recordingActive={recordingActive} {...handlers} />,
  );
  const buttons = () => screen.queryAllByRole("button").map((button) => button.textContent);
  return { ...view, handlers, buttons };
}

describe("the full-recording card", () => {
  it.each([
    ["none", null, "Create one MP4 for editing", ["Create master"]],
    ["queued", master({ status: "queued", progress: 0 }), "Queued · 0%", ["Cancel"]],
    ["finalizing", master({ status: "finalizing", progress: 0.376 }), "Finalizing · 38%", ["Cancel"]],
    ["stream copy", master({}), "01:02:05 · original quality MP4", ["Show file", "Remove sources"]],
    ["re-encoded", master({ encodingPath: "reencoded" }), "01:02:05 · optimized MP4", ["Show file", "Remove sources"]],
    ["failed", master({ status: "failed", error: "FFmpeg could not verify the full recording" }), "FFmpeg could not verify the full recording", ["Retry"]],
    ["failed without text", master({ status: "failed", error: null }), "Finalization failed", ["Retry"]],
    ["canceled", master({ status: "canceled" }), "Finalization canceled", ["Retry"]],
  ] as const)("%s: detail and actions", (_, value, detail, actions) => {
    const { buttons } = renderCard(value);
    expect(screen.getByRole("region", { name: "Full recording" })).toBeInTheDocument();
    expect(screen.getByText("Full Recording")).toBeInTheDocument();
    expect(screen.getByText(detail)).toBeInTheDocument();
    expect(buttons()).toEqual(actions);
  });

  it("a finished build that left segments out shows its note beside the usual detail", () => {
    const note =
      "The full recording leaves out 1 segment that was not recorded whole (recording/segment_000006.ts); its file is kept in the project folder.";
    const { buttons } = renderCard(master({ error: note }));
    expect(screen.getByText("01:02:05 · original quality MP4")).toBeInTheDocument();
    expect(screen.getByText(note)).toHaveClass("full-recording-note");
    expect(buttons()).toEqual(["Show file", "Remove sources"]);
  });

  it("a message longer than its lines offers to show all of it, and folds it again", async () => {
    // jsdom lays nothing out: the message reports the height of the lines it would need.
    const scrollHeight = vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("full-recording-error") ? 120 : 0;
    });
    const clientHeight = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.classList.contains("full-recording-error") && !this.classList.contains("whole") ? 34 : 120;
    });
    const error = "FFmpeg exited with status 1: " + "Could not write header (incorrect codec parameters ?): Invalid argument ".repeat(5);
    renderCard(master({ status: "failed", error }));
    const message = screen.getByText(error.trim(), { normalizer: (text) => text.trim() });
    const more = screen.getByRole("button", { name: "Show all" });
    expect(more).toHaveAttribute("aria-expanded", "false");
    expect(more).toHaveAttribute("aria-controls", message.id);
    await userEvent.click(more);
    expect(message).toHaveClass("whole");
    await userEvent.click(screen.getByRole("button", { name: "Show less" }));
    expect(message).not.toHaveClass("whole");
    expect(screen.getByRole("button", { name: "Retry" })).toBeInTheDocument();
    scrollHeight.mockRestore();
    clientHeight.mockRestore();
  });

  it("is absent while recording, even with a finished full recording", () => {
    const { container } = renderCard(master({}), true, true);
    expect(container).toBeEmptyDOMElement();
  });

  it("draws the progress line at no less than 2 % while busy, and none when done", () => {
    const { container, rerender, handlers } = renderCard(master({ status: "queued", progress: 0 }));
    expect(container.querySelector<HTMLElement>(".full-recording-progress")!.style.width).toBe("2%");
    rerender(<FullRecordingCard master={master({ status: "finalizing", progress: 0.5 })} sourceSegmentsAvailable recordingActive={false} {...handlers} />);
    expect(container.querySelector<HTMLElement>(".full-recording-progress")!.style.width).toBe("50%");
    rerender(<FullRecordingCard master={master({})} sourceSegmentsAvailable recordingActive={false} {...handlers} />);
    expect(container.querySelector(".full-recording-progress")).toBeNull();
  });

  it("after the sources are removed shows the MP4 as the project's source", () => {
    const { buttons } = renderCard(master({}), false);
    expect(buttons()).toEqual(["Show file"]);
    expect(screen.getByText("MP4 source")).toHaveClass("master-backed");
  });

  it("calls the handler of each action", async () => {
    const { handlers, rerender } = renderCard(null);
    await userEvent.click(screen.getByRole("button", { name: "Create master" }));
    expect(handlers.onCreate).toHaveBeenCalledTimes(1);
    rerender(<FullRecordingCard master={master({ status: "finalizing", progress: 0.2 })} sourceSegmentsAvailable recordingActive={false} {...handlers} />);
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(handlers.onCancel).toHaveBeenCalledTimes(1);
    rerender(<FullRecordingCard master={master({})} sourceSegmentsAvailable recordingActive={false} {...handlers} />);
    await userEvent.click(screen.getByRole("button", { name: "Show file" }));
    await userEvent.click(screen.getByRole("button", { name: "Remove sources" }));
    expect(handlers.onShow).toHaveBeenCalledTimes(1);
    expect(handlers.onCleanup).toHaveBeenCalledTimes(1);
    rerender(<FullRecordingCard master={master({ status: "canceled" })} sourceSegmentsAvailable recordingActive={false} {...handlers} />);
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(handlers.onCreate).toHaveBeenCalledTimes(2);
  });
});
