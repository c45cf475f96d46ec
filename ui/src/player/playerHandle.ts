/** What a mounted preview player lets its parent do; every position is in timeline milliseconds. */
export interface PlayerHandle {
  togglePlayback(): void;
  pause(): void;
  goLive(): void;
  reviewClip(startMs: number, endMs: number, autoplay: boolean): void;
  seekBy(seconds: number): void;
  seekTimeline(ms: number): void;
}
