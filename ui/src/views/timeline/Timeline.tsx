import type { Clip, Marker, TimelineGap } from "../../state/records";

export interface FocusRange {
  startTimeMs: number;
  endTimeMs: number;
  requestId: number;
}

export interface TimelineProps {
  durationMs: number;
  positionMs: number;
  clips: readonly Clip[];
  markers: readonly Marker[];
  gaps: readonly TimelineGap[];
  selectedClipId: string | null;
  manualStartMs: number | null;
  isPlaying: boolean;
  focusRange: FocusRange | null;
  onTogglePlayback: () => void;
  onGoLive: () => void;
  onSeek: (ms: number) => void;
  onSelectClip: (id: string) => void;
  onUpdateClipRange: (id: string, startMs: number, endMs: number) => Promise<void>;
}

export function Timeline(_: TimelineProps) {
  return (
    <section className="timeline-section" aria-labelledby="timeline-title">
      <h2 id="timeline-title">Timeline</h2>
    </section>
  );
}
