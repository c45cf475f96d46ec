import type { EditedClip } from "../../ipc/api";
import type { Clip, ExportProgress, ExportUpdates, MasterRecording, Segment } from "../../state/records";

// The sidebar panels and the clip editor are their own components; the workspace lays them out and
// hands each one the props below. Until a panel exists its slot renders an empty region, so the grid
// keeps its shape. A panel drops in by replacing its stand-in here with a re-export of the real one.

export interface FullRecordingCardProps {
  master: MasterRecording | null;
  sourceSegmentsAvailable: boolean;
  recordingActive: boolean;
  onCreate: () => Promise<void>;
  onCancel: () => Promise<void>;
  onShow: () => Promise<void>;
  onCleanup: () => Promise<void>;
}

export interface ClipQueueProps {
  clips: readonly Clip[];
  selectedId: string | null;
  exportUpdates: ExportUpdates;
  autoPlayClips: boolean;
  onAutoPlayChange: (value: boolean) => void;
  onSelect: (id: string) => void;
  onReview: (clip: Clip) => void;
}

export interface SelectedClipInspectorProps {
  clip: Clip | null;
  exportUpdate: ExportProgress | undefined;
  onSave: (edited: EditedClip) => Promise<void>;
  onDelete: (id: string) => Promise<void>;
  onEdit: (id: string) => void;
  onExport: (id: string) => Promise<void>;
  onCancelExport: (exportId: string) => Promise<void>;
  onOpen: (id: string) => Promise<void>;
}

export interface ClipEditorProps {
  clip: Clip;
  durationMs: number;
  previewUrl: string;
  previewKind: "hls" | "master";
  segments: readonly Segment[];
  exportUpdate: ExportProgress | undefined;
  /** Stores the edited clip and answers the stored one; a failure rejects, for the editor to show. */
  onSave: (edited: EditedClip) => Promise<Clip>;
  onBack: () => void;
  onExport: (id: string) => Promise<void>;
  onOpenFolder: (id: string) => Promise<void>;
}

/** "Full Recording": the card at the top of the sidebar (absent while a recording runs). */
export function FullRecordingCard({ recordingActive }: FullRecordingCardProps) {
  if (recordingActive) return null;
  return <section className="full-recording-slot" aria-label="Full recording" data-slot="full-recording" />;
}

/** "Clip queue": the flexible middle row of the sidebar. */
export function ClipQueue(_: ClipQueueProps) {
  return <section className="clip-queue" aria-label="Clip queue" data-slot="clip-queue" />;
}

/** "Selected clip": the inspector at the foot of the sidebar. */
export function SelectedClipInspector(_: SelectedClipInspectorProps) {
  return <section className="selected-clip-slot" aria-label="Selected clip" data-slot="selected-clip" />;
}

/** The clip editor, shown in place of the whole workspace layout while a clip is edited. */
export function ClipEditor({ onBack }: ClipEditorProps) {
  return (
    <div className="clip-editor-shell" data-slot="clip-editor">
      <button type="button" className="editor-back" onClick={onBack}>
        Back
      </button>
    </div>
  );
}
