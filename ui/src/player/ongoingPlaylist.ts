import type { HlsConfig, LoaderCallbacks, LoaderConfiguration, PlaylistLoaderConstructor, PlaylistLoaderContext } from "hls.js";

// The end mark on a line of its own, with its line break.
const endMark = /^[ \t]*#EXT-X-ENDLIST[ \t]*(?:\r?\n|$)/gm;
// The number of the playlist's first segment, and the mark of a playlist that only ever grows.
const mediaSequence = /^([ \t]*#EXT-X-MEDIA-SEQUENCE:[ \t]*)(\d+)/m;
const eventPlaylist = /^[ \t]*#EXT-X-PLAYLIST-TYPE:[ \t]*EVENT[ \t\r]*$/m;

/** The playlist without its end mark. */
export function withoutEndMark(text: string): string {
  return text.replace(endMark, "");
}

/**
 * The playlist with its segments numbered from 0. It only ever grows (an event playlist keeps every
 * segment from the first), so its first segment is always number 0; but the segmenter, started again
 * for each attempt of a recording that reconnects, writes the number it starts its new files at as the
 * first segment's. The library numbers every segment from that one, takes the renumbered playlist for
 * a later window of the stream, and places all of it, old segments too, after what it has already
 * played: a viewer playing behind the live edge ran into a hole there and stood still.
 */
export function withSteadyNumbering(text: string): string {
  if (!eventPlaylist.test(text)) return text;
  return text.replace(mediaSequence, (line, tag: string, first: string) => (Number(first) === 0 ? line : `${tag}0`));
}

/**
 * A playlist loader for a recording that goes on. The segmenter marks its playlist ended whenever an
 * attempt ends, also when the stream dropped and the recording is about to reconnect; the library takes
 * such a playlist for a finished one, stops reading it, and a fresh instance would play it from its start.
 * While `recording()` holds, the mark is left out, so the library keeps reading the playlist and waits at
 * its end until the stream is back. Once the recording has ended, the end mark counts again. The
 * segments are always numbered from 0 (see withSteadyNumbering()).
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
          if (typeof text !== "string") return onSuccess(response, stats, loaded, details);
          const read = withSteadyNumbering(recording() ? withoutEndMark(text) : text);
          onSuccess(read === text ? response : { ...response, data: read }, stats, loaded, details);
        },
      });
    }
  };
}
