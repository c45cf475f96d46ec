import { ChevronLeft, ChevronRight, Pause, Play } from "lucide-react";
import { formatTimecode } from "../lib/format";
import type { ClipDraft } from "./clipDraft";

interface Props {
  playhead: number;
  draft: ClipDraft;
  playing: boolean;
  frameStepMs: number;
  onSeek: (ms: number, play?: boolean) => void;
  onPause: () => void;
}

/** The clip's own playback controls under the canvas; every seek stays inside the draft's range. */
export function EditorTransport({ playhead, draft, playing, frameStepMs, onSeek, onPause }: Props) {
  const { startTimeMs: start, endTimeMs: end } = draft;

  function togglePlay() {
    if (playing) onPause();
    else onSeek(playhead >= end ? start : playhead, true);
  }

  return (
    <div className="editor-transport" role="group" aria-label="Clip playback controls">
      <button type="button" aria-label="Clip start" onClick={() => onSeek(start)}>
        <ChevronLeft size={15} aria-hidden="true" />
      </button>
      <button type="button" onClick={() => onSeek(playhead - 10_000)}>
        -10s
      </button>
      <button type="button" aria-label="Previous frame" onClick={() => onSeek(playhead - frameStepMs)}>
        −1f
      </button>
      <button type="button" className="editor-play" aria-label={playing ? "Pause" : "Play"} onClick={togglePlay}>
        {playing ? <Pause size={14} fill="currentColor" aria-hidden="true" /> : <Play size={14} fill="currentColor" aria-hidden="true" />}
      </button>
      <button type="button" aria-label="Next frame" onClick={() => onSeek(playhead + frameStepMs)}>
        +1f
      </button>
      <button type="button" onClick={() => onSeek(playhead + 10_000)}>
        +10s
      </button>
      <button type="button" aria-label="Clip end" onClick={() => onSeek(end)}>
        <ChevronRight size={15} aria-hidden="true" />
      </button>
      <span className="editor-timecode">
        {formatTimecode(playhead, true)} / {formatTimecode(end, true)}
      </span>
    </div>
  );
}
