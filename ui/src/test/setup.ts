import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { setShellBridge } from "../ipc/bridge";
import { FakeHls, hlsModule } from "./fakeHls";

// jsdom has no media source extensions: every view plays through the stand-in HLS library.
vi.mock("../player/loadHls", () => ({ loadHls: () => hlsModule.load() }));

// jsdom's media elements cannot play; these keep the player's calls harmless and observable.
Object.defineProperty(HTMLMediaElement.prototype, "play", {
  configurable: true,
  value: function play(this: HTMLMediaElement) {
    Object.defineProperty(this, "paused", { configurable: true, value: false });
    this.dispatchEvent(new Event("play"));
    return Promise.resolve();
  },
});
Object.defineProperty(HTMLMediaElement.prototype, "pause", {
  configurable: true,
  value: function pause(this: HTMLMediaElement) {
    const wasPlaying = !this.paused;
    Object.defineProperty(this, "paused", { configurable: true, value: true });
    if (wasPlaying) this.dispatchEvent(new Event("pause"));
  },
});
Object.defineProperty(HTMLMediaElement.prototype, "load", { configurable: true, value: function load() {} });

// jsdom has no 2D canvas (it would report each use as not implemented): text is measured by estimate.
Object.defineProperty(HTMLCanvasElement.prototype, "getContext", { configurable: true, value: () => null });

// jsdom has no pointer events: a mouse event that carries a pointer id stands in.
if (typeof window.PointerEvent === "undefined") {
  class StandInPointerEvent extends MouseEvent {
    pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 0;
    }
  }
  Object.defineProperty(window, "PointerEvent", { configurable: true, value: StandInPointerEvent });
}

beforeEach(() => {
  FakeHls.reset();
});

afterEach(() => {
  cleanup();
  setShellBridge(null);
});
