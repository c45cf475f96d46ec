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

// The last part of a segment's path or address, without a query.
function fileNameOf(location: string): string {
  const path = location.split(/[?#]/)[0];
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** The stored lengths (ms) of recorded segments, by file name. */
export function storedLengths(segments: readonly { durationMs: number; [key: string]: unknown }[]): Map<string, number> {
  const lengths = new Map<string, number>();
  for (const segment of segments) {
    if (typeof segment.filePath === "string" && segment.durationMs > 0) lengths.set(fileNameOf(segment.filePath), segment.durationMs);
  }
  return lengths;
}

/**
 * The playlist with each recorded segment's length as stored, in place of the segmenter's. The player
 * lays the stored lengths end to end; the library places a segment it has not read yet by the
 * playlist's lengths. These are the video's alone, while a stored length runs from the segment's
 * earliest packet to where the next one begins (or, before a drop, to its last sound): a run's first
 * segment is longer by the sound that leads its first picture, its last by the sound after its last
 * picture. Left as they were, a move straight past a few drops into media not read yet showed a
 * picture several frames later than the timeline said. A segment not yet stored keeps its length.
 */
export function withStoredLengths(text: string, lengthsMs: ReadonlyMap<string, number>): string {
  if (lengthsMs.size === 0) return text;
  const lines = text.split("\n");
  let length = -1;
  let changed = false;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i].trim();
    if (line.startsWith("#EXTINF:")) {
      length = i;
    } else if (line !== "" && !line.startsWith("#")) {
      const ms = length >= 0 ? lengthsMs.get(fileNameOf(line)) : undefined;
      if (ms !== undefined) {
        lines[length] = lines[length].replace(/^(\s*#EXTINF:\s*)[^,\r]*/, `$1${(ms / 1000).toFixed(3)}`);
        changed = true;
      }
      length = -1;
    }
  }
  if (!changed) return text;
  return withTargetCovering(lines).join("\n");
}

const extinf = /^\s*#EXTINF:\s*([\d.]+)/;
const targetDuration = /^(\s*#EXT-X-TARGETDURATION:\s*)(\d+)/;

// A playlist's target duration must be at least each segment's length rounded to whole seconds; a
// stored length (with the sound around a run's pictures) may round up past the segmenter's target.
function withTargetCovering(lines: string[]): string[] {
  let longest = 0;
  for (const line of lines) {
    const length = extinf.exec(line);
    if (length) longest = Math.max(longest, Math.round(Number(length[1])));
  }
  return lines.map((line) => line.replace(targetDuration, (whole, tag: string, seconds: string) => (Number(seconds) < longest ? `${tag}${longest}` : whole)));
}

/**
 * A playlist loader for a recording that goes on. The segmenter marks its playlist ended whenever an
 * attempt ends, also when the stream dropped and the recording is about to reconnect; the library takes
 * such a playlist for a finished one, stops reading it, and a fresh instance would play it from its start.
 * While `recording()` holds, the mark is left out, so the library keeps reading the playlist and waits at
 * its end until the stream is back. Once the recording has ended, the end mark counts again. The
 * segments are always numbered from 0 (see withSteadyNumbering()), and those of `stored()` (read at
 * every load) have their stored lengths (see withStoredLengths()).
 */
export function ongoingPlaylistLoader(Base: HlsConfig["loader"], recording: () => boolean, stored: () => ReadonlyMap<string, number>): PlaylistLoaderConstructor {
  const Loader = Base as unknown as PlaylistLoaderConstructor;
  return class OngoingPlaylistLoader extends Loader {
    load(context: PlaylistLoaderContext, config: LoaderConfiguration, callbacks: LoaderCallbacks<PlaylistLoaderContext>): void {
      const onSuccess = callbacks.onSuccess;
      super.load(context, config, {
        ...callbacks,
        onSuccess(response, stats, loaded, details) {
          const text = response.data;
          if (typeof text !== "string") return onSuccess(response, stats, loaded, details);
          const read = withStoredLengths(withSteadyNumbering(recording() ? withoutEndMark(text) : text), stored());
          onSuccess(read === text ? response : { ...response, data: read }, stats, loaded, details);
        },
      });
    }
  };
}
