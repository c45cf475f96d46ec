import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { TimelineGap } from "../../state/records";
import { clip, marker } from "../../test/fixtures";
import { deferred } from "../../test/fakeShell";
import { createPlaybackPosition } from "../workspace/playbackPosition";
import { Timeline, type TimelineProps } from "./Timeline";

const minute = 60_000;

// The props of a test: the player's position is given as a plain value, which the timeline reads from
// a position holder as it does in the workspace.
type GivenProps = Omit<TimelineProps, "position"> & { positionMs: number };

function props(overrides: Partial<GivenProps> = {}): GivenProps {
  return {
    durationMs: 10 * minute,
    positionMs: 10 * minute,
    clips: [],
    markers: [],
    gaps: [],
    selectedClipId: null,
    manualStartMs: null,
    isPlaying: false,
    focusRange: null,
    onTogglePlayback: vi.fn(),
    onGoLive: vi.fn(),
    onSeek: vi.fn(),
    onSelectClip: vi.fn(),
    onUpdateClipRange: vi.fn(() => Promise.resolve()),
    ...overrides,
  };
}

// The track and the overview laid out 600 px wide from x = 100.
function layOut(element: Element, left = 100, width = 600) {
  element.getBoundingClientRect = () => ({ left, width, top: 0, height: 33, right: left + width, bottom: 33, x: left, y: 0, toJSON: () => ({}) });
}

function renderTimeline(overrides: Partial<GivenProps> = {}) {
  const given = props(overrides);
  const position = createPlaybackPosition(given.positionMs);
  const draw = () => {
    const { positionMs: _, ...rest } = given;
    return <Timeline {...rest} position={position} />;
  };
  const view = render(draw());
  const track = screen.getByRole("slider", { name: "Recording timeline" });
  const overview = screen.getByRole("slider", { name: "Timeline viewport" });
  layOut(track);
  layOut(overview);
  // New props and a new position arrive together, as one update.
  const rerender = (more: Partial<GivenProps>) => {
    Object.assign(given, more);
    act(() => {
      position.set(given.positionMs);
      view.rerender(draw());
    });
  };
  return { ...view, props: given, track, overview, rerender };
}

const ruler = () => [...document.querySelectorAll(".timeline-ruler span")].map((span) => span.textContent);
const zoomLabel = () => document.querySelector(".zoom-label")!.textContent;
const liveButton = () => document.querySelector(".go-live-button") as HTMLButtonElement;
const button = (name: string) => screen.getByRole("button", { name });

describe("Timeline zoom", () => {
  it("a recording of 30 s or less has no zoom", () => {
    renderTimeline({ durationMs: 30_000, positionMs: 0 });
    expect(zoomLabel()).toBe("Fit");
    expect(button("Zoom in")).toBeDisabled();
    expect(button("Zoom out")).toBeDisabled();
    expect(button("Fit")).toBeDisabled();
  });

  it("steps through the levels of a 45-minute recording and back to Fit", async () => {
    const user = userEvent.setup();
    renderTimeline({ durationMs: 45 * minute, positionMs: 45 * minute });
    await user.click(button("Zoom in"));
    expect(zoomLabel()).toBe("30m");
    expect(button("Fit")).toBeEnabled();
    await user.click(button("Zoom out"));
    expect(zoomLabel()).toBe("Fit");
    for (let i = 0; i < 6; i += 1) await user.click(button("Zoom in"));
    expect(zoomLabel()).toBe("30s");
    expect(button("Zoom in")).toBeDisabled();
    await user.click(button("Fit"));
    expect(zoomLabel()).toBe("Fit");
    expect(ruler()).toEqual(["00:00:00", "00:22:30", "00:45:00"]);
  });

  it("while following the live edge, a zoom keeps the window at the end as the recording grows", async () => {
    const user = userEvent.setup();
    const { rerender } = renderTimeline({ durationMs: 10 * minute, positionMs: 10 * minute - 2000 });
    for (let i = 0; i < 3; i += 1) await user.click(button("Zoom in"));
    expect(zoomLabel()).toBe("1m");
    expect(ruler()).toEqual(["00:09:00", "00:09:30", "00:10:00"]);
    rerender({ durationMs: 10 * minute + 6000, positionMs: 10 * minute + 4000 });
    expect(ruler()).toEqual(["00:09:06", "00:09:36", "00:10:06"]);
    expect(liveButton()).toHaveTextContent("Live");
    expect(liveButton()).toBeDisabled();
    expect(liveButton()).toHaveClass("at-live");
  });

  it("when free, a zoom centres the playhead", async () => {
    const user = userEvent.setup();
    const { track, props: given } = renderTimeline({ positionMs: 4 * minute });
    fireEvent.keyDown(track, { key: "ArrowLeft" }); // any seek frees the window
    expect(given.onSeek).toHaveBeenCalledWith(4 * minute - 5000);
    for (let i = 0; i < 3; i += 1) await user.click(button("Zoom in"));
    expect(ruler()).toEqual(["00:03:30", "00:04:00", "00:04:30"]);
  });
});

describe("Timeline seeking", () => {
  it("a press and drag on the track seeks in the window; markers do not stop it", () => {
    const { track, props: given } = renderTimeline({ markers: [marker("m", 60_000, "goal")] });
    fireEvent.pointerDown(track, { pointerId: 1, clientX: 400 });
    expect(given.onSeek).toHaveBeenLastCalledWith(5 * minute);
    fireEvent.pointerMove(track, { pointerId: 1, clientX: 160 });
    expect(given.onSeek).toHaveBeenLastCalledWith(minute);
    fireEvent.pointerMove(track, { pointerId: 2, clientX: 700 }); // another pointer is not the drag
    fireEvent.pointerUp(track, { pointerId: 1, clientX: 0 });
    expect(given.onSeek).toHaveBeenLastCalledWith(0);
    expect(given.onSeek).toHaveBeenCalledTimes(3);
    fireEvent.pointerMove(track, { pointerId: 1, clientX: 400 });
    expect(given.onSeek).toHaveBeenCalledTimes(3);

    const flag = document.querySelector(".timeline-marker")!;
    fireEvent.pointerDown(flag, { pointerId: 3, clientX: 130 });
    expect(given.onSeek).toHaveBeenLastCalledWith(30_000);
  });

  it("a track without width ignores presses", () => {
    const { track, props: given } = renderTimeline();
    layOut(track, 0, 0);
    fireEvent.pointerDown(track, { pointerId: 1, clientX: 10 });
    expect(given.onSeek).not.toHaveBeenCalled();
  });

  it("has no live button without a running recording", () => {
    renderTimeline({ durationMs: 60_000, positionMs: 60_000, live: false });
    expect(liveButton()).toBeNull();
    expect(screen.getByRole("button", { name: "Play" })).toBeInTheDocument();
  });

  it("any seek makes the live button read Go live, even in Fit, and Go live returns", async () => {
    const user = userEvent.setup();
    const { track, props: given, rerender } = renderTimeline();
    expect(liveButton()).toHaveTextContent("Live");
    fireEvent.pointerDown(track, { pointerId: 1, clientX: 699 });
    fireEvent.pointerUp(track, { pointerId: 1, clientX: 699 });
    // Still within 10 s of the end, but no longer following it.
    rerender({ positionMs: vi.mocked(given.onSeek).mock.lastCall![0] });
    expect(liveButton()).toHaveTextContent("Go live");
    expect(liveButton()).toBeEnabled();
    await user.click(liveButton());
    expect(given.onGoLive).toHaveBeenCalledTimes(1);
    expect(liveButton()).toHaveTextContent("Live");
    rerender({ positionMs: 10 * minute - 10_001 });
    expect(liveButton()).toHaveTextContent("Go live");
    rerender({ positionMs: 10 * minute - 10_000 });
    expect(liveButton()).toHaveTextContent("Live");
  });

  it("the transport steps 10 s and stops at the ends; arrows on the track step 5 s", async () => {
    const user = userEvent.setup();
    const { track, props: given, rerender } = renderTimeline({ positionMs: 4000 });
    await user.click(button("Back 10 seconds"));
    expect(given.onSeek).toHaveBeenLastCalledWith(0);
    rerender({ positionMs: 10 * minute - 3000 });
    await user.click(button("Forward 10 seconds"));
    expect(given.onSeek).toHaveBeenLastCalledWith(10 * minute);
    fireEvent.keyDown(track, { key: "ArrowRight" });
    expect(given.onSeek).toHaveBeenLastCalledWith(10 * minute);
    fireEvent.keyDown(track, { key: "ArrowLeft" });
    expect(given.onSeek).toHaveBeenLastCalledWith(10 * minute - 8000);
    await user.click(button("Play"));
    expect(given.onTogglePlayback).toHaveBeenCalledTimes(1);
    rerender({ isPlaying: true });
    expect(button("Pause")).toHaveClass("transport-play");
  });

  it("shows the clock with hundredths and the duration without", () => {
    renderTimeline({ positionMs: 61_234, durationMs: 3_723_000 });
    expect(document.querySelector(".timeline-clock")).toHaveTextContent("00:01:01.23/ 01:02:03");
    expect(screen.getByRole("slider", { name: "Recording timeline" })).toHaveAttribute("aria-valuenow", "61234");
  });
});

describe("Timeline drawing", () => {
  it("draws gaps with their reason, markers with type and text, the IN point and the playhead", () => {
    const gaps: TimelineGap[] = [{ id: "g", startTimeMs: 120_000, endTimeMs: 126_000, reason: "stream disconnected during reconnection" }];
    const note = { ...marker("n", 300_000, ""), markerType: "note" };
    renderTimeline({ gaps, markers: [marker("m", 60_000, "goal"), note], manualStartMs: 150_000, positionMs: 180_000 });
    const gap = document.querySelector(".timeline-gap") as HTMLElement;
    expect(gap).toHaveAttribute("title", "stream disconnected during reconnection");
    expect(gap.style.left).toBe("20%");
    expect(gap.style.width).toBe("1%");
    const flags = [...document.querySelectorAll(".timeline-marker")];
    expect(flags.map((flag) => flag.getAttribute("title"))).toEqual(["marker: goal", "note: 00:05:00"]);
    expect(flags[1]).toHaveClass("timeline-marker", "note");
    expect(screen.getByText("IN")).toHaveStyle({ left: "25%" });
    expect(document.querySelector(".playhead")).toHaveStyle({ left: "30%" });
  });

  it("draws only what touches the window, and the selected clip's handles while its edges are inside", async () => {
    const user = userEvent.setup();
    const clips = [clip("a", 10_000, 20_000), clip("b", 590_000, 640_000), clip("c", 400_000, 410_000)];
    renderTimeline({ clips, selectedClipId: "b", durationMs: 600_000, positionMs: 600_000 });
    expect(document.querySelectorAll(".timeline-clip")).toHaveLength(3);
    for (let i = 0; i < 3; i += 1) await user.click(button("Zoom in")); // 1m at the live end: 9:00 to 10:00
    const drawn = [...document.querySelectorAll(".timeline-clip")];
    expect(drawn.map((element) => element.getAttribute("aria-label"))).toEqual(["Select and edit Clip b"]);
    expect(drawn[0]).toHaveClass("timeline-clip", "selected", "editable");
    expect(document.querySelector(".clip-handle.start")).not.toBeNull();
    expect(document.querySelector(".clip-handle.end")).toBeNull(); // 10:40 lies beyond the recording's end
    expect(document.querySelector(".clip-edit-readout")).toHaveTextContent("00:00:50");
  });

  it("the overview box shows the window; a press in Fit does nothing", () => {
    const { overview } = renderTimeline();
    const box = document.querySelector(".overview-window") as HTMLElement;
    expect(box.style.left).toBe("0%");
    expect(box.style.width).toBe("100%");
    fireEvent.pointerDown(overview, { pointerId: 1, clientX: 400 });
    expect(ruler()[0]).toBe("00:00:00");
  });

  it("a zero-length recording shows a 1 ms window and a full overview", () => {
    renderTimeline({ durationMs: 0, positionMs: 0 });
    expect(ruler()).toEqual(["00:00:00", "00:00:00", "00:00:00"]);
    expect((document.querySelector(".overview-window") as HTMLElement).style.width).toBe("100%");
  });

  it("the overview moves the window: a press outside the box centres it, inside keeps the grab point", async () => {
    const user = userEvent.setup();
    const { overview } = renderTimeline();
    for (let i = 0; i < 3; i += 1) await user.click(button("Zoom in")); // 1m window at 9:00
    fireEvent.pointerDown(overview, { pointerId: 1, clientX: 160 }); // 1:00, outside the box
    expect(ruler()).toEqual(["00:00:30", "00:01:00", "00:01:30"]);
    fireEvent.pointerMove(overview, { pointerId: 1, clientX: 220 }); // 2:00
    expect(ruler()[1]).toBe("00:02:00");
    fireEvent.pointerUp(overview, { pointerId: 1, clientX: 220 });
    // Grabbing the box 10 s right of its start and moving 1 min keeps that point under the pointer.
    fireEvent.pointerDown(overview, { pointerId: 2, clientX: 100 + 600 * (100_000 / 600_000) });
    fireEvent.pointerMove(overview, { pointerId: 2, clientX: 100 + 600 * (160_000 / 600_000) });
    expect(ruler()[0]).toBe("00:02:30");
    fireEvent.pointerCancel(overview, { pointerId: 2 });
    fireEvent.pointerMove(overview, { pointerId: 2, clientX: 600 });
    expect(ruler()[0]).toBe("00:02:30");
    fireEvent.keyDown(overview, { key: "ArrowLeft" });
    expect(ruler()[0]).toBe("00:02:24");
    expect(liveButton()).toHaveTextContent("Go live");
  });

  it("a focus request centres the clip and then keeps the playhead in view", async () => {
    const user = userEvent.setup();
    const { rerender } = renderTimeline({ positionMs: 0 });
    for (let i = 0; i < 3; i += 1) await user.click(button("Zoom in"));
    rerender({ focusRange: { startTimeMs: 100_000, endTimeMs: 120_000, requestId: 1 }, positionMs: 100_000 });
    expect(ruler()).toEqual(["00:01:20", "00:01:50", "00:02:20"]);
    rerender({ positionMs: 135_000 });
    expect(ruler()[0]).toBe("00:01:22");
    // The same request again does nothing; a new one acts.
    rerender({ positionMs: 135_000, focusRange: { startTimeMs: 100_000, endTimeMs: 120_000, requestId: 1 } });
    expect(ruler()[0]).toBe("00:01:22");
    rerender({ focusRange: { startTimeMs: 300_000, endTimeMs: 300_000, requestId: 2 }, positionMs: 300_000 });
    expect(ruler()[1]).toBe("00:05:00");
  });
});

describe("Timeline clip dragging", () => {
  // A 1-minute window (9:00 to 10:00) on a 600 px track: 1 px is 100 ms.
  async function zoomedToOneMinute(overrides: Partial<GivenProps> = {}) {
    const user = userEvent.setup();
    const view = renderTimeline({ clips: [clip("a", 550_000, 560_000), clip("b", 570_000, 575_000)], selectedClipId: "a", ...overrides });
    for (let i = 0; i < 3; i += 1) await user.click(button("Zoom in"));
    return view;
  }
  const clipButton = (title: string) => button(`Select and edit ${title}`);

  it("a press on an unselected clip only selects it and never seeks", async () => {
    const { props: given } = await zoomedToOneMinute();
    fireEvent.pointerDown(clipButton("Clip b"), { pointerId: 1, clientX: 300 });
    fireEvent.pointerMove(clipButton("Clip b"), { pointerId: 1, clientX: 350 });
    fireEvent.pointerUp(clipButton("Clip b"), { pointerId: 1, clientX: 350 });
    expect(given.onSelectClip).toHaveBeenCalledWith("b");
    expect(given.onSeek).not.toHaveBeenCalled();
    expect(given.onUpdateClipRange).not.toHaveBeenCalled();
  });

  it("dragging the end handle moves the end in 100 ms steps; the preview stays until the save settles", async () => {
    const save = deferred<void>();
    const { props: given } = await zoomedToOneMinute({ onUpdateClipRange: vi.fn(() => save.promise) });
    const handle = document.querySelector(".clip-handle.end")!;
    fireEvent.pointerDown(handle, { pointerId: 5, clientX: 200 });
    fireEvent.pointerMove(handle, { pointerId: 5, clientX: 214 });
    expect(document.querySelector(".clip-edit-readout")).toHaveTextContent("00:00:11");
    fireEvent.pointerUp(handle, { pointerId: 5, clientX: 214 });
    expect(given.onUpdateClipRange).toHaveBeenCalledWith("a", 550_000, 561_400);
    expect(given.onSeek).not.toHaveBeenCalled();
    expect(document.querySelector(".clip-edit-readout")).toHaveTextContent("00:00:11");
    await act(async () => save.resolve());
    expect(document.querySelector(".clip-edit-readout")).toHaveTextContent("00:00:10");
  });

  it("a failed save drops the preview too", async () => {
    const { props: given } = await zoomedToOneMinute({ onUpdateClipRange: vi.fn(() => Promise.reject(new Error("no"))) });
    const body = clipButton("Clip a");
    fireEvent.pointerDown(body, { pointerId: 1, clientX: 200 });
    fireEvent.pointerMove(body, { pointerId: 1, clientX: 150 });
    fireEvent.pointerUp(body, { pointerId: 1, clientX: 150 });
    expect(given.onUpdateClipRange).toHaveBeenCalledWith("a", 545_000, 555_000);
    await act(async () => undefined);
    expect((body as HTMLElement).style.left).toBe(`${((550_000 - 540_000) / 60_000) * 100}%`);
  });

  it("the start handle stops 1 s before the end; less than 2 px of travel or a cancel saves nothing", async () => {
    const { props: given } = await zoomedToOneMinute();
    const start = () => document.querySelector(".clip-handle.start")!;
    fireEvent.pointerDown(start(), { pointerId: 1, clientX: 200 });
    fireEvent.pointerMove(start(), { pointerId: 1, clientX: 500 });
    expect(document.querySelector(".clip-edit-readout")).toHaveTextContent("00:00:01");
    fireEvent.pointerCancel(start(), { pointerId: 1 });
    expect(document.querySelector(".clip-edit-readout")).toHaveTextContent("00:00:10");
    expect(given.onUpdateClipRange).not.toHaveBeenCalled();

    fireEvent.pointerDown(start(), { pointerId: 2, clientX: 200 });
    fireEvent.pointerMove(start(), { pointerId: 2, clientX: 201 });
    fireEvent.pointerUp(start(), { pointerId: 2, clientX: 201 });
    expect(given.onUpdateClipRange).not.toHaveBeenCalled();
    expect(document.querySelector(".clip-edit-readout")).toHaveTextContent("00:00:10");

    fireEvent.pointerDown(start(), { pointerId: 3, clientX: 200 });
    fireEvent.pointerMove(start(), { pointerId: 3, clientX: 203 });
    fireEvent.pointerUp(start(), { pointerId: 3, clientX: 203 });
    expect(given.onUpdateClipRange).toHaveBeenCalledWith("a", 550_300, 560_000);
  });
});
