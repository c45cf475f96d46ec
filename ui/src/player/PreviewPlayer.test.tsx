import { act, render, screen } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { timelineMsToMediaSeconds } from "../lib/format";
import { FakeHls, FakeLoader, hlsModule, mediaCanPlay } from "../test/fakeHls";
import { segment } from "../test/fixtures";
import { withStoredLengths } from "./ongoingPlaylist";
import type { PlayerHandle } from "./playerHandle";
import { PreviewPlayer, playerTexts, reconnectingTexts, type PreviewPlayerProps } from "./PreviewPlayer";

// Segments 0-5000 and 8000-13000: media time runs 0-10 s, with the gap removed.
const segments = [segment("a", 0, 5000), segment("b", 8000, 5000)];
const url = "http://127.0.0.1:4000/token/live.m3u8";

function renderPlayer(props: Partial<PreviewPlayerProps> = {}) {
  const handle = createRef<PlayerHandle>();
  const onPosition = vi.fn();
  const onPlaybackChange = vi.fn();
  const view = render(
    <PreviewPlayer ref={handle} url={url} segments={segments} onPosition={onPosition} onPlaybackChange={onPlaybackChange} {...props} />,
  );
  const video = view.container.querySelector("video")!;
  return { ...view, handle, onPosition, onPlaybackChange, video };
}

function setSeekable(video: HTMLVideoElement, start: number, end: number) {
  Object.defineProperty(video, "seekable", { configurable: true, value: { length: 1, start: () => start, end: () => end } });
}

/** Lets the lazily loaded library arrive and its queued events run. */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
}

function timeUpdate(video: HTMLVideoElement, seconds: number) {
  video.currentTime = seconds;
  act(() => {
    video.dispatchEvent(new Event("timeupdate"));
  });
}

/** A paused player told to go to 9 s of the timeline before its first picture; every move of the element is kept. */
async function waitingToMoveTo9s() {
  const { video, handle } = renderPlayer({ autoStart: false });
  await settle();
  act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
  act(() => handle.current!.seekTimeline(9000));
  const moves: number[] = [];
  let time = video.currentTime;
  Object.defineProperty(video, "currentTime", {
    configurable: true,
    get: () => time,
    set: (seconds: number) => {
      time = seconds;
      moves.push(seconds);
    },
  });
  return { video, handle, moves };
}

const overlay = () => document.querySelector(".preview-state");

describe("PreviewPlayer with a live playlist", () => {
  it("builds one instance with the preview's settings and plays once the playlist is parsed", async () => {
    const { video, onPlaybackChange } = renderPlayer();
    expect(screen.getByRole("status")).toHaveTextContent("Building local preview");
    expect(screen.getByText("Local preview · several seconds behind platform")).toBeInTheDocument();
    await settle();
    expect(FakeHls.instances).toHaveLength(1);
    const { config, source, media } = FakeHls.latest;
    expect(source).toBe(url);
    expect(media).toBe(video);
    expect(config).toMatchObject({ lowLatencyMode: false, liveSyncDurationCount: 2, liveMaxLatencyDurationCount: Infinity });
    const policy = (name: string) => (config[name] as { default: { errorRetry: { maxNumRetry: number; retryDelayMs: number }; timeoutRetry: { maxNumRetry: number } } }).default;
    for (const name of ["manifestLoadPolicy", "playlistLoadPolicy", "fragLoadPolicy"]) {
      expect(policy(name).errorRetry.maxNumRetry).toBe(12);
      expect(policy(name).timeoutRetry.maxNumRetry).toBe(12);
    }
    expect(policy("manifestLoadPolicy").errorRetry.retryDelayMs).toBe(1000);
    expect(overlay()).toBeNull();
    expect(video.paused).toBe(false);
    expect(onPlaybackChange).toHaveBeenLastCalledWith(true);
  });

  describe("a start of its own", () => {
    beforeEach(() => {
      FakeHls.parseOnAttach = false;
    });

    // Told to play before its first data, the web view's pipeline may wait at the start for good.
    it.each<[string, (player: ReturnType<typeof renderPlayer>) => void, boolean]>([
      ["nothing else", () => undefined, true],
      ["a pause", ({ handle }) => handle.current!.pause(), false],
      ["a seek on the timeline", ({ handle }) => handle.current!.seekTimeline(2000), false],
      ["the player going away", ({ unmount }) => unmount(), false],
    ])("waits until the element can play; after %s it plays: %s", async (_label, meanwhile, plays) => {
      const player = renderPlayer();
      await settle();
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      expect(overlay()).toBeNull();
      expect(player.video.paused).toBe(true);
      act(() => meanwhile(player));
      act(() => mediaCanPlay(player.video));
      expect(player.video.paused).toBe(!plays);
    });

    it("plays at once when the element can already play", async () => {
      const { video } = renderPlayer();
      await settle();
      Object.defineProperty(video, "readyState", { configurable: true, value: 3 });
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      expect(video.paused).toBe(false);
    });
  });

  describe("while the playlist is not ready", () => {
    beforeEach(() => {
      vi.useFakeTimers();
      FakeHls.parseOnAttach = false;
    });
    afterEach(() => {
      vi.useRealTimers();
    });

    it("rebuilds the instance 1 s after each fatal network error; the first playlist that loads starts playing", async () => {
      const { video } = renderPlayer();
      await settle();
      const first = FakeHls.latest;
      act(() => first.fail("networkError"));
      expect(screen.getByRole("status")).toHaveTextContent(playerTexts.retrying);
      expect(first.destroyed).toBe(true);
      act(() => vi.advanceTimersByTime(999));
      expect(FakeHls.instances).toHaveLength(1);
      act(() => vi.advanceTimersByTime(1));
      expect(FakeHls.instances).toHaveLength(2);

      // A late error of the replaced instance changes nothing.
      act(() => first.fail("otherError"));
      expect(screen.getByRole("status")).toHaveTextContent(playerTexts.retrying);

      const second = FakeHls.latest;
      act(() => second.fail("networkError"));
      act(() => vi.advanceTimersByTime(1000));
      expect(FakeHls.instances).toHaveLength(3);
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      expect(overlay()).toBeNull();
      // Nothing had been shown before the failures: this is the first load, which plays by itself once
      // the element can play.
      expect(video.paused).toBe(true);
      act(() => mediaCanPlay(video));
      expect(video.paused).toBe(false);
    });

    it("resumes paused after a rebuild when it was paused on media already shown", async () => {
      const { video, handle } = renderPlayer();
      await settle();
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      act(() => handle.current!.pause());
      act(() => FakeHls.latest.fail("networkError"));
      act(() => vi.advanceTimersByTime(1000));
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      act(() => mediaCanPlay(video));
      expect(video.paused).toBe(true);
    });

    it("keeps a start that waits for data across a rebuild", async () => {
      const { video } = renderPlayer();
      await settle();
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      expect(video.paused).toBe(true);
      act(() => FakeHls.latest.fail("networkError"));
      act(() => vi.advanceTimersByTime(1000));
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      act(() => mediaCanPlay(video));
      expect(video.paused).toBe(false);
    });

    it("returns to the live edge, playing, when it was following the live edge while playing", async () => {
      const { video } = renderPlayer();
      await settle();
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      act(() => mediaCanPlay(video));
      expect(video.paused).toBe(false);
      setSeekable(video, 0, 20);
      act(() => FakeHls.latest.fail("networkError"));
      act(() => vi.advanceTimersByTime(1000));
      video.currentTime = 3;
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      act(() => mediaCanPlay(video));
      expect(video.currentTime).toBeCloseTo(19.95, 9);
      expect(video.paused).toBe(false);
    });

    it("goes back to a sought position after a rebuild, and reports it", async () => {
      const { video, handle, onPosition } = renderPlayer();
      await settle();
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      act(() => mediaCanPlay(video));
      setSeekable(video, 0, 10);
      act(() => handle.current!.seekTimeline(9000));
      expect(video.currentTime).toBe(6);
      act(() => FakeHls.latest.fail("networkError"));
      video.currentTime = 0;
      act(() => vi.advanceTimersByTime(1000));
      act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
      expect(onPosition).toHaveBeenLastCalledWith(9000);
      // The move waits for the new instance's first picture.
      expect(video.currentTime).toBe(0);
      act(() => mediaCanPlay(video));
      expect(video.currentTime).toBe(6);
      expect(video.paused).toBe(true);
    });

    it("tears down on unmount: the instance is destroyed and no rebuild follows", async () => {
      const { unmount } = renderPlayer();
      await settle();
      act(() => FakeHls.latest.fail("networkError"));
      unmount();
      act(() => vi.advanceTimersByTime(5000));
      expect(FakeHls.instances).toHaveLength(1);

      FakeHls.reset();
      FakeHls.parseOnAttach = false;
      const again = renderPlayer();
      await settle();
      const live = FakeHls.latest;
      again.unmount();
      expect(live.destroyed).toBe(true);
    });

    it("starts over for a new source and drops the old one", async () => {
      const { rerender, handle, onPosition } = renderPlayer();
      await settle();
      const old = FakeHls.latest;
      rerender(<PreviewPlayer ref={handle} url="http://127.0.0.1:4000/other/live.m3u8" segments={segments} onPosition={onPosition} />);
      expect(old.destroyed).toBe(true);
      await settle();
      expect(FakeHls.latest.source).toBe("http://127.0.0.1:4000/other/live.m3u8");
      expect(screen.getByRole("status")).toHaveTextContent(playerTexts.loadingHls);
    });
  });

  it.each([
    ["a fatal media error asks for recovery and keeps the state", "mediaError", true, "status", playerTexts.recovering, 1],
    ["another fatal error is final", "otherError", true, "alert", playerTexts.unrecoverable, 0],
    ["a non-fatal error is left to the library", "networkError", false, "status", playerTexts.loadingHls, 0],
  ] as const)("%s", async (_label, type, fatal, role, text, recoveries) => {
    FakeHls.parseOnAttach = false;
    renderPlayer();
    await settle();
    act(() => FakeHls.latest.fail(type, fatal));
    expect(screen.getByRole(role)).toHaveTextContent(text);
    expect(FakeHls.latest.recoveries).toBe(recoveries);
    expect(FakeHls.instances).toHaveLength(1);
    if (role === "alert") expect(screen.getByRole("alert")).toHaveTextContent("Preview unavailable");
  });

  it("shows the module failure when the library cannot be loaded", async () => {
    hlsModule.load = () => Promise.reject(new Error("chunk missing"));
    renderPlayer();
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent(playerTexts.moduleFailed);
  });

  it("falls back to the element's own HLS, else says the web view cannot play it", async () => {
    FakeHls.supported = false;
    const native = renderPlayer();
    native.video.canPlayType = () => "maybe";
    await settle();
    expect(native.video.getAttribute("src")).toBe(url);
    act(() => {
      native.video.dispatchEvent(new Event("loadedmetadata"));
    });
    expect(overlay()).toBeNull();
    native.unmount();

    const none = renderPlayer();
    none.video.canPlayType = () => "";
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent(playerTexts.unsupported);
  });
});

// This web view's media source fails, or never finishes the seek, when the element is moved while it
// takes in a fresh instance's first data: every move waits for the first picture, and a start within the
// first segment loads from 0, where the library itself need not move the element.
describe("PreviewPlayer before a fresh instance's first picture", () => {
  beforeEach(() => {
    FakeHls.parseOnAttach = false;
  });

  it("holds every move until the first picture, reports the position it will take, and makes the last move then", async () => {
    const { video, handle, onPosition } = renderPlayer({ autoStart: false });
    await settle();
    act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
    act(() => handle.current!.seekTimeline(2000));
    act(() => handle.current!.seekTimeline(9000));
    act(() => handle.current!.seekBy(-1));
    expect(video.currentTime).toBe(0);
    // The element's own reports (still at 0) do not pull the position back.
    timeUpdate(video, 0);
    expect(onPosition).not.toHaveBeenLastCalledWith(0);
    act(() => mediaCanPlay(video));
    expect(video.currentTime).toBe(5);
    act(() => handle.current!.seekTimeline(3000));
    expect(video.currentTime).toBe(3);
  });

  it("moves a paused element to the same spot once more after the waiting move, which is what paints its picture", async () => {
    const { video, moves } = await waitingToMoveTo9s();
    act(() => mediaCanPlay(video));
    act(() => {
      video.dispatchEvent(new Event("seeked"));
    });
    act(() => {
      video.dispatchEvent(new Event("seeked"));
    });
    expect(moves).toEqual([6, 6]);
  });

  // Where the web view reports the frames it hands over for display, the same-spot move is made again
  // while it reports none after it, a few times at most; a reported frame, a play or the element letting
  // go of its media ends it.
  it.each<[string, number | null, ((video: HTMLVideoElement, handle: PlayerHandle) => void) | null, number[]]>([
    ["no frame is ever reported", null, null, [6, 6, 6, 6, 6]],
    ["a frame is reported after the second same-spot move", 2, null, [6, 6, 6]],
    ["a frame is reported after the first", 1, null, [6, 6]],
    ["the viewer plays while it waits", null, (_video, handle) => handle.togglePlayback(), [6, 6]],
    [
      "the element lets go of its media while it waits",
      null,
      (video) => {
        Object.defineProperty(video, "readyState", { configurable: true, value: 0 });
        video.dispatchEvent(new Event("emptied"));
      },
      [6, 6],
    ],
  ])("repeats the painting move while %s", async (_label, reportedAfterMove, meanwhile, expected) => {
    const { video, handle, moves } = await waitingToMoveTo9s();
    let watchers: (() => void)[] = [];
    Object.assign(video, {
      requestVideoFrameCallback: (callback: () => void) => watchers.push(callback),
      cancelVideoFrameCallback: (id: number) => {
        watchers[id - 1] = () => undefined;
      },
    });
    vi.useFakeTimers();
    try {
      act(() => mediaCanPlay(video));
      for (let round = 0; round < 8; round += 1) {
        if (moves.length - 1 === reportedAfterMove) {
          const reported = watchers;
          watchers = [];
          reported.forEach((callback) => callback());
        }
        act(() => {
          video.dispatchEvent(new Event("seeked"));
        });
        if (round === 1 && meanwhile) act(() => meanwhile(video, handle.current!));
        act(() => vi.advanceTimersByTime(1000));
      }
    } finally {
      vi.useRealTimers();
    }
    expect(moves).toEqual(expected);
  });

  it("Go live moves and plays once the first picture is there", async () => {
    const { video, handle } = renderPlayer({ autoStart: false });
    await settle();
    act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
    setSeekable(video, 0, 40);
    act(() => handle.current!.goLive());
    expect(video.currentTime).toBe(0);
    expect(video.paused).toBe(true);
    act(() => mediaCanPlay(video));
    expect(video.currentTime).toBe(37);
    expect(video.paused).toBe(false);
  });

  it("starts over waiting when the library re-attaches the element after a media error", async () => {
    const { video, handle } = renderPlayer({ autoStart: false });
    await settle();
    act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
    act(() => mediaCanPlay(video));
    Object.defineProperty(video, "readyState", { configurable: true, value: 0 });
    act(() => {
      video.dispatchEvent(new Event("emptied"));
    });
    act(() => handle.current!.seekTimeline(4000));
    expect(video.currentTime).toBe(0);
    act(() => mediaCanPlay(video));
    expect(video.currentTime).toBe(4);
  });

  it.each([
    ["in the first segment, from 0", 3000, 0],
    ["at the first segment's end, from 0", 5000, 0],
    ["in a later segment, from the start itself", 9000, 6],
  ])("an editor's instance opening on a clip %s loads", async (_label, startTimeMs, startPosition) => {
    const { video } = renderPlayer({ autoStart: false, initialRange: { startTimeMs, endTimeMs: startTimeMs + 1000 } });
    await settle();
    expect(FakeHls.latest.config.startPosition).toBe(startPosition);
    act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
    act(() => mediaCanPlay(video));
    expect(video.currentTime).toBe(timelineMsToMediaSeconds(startTimeMs, segments));
  });
});

// Each run of the stream between drops starts its timestamps again. Once an instance has taken in one
// run, this web view keeps of a later run's sound only what falls within the timestamps it was given
// before: a move into a run not buffered yet never finished.
describe("PreviewPlayer past a drop", () => {
  // Two runs: 0-5 s of media (discontinuity 0) and, after the drop, 5-10 s (discontinuity 1).
  const fragments = [
    { start: 0, duration: 5, cc: 0 },
    { start: 5, duration: 5, cc: 1 },
  ];

  function setBuffered(video: HTMLVideoElement, ranges: [number, number][]) {
    Object.defineProperty(video, "buffered", {
      configurable: true,
      value: { length: ranges.length, start: (i: number) => ranges[i][0], end: (i: number) => ranges[i][1] },
    });
  }

  it.each([
    ["into the other run, not buffered, loads a fresh instance from there", 0, [[0, 5]], 10_000, 7],
    // (A start in the first segment loads from 0, see libraryStartPosition().)
    ["back into the first run, not buffered, loads a fresh instance from there", 1, [[6, 10]], 3000, 0],
    ["within the instance's own run, not buffered yet, stays with the instance", 0, [[0, 2]], 4000, null],
    ["into the other run, already buffered, stays with the instance", 0, [[0, 10]], 10_000, null],
  ] as const)("a press %s", async (_label, firstRun, buffered, timelineMs, freshFrom) => {
    const { video, handle, onPosition } = renderPlayer({ autoStart: false });
    await settle();
    const first = FakeHls.latest;
    first.latestLevelDetails = { fragments };
    act(() => first.buffered({ cc: firstRun }));
    setBuffered(video, buffered.map(([from, to]) => [from, to]));
    const seconds = timelineMsToMediaSeconds(timelineMs, segments);
    act(() => handle.current!.seekTimeline(timelineMs));
    if (freshFrom === null) {
      expect(FakeHls.instances).toHaveLength(1);
      expect(video.currentTime).toBe(seconds);
      return;
    }
    await settle();
    expect(FakeHls.instances).toHaveLength(2);
    expect(first.destroyed).toBe(true);
    expect(FakeHls.latest.config.startPosition).toBe(freshFrom);
    expect(video.currentTime).toBe(seconds);
    expect(video.paused).toBe(true);
    expect(onPosition).toHaveBeenLastCalledWith(timelineMs);
  });

  it("takes the first media of the instance after a media error for its run", async () => {
    const { video, handle } = renderPlayer({ autoStart: false });
    await settle();
    const first = FakeHls.latest;
    first.latestLevelDetails = { fragments };
    act(() => first.buffered({ cc: 0 }));
    act(() => {
      video.dispatchEvent(new Event("emptied"));
    });
    act(() => first.buffered({ cc: 1 }));
    setBuffered(video, [[5, 7]]);
    act(() => mediaCanPlay(video));
    act(() => handle.current!.seekTimeline(12_000));
    expect(FakeHls.instances).toHaveLength(1);
    expect(video.currentTime).toBe(timelineMsToMediaSeconds(12_000, segments));
  });
});

describe("PreviewPlayer across a reconnection", () => {
  const grown = [...segments, segment("c", 16_000, 5000)];

  it("reads a playlist marked ended again once a new segment arrives, and plays on from the end", async () => {
    const { video, rerender, handle, onPosition } = renderPlayer();
    await settle();
    const first = FakeHls.latest;
    act(() => first.playlist(false));
    // Playback ran into the end of what the ended playlist held.
    video.currentTime = 10;
    Object.defineProperty(video, "ended", { configurable: true, value: true });
    act(() => video.pause());
    rerender(<PreviewPlayer ref={handle} url={url} segments={grown} onPosition={onPosition} />);
    expect(first.destroyed).toBe(true);
    expect(FakeHls.instances).toHaveLength(2);
    expect(FakeHls.latest.source).toBe(url);
    Object.defineProperty(video, "ended", { configurable: true, value: false });
    await settle();
    expect(video.paused).toBe(false);
    expect(overlay()).toBeNull();
  });

  it("leaves a viewer who stepped back where they are when the stream comes back", async () => {
    const { video, rerender, handle, onPosition } = renderPlayer();
    await settle();
    act(() => handle.current!.seekBy(-4));
    FakeHls.parseOnAttach = false;
    video.currentTime = 10;
    Object.defineProperty(video, "readyState", { configurable: true, value: 2 });
    rerender(<PreviewPlayer ref={handle} url={url} segments={grown} onPosition={onPosition} />);
    setSeekable(video, 0, 27);
    act(() => mediaCanPlay(video));
    expect(FakeHls.instances).toHaveLength(1);
    expect(video.currentTime).toBe(10);
  });

  it("keeps a paused viewer paused where it was", async () => {
    const { video, rerender, handle, onPosition } = renderPlayer();
    await settle();
    setSeekable(video, 0, 10);
    act(() => handle.current!.seekTimeline(3000));
    act(() => FakeHls.latest.playlist(false));
    rerender(<PreviewPlayer ref={handle} url={url} segments={grown} onPosition={onPosition} />);
    await settle();
    expect(FakeHls.instances).toHaveLength(2);
    expect(video.paused).toBe(true);
    expect(video.currentTime).toBe(3);
  });

  // The segmenter marks the playlist ended at every drop. Taken for the end of the recording, the library
  // stops reading it, and the instance built when the next segment comes plays it from its start.
  it("reads the playlist without its end mark while the recording goes on, and as it is once it has ended", async () => {
    const { rerender, handle, onPosition } = renderPlayer();
    await settle();
    const { pLoader } = FakeHls.latest.config as { pLoader: new (config: unknown) => FakeLoader };
    const head = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:6.000000,\nsegment_000000.ts\n";
    const read = (text: string) => {
      let received: unknown = null;
      new pLoader(FakeHls.latest.config).load({ url }, {}, { onSuccess: (response) => (received = response.data) });
      FakeLoader.loads.at(-1)!.answer(text);
      return received;
    };
    const cases: [string, string][] = [
      [`${head}#EXT-X-ENDLIST\n`, head],
      [`${head}#EXT-X-ENDLIST`, head],
      [`${head.replaceAll("\n", "\r\n")}#EXT-X-ENDLIST\r\n`, head.replaceAll("\n", "\r\n")],
      // Reconnected: the mark has gone and the new attempt follows its discontinuity.
      [`${head}#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nsegment_000003.ts\n`, `${head}#EXT-X-DISCONTINUITY\n#EXTINF:4.000000,\nsegment_000003.ts\n`],
    ];
    for (const [served, seen] of cases) expect(read(served)).toBe(seen);

    rerender(<PreviewPlayer ref={handle} url={url} segments={segments} onPosition={onPosition} live={false} />);
    expect(read(`${head}#EXT-X-ENDLIST\n`)).toBe(`${head}#EXT-X-ENDLIST\n`);
    expect(FakeHls.instances).toHaveLength(1);
  });

  // The segmenter, started again for each attempt, writes the number of its first new file as the
  // playlist's first segment number although the playlist still lists every segment from the first.
  it("numbers the playlist's segments from 0, as it only ever grows", async () => {
    const { rerender, handle, onPosition } = renderPlayer();
    await settle();
    const { pLoader } = FakeHls.latest.config as { pLoader: new (config: unknown) => FakeLoader };
    const read = (text: string) => {
      let received: unknown = null;
      new pLoader(FakeHls.latest.config).load({ url }, {}, { onSuccess: (response) => (received = response.data) });
      FakeLoader.loads.at(-1)!.answer(text);
      return received;
    };
    // As the segmenter writes it after one reconnection.
    const playlist = (first: number, type = "#EXT-X-PLAYLIST-TYPE:EVENT", eol = "\n") =>
      [
        "#EXTM3U",
        "#EXT-X-VERSION:6",
        "#EXT-X-TARGETDURATION:6",
        `#EXT-X-MEDIA-SEQUENCE:${first}`,
        type,
        "#EXT-X-INDEPENDENT-SEGMENTS",
        "#EXT-X-DISCONTINUITY",
        "#EXTINF:6.000000,",
        "#EXT-X-PROGRAM-DATE-TIME:2026-12-14T12:00:00.000+0000",
        "segment_000000.ts",
        "#EXT-X-DISCONTINUITY",
        "#EXTINF:5.000000,",
        "#EXT-X-PROGRAM-DATE-TIME:2026-12-14T12:00:30.500+0000",
        "segment_000002.ts",
        "",
      ].join(eol);
    expect(read(playlist(18))).toBe(playlist(0));
    expect(read(`${playlist(18)}#EXT-X-ENDLIST\n`)).toBe(playlist(0));
    expect(read(playlist(37, "#EXT-X-PLAYLIST-TYPE:EVENT", "\r\n"))).toBe(playlist(0, "#EXT-X-PLAYLIST-TYPE:EVENT", "\r\n"));
    expect(read(playlist(0))).toBe(playlist(0));
    // A playlist that may drop its first segments keeps its numbers.
    expect(read(playlist(18, "#EXT-X-VERSION:6"))).toBe(playlist(18, "#EXT-X-VERSION:6"));

    // Also once the recording has ended, while its playlist is still what the preview plays.
    rerender(<PreviewPlayer ref={handle} url={url} segments={segments} onPosition={onPosition} live={false} />);
    expect(read(`${playlist(18)}#EXT-X-ENDLIST\n`)).toBe(`${playlist(0)}#EXT-X-ENDLIST\n`);
  });

  // The segmenter's lengths are the video's; a stored length also holds the sound that leads a run's first
  // picture and follows its last one. A library that places unread segments by the playlist then lays
  // them out shorter than the player does, by more after every drop.
  it("gives the library each recorded segment's stored length, so that unread media lies where the player looks for it", async () => {
    const stored = [
      { ...segment("a", 0, 6021), filePath: "recording/segment_000000.ts" },
      { ...segment("b", 6021, 2491), filePath: "recording/segment_000001.ts" },
      { ...segment("c", 12_000, 6021), filePath: "recording/segment_000004.ts" },
    ];
    const { rerender, handle, onPosition } = renderPlayer({ segments: stored });
    await settle();
    const { pLoader } = FakeHls.latest.config as { pLoader: new (config: unknown) => FakeLoader };
    const read = (text: string) => {
      let received: unknown = null;
      new pLoader(FakeHls.latest.config).load({ url }, {}, { onSuccess: (response) => (received = response.data) });
      FakeLoader.loads.at(-1)!.answer(text);
      return received;
    };
    // As the segmenter writes it after one drop; the newest segment is not stored yet.
    const playlist = (lengths: string[], eol = "\n", uri = (name: string) => name) =>
      [
        "#EXTM3U",
        "#EXT-X-TARGETDURATION:6",
        "#EXT-X-MEDIA-SEQUENCE:0",
        "#EXT-X-PLAYLIST-TYPE:EVENT",
        "#EXT-X-DISCONTINUITY",
        `#EXTINF:${lengths[0]},`,
        "#EXT-X-PROGRAM-DATE-TIME:2026-12-14T12:00:00.000+0000",
        uri("segment_000000.ts"),
        `#EXTINF:${lengths[1]},`,
        uri("segment_000001.ts"),
        "#EXT-X-DISCONTINUITY",
        `#EXTINF:${lengths[2]},`,
        uri("segment_000004.ts"),
        `#EXTINF:${lengths[3]},`,
        uri("segment_000005.ts"),
        "",
      ].join(eol);
    const written = ["6.000000", "2.483333", "6.000000", "4.000000"];
    const given = ["6.021", "2.491", "6.021", "4.000000"];
    expect(read(playlist(written))).toBe(playlist(given));
    expect(read(playlist(written, "\r\n"))).toBe(playlist(given, "\r\n"));
    expect(read(playlist(written, "\n", (name) => `/preview/${name}?v=1`))).toBe(playlist(given, "\n", (name) => `/preview/${name}?v=1`));

    // The next segment's row arrives: the next reading gives its length too.
    const more = [...stored, { ...segment("d", 18_021, 3988), filePath: "recording/segment_000005.ts" }];
    rerender(<PreviewPlayer ref={handle} url={url} segments={more} onPosition={onPosition} />);
    expect(read(playlist(written))).toBe(playlist(["6.021", "2.491", "6.021", "3.988"]));
    // The player lays them end to end as the library now does: the media of "d" begins at 14.533 s.
    expect(timelineMsToMediaSeconds(18_021, more)).toBeCloseTo(6.021 + 2.491 + 6.021, 6);
  });

  // A playlist whose target duration is shorter than a segment (rounded) is not a valid one.
  it.each([
    ["below the target after rounding, keeps the target", 6490, "6"],
    ["past the target after rounding, raises the target to cover it", 6600, "7"],
  ])("a stored length %s", (_label, storedMs, target) => {
    const playlist = (first: string, length: string) =>
      ["#EXTM3U", `#EXT-X-TARGETDURATION:${first}`, "#EXT-X-PLAYLIST-TYPE:EVENT", `#EXTINF:${length},`, "segment_000000.ts", "#EXTINF:4.000000,", "segment_000001.ts", ""].join("\n");
    const stored = new Map([["segment_000000.ts", storedMs]]);
    expect(withStoredLengths(playlist("6", "6.000000"), stored)).toBe(playlist(target, (storedMs / 1000).toFixed(3)));
  });

  it("says on the picture that the stream is reconnecting while it is down, and stays where it is", async () => {
    const { rerender, handle, onPosition, video } = renderPlayer();
    await settle();
    act(() => handle.current!.seekTimeline(3000));
    const card = () => document.querySelector(".preview-reconnecting");
    expect(card()).toBeNull();
    rerender(<PreviewPlayer ref={handle} url={url} segments={segments} onPosition={onPosition} reconnecting />);
    expect(card()).toHaveTextContent(reconnectingTexts.title);
    expect(card()).toHaveTextContent(reconnectingTexts.detail);
    expect(overlay()).toBeNull();
    rerender(<PreviewPlayer ref={handle} url={url} segments={[...segments, segment("c", 20_000, 5000)]} onPosition={onPosition} />);
    expect(card()).toBeNull();
    await settle();
    expect(FakeHls.instances).toHaveLength(1);
    expect(video.currentTime).toBe(3);
    expect(video.paused).toBe(true);
  });

  it("leaves a live playlist, and an ended one that gets no new segment, alone", async () => {
    const { rerender, handle, onPosition } = renderPlayer();
    await settle();
    act(() => FakeHls.latest.playlist(true));
    rerender(<PreviewPlayer ref={handle} url={url} segments={grown} onPosition={onPosition} />);
    act(() => FakeHls.latest.playlist(false));
    rerender(<PreviewPlayer ref={handle} url={url} segments={[...grown]} onPosition={onPosition} />);
    await settle();
    expect(FakeHls.instances).toHaveLength(1);
  });
});

describe("PreviewPlayer following the live edge", () => {
  // Media runs 0-10 s; after the return 10-15 s.
  const grown = [...segments, segment("c", 16_000, 5000)];

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "performance"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function setReadyState(video: HTMLVideoElement, state: number) {
    Object.defineProperty(video, "readyState", { configurable: true, value: state });
  }

  function setBuffered(video: HTMLVideoElement, from: number, to: number) {
    Object.defineProperty(video, "buffered", { configurable: true, value: { length: 1, start: () => from, end: () => to } });
  }

  /** A live preview that started by itself and plays at 4 s of media. */
  async function playingLive(props: Partial<PreviewPlayerProps> = {}) {
    const player = renderPlayer(props);
    await settle();
    expect(player.video.paused).toBe(false);
    player.video.currentTime = 4;
    return player;
  }

  /** The element paused without a pause event, as when the web view resets it under a fresh instance. */
  function pausedQuietly(video: HTMLVideoElement) {
    Object.defineProperty(video, "paused", { configurable: true, value: true });
  }

  // Each case leaves the element paused at 4 s with a picture there; only a pause the viewer asked for,
  // or a preview that no longer follows a live recording, stays paused.
  it.each<[string, boolean, (player: Awaited<ReturnType<typeof playingLive>>) => void]>([
    ["paused by the web view", false, ({ video }) => pausedQuietly(video)],
    [
      "after a play the web view refused",
      false,
      ({ video, handle }) => {
        act(() => handle.current!.pause());
        Object.defineProperty(video, "play", { configurable: true, value: () => Promise.reject(new Error("NotAllowedError")) });
        act(() => handle.current!.togglePlayback());
        delete (video as { play?: unknown }).play;
      },
    ],
    ["paused by the viewer", true, ({ handle }) => handle.current!.pause()],
    ["paused by the viewer with Space", true, ({ handle }) => handle.current!.togglePlayback()],
    [
      "paused with the element's own controls",
      true,
      ({ video }) => {
        pausedQuietly(video);
        video.dispatchEvent(new Event("pause"));
      },
    ],
    ["stepped back on the timeline", true, ({ handle }) => handle.current!.seekTimeline(3000)],
    [
      "of a recording that has ended",
      true,
      ({ video, rerender, handle, onPosition }) => {
        rerender(<PreviewPlayer ref={handle} url={url} segments={segments} onPosition={onPosition} live={false} />);
        pausedQuietly(video);
      },
    ],
  ])("a preview %s: stays paused: %s", async (_label, staysPaused, pause) => {
    const player = await playingLive();
    // Playing with media ahead, as an element paused by the viewer through its controls is.
    setReadyState(player.video, 4);
    act(() => pause(player));
    setReadyState(player.video, 2);
    expect(player.video.paused).toBe(true);
    act(() => vi.advanceTimersByTime(2500));
    expect(player.video.paused).toBe(staysPaused);
    expect(FakeHls.instances).toHaveLength(1);
  });

  it("a fresh instance built when the stream came back, left paused at its first picture, plays", async () => {
    const { video, rerender, handle, onPosition } = await playingLive();
    // Waiting at the end of the media for the stream to come back.
    video.currentTime = 10;
    setReadyState(video, 2);
    act(() => vi.advanceTimersByTime(10_000));
    expect(FakeHls.instances).toHaveLength(1);
    FakeHls.parseOnAttach = false;
    rerender(<PreviewPlayer ref={handle} url={url} segments={grown} onPosition={onPosition} />);
    expect(FakeHls.instances).toHaveLength(2);
    // Detached from the old instance's media source, the element was reset: paused, with nothing in it.
    pausedQuietly(video);
    // It starts at the live edge, a few seconds before the recorded end, not where the element waited.
    expect(FakeHls.latest.config.startPosition).toBe(12);
    act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
    // Its picture, but no word that it can play on (a hole at the join): the start waits in vain.
    setReadyState(video, 2);
    video.currentTime = 12;
    expect(video.paused).toBe(true);
    act(() => vi.advanceTimersByTime(2500));
    expect(video.paused).toBe(false);
    expect(video.currentTime).toBe(12);
    expect(FakeHls.instances).toHaveLength(2);
  });

  // The viewer saw it play on: a pause asked for while the instance is on its way holds once it arrives.
  it.each<[string, (handle: PlayerHandle) => void]>([
    ["Space", (handle) => handle.togglePlayback()],
    ["a pause", (handle) => handle.pause()],
  ])("paused with %s while the instance built at the stream's return loads, it stays paused", async (_label, pauseIt) => {
    const { video, rerender, handle, onPosition, onPlaybackChange } = await playingLive();
    video.currentTime = 10;
    setReadyState(video, 2);
    FakeHls.parseOnAttach = false;
    rerender(<PreviewPlayer ref={handle} url={url} segments={grown} onPosition={onPosition} onPlaybackChange={onPlaybackChange} />);
    expect(FakeHls.instances).toHaveLength(2);
    pausedQuietly(video);
    act(() => pauseIt(handle.current!));
    expect(onPlaybackChange).toHaveBeenLastCalledWith(false);
    act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
    setReadyState(video, 4);
    act(() => {
      video.dispatchEvent(new Event("canplay"));
      vi.advanceTimersByTime(5000);
    });
    expect(video.paused).toBe(true);
    expect(onPlaybackChange).toHaveBeenLastCalledWith(false);
    // The next press plays, as the viewer expects of a paused preview.
    act(() => handle.current!.togglePlayback());
    expect(video.paused).toBe(false);
  });

  it.each<[string, [number, number], number]>([
    // Media in the element past where it stands: the pipeline is stuck.
    ["with media in the element past it", [0, 7], 6000],
    // Nothing past it: the library may still be loading, which gets longer.
    ["with nothing loaded past it", [0, 4], 12_000],
  ])("standing still %s, it starts a fresh instance at the live edge, which plays", async (_label, [from, to], afterMs) => {
    const { video } = await playingLive();
    setReadyState(video, 2);
    setBuffered(video, from, to);
    act(() => vi.advanceTimersByTime(afterMs));
    expect(FakeHls.instances).toHaveLength(1);
    FakeHls.parseOnAttach = false;
    act(() => vi.advanceTimersByTime(3000));
    expect(FakeHls.instances).toHaveLength(2);
    expect(FakeHls.instances[0].destroyed).toBe(true);
    expect(FakeHls.latest.config.startPosition).toBe(7);
    setSeekable(video, 0, 10);
    act(() => FakeHls.latest.emit(FakeHls.Events.MANIFEST_PARSED, {}));
    act(() => mediaCanPlay(video));
    expect(video.paused).toBe(false);
    // No second move to the very end of the range: the instance began at the edge.
    expect(video.currentTime).toBe(4);
  });

  // Media 0-10 s, then 10 s more: after a drop (a gap before it), or straight on.
  it.each<[string, number, number | null]>([
    ["after the stream came back, it goes to the live edge", 16_000, 17],
    ["as segments follow on without a drop, it plays on (the library's own start)", 13_000, null],
  ])("playing farther behind than the live distance %s", async (_label, nextStartMs, freshFrom) => {
    const { video, rerender, handle, onPosition } = await playingLive();
    setReadyState(video, 4);
    rerender(<PreviewPlayer ref={handle} url={url} segments={[...segments, segment("c", nextStartMs, 10_000)]} onPosition={onPosition} />);
    // Playing on, 16 s and then less behind the recorded end.
    for (let second = 1; second <= 4 && FakeHls.instances.length === 1; second += 1) {
      video.currentTime = 4 + second * 0.5;
      act(() => vi.advanceTimersByTime(1000));
    }
    if (freshFrom === null) {
      expect(FakeHls.instances).toHaveLength(1);
      return;
    }
    expect(FakeHls.instances).toHaveLength(2);
    expect(FakeHls.latest.config.startPosition).toBe(freshFrom);
  });

  it("waits at the end of the media while the stream is down, and plays on with a picture but no data ahead", async () => {
    const { video } = await playingLive();
    video.currentTime = 10;
    setReadyState(video, 2);
    setBuffered(video, 0, 10);
    act(() => vi.advanceTimersByTime(60_000));
    expect(FakeHls.instances).toHaveLength(1);
    expect(video.paused).toBe(false);
  });
});

describe("PreviewPlayer positions", () => {
  async function readyPlayer(props: Partial<PreviewPlayerProps> = {}) {
    const player = renderPlayer(props);
    await settle();
    return player;
  }

  it("a seek into a gap lands where the next segment begins and reports the end before the gap", async () => {
    const { video, handle, onPosition } = await readyPlayer();
    act(() => handle.current!.seekTimeline(6000));
    expect(video.currentTime).toBe(5);
    expect(video.paused).toBe(true);
    act(() => {
      video.dispatchEvent(new Event("seeked"));
    });
    expect(onPosition).toHaveBeenLastCalledWith(5000);
    timeUpdate(video, 5.1);
    expect(onPosition).toHaveBeenLastCalledWith(8100);
    act(() => handle.current!.seekTimeline(60_000));
    expect(video.currentTime).toBe(10);
  });

  it("a clip review plays from the start and stops exactly at the end", async () => {
    const { video, handle, onPosition } = await readyPlayer();
    act(() => handle.current!.reviewClip(3000, 9000, true));
    expect(video.currentTime).toBe(3);
    expect(onPosition).toHaveBeenLastCalledWith(3000);
    expect(video.paused).toBe(false);
    timeUpdate(video, 5.5);
    expect(onPosition).toHaveBeenLastCalledWith(8500);
    timeUpdate(video, 6.3);
    expect(video.paused).toBe(true);
    expect(video.currentTime).toBe(6);
    expect(onPosition).toHaveBeenLastCalledWith(9000);
    // The review is over: playing on reports as usual.
    timeUpdate(video, 7);
    expect(onPosition).toHaveBeenLastCalledWith(10_000);
  });

  it("a review without auto-play waits at the start", async () => {
    const { video, handle } = await readyPlayer();
    act(() => handle.current!.reviewClip(8000, 9000, false));
    expect(video.currentTime).toBe(5);
    expect(video.paused).toBe(true);
  });

  it("steps by seconds within the media and ends a review", async () => {
    const { video, handle, onPosition } = await readyPlayer();
    Object.defineProperty(video, "duration", { configurable: true, value: 10 });
    act(() => handle.current!.reviewClip(0, 2000, true));
    act(() => handle.current!.seekBy(-5));
    expect(video.currentTime).toBe(0);
    video.currentTime = 8;
    act(() => handle.current!.seekBy(5));
    expect(video.currentTime).toBe(10);
    expect(video.paused).toBe(false);
    // The review ended with the step: passing its end does not stop playback.
    timeUpdate(video, 3);
    expect(video.paused).toBe(false);
    expect(onPosition).toHaveBeenLastCalledWith(3000);
    Object.defineProperty(video, "duration", { configurable: true, value: Infinity });
    video.currentTime = 9;
    act(() => handle.current!.seekBy(5));
    expect(video.currentTime).toBe(14);
  });

  it("Go live moves near the seekable end and plays; with no seekable range it only plays", async () => {
    const { video, handle } = await readyPlayer({ autoStart: false });
    video.currentTime = 2;
    act(() => handle.current!.goLive());
    expect(video.currentTime).toBe(2);
    expect(video.paused).toBe(false);
    act(() => handle.current!.pause());
    // 3 s before the end: media to play on at once, and still within the live edge.
    setSeekable(video, 1, 40);
    act(() => handle.current!.goLive());
    expect(video.currentTime).toBe(37);
    act(() => handle.current!.pause());
    setSeekable(video, 1, 2.5);
    act(() => handle.current!.goLive());
    expect(video.currentTime).toBe(1);
    expect(video.paused).toBe(false);
    act(() => handle.current!.togglePlayback());
    expect(video.paused).toBe(true);
  });

  it("positions are counted from the seekable start", async () => {
    const { video, handle, onPosition } = await readyPlayer();
    setSeekable(video, 100, 110);
    act(() => handle.current!.seekTimeline(9000));
    expect(video.currentTime).toBe(106);
    timeUpdate(video, 101);
    expect(onPosition).toHaveBeenLastCalledWith(1000);
  });

  it("with no segments every report is 0 and every move goes to the seekable start", async () => {
    const { video, handle, onPosition } = await readyPlayer({ segments: [] });
    setSeekable(video, 2, 30);
    act(() => handle.current!.seekTimeline(5000));
    expect(video.currentTime).toBe(2);
    timeUpdate(video, 12);
    expect(onPosition).toHaveBeenLastCalledWith(0);
  });

  it("the editor's instance opens paused on its range and stops at its end", async () => {
    const { video, onPosition } = await readyPlayer({ autoStart: false, initialRange: { startTimeMs: 8000, endTimeMs: 9000 } });
    expect(video.paused).toBe(true);
    expect(video.currentTime).toBe(5);
    expect(onPosition).toHaveBeenLastCalledWith(8000);
    act(() => {
      void video.play();
    });
    timeUpdate(video, 6.2);
    expect(video.paused).toBe(true);
    expect(onPosition).toHaveBeenLastCalledWith(9000);
  });
});

it("tells in its badge whether the playlist still grows", () => {
  const { rerender, onPosition } = renderPlayer();
  expect(document.querySelector(".preview-delay")).toHaveTextContent("Local preview · several seconds behind platform");
  rerender(<PreviewPlayer url={url} segments={segments} onPosition={onPosition} live={false} />);
  expect(document.querySelector(".preview-delay")).toHaveTextContent("Local preview · recorded segments");
});

describe("PreviewPlayer with the full recording", () => {
  it("plays the MP4 directly once its metadata has loaded", async () => {
    const { video, handle, unmount } = renderPlayer({ kind: "master", url: "http://127.0.0.1:4000/t/master.mp4" });
    await settle();
    expect(FakeHls.instances).toHaveLength(0);
    expect(video.getAttribute("src")).toBe("http://127.0.0.1:4000/t/master.mp4");
    expect(screen.getByRole("status")).toHaveTextContent(playerTexts.loadingMaster);
    expect(screen.getByText("Full recording · gaps removed")).toBeInTheDocument();
    act(() => {
      video.dispatchEvent(new Event("loadedmetadata"));
    });
    expect(overlay()).toBeNull();
    expect(video.paused).toBe(false);
    act(() => handle.current!.seekTimeline(8500));
    expect(video.currentTime).toBe(5.5);
    unmount();
    expect(video.hasAttribute("src")).toBe(false);
  });

  // The full recording leaves out a segment that was not recorded whole; the live playlist lists it.
  it("maps positions past a segment the full recording left out as the full recording holds them", async () => {
    const three = [segment("a", 0, 5000), { ...segment("cut", 5000, 4000), status: "incomplete" }, { ...segment("c", 9000, 5000), status: "complete" }];
    const { video, handle, onPosition } = renderPlayer({ kind: "master", url: "http://127.0.0.1:4000/t/master.mp4", segments: three });
    await settle();
    act(() => {
      video.dispatchEvent(new Event("loadedmetadata"));
    });
    act(() => handle.current!.seekTimeline(10_000));
    expect(video.currentTime).toBe(6);
    timeUpdate(video, 7);
    expect(onPosition).toHaveBeenLastCalledWith(11_000);
  });

  // A full recording built while the middle segment's file was missing holds the first and the third
  // back to back, as its build's list says, although every row reads "complete". Without a list (built
  // before builds kept one) every complete segment is taken to be in it.
  it.each([
    ["its build's list", ["a", "c"], 4.523, 9500],
    ["no list", null, 8.523, 5500],
  ])("maps positions by what the full recording holds, from %s", async (_, held, seekSeconds, reportedMs) => {
    const three = [segment("a", 0, 4023), segment("b", 4023, 4000), segment("c", 8023, 4000)];
    const { video, handle, onPosition } = renderPlayer({ kind: "master", url: "http://127.0.0.1:4000/t/master.mp4", segments: three, sourceSegmentIds: held });
    await settle();
    act(() => {
      video.dispatchEvent(new Event("loadedmetadata"));
    });
    act(() => handle.current!.seekTimeline(8523));
    expect(video.currentTime).toBeCloseTo(seekSeconds, 6);
    timeUpdate(video, 5.5);
    expect(onPosition).toHaveBeenLastCalledWith(reportedMs);
  });

  // Reading the file on a busy machine, the web view reported a length that grew with playback; the
  // segments the full recording holds say how long it is (10 s here).
  it.each<[string, (handle: PlayerHandle) => void, number]>([
    ["a press on the timeline", (handle) => handle.seekTimeline(12_000), 9],
    ["a step forward", (handle) => handle.seekBy(20), 10],
    ["Go live", (handle) => handle.goLive(), 7],
  ])("moves by the length the program knows, not by what the element has read so far: %s", async (_label, move, seconds) => {
    const { video, handle } = renderPlayer({ kind: "master", url: "http://127.0.0.1:4000/t/master.mp4" });
    await settle();
    Object.defineProperty(video, "readyState", { configurable: true, value: 1 });
    act(() => {
      video.dispatchEvent(new Event("loadedmetadata"));
    });
    Object.defineProperty(video, "duration", { configurable: true, value: 2.5 });
    setSeekable(video, 0, 2.5);
    video.currentTime = 1;
    act(() => move(handle.current!));
    expect(video.currentTime).toBe(seconds);
  });

  // Misread, the file's length grows only with playback and the web view cuts every move short at it.
  it.each<[string, number[], number]>([
    ["a length read right at once", [10], 1],
    ["a misread length, then the right one", [0.021, 10], 2],
    ["the right length to within the playlist's rounding", [9.2], 1],
    ["a length misread every time: two fresh elements, then the last one plays", [0.021, 0.5, 1.2], 3],
  ])("gives a full recording read short a fresh element: %s", async (_label, lengths, elements) => {
    const { container, handle } = renderPlayer({ kind: "master", url: "http://127.0.0.1:4000/t/master.mp4" });
    const seen = new Set<HTMLVideoElement>();
    for (const length of lengths) {
      await settle();
      const video = container.querySelector("video")!;
      seen.add(video);
      expect(video.getAttribute("src")).toBe("http://127.0.0.1:4000/t/master.mp4");
      Object.defineProperty(video, "readyState", { configurable: true, value: 1 });
      Object.defineProperty(video, "duration", { configurable: true, value: length });
      act(() => {
        video.dispatchEvent(new Event("loadedmetadata"));
      });
    }
    expect(seen.size).toBe(elements);
    expect(overlay()).toBeNull();
    const last = container.querySelector("video")!;
    expect(last.paused).toBe(false);
    act(() => handle.current!.seekTimeline(12_000));
    expect(last.currentTime).toBe(9);
  });

  // Asked for its seekable range before the file's metadata, the web view takes the file for one of a
  // few hundredths of a second, for good.
  it("never asks the element for its seekable range before the file's metadata", async () => {
    const { video, handle } = renderPlayer({ kind: "master", url: "http://127.0.0.1:4000/t/master.mp4" });
    let asked = 0;
    Object.defineProperty(video, "seekable", {
      configurable: true,
      get: () => {
        asked += 1;
        return { length: 1, start: () => 0, end: () => 10 };
      },
    });
    await settle();
    act(() => handle.current!.seekBy(5));
    act(() => handle.current!.seekTimeline(3000));
    act(() => handle.current!.goLive());
    timeUpdate(video, 1);
    expect(asked).toBe(0);
    Object.defineProperty(video, "readyState", { configurable: true, value: 1 });
    act(() => {
      video.dispatchEvent(new Event("loadedmetadata"));
    });
    act(() => handle.current!.seekTimeline(3000));
    expect(asked).toBeGreaterThan(0);
    expect(video.currentTime).toBe(3);
  });
});
