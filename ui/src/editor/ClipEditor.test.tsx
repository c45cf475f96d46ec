import { useImperativeHandle, type Ref } from "react";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "../test/pointerEvents";
import { api } from "../ipc/api";
import { deferred, FakeShell } from "../test/fakeShell";
import { clip } from "../test/fixtures";
import type { PlayerHandle } from "../player/playerHandle";
import type { Clip, ClipMediaInfo, ExportProgress } from "../state/records";
import type { ClipDraft } from "./clipDraft";
import { ClipEditor } from "./ClipEditor";

// The editor's own preview player, as a handle whose calls the tests read.
const playerCalls = vi.hoisted(() => ({ reviewClip: [] as unknown[][], pause: 0, props: [] as Record<string, unknown>[] }));
vi.mock("../player/PreviewPlayer", () => ({
  PreviewPlayer: ({ ref, ...props }: { ref?: Ref<PlayerHandle> } & Record<string, unknown>) => {
    playerCalls.props.push(props);
    useImperativeHandle(ref, () => ({
      togglePlayback: () => undefined,
      pause: () => {
        playerCalls.pause += 1;
      },
      goLive: () => undefined,
      reviewClip: (...args: unknown[]) => {
        playerCalls.reviewClip.push(args);
      },
      seekBy: () => undefined,
      seekTimeline: () => undefined,
    }));
    return <div className="preview-frame" />;
  },
}));

const media: ClipMediaInfo = { width: 1920, height: 1080, frameRate: 50, rotation: 0 };

/** The stored clip that the back end answers for a draft, as update_clip would. */
const storedFrom = (base: Clip, draft: ClipDraft): Clip => ({ ...base, ...draft, title: draft.title.trim() });

interface Options {
  record?: Clip;
  exportUpdate?: ExportProgress | null;
  mediaInfo?: ClipMediaInfo | (() => never);
  onSave?: (draft: ClipDraft) => Promise<Clip>;
}

function renderEditor({ record = clip("a", 60_000, 70_000), exportUpdate = null, mediaInfo = media, onSave }: Options = {}) {
  const shell = new FakeShell({ get_clip_media_info: mediaInfo, update_clip: (args: Record<string, unknown>) => storedFrom(record, args.request as ClipDraft) });
  const save = vi.fn(onSave ?? ((draft: ClipDraft) => api.updateClip(draft)));
  const handlers = { onSave: save, onBack: vi.fn(), onExport: vi.fn(async () => undefined), onOpenFolder: vi.fn(async () => undefined) };
  const view = render(
    <ClipEditor clip={record} durationMs={600_000} previewUrl="http://127.0.0.1:9/t/live.m3u8" previewKind="hls" segments={[]} exportUpdate={exportUpdate} {...handlers} />,
  );
  const rerender = (next: Partial<Parameters<typeof ClipEditor>[0]>) =>
    view.rerender(
      <ClipEditor clip={record} durationMs={600_000} previewUrl="http://127.0.0.1:9/t/live.m3u8" previewKind="hls" segments={[]} exportUpdate={exportUpdate} {...handlers} {...next} />,
    );
  return { ...view, shell, handlers, rerender };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const saveLabel = () => document.querySelector(".editor-save-state")!;
const input = (id: string) => document.getElementById(id) as HTMLInputElement;
const tab = (name: string) => fireEvent.click(screen.getByRole("tab", { name }));
/** Types `text` over a number field and finishes the entry with Enter. */
const enter = (id: string, text: string) => {
  fireEvent.change(input(id), { target: { value: text } });
  fireEvent.keyDown(input(id), { key: "Enter" });
};
const settle = () => act(async () => {});

beforeEach(() => {
  playerCalls.reviewClip = [];
  playerCalls.pause = 0;
  playerCalls.props = [];
});

afterEach(() => {
  vi.useRealTimers();
});

describe("opening and leaving the editor", () => {
  it("shows the clip's draft unsaved, asks once for its media and opens its player paused on the clip", async () => {
    const { shell, container } = renderEditor();
    expect(container.querySelector(".editor-title strong")).toHaveTextContent("Clip a");
    expect(container.querySelector(".editor-title span")).toHaveTextContent("00:00:10.00 · Source dimensions");
    expect(saveLabel()).toHaveTextContent("Unsaved");
    expect(saveLabel()).toHaveClass("editor-save-state", "idle");
    expect(button("Undo")).toBeDisabled();
    expect(button("Redo")).toBeDisabled();
    await settle();
    expect(container.querySelector(".editor-title span")).toHaveTextContent("00:00:10.00 · 1920 × 1080");
    expect(shell.callsOf("get_clip_media_info").map((call) => call.args)).toEqual([{ clipId: "a" }]);
    expect(playerCalls.props.at(-1)).toMatchObject({ autoStart: false, initialRange: { startTimeMs: 60_000, endTimeMs: 70_000 }, kind: "hls" });
    expect(container.querySelector(".editor-canvas")).toHaveStyle({ aspectRatio: "1920 / 1080" });
    expect(container.querySelector(".editor-trim-heading")).toHaveTextContent("00:00:00.00Trim selection · 00:00:10.0000:02:10.00");
    expect(container.querySelector(".editor-timecode")).toHaveTextContent("00:01:00.00 / 00:01:10.00");
  });

  it("going back at once makes no update call and closes", async () => {
    const { shell, handlers } = renderEditor();
    fireEvent.click(button("Back to capture"));
    await settle();
    expect(shell.callsOf("update_clip")).toHaveLength(0);
    expect(handlers.onBack).toHaveBeenCalledTimes(1);
    expect(saveLabel()).toHaveTextContent("Saved");
  });

  it("without media information keeps 16 by 9, the source label and a 1/30 s frame step", async () => {
    const { container } = renderEditor({
      mediaInfo: () => {
        throw "FFprobe returned no video stream";
      },
    });
    await settle();
    expect(container.querySelector(".editor-canvas")).toHaveStyle({ aspectRatio: "16 / 9" });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(button("Next frame"));
    expect(playerCalls.reviewClip.at(-1)).toEqual([60_000 + 1000 / 30, 70_000, false]);
  });
});

/** An editor whose first save waits for `first` to be resolved; later saves store at once. */
function renderWithFirstSaveHeld() {
  vi.useFakeTimers();
  const record = clip("a", 60_000, 70_000);
  const first = deferred<Clip>();
  const { handlers } = renderEditor({ record, onSave: (draft) => (handlers.onSave.mock.calls.length === 1 ? first.promise : Promise.resolve(storedFrom(record, draft))) });
  return { record, first, handlers };
}

describe("autosave", () => {
  it("saves the whole draft once, 500 ms after the last change", async () => {
    vi.useFakeTimers();
    const { shell } = renderEditor();
    await settle();
    fireEvent.click(button("9:16"));
    await act(async () => vi.advanceTimersByTime(300));
    fireEvent.change(input("editor-zoom"), { target: { value: "1.5" } });
    expect(saveLabel()).toHaveTextContent("Unsaved");
    await act(async () => vi.advanceTimersByTime(499));
    expect(shell.callsOf("update_clip")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(shell.callsOf("update_clip").map((call) => call.args)).toEqual([
      {
        request: {
          id: "a",
          startTimeMs: 60_000,
          endTimeMs: 70_000,
          title: "Clip a",
          notes: "",
          editorState: { canvasPreset: "vertical", cropX: 0.5, cropY: 0.5, zoom: 1.5, rotation: 0, volume: 1, muted: false, textLayers: [] },
        },
      },
    ]);
    expect(saveLabel()).toHaveTextContent("Saved");
    expect(document.querySelector(".editor-title span")).toHaveTextContent("1080 × 1920");
  });

  it("runs one save at a time, and a save of an unchanged draft makes no call", async () => {
    vi.useFakeTimers();
    const answers: ReturnType<typeof deferred<Clip>>[] = [];
    const record = clip("a", 60_000, 70_000);
    const { handlers } = renderEditor({
      record,
      onSave: () => {
        const answer = deferred<Clip>();
        answers.push(answer);
        return answer.promise;
      },
    });
    fireEvent.click(button("1:1"));
    await act(async () => vi.advanceTimersByTime(500));
    expect(handlers.onSave).toHaveBeenCalledTimes(1);
    expect(saveLabel()).toHaveTextContent("Saving");
    fireEvent.click(button("16:9"));
    await act(async () => vi.advanceTimersByTime(500));
    // The second save waits for the first.
    expect(handlers.onSave).toHaveBeenCalledTimes(1);
    await act(async () => answers[0].resolve(storedFrom(record, handlers.onSave.mock.calls[0][0])));
    expect(handlers.onSave).toHaveBeenCalledTimes(2);
    expect(handlers.onSave.mock.calls[1][0].editorState.canvasPreset).toBe("widescreen");
    await act(async () => answers[1].resolve(storedFrom(record, handlers.onSave.mock.calls[1][0])));
    expect(saveLabel()).toHaveTextContent("Saved");

    // Undo back to the saved copy and redo: the draft equals what is stored, so nothing is sent.
    fireEvent.click(button("Undo"));
    fireEvent.click(button("Redo"));
    await act(async () => vi.advanceTimersByTime(1000));
    expect(handlers.onSave).toHaveBeenCalledTimes(2);
  });

  it("a change made while a save runs shows Unsaved until its own save has ended", async () => {
    const { record, first, handlers } = renderWithFirstSaveHeld();
    fireEvent.click(button("1:1"));
    await act(async () => vi.advanceTimersByTime(500));
    expect(saveLabel()).toHaveTextContent("Saving");
    fireEvent.click(button("16:9"));
    await act(async () => first.resolve(storedFrom(record, handlers.onSave.mock.calls[0][0])));
    expect(saveLabel()).toHaveTextContent("Unsaved");
    await act(async () => vi.advanceTimersByTime(500));
    expect(handlers.onSave).toHaveBeenCalledTimes(2);
    expect(handlers.onSave.mock.calls[1][0].editorState.canvasPreset).toBe("widescreen");
    expect(saveLabel()).toHaveTextContent("Saved");
  });

  it("an undo made while a save runs is saved once that save has ended", async () => {
    const { record, first, handlers } = renderWithFirstSaveHeld();
    fireEvent.click(button("1:1"));
    await act(async () => vi.advanceTimersByTime(500));
    fireEvent.click(button("Undo"));
    await act(async () => first.resolve(storedFrom(record, handlers.onSave.mock.calls[0][0])));
    await act(async () => vi.advanceTimersByTime(500));
    expect(handlers.onSave).toHaveBeenCalledTimes(2);
    expect(handlers.onSave.mock.calls[1][0].editorState.canvasPreset).toBe("source");
  });

  it("a failed save shows its error, offers Retry, blocks the export and keeps the editor open", async () => {
    vi.useFakeTimers();
    const { shell, handlers } = renderEditor();
    shell.answers.update_clip = () => {
      throw "Clip title cannot be empty";
    };
    tab("details");
    fireEvent.change(input("editor-title"), { target: { value: "" } });
    await act(async () => vi.advanceTimersByTime(500));
    expect(saveLabel()).toHaveTextContent("Save failed");
    expect(screen.getByRole("alert")).toHaveTextContent("Clip title cannot be empty");
    expect(button("Export MP4")).toBeDisabled();
    fireEvent.click(button("Back to capture"));
    await settle();
    expect(handlers.onBack).not.toHaveBeenCalled();
    expect(shell.callsOf("update_clip")).toHaveLength(2);

    shell.answers.update_clip = (args: Record<string, unknown>) => ({ ...clip("a", 60_000, 70_000), ...(args.request as object) });
    fireEvent.change(input("editor-title"), { target: { value: "Fixed" } });
    expect(saveLabel()).toHaveTextContent("Unsaved");
    fireEvent.click(button("Back to capture"));
    await settle();
    expect(handlers.onBack).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a title with blanks is stored trimmed, shown as typed, and saved once more on the way out", async () => {
    vi.useFakeTimers();
    const { shell, handlers } = renderEditor();
    tab("details");
    fireEvent.change(input("editor-title"), { target: { value: " Big play " } });
    await act(async () => vi.advanceTimersByTime(500));
    expect(saveLabel()).toHaveTextContent("Saved");
    expect(input("editor-title")).toHaveValue(" Big play ");
    // The stored copy differs from the draft, yet nothing changed since: no new timer.
    await act(async () => vi.advanceTimersByTime(2000));
    expect(shell.callsOf("update_clip")).toHaveLength(1);
    fireEvent.click(button("Back to capture"));
    await settle();
    expect(shell.callsOf("update_clip")).toHaveLength(2);
    expect(handlers.onBack).toHaveBeenCalled();
  });

  it("an emptied start fails the save with the position error until a number is entered", async () => {
    vi.useFakeTimers();
    const { shell } = renderEditor();
    tab("details");
    fireEvent.change(input("editor-start"), { target: { value: "" } });
    fireEvent.blur(input("editor-start"));
    expect(input("editor-start")).toHaveValue(null);
    await act(async () => vi.advanceTimersByTime(500));
    expect(screen.getByRole("alert")).toHaveTextContent("Timeline position is unavailable");
    expect(shell.callsOf("update_clip")).toHaveLength(0);
    enter("editor-start", "61.5");
    await act(async () => vi.advanceTimersByTime(500));
    expect(shell.callsOf("update_clip")).toHaveLength(1);
    expect((shell.callsOf("update_clip")[0].args.request as ClipDraft).startTimeMs).toBe(61_500);
  });

  it("takes 30 typed key by key into End after Start 21 as the end, in one change and one save", async () => {
    vi.useFakeTimers();
    const { shell, container } = renderEditor({ record: clip("a", 21_000, 25_000) });
    tab("details");
    input("editor-end").focus();
    for (const typed of ["", "3", "30"]) {
      fireEvent.change(input("editor-end"), { target: { value: typed } });
      await act(async () => vi.advanceTimersByTime(300));
    }
    // Nothing of the prefixes reached the draft: "3" clamped to 22 would have become "220".
    expect(input("editor-end")).toHaveValue(30);
    expect(container.querySelector(".editor-title span")).toHaveTextContent("00:00:04.00");
    fireEvent.blur(input("editor-end"));
    expect(input("editor-end")).toHaveValue(30);
    expect(container.querySelector(".editor-title span")).toHaveTextContent("00:00:09.00");
    await act(async () => vi.advanceTimersByTime(500));
    expect(shell.callsOf("update_clip").map((call) => (call.args.request as ClipDraft).endTimeMs)).toEqual([30_000]);
    fireEvent.click(button("Undo"));
    expect(input("editor-end")).toHaveValue(25);
    expect(button("Undo")).toBeDisabled();
  });
});

describe("exporting from the editor", () => {
  it("saves first and then starts the export; a failure shows in the banner", async () => {
    const { shell, handlers } = renderEditor();
    tab("audio");
    fireEvent.click(screen.getByLabelText("Mute source audio"));
    await settle();
    fireEvent.click(button("Export MP4"));
    await settle();
    expect(shell.callsOf("update_clip")).toHaveLength(1);
    expect(handlers.onExport).toHaveBeenCalledWith("a");

    handlers.onExport.mockRejectedValueOnce(new Error("Source segments are unavailable and the full recording is not ready"));
    fireEvent.click(button("Export MP4"));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Source segments are unavailable and the full recording is not ready");
  });

  it("shows the running export's percentage, disabled, and the folder once it is done", async () => {
    const running: ExportProgress = { exportId: "e", clipId: "a", status: "exporting", progress: 0.374, outputPath: null, error: null };
    const { rerender, handlers } = renderEditor({ exportUpdate: running });
    expect(button("37%")).toBeDisabled();
    expect(screen.queryByRole("button", { name: "Open folder" })).toBeNull();
    rerender({ exportUpdate: { ...running, status: "completed", progress: 1 } });
    fireEvent.click(button("Open folder"));
    await settle();
    expect(handlers.onOpenFolder).toHaveBeenCalledWith("a");
    handlers.onOpenFolder.mockRejectedValueOnce("This clip does not have an exported file");
    fireEvent.click(button("Open folder"));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not open the export folder");
  });
});

/** Where a drawn text layer stands on the canvas, in pixels. */
function placed(element: Element) {
  const style = (element as HTMLElement).style;
  return { left: parseFloat(style.left), top: parseFloat(style.top), width: parseFloat(style.width), height: parseFloat(style.height) };
}

/** Gives an element a box on screen, since the test page lays nothing out. */
function placeBox(element: Element, left: number, top: number, width: number, height: number) {
  vi.spyOn(element, "getBoundingClientRect").mockReturnValue({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) });
}

describe("drags", () => {
  it("a crop drag follows the pointer, adds one history entry on release and saves at once", async () => {
    const { shell, container } = renderEditor();
    await settle();
    const layer = container.querySelector(".editor-manipulation")!;
    placeBox(layer, 0, 0, 400, 200);
    fireEvent.pointerDown(layer, { pointerId: 3, clientX: 200, clientY: 100 });
    fireEvent.pointerMove(layer, { pointerId: 3, clientX: 240, clientY: 80 });
    const shift = (container.querySelector(".editor-video-transform") as HTMLElement).style.transform.match(/^translate\(([-\d.e]+)%, ([-\d.e]+)%\) scale\(1\) rotate\(0deg\)$/);
    expect(Number(shift?.[1])).toBeCloseTo(3);
    expect(Number(shift?.[2])).toBeCloseTo(-3);
    // Another pointer does not move the crop.
    fireEvent.pointerMove(layer, { pointerId: 4, clientX: 400, clientY: 200 });
    fireEvent.pointerMove(layer, { pointerId: 3, clientX: 1000, clientY: 100 });
    expect(button("Undo")).toBeDisabled();
    fireEvent.pointerUp(layer, { pointerId: 3, clientX: 1000, clientY: 100 });
    await settle();
    expect(shell.callsOf("update_clip")).toHaveLength(1);
    expect((shell.callsOf("update_clip")[0].args.request as ClipDraft).editorState).toMatchObject({ cropX: 0, cropY: 0.5 });
    fireEvent.click(button("Undo"));
    expect((container.querySelector(".editor-video-transform") as HTMLElement).style.transform).toBe("translate(0%, 0%) scale(1) rotate(0deg)");
  });

  it("a press without a move adds an entry that changes nothing and empties the redo stack", async () => {
    const { shell, container } = renderEditor();
    fireEvent.click(button("1:1"));
    fireEvent.click(button("Undo"));
    expect(button("Redo")).toBeEnabled();
    const layer = container.querySelector(".editor-manipulation")!;
    fireEvent.pointerDown(layer, { pointerId: 1, clientX: 5, clientY: 5 });
    fireEvent.pointerUp(layer, { pointerId: 1, clientX: 5, clientY: 5 });
    await settle();
    expect(button("Redo")).toBeDisabled();
    expect(button("Undo")).toBeEnabled();
    expect(shell.callsOf("update_clip")).toHaveLength(0);
    expect(saveLabel()).toHaveTextContent("Saved");
  });

  it("trimming by the end handle moves in 10 ms steps, keeps a second, and fits the text layers", async () => {
    const record = clip("a", 60_000, 70_000);
    record.editorState = { ...record.editorState, textLayers: [{ id: "t1", text: "Hi", x: 0.5, y: 0.5, fontSize: 40, color: "#ffffff", backgroundColor: "#000000", backgroundOpacity: 0.5, startMs: 8_000, endMs: 10_000 }] };
    const { shell, container } = renderEditor({ record });
    const rail = container.querySelector(".editor-trim-rail")!;
    // The window runs from 0 to 130 s: 1300 px make 100 ms a pixel.
    placeBox(rail, 0, 0, 1300, 48);
    const handle = container.querySelector(".trim-handle.end")!;
    fireEvent.pointerDown(handle, { pointerId: 2, clientX: 700 });
    fireEvent.pointerMove(rail, { pointerId: 2, clientX: 699.87 });
    expect(container.querySelector(".editor-trim-range")).toHaveTextContent("00:01:00.00 → 00:01:09.99");
    fireEvent.pointerMove(rail, { pointerId: 2, clientX: 0 });
    expect(container.querySelector(".editor-trim-range")).toHaveTextContent("00:01:00.00 → 00:01:01.00");
    expect(container.querySelector(".editor-trim-heading")).toHaveTextContent("Trim selection · 00:00:01.00");
    fireEvent.pointerUp(rail, { pointerId: 2 });
    await settle();
    const sent = shell.callsOf("update_clip")[0].args.request as ClipDraft;
    expect([sent.startTimeMs, sent.endTimeMs]).toEqual([60_000, 61_000]);
    expect(sent.editorState.textLayers[0]).toMatchObject({ startMs: 999, endMs: 1_000 });
  });

  it("a press on the rail outside the clip seeks to the nearer clip edge", () => {
    const { container } = renderEditor();
    const rail = container.querySelector(".editor-trim-rail")!;
    placeBox(rail, 100, 0, 1300, 48);
    fireEvent.pointerDown(rail, { pointerId: 1, clientX: 110 });
    expect(playerCalls.reviewClip.at(-1)).toEqual([60_000, 70_000, false]);
    fireEvent.pointerDown(rail, { pointerId: 1, clientX: 1390 });
    expect(playerCalls.reviewClip.at(-1)).toEqual([70_000, 70_000, false]);
    expect(container.querySelector(".editor-timecode")).toHaveTextContent("00:01:10.00 / 00:01:10.00");
    fireEvent.pointerDown(rail, { pointerId: 1, clientX: 750 });
    expect(playerCalls.reviewClip.at(-1)).toEqual([65_000, 70_000, false]);
  });
});

describe("the transport", () => {
  it("plays from the clip's start when the playhead stands at its end, and pauses while playing", async () => {
    const { container } = renderEditor();
    fireEvent.click(button("Clip end"));
    fireEvent.click(button("Play"));
    expect(playerCalls.reviewClip.at(-1)).toEqual([60_000, 70_000, true]);
    const player = playerCalls.props.at(-1) as { onPlaybackChange: (playing: boolean) => void; onPosition: (ms: number) => void };
    act(() => {
      player.onPlaybackChange(true);
      player.onPosition(64_321);
    });
    expect(container.querySelector(".editor-timecode")).toHaveTextContent("00:01:04.32 / 00:01:10.00");
    fireEvent.click(button("Pause"));
    expect(playerCalls.pause).toBe(1);
    fireEvent.click(button("-10s"));
    expect(playerCalls.reviewClip.at(-1)).toEqual([60_000, 70_000, false]);
  });
});

describe("text layers", () => {
  const layerList = () => Array.from(document.querySelectorAll(".text-layer-list button")).map((entry) => entry.textContent);

  it("adds up to ten layers, each selected and lasting the whole clip", async () => {
    const { container } = renderEditor();
    tab("text");
    expect(screen.getByText("Add a text layer to place titles or callouts over the clip.")).toBeInTheDocument();
    for (let i = 0; i < 10; i += 1) fireEvent.click(button("Add text"));
    expect(button("Add text")).toBeDisabled();
    expect(layerList()).toHaveLength(10);
    expect(layerList()[9]).toBe("10New text");
    expect(document.querySelectorAll(".text-layer-list button.active")).toHaveLength(1);
    expect(input("text-out")).toHaveValue(10);
    expect(input("text-in")).toHaveValue(0);
    // The playhead stands at the clip's start: every layer is drawn, the newest selected.
    const drawn = container.querySelectorAll(".editor-text-layer");
    expect(drawn).toHaveLength(10);
    expect(drawn[9]).toHaveClass("selected");
    // Drawn as the export draws it (the canvas not laid out here: at output size, 1920 × 1080 for a
    // source of unknown size): 48 px, centred across, its text block 15 % down the room left under it.
    expect(drawn[9]).toHaveStyle({ fontSize: "48px", color: "#ffffff" });
    const box = placed(drawn[9]);
    expect(box.left + box.width / 2).toBeCloseTo(960, 6);
    expect(box.top + 12).toBeCloseTo((1080 - (box.height - 24)) * 0.15, 6);
    expect((drawn[9] as HTMLElement).style.background).toMatch(/rgba\(0, 0, 0, 0\.55|#0000008c/);

    fireEvent.click(button("Delete layer"));
    expect(button("Add text")).toBeEnabled();
    expect(layerList()).toHaveLength(9);
    expect(screen.getByText("Add a text layer to place titles or callouts over the clip.")).toBeInTheDocument();
  }, 20_000);

  it("undoing Add text leaves the hint, and redo brings the layer back selected", () => {
    renderEditor();
    tab("text");
    fireEvent.click(button("Add text"));
    fireEvent.click(button("Undo"));
    expect(layerList()).toHaveLength(0);
    expect(screen.getByText("Add a text layer to place titles or callouts over the clip.")).toBeInTheDocument();
    fireEvent.click(button("Redo"));
    expect(document.querySelector(".text-layer-list button.active")).toHaveTextContent("01New text");
    expect(input("layer-text")).toHaveValue("New text");
  });

  it("an empty text reads Untitled text in the list and Text on the canvas; the text area holds 500 characters", () => {
    const { container } = renderEditor();
    tab("text");
    fireEvent.click(button("Add text"));
    expect(input("layer-text")).toHaveAttribute("maxLength", "500");
    fireEvent.change(input("layer-text"), { target: { value: "" } });
    expect(layerList()).toEqual(["01Untitled text"]);
    expect(container.querySelector(".editor-text-layer")).toHaveTextContent(/^Text$/);
  });

  it("bounds the in and out points by each other and by the clip length", () => {
    renderEditor();
    tab("text");
    fireEvent.click(button("Add text"));
    enter("text-in", "20");
    expect(input("text-in")).toHaveValue(9.999);
    enter("text-out", "1");
    expect(input("text-out")).toHaveValue(10);
    enter("text-in", "2.5");
    enter("text-out", "0.5");
    expect(input("text-out")).toHaveValue(2.501);
    enter("text-out", "99");
    expect(input("text-out")).toHaveValue(10);
  });

  it("draws a layer from its in point to its out point as the playhead moves", () => {
    const record = clip("a", 60_000, 70_000);
    record.editorState = { ...record.editorState, textLayers: [{ id: "t1", text: "Hi", x: 0.25, y: 0.75, fontSize: 30, color: "#ff0000", backgroundColor: "#00ff00", backgroundOpacity: 1, startMs: 2_000, endMs: 4_000 }] };
    const { container } = renderEditor({ record });
    const player = () => playerCalls.props.at(-1) as { onPosition: (ms: number) => void };
    const shownAt = (ms: number) => {
      act(() => player().onPosition(ms));
      return container.querySelectorAll(".editor-text-layer").length;
    };
    expect([61_999, 62_000, 64_000, 64_001].map(shownAt)).toEqual([0, 1, 1, 0]);
  });

  it("a layer drag moves only that layer, stays inside the canvas and saves on release", async () => {
    const record = clip("a", 60_000, 70_000);
    record.editorState = { ...record.editorState, textLayers: [{ id: "t1", text: "Hi", x: 0.5, y: 0.5, fontSize: 30, color: "#ffffff", backgroundColor: "#000000", backgroundOpacity: 0.5, startMs: 0, endMs: 10_000 }] };
    const { container, shell } = renderEditor({ record });
    placeBox(container.querySelector(".editor-manipulation")!, 0, 0, 400, 200);
    const drawn = container.querySelector(".editor-text-layer")!;
    fireEvent.pointerDown(drawn, { pointerId: 7, clientX: 200, clientY: 100 });
    fireEvent.pointerMove(drawn, { pointerId: 7, clientX: 300, clientY: 500 });
    fireEvent.pointerUp(drawn, { pointerId: 7, clientX: 300, clientY: 500 });
    await settle();
    const sent = shell.callsOf("update_clip")[0].args.request as ClipDraft;
    expect(sent.editorState.textLayers[0]).toMatchObject({ x: 0.75, y: 1 });
    // The press did not start a crop drag.
    expect(sent.editorState).toMatchObject({ cropX: 0.5, cropY: 0.5 });
    fireEvent.click(button("Undo"));
    const box = placed(container.querySelector(".editor-text-layer")!);
    expect([box.left + box.width / 2, box.top + box.height / 2]).toEqual([960, 540]);
  });
});
