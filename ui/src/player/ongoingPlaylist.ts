import type { HlsConfig, LoaderCallbacks, LoaderConfiguration, PlaylistLoaderConstructor, PlaylistLoaderContext } from "hls.js";

// The end mark on a line of its own, with its line break.
const endMark = /^[ \t]*#EXT-X-ENDLIST[ \t]*(?:\r?\n|$)/gm;

/** The playlist without its end mark. */
export function withoutEndMark(text: string): string {
  return text.replace(endMark, "");
}

/**
 * A playlist loader for a recording that goes on. The segmenter marks its playlist ended whenever an
 * attempt ends, also when the stream dropped and the recording is about to reconnect; the library takes
 * such a playlist for a finished one, stops reading it, and a fresh instance would play it from its start.
 * While `recording()` holds, the mark is left out, so the library keeps reading the playlist and waits at
 * its end until the stream is back. Once the recording has ended, the playlist is read as it is.
 */
export function ongoingPlaylistLoader(Base: HlsConfig["loader"], recording: () => boolean): PlaylistLoaderConstructor {
  const Loader = Base as unknown as PlaylistLoaderConstructor;
  return class OngoingPlaylistLoader extends Loader {
    load(context: PlaylistLoaderContext, config: LoaderConfiguration, callbacks: LoaderCallbacks<PlaylistLoaderContext>): void {
      const onSuccess = callbacks.onSuccess;
      super.load(context, config, {
        ...callbacks,
        onSuccess(response, stats, loaded, details) {
          const text = response.data;
          const read = recording() && typeof text === "string" ? { ...response, data: withoutEndMark(text) } : response;
          onSuccess(read, stats, loaded, details);
        },
      });
    }
  };
}
