import { useState, useSyncExternalStore } from "react";

/**
 * The player's last reported timeline position. The player reports several times a second while it
 * plays; kept here rather than in the workspace's state, a report draws again only the views that
 * show the position (the timeline, an open note dialog), not the whole workspace with its panels.
 */
export interface PlaybackPosition {
  get(): number;
  set(ms: number): void;
  subscribe(listener: () => void): () => void;
}

export function createPlaybackPosition(initialMs = 0): PlaybackPosition {
  let current = initialMs;
  const listeners = new Set<() => void>();
  return {
    get: () => current,
    set(ms) {
      if (Object.is(ms, current)) return;
      current = ms;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** One position holder for the life of the calling component. */
export function usePlaybackPositionHolder(): PlaybackPosition {
  return useState(() => createPlaybackPosition())[0];
}

/** The position, drawing the calling component again whenever it changes. */
export function usePlaybackPosition(position: PlaybackPosition): number {
  return useSyncExternalStore(position.subscribe, position.get);
}
