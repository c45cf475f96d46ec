// A stand-in for the HLS player library: records what the player asks of each instance and lets a test
// fire the library's events. By default a new instance reports its playlist parsed as soon as a video
// element is attached, and its first data right after, so views with a player are ready at once.

type Listener = (event: string, data: unknown) => void;

const policy = () => ({
  default: {
    maxTimeToFirstByteMs: 10000,
    maxLoadTimeMs: 20000,
    timeoutRetry: { maxNumRetry: 2, retryDelayMs: 0, maxRetryDelayMs: 0 },
    errorRetry: { maxNumRetry: 1, retryDelayMs: 1000, maxRetryDelayMs: 8000 },
  },
});

/** The first data of the media has arrived: the element can play (as after the library's first appends). */
export function mediaCanPlay(media: HTMLMediaElement): void {
  Object.defineProperty(media, "readyState", { configurable: true, value: 4 });
  media.dispatchEvent(new Event("canplay"));
}

type LoadCallbacks = { onSuccess: (response: { url: string; data: unknown }, stats: unknown, context: unknown, details: unknown) => void };

/** The library's own loader: keeps each load for the test to answer with a text. */
export class FakeLoader {
  static loads: FakeLoader[] = [];
  context: { url: string } | null = null;
  stats = {};
  callbacks: LoadCallbacks | null = null;

  load(context: { url: string }, _config: unknown, callbacks: LoadCallbacks) {
    this.context = context;
    this.callbacks = callbacks;
    FakeLoader.loads.push(this);
  }

  /** The server's answer to this load. */
  answer(data: string) {
    this.callbacks!.onSuccess({ url: this.context!.url, data }, this.stats, this.context, null);
  }

  abort() {}
  destroy() {}
}

/** What the page's on-demand import of the library yields; a test may make it fail. */
export const hlsModule = { load: (): Promise<unknown> => Promise.resolve(FakeHls) };

export class FakeHls {
  static instances: FakeHls[] = [];
  static supported = true;
  static parseOnAttach = true;

  static Events = { MANIFEST_PARSED: "hlsManifestParsed", LEVEL_LOADED: "hlsLevelLoaded", FRAG_BUFFERED: "hlsFragBuffered", ERROR: "hlsError" } as const;
  static ErrorTypes = { NETWORK_ERROR: "networkError", MEDIA_ERROR: "mediaError", OTHER_ERROR: "otherError" } as const;
  static DefaultConfig = { manifestLoadPolicy: policy(), playlistLoadPolicy: policy(), fragLoadPolicy: policy(), loader: FakeLoader };

  static isSupported() {
    return FakeHls.supported;
  }

  static reset() {
    hlsModule.load = () => Promise.resolve(FakeHls);
    FakeHls.instances = [];
    FakeLoader.loads = [];
    FakeHls.supported = true;
    FakeHls.parseOnAttach = true;
  }

  static get latest(): FakeHls {
    const instance = FakeHls.instances[FakeHls.instances.length - 1];
    if (!instance) throw new Error("no HLS instance was built");
    return instance;
  }

  listeners = new Map<string, Listener[]>();
  source: string | null = null;
  media: HTMLMediaElement | null = null;
  destroyed = false;
  recoveries = 0;
  /** The playlist as the library read it last: its fragments, with their discontinuity numbers. */
  latestLevelDetails: { fragments: { start: number; duration: number; cc: number }[] } | null = null;

  constructor(public config: Record<string, unknown>) {
    FakeHls.instances.push(this);
  }

  on(event: string, listener: Listener) {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), listener]);
  }

  loadSource(url: string) {
    this.source = url;
  }

  attachMedia(media: HTMLMediaElement) {
    this.media = media;
    if (!FakeHls.parseOnAttach) return;
    queueMicrotask(() => {
      if (this.destroyed) return;
      this.emit(FakeHls.Events.MANIFEST_PARSED, {});
      if (!this.destroyed) mediaCanPlay(media);
    });
  }

  recoverMediaError() {
    this.recoveries += 1;
  }

  destroy() {
    this.destroyed = true;
    // Detached from the library's media source, the element holds no data any more.
    if (this.media) Object.defineProperty(this.media, "readyState", { configurable: true, value: 0 });
    this.media = null;
  }

  // Fires even after destroy(): the player itself must ignore a replaced instance's late events.
  emit(event: string, data: unknown) {
    for (const listener of this.listeners.get(event) ?? []) listener(event, data);
  }

  /** A playlist (re)load: `live` false when it carries the end mark. */
  playlist(live: boolean) {
    this.emit(FakeHls.Events.LEVEL_LOADED, { details: { live } });
  }

  /** A fragment of the main playlist is in the media source. */
  buffered(fragment: { cc: number }) {
    this.emit(FakeHls.Events.FRAG_BUFFERED, { frag: { type: "main", ...fragment } });
  }

  fail(type: "networkError" | "mediaError" | "otherError", fatal = true) {
    this.emit(FakeHls.Events.ERROR, { type, fatal, details: "test" });
  }
}
